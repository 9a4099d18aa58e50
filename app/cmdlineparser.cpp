/*
 * Turns the native argument array into a set of recognised options and from those decides how the
 * program is to run. Options are registered first, then parse() marks the ones it meets, and
 * isSet() and value() answer from the result of that last parse. Mandatory and parsed options are
 * remembered as positions in m_options, so lookups, copies and checks all depend on the order of
 * that vector staying as registered. connectorRunMode() expects a parser whose parse succeeded.
 * The help, version and display checks read the raw arguments or the environment instead, and need
 * no parser.
 */
#include "app/cmdlineparser.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstring>

QString CmdLineOption::displayName() const
{
    return QLatin1Char('(') + shortName + QLatin1Char('|') + longName + QLatin1Char(')');
}

CmdLineParser::CmdLineParser()
    : m_shortPrefix(QStringLiteral("-"))
    , m_longPrefix(QStringLiteral("--"))
{
}

CmdLineParser::CmdLineParser(const CmdLineParser &other)
    : m_shortPrefix(other.m_shortPrefix)
    , m_longPrefix(other.m_longPrefix)
    , m_errorText(other.m_errorText)
    , m_parsedOptions(other.m_parsedOptions)
    , m_mandatoryOptions(other.m_mandatoryOptions)
{
    // The clones go in the same order as the originals, so the positions already copied into
    // m_parsedOptions and m_mandatoryOptions point at the matching options here.
    m_options.reserve(other.m_options.size());
    for (const std::unique_ptr<CmdLineOption> &option : other.m_options)
        m_options.push_back(std::make_unique<CmdLineOption>(*option));
}

CmdLineParser &CmdLineParser::operator=(const CmdLineParser &other)
{
    // The copy is built completely as a temporary and then moved in, so an exception while cloning
    // leaves this parser as it was. The temporary also selects the defaulted move assignment;
    // assigning `other` itself would call this function again.
    if (this != &other)
        *this = CmdLineParser(other);
    return *this;
}

const CmdLineParser &CmdLineParser::defaultParser()
{
    static const CmdLineParser parser;
    return parser;
}

void CmdLineParser::addOption(const QString &shortName, const QString &longName, bool hasValue, bool optional)
{
    auto option = std::make_unique<CmdLineOption>();
    option->shortName = shortName;
    option->longName = longName;
    option->hasValue = hasValue;
    option->optional = optional;
    // The size before the push is the position the new option is about to get: the first option is
    // 0, the second 1. Taken after the push, it would point one past the option.
    if (!optional)
        m_mandatoryOptions.push_back(m_options.size());
    m_options.push_back(std::move(option));
}

bool CmdLineParser::matches(const CmdLineOption &option, const QString &name)
{
    // The empty-name test matters because options without a short name store an empty one. A bare
    // "-" or "--" leaves an empty name after its prefix is cut, which would otherwise match the
    // first long-only option.
    return !name.isEmpty() && (option.shortName == name || option.longName == name);
}

std::optional<CmdLineParser::OptionRef> CmdLineParser::findOption(const QString &name) const
{
    for (OptionRef ref = 0; ref < m_options.size(); ++ref) {
        if (matches(*m_options[ref], name))
            return ref;
    }
    return std::nullopt;
}

bool CmdLineParser::fail(const QString &message)
{
    // Returning false lets parse() record the reason and leave in one statement.
    m_errorText = message;
    return false;
}

bool CmdLineParser::parse(int argc, char **argv)
{
    // Both records of a parse are reset together: the position list feeds the queries, while a
    // leftover `parsed` flag would make a second parse refuse its options as repeated. After a
    // failure, the options accepted before the bad token stay readable through isSet() and
    // value().
    m_parsedOptions.clear();
    for (const std::unique_ptr<CmdLineOption> &option : m_options) {
        option->parsed = false;
        option->value = QVariant();
    }

    for (int i = 1; i < argc; ++i) {
        const QString token = QString::fromUtf8(argv[i]);
        // The long prefix has to be tried first, since "--address" also starts with "-" and would
        // then yield the name "-address". The prefix does not restrict the kind of name:
        // "-address" and "--a" both find the address option.
        QString name;
        if (token.startsWith(m_longPrefix))
            name = token.mid(m_longPrefix.size());
        else if (token.startsWith(m_shortPrefix))
            name = token.mid(m_shortPrefix.size());
        else
            return fail(QStringLiteral("Unknown Token on cmdline: ") + token);

        const std::optional<OptionRef> ref = findOption(name);
        if (!ref)
            return fail(QStringLiteral("Unknown Parameter: ") + name);
        CmdLineOption &option = *m_options[*ref];
        // The flag belongs to the option, not to the spelling, so "-a x --address y" is refused at
        // the second token.
        if (option.parsed)
            return fail(QStringLiteral("Parameter already parsed: ") + name);
        if (option.hasValue) {
            // The next token is taken as the value whatever it looks like: "-p -s" stores "-s" as
            // the password and does not set autostart. Only the end of the command line counts as
            // a missing value.
            if (i + 1 >= argc)
                return fail(QStringLiteral("Missing parameter value: ") + name);
            ++i;
            option.value = QString::fromUtf8(argv[i]);
        }
        // Recorded only once the value has been read, so an option that lacks its value does not
        // count as set.
        m_parsedOptions.push_back(*ref);
        option.parsed = true;
    }

    // Checked after the loop because a mandatory option may stand anywhere on the command line.
    for (const OptionRef ref : m_mandatoryOptions) {
        if (std::find(m_parsedOptions.cbegin(), m_parsedOptions.cend(), ref) == m_parsedOptions.cend())
            return fail(QStringLiteral("Missing mandatory parameter: ") + m_options[ref]->displayName());
    }
    return true;
}

bool CmdLineParser::isSet(const QString &name) const
{
    return std::any_of(m_parsedOptions.cbegin(), m_parsedOptions.cend(),
                       [&](OptionRef ref) { return matches(*m_options[ref], name); });
}

QVariant CmdLineParser::value(const QString &name) const
{
    // A switch that was given and an option that was not both yield an invalid variant; isSet()
    // tells them apart.
    for (const OptionRef ref : m_parsedOptions) {
        if (matches(*m_options[ref], name))
            return m_options[ref]->value;
    }
    return QVariant();
}

void addConnectorOptions(CmdLineParser &parser)
{
    // The two flags are hasValue and optional, in that order.
    parser.addOption(QStringLiteral("a"), QStringLiteral("address"), true, true);
    parser.addOption(QStringLiteral("u"), QStringLiteral("username"), true, true);
    parser.addOption(QStringLiteral("p"), QStringLiteral("password"), true, true);
    parser.addOption(QStringLiteral("i"), QStringLiteral("interval"), true, true);
    parser.addOption(QStringLiteral("s"), QStringLiteral("autostart"), false, true);
    // No short name: "-h" would read as a help request, which only "--help" alone is.
    parser.addOption(QString(), QStringLiteral("headless"), false, true);
    // The system service's engine and what reaches it from outside; long names only, like --headless.
    parser.addOption(QString(), QStringLiteral("service"), false, true);
    parser.addOption(QString(), QStringLiteral("status"), false, true);
    parser.addOption(QString(), QStringLiteral("json"), false, true);
    parser.addOption(QString(), QStringLiteral("install-service"), false, true);
    parser.addOption(QString(), QStringLiteral("uninstall-service"), false, true);
    parser.addOption(QString(), QStringLiteral("service-password"), false, true);
}

RunMode connectorRunMode(const CmdLineParser &parser)
{
    const auto set = [&parser](const char *name) {
        return parser.isSet(QString::fromLatin1(name));
    };
    // The short names are enough, because isSet() finds an option by either name however it was
    // typed.
    const bool connection = set("a") || set("u") || set("p") || set("i") || set("s");
    // Each switch counts as 0 or 1, so "--install-service --uninstall-service" gives 2 and is
    // rejected below.
    const int administration =
        int(set("install-service")) + int(set("uninstall-service")) + int(set("service-password"));
    if (administration > 0) {
        // One administrative step at a time, and nothing else with it.
        if (administration > 1 || connection || set("headless") || set("service") || set("status") || set("json"))
            return RunMode::Rejected;
        // Exactly one of the three is set here, so the last branch needs no test of its own.
        return set("install-service")     ? RunMode::InstallService
               : set("uninstall-service") ? RunMode::UninstallService
                                          : RunMode::ServicePassword;
    }
    // Tested before json, headless and service, so that "--status --json --service" ends here as
    // Status.
    if (set("status")) {
        // A question to the running engine: nothing of a start goes with it.
        if (connection || set("headless"))
            return RunMode::Rejected;
        return RunMode::Status;
    }
    if (set("json"))
        return RunMode::Rejected; // only --status prints JSON
    // Comes before the service test, so "--headless --service" is Headless, and connection options
    // may go with it.
    if (set("headless"))
        return RunMode::Headless;
    // The window of the service's engine only shows it and edits its settings: the engine has its own.
    if (set("service"))
        return connection ? RunMode::Rejected : RunMode::ServiceView;
    return RunMode::Window;
}

quint64 intervalFromText(const QString &text)
{
    // The framework's own text-to-number conversion, as a variant holding the text converts: base 10, surrounding
    // white space and a leading "+" allowed; anything else, a sign "-" or an overflow, gives 0.
    bool ok = false;
    const quint64 seconds = text.toULongLong(&ok, 10);
    // A typed "0" and an unreadable text give the same result, so callers cannot tell them apart.
    return ok ? seconds : 0;
}

InfoRequest infoRequest(int argc, char **argv)
{
    // Exactly one argument besides the program name counts; "--help --status" gives None and then
    // fails in the parser, which has no option named help.
    if (argc != 2 || !argv[1])
        return InfoRequest::None;
    if (std::strcmp(argv[1], "--help") == 0)
        return InfoRequest::Help;
    if (std::strcmp(argv[1], "--version") == 0)
        return InfoRequest::Version;
    return InfoRequest::None;
}

QString connectorHelpText()
{
    // translate() is static and returns the source text when no translation is installed, so this
    // also works before an application object exists.
    return QCoreApplication::translate(
        "main",
        "Uso: tquarn-connector [-a indirizzo] [-u utente] [-p password] [-i secondi] [-s] [--headless] [--service]\n"
        "     tquarn-connector --status [--json] [--service]\n"
        "Consegna i record delle chiamate del centralino a quarnCdr.txt nella cartella di consegna.\n"
        "\n"
        "Opzioni (con uno o due trattini, nome breve o lungo):\n"
        "  -a, --address indirizzo   nome host o indirizzo IP del centralino (senza http://, porta o percorso)\n"
        "  -u, --username utente     utente del centralino\n"
        "  -p, --password password   password del centralino (visibile agli altri utenti della macchina)\n"
        "  -i, --interval secondi    intervallo di aggiornamento in secondi\n"
        "  -s, --autostart           inizia subito ad aggiornare e va nell'area di notifica\n"
        "  --headless                senza finestra né display (server, servizio): come -s, con le impostazioni\n"
        "                            di tqc.ini, del portachiavi e della riga di comando; il registro va anche\n"
        "                            sullo standard error\n"
        "  --service                 la cartella del servizio di sistema: con --headless è il servizio stesso,\n"
        "                            da solo apre la finestra come vista del servizio in esecuzione\n"
        "  --status                  stato del connettore in esecuzione (della cartella di lavoro, o del servizio\n"
        "                            con --service), una riga come i plugin di monitoraggio\n"
        "  --json                    con --status: lo stato come oggetto JSON\n"
        "  --install-service         (Windows, da amministratore) registra il servizio di sistema\n"
        "  --uninstall-service       (Windows, da amministratore) rimuove il servizio di sistema\n"
        "  --service-password        (Windows, da amministratore) salva la password del servizio, letta dallo\n"
        "                            standard input\n"
        "  --help                    mostra questo aiuto\n"
        "  --version                 mostra la versione\n"
        "\n"
        "Stato di uscita:\n"
        "  0    chiuso dall'utente, oppure un connettore della stessa cartella era già attivo\n"
        "  1    avvio rifiutato: la cartella temporanea è di un altro connettore, o quello attivo non risponde\n"
        "  2    nessun desktop (display) disponibile\n"
        "  3    --headless: configurazione incompleta (sullo standard error ciò che manca)\n"
        "  100  riga di comando non accettata (nulla viene stampato)\n"
        "  --status: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN (nessun connettore in esecuzione o nessuna risposta)\n");
}

QString connectorVersionText()
{
    // TQC_VERSION must be a string literal, as it is joined to its neighbours at compile time.
    return QStringLiteral("TQuarn Connector " TQC_VERSION "\n");
}

bool displayAvailable(int argc, char **argv)
{
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
    Q_UNUSED(argc)
    Q_UNUSED(argv)
    return true;
#else
    // A variable that is set but empty counts as absent. No connection to a display is attempted,
    // so a true result means one is named, not that it can be opened.
    if (!qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
        !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return true;
    // The framework takes "-platform name" (also with two dashes) from the command line before anything else.
    for (int i = 1; i < argc; ++i) {
        // The option's presence is enough; the platform name after it is not examined.
        if (argv[i] && (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0))
            return true;
    }
    return false;
#endif
}

QString noDisplayText()
{
    // One line: a service manager or a terminal shows it as it stands.
    return QCoreApplication::translate("main", "TQuarn Connector richiede un desktop: nessun display trovato (DISPLAY, "
                                               "WAYLAND_DISPLAY e QT_QPA_PLATFORM non sono impostati). Avviarlo da una "
                                               "sessione grafica, impostare DISPLAY sul display da usare, oppure "
                                               "avviarlo senza finestra con --headless.");
}
