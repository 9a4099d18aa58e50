#include "app/headless.h"

#include "app/cmdlineparser.h"
#include "app/programstart.h"
#include "app/servicecredential.h"
#include "app/servicenotifier.h"
#include "poll/loglocations.h"
#include "poll/pollcycle.h"
#include "rekordo/rekordo.h"
#include "settings/settingsstore.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <optional>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif
#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

void writeStandardError(const QByteArray &line)
{
    // One write per line, so that lines of two threads never interleave inside a line.
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

void tellOnStandardError(const QString &text)
{
    writeStandardError(text.toLocal8Bit() + '\n');
}

// The window shows some texts on two lines; a journal line is one line.
QString oneLine(QString text)
{
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text;
}

// Whether standard error is the journal's stream: the service manager names it in JOURNAL_STREAM ("device:inode"),
// which a child with another standard error may have inherited, so the file itself is compared.
bool standardErrorIsJournal()
{
#ifdef Q_OS_UNIX
    const QList<QByteArray> parts = qgetenv("JOURNAL_STREAM").split(':');
    struct stat st;
    if (parts.size() != 2 || ::fstat(2, &st) != 0)
        return false;
    bool deviceOk = false;
    bool inodeOk = false;
    const qulonglong device = parts.at(0).toULongLong(&deviceOk);
    const qulonglong inode = parts.at(1).toULongLong(&inodeOk);
    return deviceOk && inodeOk && device == qulonglong(st.st_dev) && inode == qulonglong(st.st_ino);
#else
    return false;
#endif
}

// A log entry as a line of standard error: "[priority] [location] message", the log file's line without its time
// stamp (a journal has its own). Into the journal the line starts with the syslog level the priority means
// ("<3>" error ... "<7>" debug), which the journal takes as the line's level.
class ErrorLines
{
public:
    ErrorLines()
        : m_journal(standardErrorIsJournal())
    {
    }
    void write(int priority, const QString &location, const QString &message) const
    {
        QByteArray line;
        if (m_journal)
            line += priority <= int(RKDO::LOG_CRITICAL)  ? "<3>"
                    : priority <= int(RKDO::LOG_WARNING) ? "<4>"
                    : priority <= int(RKDO::LOG_INFO)    ? "<6>"
                                                         : "<7>";
        line += QStringLiteral("[%1] [%2] %3\n").arg(priority).arg(location, oneLine(message)).toUtf8();
        writeStandardError(line);
    }

private:
    bool m_journal;
};

#ifdef Q_OS_WIN
// Signalled once the program has ended its run (the hand-over settled, the locks given up).
HANDLE runEnded = nullptr;

// The console's Ctrl+C, its close, the user's logoff and the system's shutdown end the run as SIGTERM does on
// Linux. The handler runs on a thread of its own; the process ends when it returns from a close, logoff or
// shutdown event, so it waits for the run's end, within the few seconds Windows grants.
BOOL WINAPI onConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
        if (runEnded)
            ::WaitForSingleObject(runEnded, 20000);
        return TRUE;
    default:
        return FALSE;
    }
}

// The program is built for the desktop, without a console of its own: started from a console, it writes there.
void useParentConsole()
{
    const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    if ((error == nullptr || error == INVALID_HANDLE_VALUE) && ::AttachConsole(ATTACH_PARENT_PROCESS))
        std::freopen("CONOUT$", "w", stderr);
}

// Ends the run on the console's events from construction on; tells the waiting handler at destruction.
class ConsoleEvents
{
public:
    ConsoleEvents()
    {
        runEnded = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    }
    ~ConsoleEvents()
    {
        if (runEnded)
            ::SetEvent(runEnded);
    }
};
#endif

} // namespace

int runHeadless(int argc, char **argv)
{
#ifdef Q_OS_WIN
    useParentConsole();
#endif
    QCoreApplication app(argc, argv);
    CmdLineParser parser(CmdLineParser::defaultParser());
    addConnectorOptions(parser);
#ifdef Q_OS_WIN
    Utf8Arguments arguments;
    if (!parser.parse(arguments.count(), arguments.vector()))
        return 100;
#else
    if (!parser.parse(argc, argv))
        return 100;
#endif
#ifdef Q_OS_UNIX
    StopSignals stopSignals;
#endif
#ifdef Q_OS_WIN
    ConsoleEvents consoleEvents;
#endif
    // Every log line also on standard error, from the first one on (a refused start's included).
    const ErrorLines errorLines;
    PollCycle::setLogMirror([errorLines](const QString &message, const QString &location, int priority) {
        errorLines.write(priority, location, message);
    });
    ProgramStart start(tellOnStandardError, true);
    if (const std::optional<int> status = start.claim())
        return *status;

    SettingsStore store;
    PollCycle cycle(store);
    for (const ProgramStart::Note &note : start.notes())
        cycle.logMessage(note.message, QString::fromLatin1(LogLocation::EntryPoint), note.priority);
    const QString here = QString::fromLatin1(LogLocation::Headless);
    // A system service has no user's credential store: its password comes as a credential of the service manager,
    // which counts for this run like -p (and gives way to a -p, the explicit word of whoever wrote the command).
    QString password = parser.value(QStringLiteral("p")).toString();
    const ServiceCredential::Result credential = ServiceCredential::fromEnvironment(ServiceCredential::passwordName());
    if (!credential.problem.isEmpty()) {
        cycle.logMessage(QStringLiteral("Service credential not used: %1").arg(credential.problem), here,
                         RKDO::LOG_CRITICAL);
    } else if (credential.found && password.isEmpty()) {
        password = credential.value;
        cycle.logMessage(
            QStringLiteral("Exchange password: the service credential %1").arg(ServiceCredential::passwordName()), here,
            RKDO::LOG_INFO);
    } else if (credential.found) {
        cycle.logMessage(QStringLiteral("Exchange password: the command line's, not the service credential %1")
                             .arg(ServiceCredential::passwordName()),
                         here, RKDO::LOG_WARNING);
    }
    cycle.setCommandLine(parser.value(QStringLiteral("a")).toString(), parser.value(QStringLiteral("u")).toString(),
                         password, intervalFromText(parser.value(QStringLiteral("i")).toString()));

    QStringList missing = cycle.missingConfiguration();
    // tqc.ini lost the poll position and no journal knows it: the window asks for it in its dialog; without one
    // no poll would ever go out, so it is missing like the rest (to be written into tqc.ini).
    if (store.positionEntryRequired())
        missing << QStringLiteral("poll position");
    if (!missing.isEmpty()) {
        // Nothing waits for a credential store that may answer later (as a desktop login does): without a session
        // it rarely comes, and a service manager needs the answer now.
        cycle.logMessage(QStringLiteral("Headless start: the configuration lacks %1; nothing is polled")
                             .arg(missing.join(QStringLiteral(", "))),
                         here, RKDO::LOG_CRITICAL);
        tellOnStandardError(QCoreApplication::translate("main", "TQuarn Connector --headless: configurazione "
                                                                "incompleta, manca: %1. Completarla in tqc.ini, nel "
                                                                "portachiavi o sulla riga di comando.")
                                .arg(missing.join(QStringLiteral(", "))));
        return ExitIncompleteConfiguration;
    }

    // What the window would show, in the log: the status line at every change, the notifications.
    QObject::connect(
        &cycle, &PollCycle::statusChanged, &cycle, [&cycle, here](const QString &text, const QString &reason) {
            cycle.logMessage(reason.isEmpty() ? QStringLiteral("Status: %1").arg(oneLine(text))
                                              : QStringLiteral("Status: %1 (%2)").arg(oneLine(text), oneLine(reason)),
                             here, RKDO::LOG_INFO);
        });
    QObject::connect(&cycle, &PollCycle::notificationRaised, &cycle,
                     [&cycle, here](const QString &message, bool critical) {
                         cycle.logMessage(QStringLiteral("Notification: %1").arg(oneLine(message)), here,
                                          critical ? RKDO::LOG_CRITICAL : RKDO::LOG_WARNING);
                     });
    QObject::connect(&cycle, &PollCycle::notificationCleared, &cycle, [&cycle, here] {
        cycle.logMessage(QStringLiteral("Notification cleared"), here, RKDO::LOG_INFO);
    });

    // A service manager (systemd, Type=notify) hears of the start, of the status line and of the stop.
    ServiceNotifier notifier;
    QObject::connect(&cycle, &PollCycle::statusChanged, &notifier,
                     [&notifier](const QString &text) { notifier.status(oneLine(text)); });
    cycle.start();
    notifier.ready();
    int status = 0;
#ifdef Q_OS_UNIX
    if (!StopSignals::stopRequested())
        status = app.exec();
#else
    status = app.exec();
#endif
    notifier.stopping();
    // A hand-over under way stops at its next safe point and is settled before the locks are given up.
    cycle.shutDown();
    return status;
}
