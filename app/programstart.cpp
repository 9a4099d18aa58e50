#include "app/programstart.h"

#include "app/servicehome.h"
#include "app/userfolder.h"
#include "poll/pollcycle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QStandardPaths>

#ifdef Q_OS_WIN
#include <windows.h>

#include <cstdio>
#endif

#ifdef Q_OS_UNIX
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#ifdef Q_OS_WIN
Utf8Arguments::Utf8Arguments()
{
    const QStringList arguments = QCoreApplication::arguments();
    for (const QString &argument : arguments)
        m_bytes.append(argument.toUtf8());
    for (QByteArray &bytes : m_bytes)
        m_vector.push_back(bytes.data());
    m_vector.push_back(nullptr);
}

bool useParentConsole()
{
    const auto usable = [](DWORD which) {
        const HANDLE handle = ::GetStdHandle(which);
        return handle != nullptr && handle != INVALID_HANDLE_VALUE;
    };
    const bool output = usable(STD_OUTPUT_HANDLE);
    const bool error = usable(STD_ERROR_HANDLE);
    if ((output && error) || !::AttachConsole(ATTACH_PARENT_PROCESS))
        return output || error;
    // Both the system's handles (for writeStandard's console writes) and the C library's streams.
    const auto reach = [](DWORD which, FILE *stream) {
        ::SetStdHandle(which, ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
        std::freopen("CONOUT$", "w", stream);
    };
    if (!output)
        reach(STD_OUTPUT_HANDLE, stdout);
    if (!error)
        reach(STD_ERROR_HANDLE, stderr);
    return true;
}

void writeStandard(DWORD which, const QString &text)
{
    const HANDLE handle = ::GetStdHandle(which);
    DWORD mode = 0;
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode)) {
        DWORD written = 0;
        ::WriteConsoleW(handle, text.utf16(), DWORD(text.size()), &written, nullptr);
        return;
    }
    FILE *stream = which == STD_OUTPUT_HANDLE ? stdout : stderr;
    std::fputs(text.toUtf8().constData(), stream);
    std::fflush(stream);
}
#endif

std::optional<CmdLineParser> programArguments(int argc, char **argv)
{
    CmdLineParser parser(CmdLineParser::defaultParser());
    addConnectorOptions(parser);
#ifdef Q_OS_WIN
    Q_UNUSED(argc)
    Q_UNUSED(argv)
    Utf8Arguments arguments;
    if (!parser.parse(arguments.count(), arguments.vector()))
        return std::nullopt;
#else
    if (!parser.parse(argc, argv))
        return std::nullopt;
#endif
    return parser;
}

WindowlessRun::Console::Console()
{
#ifdef Q_OS_WIN
    useParentConsole();
#endif
}

WindowlessRun::WindowlessRun(int &argc, char **argv)
    : m_app(argc, argv)
    , m_arguments(programArguments(argc, argv))
{
}

#ifdef Q_OS_UNIX
namespace {

int stopPipe[2] = {-1, -1};
bool stopWasRequested = false;

void onStopSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

StopSignals::StopSignals()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, stopPipe) != 0)
        return; // the signals keep their default: the program ends at once, the next start recovers
    m_notifier = std::make_unique<QSocketNotifier>(stopPipe[0], QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [] {
        char bytes[16];
        while (::read(stopPipe[0], bytes, sizeof bytes) > 0) {
        }
        stopWasRequested = true;
        QCoreApplication::exit(0);
    });
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

StopSignals::~StopSignals() = default;

bool StopSignals::stopRequested()
{
    return stopWasRequested;
}
#endif

ProgramStart::ProgramStart(Tell tellUser, bool headless, bool service)
    : m_tell(std::move(tellUser))
    , m_headless(headless)
    , m_service(service)
{
}

ProgramStart::~ProgramStart() = default;

void ProgramStart::loadTranslations()
{
    // Qt's own texts (the folder chooser's and the message boxes' buttons, the system's error texts) in Italian like
    // the rest of the program, from Qt's catalogue where there is one: the distribution's on Linux, the one beside
    // the program on Windows.
    if (m_qtTexts.load(QStringLiteral("qtbase_it"), QLibraryInfo::location(QLibraryInfo::TranslationsPath)) ||
        m_qtTexts.load(QStringLiteral("qtbase_it"),
                       QCoreApplication::applicationDirPath() + QStringLiteral("/translations")))
        QCoreApplication::installTranslator(&m_qtTexts);
}

std::optional<int> ProgramStart::claim()
{
    loadTranslations();
    if (m_service) {
        // The service's folder is made by its installation (systemd's StateDirectory, --install-service on Windows),
        // with the permissions that keep it the service's: it is never made here.
        const QString home = ServiceHome::folder();
        if (!QDir::setCurrent(home)) {
            m_tell(QCoreApplication::translate("main", "La cartella del servizio %1 non esiste o non è accessibile: "
                                                       "TQuarn Connector non si avvia.")
                       .arg(QDir::toNativeSeparators(home)));
            return 1;
        }
#ifdef Q_OS_WIN
        // The service's temporary folder is its own: Windows' (C:\Windows\Temp) is shared by every service and
        // emptied by Disk Clean-up, and the calls waiting for delivery live there. Made again when someone removed it
        // (it inherits the folder's access list); set before anything asks for the temporary folder.
        const QString temp = QDir(home).filePath(QStringLiteral("tmp"));
        if (!QDir().mkpath(temp)) {
            m_tell(QCoreApplication::translate("main", "La cartella temporanea del servizio %1 non si può creare: "
                                                       "TQuarn Connector non si avvia.")
                       .arg(QDir::toNativeSeparators(temp)));
            return 1;
        }
        const QString nativeTemp = QDir::toNativeSeparators(temp);
        for (const wchar_t *name : {L"TMP", L"TEMP"}) {
            ::SetEnvironmentVariableW(name, reinterpret_cast<const wchar_t *>(nativeTemp.utf16()));
            qputenv(QString::fromWCharArray(name).toLatin1().constData(), nativeTemp.toLocal8Bit());
        }
#endif
    }
#ifdef Q_OS_WIN
    // An installed copy keeps tqc.ini and its log in the user's own folder, whoever started it from where.
    if (!m_service) {
        const QString startFolder = QDir::currentPath();
        const QString userFolder =
            UserFolder::forProgramIn(QCoreApplication::applicationDirPath(), qEnvironmentVariable("TQC_HOME"),
                                     QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
        const QString from = UserFolder::takeOverFrom(userFolder, startFolder, QCoreApplication::applicationDirPath());
        if (!from.isEmpty()) {
            QString error;
            if (!UserFolder::takeOver(from, userFolder, &error)) {
                // Started from scratch, the first poll would deliver again every call since the stored date.
                m_tell(QCoreApplication::translate("main", "Le impostazioni di %1 non si possono copiare in %2 (%3): "
                                                           "TQuarn Connector non si avvia per non consegnare di nuovo "
                                                           "le chiamate già consegnate.")
                           .arg(QDir::toNativeSeparators(from), QDir::toNativeSeparators(userFolder), error));
                return 1;
            }
            m_takenOver = QStringLiteral("Settings taken over: %1 copied to %2 (the original stays)")
                              .arg(QDir::toNativeSeparators(QDir(from).filePath(QStringLiteral("tqc.ini"))),
                                   QDir::toNativeSeparators(QDir(userFolder).filePath(QStringLiteral("tqc.ini"))));
        }
        UserFolder::enter(userFolder);
    }
#endif

    // A temporary folder that every user shares gets a folder of this user's inside it: from here on it is the
    // temporary folder of the whole program (and of what it starts).
    const QString sharedTemp = QDir::tempPath();
    m_temp = TempFolder::forThisUser(sharedTemp);
    if (m_temp.folder.isEmpty()) {
        PollCycle::logStartRefused(
            QStringLiteral("The temporary folder %1 is shared with other users and no private folder can be made in "
                           "it (%2): this connector does not start, since other users could read the waiting calls.")
                .arg(QDir::toNativeSeparators(sharedTemp), m_temp.problem));
        m_tell(QCoreApplication::translate("main", "La cartella temporanea %1 è condivisa con altri utenti e non vi "
                                                   "si può creare una cartella privata: %2")
                   .arg(QDir::toNativeSeparators(sharedTemp), m_temp.problem));
        return 1;
    }
    if (m_temp.folder != QDir::cleanPath(sharedTemp))
        qputenv("TMPDIR", QFile::encodeName(m_temp.folder));

    // Before anything is read or written: the working folder's tqc.ini and log may be a running connector's.
    m_guard = std::make_unique<InstanceGuard>(QDir::currentPath(), QDir::tempPath(),
                                              m_service ? PeerAccess::Scope::Service : PeerAccess::Scope::User);
    if (m_guard->claimWorkingFolder() == InstanceGuard::Claim::Taken) {
        const InstanceGuard::Running running = m_guard->askRunning();
        if (running == InstanceGuard::Running::Headless && !m_headless) {
            // A connector without a window polls for this folder: the window shows it instead of a second engine.
            m_viewOf = m_guard->serverName();
            return std::nullopt;
        }
        if (running != InstanceGuard::Running::Silent) {
            // On a desktop the running one shows its window: this start has done what it was asked. Without a
            // window, whoever started this one (a service manager, a script) learns why it ended at once.
            if (m_headless)
                m_tell(QCoreApplication::translate("main", "TQuarn Connector è già in esecuzione nella cartella %1.")
                           .arg(QDir::toNativeSeparators(QDir::currentPath())));
            return 0;
        }
        m_tell(QCoreApplication::translate("main", "TQuarn Connector è già in esecuzione nella cartella %1, ma non "
                                                   "risponde.")
                   .arg(QDir::toNativeSeparators(QDir::currentPath())));
        return 1;
    }
    if (m_guard->claimTempFolder() == InstanceGuard::Claim::Taken) {
        // This working folder is this start's own: its log takes the reason, the running one's is not touched.
        PollCycle::logStartRefused(
            QStringLiteral("Another connector (%1) uses the temporary folder %2: this one does not start, since two "
                           "connectors sharing quarnCdr.tmp would deliver each other's calls. Give each working folder "
                           "its own temporary folder (TMPDIR, TEMP) or stop the other one.")
                .arg(m_guard->tempFolderHolder().isEmpty() ? QStringLiteral("unknown process")
                                                           : m_guard->tempFolderHolder(),
                     QDir::toNativeSeparators(QDir::tempPath())));
        m_tell(QCoreApplication::translate("main", "Un altro TQuarn Connector, avviato da un'altra cartella, usa già "
                                                   "la cartella temporanea %1. Due connettori con la stessa cartella "
                                                   "temporanea si scambierebbero le chiamate: questo non si avvia.")
                   .arg(QDir::toNativeSeparators(QDir::tempPath())));
        return 1;
    }

    // Calls an older version left waiting in the shared folder are delivered from here on.
    m_leftover = TempFolder::takeOverLeftover(sharedTemp, m_temp.folder);
    return std::nullopt;
}

QList<ProgramStart::Note> ProgramStart::notes() const
{
    QList<Note> notes;
    for (const QString &problem : {m_guard->workingLockProblem(), m_guard->tempLockProblem()}) {
        if (!problem.isEmpty())
            notes.append({QStringLiteral("Single-instance check incomplete: %1").arg(problem), 100});
    }
    if (!m_takenOver.isEmpty())
        notes.append({m_takenOver, 1000});
    for (const QString &note : {m_temp.note, m_leftover}) {
        if (!note.isEmpty())
            notes.append({QStringLiteral("Temporary folder: %1").arg(note), 100});
    }
    return notes;
}
