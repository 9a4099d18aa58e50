#include "app/instanceguard.h"

#include "poll/controlclient.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QSysInfo>
#include <QThread>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// What a connector of an earlier version understands: the request for its window, and its confirmation.
const QByteArray showRequest = QByteArrayLiteral("show\n");
const QByteArray showAnswer = QByteArrayLiteral("ok\n");

// Creating the file and writing the holder into it are microseconds apart; a
// file that names no holder for this long was left by a kill or a power cut
// between the two.
constexpr int unreadableLockWaitMs = 1000;

// A lock file that cannot belong to a live connector: it names this very
// process (a pid handed out again after a reboot, the file kept on disk), or
// it names no holder at all. QLockFile itself only takes over files whose
// process is gone. (Removing it also takes the file's own lock on Unix, and
// a file a live process holds cannot be removed on Windows: a live holder
// keeps its file either way.)
bool leftBehind(const QLockFile &lock)
{
    qint64 pid = 0;
    QString host;
    QString app;
    for (int waited = 0; waited < unreadableLockWaitMs; waited += 100) {
        if (lock.getLockInfo(&pid, &host, &app))
            return pid == QCoreApplication::applicationPid();
        QThread::msleep(100); // its creator may be writing it right now
    }
    return true;
}

#ifdef Q_OS_UNIX
// A lock file whose process no longer runs on this machine, left by another user: QLockFile does not take it over,
// since it opens the file for writing to lock it first. Locking it read-only is enough to know that no live holder
// has it; the holder's line is read again under that lock, so a lock made anew meanwhile stays.
bool removeDeadHolder(const QLockFile &lock, const QString &path)
{
    qint64 pid = 0;
    QString host;
    QString app;
    if (!lock.getLockInfo(&pid, &host, &app) || pid <= 0 || host != QSysInfo::machineHostName())
        return false;
    if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH)
        return false; // alive (perhaps another user's: EPERM)
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    bool removed = false;
    struct stat opened;
    struct stat named;
    char head[32] = {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && ::lstat(name.constData(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino && ::pread(fd, head, sizeof head - 1, 0) > 0 &&
        QByteArray(head).split('\n').value(0).toLongLong() == pid)
        removed = ::unlink(name.constData()) == 0;
    ::close(fd);
    return removed;
}
#else
bool removeDeadHolder(const QLockFile &, const QString &)
{
    return false; // a file a live process holds cannot be removed on Windows; QLockFile takes over the others
}
#endif

// Asks a connector of an earlier version for its window; true once it confirmed.
bool showLegacy(const QString &serverName, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    socket.connectToServer(serverName);
    if (!socket.waitForConnected(qMax(1, int(deadline.remainingTime()))))
        return false;
    socket.write(showRequest);
    socket.waitForBytesWritten(qMax(1, int(deadline.remainingTime())));
    while (!socket.canReadLine() && socket.waitForReadyRead(qMax(1, int(deadline.remainingTime())))) {
    }
    return socket.canReadLine() && socket.readLine(showAnswer.size() + 1) == showAnswer;
}

InstanceGuard::Claim claim(QLockFile &lock, const QString &path, QString &problem)
{
    // A live holder keeps its lock for as long as it runs, however long that is.
    lock.setStaleLockTime(0);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (lock.tryLock(0))
            return InstanceGuard::Claim::Claimed;
        if (lock.error() != QLockFile::LockFailedError) {
            problem = lock.error() == QLockFile::PermissionError
                          ? QStringLiteral("no permission to create %1").arg(QDir::toNativeSeparators(path))
                          : QStringLiteral("%1 cannot be created").arg(QDir::toNativeSeparators(path));
            return InstanceGuard::Claim::Claimed;
        }
        if (attempt > 0 || !(removeDeadHolder(lock, path) || (leftBehind(lock) && lock.removeStaleLockFile())))
            break;
    }
    return InstanceGuard::Claim::Taken;
}

} // namespace

InstanceGuard::InstanceGuard(const QString &workingFolder, const QString &tempFolder, PeerAccess::Scope scope,
                             QObject *parent)
    : QObject(parent)
    , m_serverName(ControlServer::socketName(workingFolder, scope))
    , m_workingLockPath(ControlServer::folderPath(workingFolder) + QStringLiteral("/tqc.lock"))
    , m_tempLockPath(ControlServer::folderPath(tempFolder) + QStringLiteral("/quarnCdr.lock"))
    , m_workingLock(m_workingLockPath)
    , m_tempLock(m_tempLockPath)
    , m_control(scope)
{
}

InstanceGuard::~InstanceGuard() = default;

InstanceGuard::Claim InstanceGuard::claimWorkingFolder()
{
    const Claim result = claim(m_workingLock, m_workingLockPath, m_workingLockProblem);
    if (result == Claim::Claimed)
        serve();
    return result;
}

InstanceGuard::Claim InstanceGuard::claimTempFolder()
{
    return claim(m_tempLock, m_tempLockPath, m_tempLockProblem);
}

QString InstanceGuard::tempFolderHolder() const
{
    qint64 pid = 0;
    QString host;
    QString app;
    if (!m_tempLock.getLockInfo(&pid, &host, &app))
        return QString();
    return host.isEmpty() ? QStringLiteral("process %1").arg(pid)
                          : QStringLiteral("process %1 on %2").arg(pid).arg(host);
}

void InstanceGuard::release()
{
    m_control.close(); // closing the server removes its socket file
    m_tempLock.unlock();
    m_workingLock.unlock();
}

void InstanceGuard::serve()
{
    // Whatever socket is left there belongs to a connector that died: this one holds the folder's lock.
    if (!m_control.listen(m_serverName))
        m_workingLockProblem = QStringLiteral("a second start cannot reach this one: %1").arg(m_control.errorString());
}

InstanceGuard::Running InstanceGuard::askRunning(int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    do {
        const int left = int(qMax<qint64>(1, deadline.remainingTime()));
        const ControlClient::Reply hello =
            ControlClient::request(m_serverName, {{QStringLiteral("op"), QStringLiteral("hello")}}, qMin(left, 3000));
        if (hello.message && hello.message->value(QStringLiteral("ok")).toBool()) {
            if (!hello.message->value(QStringLiteral("window")).toBool())
                return Running::Headless;
            const ControlClient::Reply show =
                ControlClient::request(m_serverName, {{QStringLiteral("op"), QStringLiteral("show")}}, left);
            if (show.message && show.message->value(QStringLiteral("ok")).toBool())
                return Running::Window;
        } else if (!hello.noEngine && showLegacy(m_serverName, left)) {
            return Running::Window;
        }
        QThread::msleep(200);
    } while (!deadline.hasExpired());
    return Running::Silent;
}
