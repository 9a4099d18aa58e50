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
#include <QDir>
#include <QScopeGuard>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <optional>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif
#ifdef Q_OS_WIN
#include "app/windowsservice.h"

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
#ifdef Q_OS_WIN
    // UTF-8 like the log's lines beside it (the ANSI code page is neither a pipe's reader's nor a console's).
    writeStandard(STD_ERROR_HANDLE, text + QLatin1Char('\n'));
#else
    writeStandardError(text.toLocal8Bit() + '\n');
#endif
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

// The framework's own messages (and the few lines the program writes through it) go the same way as the log's, with
// the level of their kind, so that a journal files them under it rather than as plain text.
const ErrorLines *frameworkLines = nullptr;

void frameworkMessage(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    const int priority = type == QtDebugMsg     ? int(RKDO::LOG_DEBUG)
                         : type == QtInfoMsg    ? int(RKDO::LOG_INFO)
                         : type == QtWarningMsg ? int(RKDO::LOG_WARNING)
                                                : int(RKDO::LOG_CRITICAL);
    if (frameworkLines)
        frameworkLines->write(priority, QStringLiteral("Qt"), text);
    if (type == QtFatalMsg)
        std::abort();
}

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

// The run itself, on the main thread, with or without a service manager: the start's steps, the engine, the event
// loop until a stop, the stop. `scm`: Windows' service control manager started the process (its standard error goes
// nowhere, its stop comes as a control, not as a console event).
int runEngine(const CmdLineParser &parser, bool scm)
{
    const bool service = parser.isSet(QStringLiteral("service"));
#ifdef Q_OS_UNIX
    Q_UNUSED(scm)
    StopSignals stopSignals;
#endif
#ifdef Q_OS_WIN
    // A service also gets the console's logoff event whenever any user logs off: it must not end the service.
    std::optional<ConsoleEvents> consoleEvents;
    if (!scm)
        consoleEvents.emplace();
#endif
    // Every log line also on standard error, from the first one on (a refused start's included).
    const ErrorLines errorLines;
    if (!scm) {
        PollCycle::setLogMirror([errorLines](const QString &message, const QString &location, int priority) {
            errorLines.write(priority, location, message);
        });
        frameworkLines = &errorLines;
        qInstallMessageHandler(frameworkMessage);
    }
    // The lines' writer lives as long as this run; the framework may still speak after it (plug-ins unloading).
    const auto restore = qScopeGuard([] {
        qInstallMessageHandler(nullptr);
        frameworkLines = nullptr;
    });
#ifdef Q_OS_WIN
    const ProgramStart::Tell tell = scm ? &WindowsService::logEvent : &tellOnStandardError;
#else
    const ProgramStart::Tell tell = &tellOnStandardError;
#endif
    ProgramStart start(tell, true, service);
    if (const std::optional<int> status = start.claim())
        return *status;

    // The system service has no user's credential store (no session, no keyring): it is not asked at all.
    SettingsStore store(nullptr, !service);
    PollCycle cycle(store);
    // The status query and a window that views this engine ask it through its control socket from here on.
    start.guard().control().attach(&cycle, false);
    for (const ProgramStart::Note &note : start.notes())
        cycle.logMessage(note.message, QString::fromLatin1(LogLocation::EntryPoint), note.priority);
    const QString here = QString::fromLatin1(LogLocation::Headless);
    // A system service has no user's credential store: its password comes as a credential of the service manager,
    // which counts for this run like -p (and gives way to a -p, the explicit word of whoever wrote the command).
    QString password = parser.value(QStringLiteral("p")).toString();
    const ServiceCredential::Result credential = ServiceCredential::forThisRun(service);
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
        if (service)
            tell(QCoreApplication::translate("main", "TQuarn Connector --headless --service: configurazione "
                                                     "incompleta, manca: %1. Completarla in tqc.ini nella cartella "
                                                     "del servizio %2; la password del servizio è %3.")
                     .arg(missing.join(QStringLiteral(", ")), QDir::toNativeSeparators(QDir::currentPath()),
                          ServiceCredential::setUpHint()));
        else
            tell(QCoreApplication::translate("main", "TQuarn Connector --headless: configurazione "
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
        status = QCoreApplication::exec();
#else
    WindowsService *const manager = WindowsService::current();
    if (!manager || !manager->stopRequested())
        status = QCoreApplication::exec();
    if (manager && manager->stopRequested())
        cycle.logMessage(
            QStringLiteral("Stop asked for by the service control manager (%1)").arg(manager->stopControl()), here,
            RKDO::LOG_INFO);
#endif
    notifier.stopping();
    // A hand-over under way stops at its next safe point and is settled before the locks are given up.
    cycle.shutDown();
    cycle.logMessage(QStringLiteral("Stopped cleanly: nothing under way any more, exit status %1").arg(status), here,
                     RKDO::LOG_INFO);
    return status;
}

} // namespace

int runHeadless(int argc, char **argv)
{
    // Started from a prompt, the program writes to that console.
    WindowlessRun run(argc, argv);
    if (!run.arguments())
        return 100;
    const CmdLineParser &parser = *run.arguments();
#ifdef Q_OS_WIN
    if (parser.isSet(QStringLiteral("service"))) {
        // One path for the engine: the main thread runs it whoever started the process. Under the service control
        // manager, the service's report of its end comes last, once the run has given up everything it held.
        WindowsService manager;
        switch (manager.connect()) {
        case WindowsService::Start::Service: {
            const int status = runEngine(parser, true);
            manager.stopped(status);
            return status;
        }
        case WindowsService::Start::Failed: {
            // Started by the SCM, whose services have no standard error.
            const QString text =
                QStringLiteral("TQuarn Connector: the service control manager: %1").arg(manager.problem());
            WindowsService::logEvent(text);
            tellOnStandardError(text);
            return 1;
        }
        case WindowsService::Start::NotService:
            break; // started from a prompt: the same run in the service's folder
        }
    }
#endif
    return runEngine(parser, false);
}
