#include "app/instanceguard.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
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

const QByteArray showRequest = QByteArrayLiteral("show\n");
const QByteArray showAnswer = QByteArrayLiteral("ok\n");

// Creating the file and writing the holder into it are microseconds apart; a
// file that names no holder for this long was left by a kill or a power cut
// between the two.
constexpr int unreadableLockWaitMs = 1000;

QString folderPath(const QString &folder)
{
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return QDir::cleanPath(canonical.isEmpty() ? QDir(folder).absolutePath() : canonical);
}

QString userName()
{
    return qEnvironmentVariable("USER", qEnvironmentVariable("USERNAME"));
}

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

InstanceGuard::InstanceGuard(const QString &workingFolder, const QString &tempFolder, QObject *parent)
    : QObject(parent)
    , m_serverName(serverName(workingFolder))
    , m_workingLockPath(folderPath(workingFolder) + QStringLiteral("/tqc.lock"))
    , m_tempLockPath(folderPath(tempFolder) + QStringLiteral("/quarnCdr.lock"))
    , m_workingLock(m_workingLockPath)
    , m_tempLock(m_tempLockPath)
{
}

InstanceGuard::~InstanceGuard() = default;

QString InstanceGuard::serverName(const QString &workingFolder)
{
    const QString folder = folderPath(workingFolder);
#ifdef Q_OS_WIN
    // Pipe names are machine-wide: the user is part of the name, and the
    // server admits only that user.
    const QByteArray id = (userName() + QLatin1Char('\n') + folder.toLower()).toUtf8();
    return QStringLiteral("tqc-") +
           QString::fromLatin1(QCryptographicHash::hash(id, QCryptographicHash::Sha256).toHex().left(32));
#else
    const QString beside = folder + QStringLiteral("/tqc.sock");
    // sun_path holds 108 bytes on Linux, 104 on the BSDs.
    if (QFile::encodeName(beside).size() < 100)
        return beside;
    const QByteArray id = (userName() + QLatin1Char('\n') + folder).toUtf8();
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QStringLiteral("/tqc-") +
           QString::fromLatin1(QCryptographicHash::hash(id, QCryptographicHash::Sha256).toHex().left(32)) +
           QStringLiteral(".sock");
#endif
}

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
    m_server.reset(); // closing the server removes its socket file
    m_tempLock.unlock();
    m_workingLock.unlock();
}

void InstanceGuard::serve()
{
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // Whatever socket is left there belongs to a connector that died: this one holds the folder's lock.
    QLocalServer::removeServer(m_serverName);
    if (!m_server->listen(m_serverName)) {
        m_workingLockProblem = QStringLiteral("a second start cannot reach this one: %1").arg(m_server->errorString());
        m_server.reset();
        return;
    }
    connect(m_server.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (!socket->canReadLine()) {
                    if (socket->bytesAvailable() > showRequest.size())
                        socket->abort(); // not a connector asking
                    return;
                }
                if (socket->readLine(showRequest.size() + 1) == showRequest) {
                    if (m_onActivate)
                        m_onActivate();
                    socket->write(showAnswer);
                }
                socket->disconnectFromServer();
            });
        }
    });
}

bool InstanceGuard::activateRunning(int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    do {
        QLocalSocket socket;
        socket.connectToServer(m_serverName);
        if (socket.waitForConnected(qMax(1, int(deadline.remainingTime())))) {
            socket.write(showRequest);
            socket.waitForBytesWritten(qMax(1, int(deadline.remainingTime())));
            while (!socket.canReadLine() && socket.waitForReadyRead(qMax(1, int(deadline.remainingTime())))) {
            }
            if (socket.canReadLine() && socket.readLine(showAnswer.size() + 1) == showAnswer)
                return true;
        }
        QThread::msleep(200);
    } while (!deadline.hasExpired());
    return false;
}
