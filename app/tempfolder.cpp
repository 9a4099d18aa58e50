#include "app/tempfolder.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QLockFile>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace TempFolder {

QString ownFolderName(uint uid)
{
    return QStringLiteral("tquarn-connector-%1").arg(uid);
}

#ifdef Q_OS_UNIX

namespace {

QString osError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// A plain folder of this user that nobody else can enter.
bool ours(const struct stat &st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

} // namespace

bool isShared(const QString &folder)
{
    struct stat st;
    if (::stat(QFile::encodeName(folder).constData(), &st) != 0)
        return false; // a folder that is not there is nobody's: the start reports it where it fails
    return (st.st_mode & S_IWOTH) != 0 || st.st_uid != ::geteuid();
}

Choice forThisUser(const QString &temp)
{
    const QString clean = QDir::cleanPath(temp);
    if (!isShared(clean))
        return {clean, QString(), QString()};
    const QString path = clean + QLatin1Char('/') + ownFolderName(::geteuid());
    const QByteArray native = QFile::encodeName(path);
    // mkdir never follows a symbolic link at `path`, and lstat tells what the name is now; in a sticky folder
    // only its owner can rename or remove it afterwards.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return {QString(), QString(), QStringLiteral("%1 cannot be created: %2").arg(path, osError())};
    struct stat st;
    if (::lstat(native.constData(), &st) != 0)
        return {QString(), QString(), QStringLiteral("%1 cannot be read: %2").arg(path, osError())};
    if (ours(st))
        return {path, QString(), QString()};
    // Not a folder of ours (planted by someone, or opened to others): what is in it cannot be trusted.
    QByteArray pattern = native + "-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        return {QString(), QString(),
                QStringLiteral("%1 is not a private folder of this user, and no other can be created: %2")
                    .arg(path, osError())};
    const QString fresh = QFile::decodeName(pattern);
    return {fresh,
            QStringLiteral("%1 is not a private folder of this user (a link, another user's folder, or open to "
                           "others): it is left alone and this run uses %2")
                .arg(path, fresh),
            QString()};
}

QString takeOverLeftover(const QString &shared, const QString &own)
{
    if (QDir::cleanPath(shared) == QDir::cleanPath(own))
        return QString();
    const QString from = QDir::cleanPath(shared) + QStringLiteral("/quarnCdr.tmp");
    const QString to = QDir::cleanPath(own) + QStringLiteral("/quarnCdr.tmp");
    struct stat st;
    if (::lstat(QFile::encodeName(from).constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_nlink != 1)
        return QString(); // none, or not ours to take
    struct stat there;
    if (::lstat(QFile::encodeName(to).constData(), &there) == 0)
        return QStringLiteral("%1 of an older version is left where it is: %2 exists already").arg(from, to);

    // An older connector of this user may still be running and appending to it.
    const QString lockPath = QDir::cleanPath(shared) + QStringLiteral("/quarnCdr.lock");
    QLockFile lock(lockPath);
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0)) {
        struct stat lockStat;
        const bool othersLock =
            ::lstat(QFile::encodeName(lockPath).constData(), &lockStat) == 0 && lockStat.st_uid != ::geteuid();
        // Another user's connector cannot write a file of ours; a live one of ours can.
        if (!othersLock)
            return QStringLiteral("%1 of an older version is left where it is: the connector that holds %2 still "
                                  "runs")
                .arg(from, lockPath);
    }
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        return QStringLiteral("%1 of an older version could not be moved to %2: %3").arg(from, to, osError());
    return QStringLiteral("Moved %1 of an older version to %2: the calls waiting in it are delivered from there")
        .arg(from, to);
}

#else

bool isShared(const QString &)
{
    return false;
}

Choice forThisUser(const QString &temp)
{
    return {QDir::cleanPath(temp), QString(), QString()};
}

QString takeOverLeftover(const QString &, const QString &)
{
    return QString();
}

#endif

} // namespace TempFolder
