#include "app/cmdlineparser.h"
#include "app/headless.h"
#include "app/serviceadmin.h"
#include "app/servicehome.h"
#include "app/statusquery.h"
#include "app/programstart.h"
#include "mainwindow/mainwindow.h"
#include "poll/controlclient.h"
#include "poll/controlserver.h"
#include "poll/loglocations.h"
#include "poll/pollcycle.h"

#include <QApplication>
#include <QByteArray>
#include <QMessageBox>
#include <QMutex>
#include <QVector>

#include <cstdio>
#include <optional>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

// A rejected command line must end the process without a single character of
// output, yet the application object has to exist before the parse (it takes
// its own arguments out of argv first) and may already warn while it starts.
// Messages are therefore held back until the command line is accepted, then
// passed on in their order; on a rejected one they are dropped.
struct HeldMessage
{
    QtMsgType type;
    QByteArray file;
    int line;
    QByteArray function;
    QByteArray category;
    QString text;
};

enum class Hold { Holding, Passing, Dropping };

QBasicMutex holdLock; // a thread may warn while the application object starts
Hold holdState = Hold::Holding;
QVector<HeldMessage> heldMessages;
QtMessageHandler previousHandler = nullptr;

void passOn(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    qInstallMessageHandler(previousHandler);
    qt_message_output(type, context, text);
}

void holdMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    QMutexLocker locker(&holdLock);
    if (holdState == Hold::Holding && type != QtFatalMsg) {
        heldMessages.append({type, QByteArray(context.file), context.line, QByteArray(context.function),
                             QByteArray(context.category), text});
    } else if (holdState == Hold::Passing || type == QtFatalMsg) {
        // A fatal message goes out at once: the process is about to abort.
        locker.unlock();
        passOn(type, context, text);
    }
}

class MessageHold
{
public:
    MessageHold() { previousHandler = qInstallMessageHandler(holdMessage); }
    // On a rejected command line the process stays silent to its very end
    // (plug-ins still unload after main returns), so nothing is restored.
    ~MessageHold() { release(Hold::Dropping); }

    // The command line is accepted: the handler that was in place comes back
    // and gets the held messages in their order.
    void pass()
    {
        release(Hold::Passing);
        qInstallMessageHandler(previousHandler);
        for (const HeldMessage &m : qAsConst(heldMessages)) {
            const QMessageLogContext context(m.file.isNull() ? nullptr : m.file.constData(), m.line,
                                             m.function.isNull() ? nullptr : m.function.constData(),
                                             m.category.isNull() ? nullptr : m.category.constData());
            qt_message_output(m.type, context, m.text);
        }
        heldMessages.clear();
    }

private:
    static void release(Hold state)
    {
        QMutexLocker locker(&holdLock);
        if (holdState == Hold::Holding)
            holdState = state;
    }
};

// A start that ends before its window exists says why on standard error and,
// on a desktop, in a message box: started from a menu there is no terminal.
void tellUser(const QString &text)
{
    std::fprintf(stderr, "%s\n", qPrintable(text));
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return;
    QMessageBox box(QMessageBox::Warning, QStringLiteral("TQuarn Connector"), text, QMessageBox::Ok);
    box.exec();
}

// The window as a view of an engine that runs without one (`name`: its control socket), until the window is closed;
// the engine goes on. `service`: the system service's engine, asked for on the command line.
int runView(const QString &name, bool service)
{
    const ControlClient::Reply hello = ControlClient::request(name, {{QStringLiteral("op"), QStringLiteral("hello")}});
    if (!hello.message || !hello.message->value(QStringLiteral("ok")).toBool()) {
        const QString why = hello.message ? hello.message->value(QStringLiteral("error")).toString() : hello.error;
        tellUser(service ? QCoreApplication::translate("main", "Il servizio TQuarn Connector non è raggiungibile: %1. "
                                                               "Controllare che sia avviato e che questo utente sia "
                                                               "nel suo gruppo (Linux) o amministratore (Windows).")
                               .arg(why)
                         : QCoreApplication::translate("main", "Il TQuarn Connector in esecuzione in questa cartella "
                                                               "non risponde: %1")
                               .arg(why));
        return 1;
    }
    RemoteEngine remote(name);
    MainWindow window(&remote);
    window.show();
    remote.start();
    return QApplication::exec();
}

} // namespace

int main(int argc, char *argv[])
{
#ifdef Q_OS_UNIX
    // Whatever umask the program was started with, the files it creates (tqc.ini, the log, quarnCdr.tmp,
    // quarnCdr.txt) are never writable by other users: they steer the polling and are billed from.
    ::umask(::umask(0) | S_IWOTH);
#endif
    // Answered before the application object exists: they need no display and print only what was asked.
    switch (infoRequest(argc, argv)) {
    case InfoRequest::Help:
        std::fputs(connectorHelpText().toUtf8().constData(), stdout);
        return 0;
    case InfoRequest::Version:
        std::fputs(connectorVersionText().toUtf8().constData(), stdout);
        return 0;
    case InfoRequest::None:
        break;
    }
    // Without a window the program needs no display and no GUI framework: its own command line (the framework's
    // options are not taken out, as there is no framework to take them) decides before anything else.
    CmdLineParser early(CmdLineParser::defaultParser());
    addConnectorOptions(early);
    const bool acceptedAsGiven = early.parse(argc, argv);
    const RunMode mode = acceptedAsGiven ? connectorRunMode(early) : RunMode::Rejected;
    switch (mode) {
    case RunMode::Rejected:
        if (acceptedAsGiven)
            return 100; // options that do not go together, told like any other rejected command line
        break;          // the framework may yet take some of them out as its own
    case RunMode::Headless:
        return runHeadless(argc, argv);
    case RunMode::Status:
        return runStatusQuery(argc, argv);
    case RunMode::InstallService:
    case RunMode::UninstallService:
    case RunMode::ServicePassword:
        return runServiceAdministration(mode, argc, argv);
    case RunMode::Window:
    case RunMode::ServiceView:
        break;
    }
    if (!displayAvailable(argc, argv)) {
        // The framework would abort while building the application object. A rejected command line still ends
        // silently with 100, as it does on a desktop.
        if (!acceptedAsGiven)
            return 100;
        std::fprintf(stderr, "%s\n", noDisplayText().toUtf8().constData());
        return ExitNoDisplay;
    }
    MessageHold hold;
    // At 150 % the fixed-height main window would cut its rows: sizes scale with the screen.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication app(argc, argv);

    const std::optional<CmdLineParser> arguments = programArguments(argc, argv);
    const bool accepted = arguments.has_value();
    // --headless with a framework option (-platform ...) reaches this far only because the framework took that
    // option out: a start without a window has no framework options, so the line is rejected like any other.
    const RunMode windowMode = accepted ? connectorRunMode(*arguments) : RunMode::Rejected;
    if (windowMode != RunMode::Window && windowMode != RunMode::ServiceView)
        return 100; // nothing shown, nothing logged: the exit status is the only report
    hold.pass();
#ifdef Q_OS_UNIX
    StopSignals stopSignals;
#endif
    // The desktop entry's name: a Wayland compositor finds the program's icon and entry by it.
    QGuiApplication::setDesktopFileName(QStringLiteral("tquarn-connector"));
    if (windowMode == RunMode::ServiceView)
        return runView(ControlServer::socketName(ServiceHome::folder(), PeerAccess::Scope::Service), true);
    ProgramStart start(tellUser, false);
    if (const std::optional<int> status = start.claim())
        return *status;
    if (!start.viewOf().isEmpty())
        return runView(start.viewOf(), false);

    const CmdLineParser &parser = *arguments;
    const QString address = parser.value(QStringLiteral("a")).toString();
    const QString username = parser.value(QStringLiteral("u")).toString();
    const QString password = parser.value(QStringLiteral("p")).toString();
    const quint64 interval = intervalFromText(parser.value(QStringLiteral("i")).toString());
    const bool autostart = parser.isSet(QStringLiteral("autostart"));

    InstanceGuard &guard = start.guard();
    MainWindow *window = nullptr;
    guard.setActivationHandler([&window] {
        // A start of the same folder while the settings dialog of the first start is open shows the dialog.
        if (QWidget *modal = QApplication::activeModalWidget()) {
            modal->raise();
            modal->activateWindow();
        } else if (window) {
            window->bringToFront();
        }
    });
    // A confirmed close ends the process at once, past every destructor: the locks go first.
    MainWindow::setBeforeExit([&guard] { guard.release(); });
    // The status query and later starts ask the window's engine through the control socket, as soon as it exists.
    MainWindow::setEngineHandler([&guard](PollCycle &engine) { guard.control().attach(&engine, true); });
    MainWindow mainWindow(address, username, password, autostart, interval);
    window = &mainWindow;
    for (const ProgramStart::Note &note : start.notes())
        mainWindow.logMessage(note.message, QString::fromLatin1(LogLocation::EntryPoint), note.priority);
    mainWindow.show();
#ifdef Q_OS_UNIX
    if (StopSignals::stopRequested())
        return 0;
#endif
    const int status = app.exec();
    window = nullptr;
    return status;
}
