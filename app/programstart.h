#pragma once

// What every start of the program does before the poll cycle exists, with or without a window: the user's folder
// on Windows, a temporary folder of this user's own, the single-instance check, calls an older version left
// waiting, Qt's own texts in Italian, and the end on a stop signal.

#include "app/cmdlineparser.h"
#include "app/instanceguard.h"
#include "app/tempfolder.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QList>
#include <QString>
#include <QTranslator>
#include <QVector>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QSocketNotifier;

#ifdef Q_OS_WIN
// The entry shim converts the wide command line to the ANSI code page, which loses every character outside it:
// an "ä" in a password reaches the parser as a byte that is no UTF-8, and the exchange refuses the password.
// The parser gets the framework's own arguments instead: the wide command line's text, the framework's options
// already taken out, as UTF-8. Needs the application object.
class Utf8Arguments
{
public:
    Utf8Arguments();
    int count() const { return m_bytes.size(); }
    char **vector() { return m_vector.data(); }

private:
    QVector<QByteArray> m_bytes;
    std::vector<char *> m_vector; // points into m_bytes, which no longer changes
};

// The program is built for the desktop, without a console of its own: started from a console without redirections,
// its standard output and error go to that console. False when neither has anywhere to go (a start from Explorer, an
// installer, the service control manager).
bool useParentConsole();
// Text for standard output (STD_OUTPUT_HANDLE) or error: to a console as UTF-16 (its code page is neither the
// program's nor UTF-8), elsewhere (a pipe, a file) as UTF-8.
void writeStandard(unsigned long which, const QString &text);
#endif

// The program's command line with the connector's options, parsed from the native arguments or, on Windows, from
// the framework's own copy of the wide command line as UTF-8 (Utf8Arguments); nullopt when it is rejected. Needs
// the application object.
std::optional<CmdLineParser> programArguments(int argc, char **argv);

// A run without a window (--headless, --status): the console it was started from (on Windows, where the program is
// built for the desktop and has none of its own), then the application object, then the program's command line.
class WindowlessRun
{
public:
    WindowlessRun(int &argc, char **argv);
    // nullopt: the command line is rejected.
    const std::optional<CmdLineParser> &arguments() const { return m_arguments; }

private:
    struct Console
    {
        Console();
    };
    Console m_console; // before the application object, which may already write
    QCoreApplication m_app;
    std::optional<CmdLineParser> m_arguments;
};

#ifdef Q_OS_UNIX
// SIGTERM (a shutdown, systemd, kill), SIGINT (Ctrl+C) and SIGHUP (the terminal went) end the program the way the
// event loop's end does: a hand-over under way is settled and the locks are given up, so the next start, of
// whichever user, finds nothing held. The handler only writes a byte into a pipe; the event loop reads it and
// quits. Needs the application object.
class StopSignals
{
public:
    StopSignals();
    ~StopSignals();
    // A stop that came before the event loop ran (inside the start's settings dialog, say) ended that loop only:
    // the main loop must not start after it.
    static bool stopRequested();

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
};
#endif

class ProgramStart
{
public:
    // How the start tells the user why it ends: standard error, and on a desktop a message box.
    using Tell = std::function<void(const QString &)>;
    struct Note
    {
        QString message;
        int priority;
    };

    // `headless`: no window will exist, so nothing can be brought to the front. `service`: the start of the system
    // service's engine, in the service's own folder (ServiceHome), whoever started it from where.
    ProgramStart(Tell tellUser, bool headless, bool service = false);
    ~ProgramStart();
    ProgramStart(const ProgramStart &) = delete;
    ProgramStart &operator=(const ProgramStart &) = delete;

    // Runs the steps, in the order the program always took them; an exit status when this start ends here.
    std::optional<int> claim();

    InstanceGuard &guard() { return *m_guard; }
    // A desktop start found the working folder held by a connector without a window: the name of its control
    // socket, which the window then views instead of starting an engine of its own; empty otherwise.
    QString viewOf() const { return m_viewOf; }
    // What the start found worth logging (an incomplete lock, a take-over, the temporary folder's notes): for the
    // program log once it is open, at LogLocation::EntryPoint.
    QList<Note> notes() const;

private:
    void loadTranslations();

    Tell m_tell;
    bool m_headless;
    bool m_service;
    QTranslator m_qtTexts;
    QString m_takenOver; // the log line of a tqc.ini taken over
    TempFolder::Choice m_temp;
    QString m_leftover;
    std::unique_ptr<InstanceGuard> m_guard;
    QString m_viewOf;
};
