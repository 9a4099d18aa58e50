#include "app/cmdlineparser.h"
#include "app/userfolder.h"
#include "app/instanceguard.h"
#include "app/tempfolder.h"
#include "mainwindow/mainwindow.h"

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QMutex>
#include <QStandardPaths>
#include <QTranslator>
#include <QVector>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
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

#ifdef Q_OS_WIN
// The entry shim converts the wide command line to the ANSI code page, which loses every character outside it:
// an "ä" in a password reaches the parser as a byte that is no UTF-8, and the exchange refuses the password.
// The parser gets the framework's own arguments instead: the wide command line's text, the framework's options
// already taken out, as UTF-8.
class Utf8Arguments
{
public:
    Utf8Arguments()
    {
        const QStringList arguments = QCoreApplication::arguments();
        for (const QString &argument : arguments)
            m_bytes.append(argument.toUtf8());
        for (QByteArray &bytes : m_bytes)
            m_vector.push_back(bytes.data());
        m_vector.push_back(nullptr);
    }
    int count() const { return m_bytes.size(); }
    char **vector() { return m_vector.data(); }

private:
    QVector<QByteArray> m_bytes;
    std::vector<char *> m_vector; // points into m_bytes, which no longer changes
};
#endif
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

#ifdef Q_OS_UNIX
// SIGTERM (a shutdown, systemd, kill), SIGINT (Ctrl+C) and SIGHUP (the terminal went) end the program the way the
// event loop's end does: the window's destructor waits for a hand-over under way and the locks are given up, so
// the next start, of whichever user, finds nothing held. The handler only writes a byte into a pipe; the event
// loop reads it and quits.
int stopPipe[2] = {-1, -1};

void onStopSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], &byte, 1);
    errno = saved;
}

class StopSignals
{
public:
    StopSignals()
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, stopPipe) != 0)
            return; // the signals keep their default: the program ends at once, the next start recovers
        m_notifier = std::make_unique<QSocketNotifier>(stopPipe[0], QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [] {
            char bytes[16];
            while (::read(stopPipe[0], bytes, sizeof bytes) > 0) {
            }
            requested = true;
            QCoreApplication::exit(0);
        });
        struct sigaction action = {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (const int signal : {SIGTERM, SIGINT, SIGHUP})
            ::sigaction(signal, &action, nullptr);
    }
    // A stop that came before the event loop ran (inside the start's settings dialog, say) ended that loop only:
    // the main loop must not start after it.
    static bool stopRequested() { return requested; }

private:
    static inline bool requested = false;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
#endif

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
    if (!displayAvailable(argc, argv)) {
        // The framework would abort while building the application object. A rejected command line still ends
        // silently with 100, as it does on a desktop.
        CmdLineParser early(CmdLineParser::defaultParser());
        addConnectorOptions(early);
        if (!early.parse(argc, argv))
            return 100;
        std::fprintf(stderr, "%s\n", noDisplayText().toUtf8().constData());
        return ExitNoDisplay;
    }
    MessageHold hold;
    // At 150 % the fixed-height main window would cut its rows: sizes scale with the screen.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication app(argc, argv);

    CmdLineParser parser(CmdLineParser::defaultParser());
    addConnectorOptions(parser);
#ifdef Q_OS_WIN
    Utf8Arguments arguments;
    const bool accepted = parser.parse(arguments.count(), arguments.vector());
#else
    const bool accepted = parser.parse(argc, argv);
#endif
    if (!accepted)
        return 100; // nothing shown, nothing logged: the exit status is the only report
    hold.pass();
#ifdef Q_OS_UNIX
    StopSignals stopSignals;
#endif
    QString takenOver; // the log line of a tqc.ini taken over
    // Qt's own texts (the folder chooser's and the message boxes' buttons) in Italian like the rest of the program,
    // from Qt's catalogue where there is one: the distribution's on Linux, the one beside the program on Windows.
    QTranslator qtTexts;
    if (qtTexts.load(QStringLiteral("qtbase_it"), QLibraryInfo::location(QLibraryInfo::TranslationsPath)) ||
        qtTexts.load(QStringLiteral("qtbase_it"),
                     QCoreApplication::applicationDirPath() + QStringLiteral("/translations")))
        QCoreApplication::installTranslator(&qtTexts);
    // The desktop entry's name: a Wayland compositor finds the program's icon and entry by it.
    QGuiApplication::setDesktopFileName(QStringLiteral("tquarn-connector"));
#ifdef Q_OS_WIN
    // An installed copy keeps tqc.ini and its log in the user's own folder, whoever started it from where.
    const QString startFolder = QDir::currentPath();
    const QString userFolder =
        UserFolder::forProgramIn(QCoreApplication::applicationDirPath(), qEnvironmentVariable("TQC_HOME"),
                                 QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    const QString from = UserFolder::takeOverFrom(userFolder, startFolder, QCoreApplication::applicationDirPath());
    if (!from.isEmpty()) {
        QString error;
        if (!UserFolder::takeOver(from, userFolder, &error)) {
            // Started from scratch, the first poll would deliver again every call since the stored date.
            tellUser(QCoreApplication::translate("main", "Le impostazioni di %1 non si possono copiare in %2 (%3): "
                                                         "TQuarn Connector non si avvia per non consegnare di nuovo "
                                                         "le chiamate già consegnate.")
                         .arg(QDir::toNativeSeparators(from), QDir::toNativeSeparators(userFolder), error));
            return 1;
        }
        takenOver = QStringLiteral("Settings taken over: %1 copied to %2 (the original stays)")
                        .arg(QDir::toNativeSeparators(QDir(from).filePath(QStringLiteral("tqc.ini"))),
                             QDir::toNativeSeparators(QDir(userFolder).filePath(QStringLiteral("tqc.ini"))));
    }
    UserFolder::enter(userFolder);
#endif

    const QString address = parser.value(QStringLiteral("a")).toString();
    const QString username = parser.value(QStringLiteral("u")).toString();
    const QString password = parser.value(QStringLiteral("p")).toString();
    const quint64 interval = intervalFromText(parser.value(QStringLiteral("i")).toString());
    const bool autostart = parser.isSet(QStringLiteral("autostart"));

    // A temporary folder that every user shares gets a folder of this user's inside it: from here on it is the
    // temporary folder of the whole program (and of what it starts).
    const QString sharedTemp = QDir::tempPath();
    const TempFolder::Choice temp = TempFolder::forThisUser(sharedTemp);
    if (temp.folder.isEmpty()) {
        MainWindow::logStartRefused(
            QStringLiteral("The temporary folder %1 is shared with other users and no private folder can be made in "
                           "it (%2): this connector does not start, since other users could read the waiting calls.")
                .arg(QDir::toNativeSeparators(sharedTemp), temp.problem));
        tellUser(QCoreApplication::translate("main", "La cartella temporanea %1 è condivisa con altri utenti e non vi "
                                                     "si può creare una cartella privata: %2")
                     .arg(QDir::toNativeSeparators(sharedTemp), temp.problem));
        return 1;
    }
    if (temp.folder != QDir::cleanPath(sharedTemp))
        qputenv("TMPDIR", QFile::encodeName(temp.folder));

    // Before anything is read or written: the working folder's tqc.ini and log may be a running connector's.
    InstanceGuard guard(QDir::currentPath(), QDir::tempPath());
    if (guard.claimWorkingFolder() == InstanceGuard::Claim::Taken) {
        if (guard.activateRunning())
            return 0; // the running one shows its window: this start has done what it was asked
        tellUser(QCoreApplication::translate("main", "TQuarn Connector è già in esecuzione nella cartella %1, ma non "
                                                     "risponde.")
                     .arg(QDir::toNativeSeparators(QDir::currentPath())));
        return 1;
    }
    if (guard.claimTempFolder() == InstanceGuard::Claim::Taken) {
        // This working folder is this start's own: its log takes the reason, the running one's is not touched.
        MainWindow::logStartRefused(
            QStringLiteral("Another connector (%1) uses the temporary folder %2: this one does not start, since two "
                           "connectors sharing quarnCdr.tmp would deliver each other's calls. Give each working folder "
                           "its own temporary folder (TMPDIR, TEMP) or stop the other one.")
                .arg(guard.tempFolderHolder().isEmpty() ? QStringLiteral("unknown process") : guard.tempFolderHolder(),
                     QDir::toNativeSeparators(QDir::tempPath())));
        tellUser(QCoreApplication::translate("main", "Un altro TQuarn Connector, avviato da un'altra cartella, usa già "
                                                     "la cartella temporanea %1. Due connettori con la stessa cartella "
                                                     "temporanea si scambierebbero le chiamate: questo non si avvia.")
                     .arg(QDir::toNativeSeparators(QDir::tempPath())));
        return 1;
    }

    // Calls an older version left waiting in the shared folder are delivered from here on.
    const QString leftover = TempFolder::takeOverLeftover(sharedTemp, temp.folder);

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
    MainWindow mainWindow(address, username, password, autostart, interval);
    window = &mainWindow;
    for (const QString &problem : {guard.workingLockProblem(), guard.tempLockProblem()}) {
        if (!problem.isEmpty())
            mainWindow.logMessage(QStringLiteral("Single-instance check incomplete: %1").arg(problem), Q_FUNC_INFO,
                                  100);
    }
    if (!takenOver.isEmpty())
        mainWindow.logMessage(takenOver, Q_FUNC_INFO, 1000);
    for (const QString &note : {temp.note, leftover}) {
        if (!note.isEmpty())
            mainWindow.logMessage(QStringLiteral("Temporary folder: %1").arg(note), Q_FUNC_INFO, 100);
    }
    mainWindow.show();
#ifdef Q_OS_UNIX
    if (StopSignals::stopRequested())
        return 0;
#endif
    const int status = app.exec();
    window = nullptr;
    return status;
}
