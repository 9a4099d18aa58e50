#pragma once

#include <QString>
#include <QVariant>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

// One registered command-line option.
struct CmdLineOption
{
    QString shortName;     // matched after a prefix ("a")
    QVariant value;        // the value token as text when given with one; invalid otherwise
    QString longName;      // "address"
    bool hasValue = false; // takes the next token as its value
    bool optional = true;  // false: the parse fails when the option is absent
    bool parsed = false;   // met by the last parse

    // "(" + short name + "|" + long name + ")", e.g. "(a|address)".
    QString displayName() const;
};

// A small option parser: options with a short and a long name, either name
// after either prefix, first-error reporting.
//
// Ownership: the parser owns every option that addOption creates (m_options)
// and frees it once; m_parsedOptions and m_mandatoryOptions only refer to
// options of m_options, by their place in it. A copy owns copies of the
// options, so two parsers never share one, and its references need no
// translation.
class CmdLineParser
{
public:
    CmdLineParser();
    CmdLineParser(const CmdLineParser &other);
    CmdLineParser &operator=(const CmdLineParser &other);
    CmdLineParser(CmdLineParser &&) = default;
    CmdLineParser &operator=(CmdLineParser &&) = default;
    ~CmdLineParser() = default;

    // The process-wide default parser (prefixes "-" and "--", no options),
    // created on first use and destroyed at program exit. Callers work on a copy.
    static const CmdLineParser &defaultParser();

    // No check for duplicate names: the first registered option wins a lookup.
    void addOption(const QString &shortName, const QString &longName, bool hasValue, bool optional);
    // argv[1..argc-1] are read as UTF-8; argv[0] is the program. Returns false
    // on the first rejected token or a missing mandatory option, with the
    // reason in errorText(). Every call starts from a clean slate.
    bool parse(int argc, char **argv);
    // Whether an option with this short or long name occurred in the last parse.
    bool isSet(const QString &name) const;
    // The value of that option; an invalid variant when it did not occur or
    // takes no value.
    QVariant value(const QString &name) const;
    // The reason of the last failed parse; kept until the next failure.
    QString errorText() const { return m_errorText; }

private:
    using OptionRef = std::size_t; // an option's place in m_options

    std::optional<OptionRef> findOption(const QString &name) const;
    static bool matches(const CmdLineOption &option, const QString &name);
    bool fail(const QString &message);

    QString m_shortPrefix;
    QString m_longPrefix;
    QString m_errorText;
    std::vector<OptionRef> m_parsedOptions;
    std::vector<std::unique_ptr<CmdLineOption>> m_options;
    std::vector<OptionRef> m_mandatoryOptions;
};

// Registers the program's options, in this order: address/a, username/u,
// password/p and interval/i (each with a value), the switch autostart/s and
// the switches headless, service, status, json, install-service,
// uninstall-service and service-password (long names only); all optional.
void addConnectorOptions(CmdLineParser &parser);

// What an accepted command line asks the program to be.
enum class RunMode {
    Window,           // the tray program with its own engine (the options of the five first)
    Headless,         // --headless [--service]: the engine without a window; with --service, the system service's
    ServiceView,      // --service: the window as a view of the system service's engine
    Status,           // --status [--json] [--service]: one line (or JSON object) for monitoring, then the end
    InstallService,   // --install-service (Windows): registers the system service
    UninstallService, // --uninstall-service (Windows): removes it
    ServicePassword,  // --service-password (Windows): the service's exchange password, read from standard input
    Rejected,         // options that do not go together: ends like a rejected command line (100)
};
// The mode of a parse that succeeded: --status takes only --json and --service; --json goes only with --status;
// each administrative option stands alone; --service without --headless or --status takes no connection option.
RunMode connectorRunMode(const CmdLineParser &parser);

// The interval option's text as seconds: an unsigned decimal number that fits
// 64 bits (surrounding spaces and a "+" allowed, as the framework converts
// text to numbers); anything else (empty, "-", letters, overflow) reads as 0,
// which means "not given".
quint64 intervalFromText(const QString &text);

// The two requests answered before the application object exists, so that they work without a display: each only
// as the whole command line ("--help" or "--version" alone). Anything else goes to the parser, and a rejected
// command line stays silent.
enum class InfoRequest { None, Help, Version };
InfoRequest infoRequest(int argc, char **argv);
// The text printed for --help: the options and the exit statuses, several lines, ending in a new line.
QString connectorHelpText();
// The text printed for --version: "TQuarn Connector " + the version, ending in a new line.
QString connectorVersionText();

// Exit status of a start that found no display to open its window on.
constexpr int ExitNoDisplay = 2;
// Exit status of a headless start whose configuration lacks something an unattended poll needs.
constexpr int ExitIncompleteConfiguration = 3;
// Whether the GUI framework has a display to open: always on Windows and macOS; elsewhere when DISPLAY,
// WAYLAND_DISPLAY or QT_QPA_PLATFORM is set, or the command line names a platform ("-platform"). Without one the
// framework would abort while it builds the application object.
bool displayAvailable(int argc, char **argv);
// The one line told on standard error when displayAvailable() is false.
QString noDisplayText();
