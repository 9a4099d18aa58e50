#include "cdr/cdrdurable.h"

#include <QDir>
#include <QFile>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_WIN
// Flushes what the system holds for the file or folder at `path` (a folder needs FILE_FLAG_BACKUP_SEMANTICS); the
// Windows error code, 0 when done.
DWORD flush(const QString &path, DWORD flags)
{
    const QString native = QDir::toNativeSeparators(path);
    const HANDLE handle =
        CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return GetLastError();
    const DWORD code = FlushFileBuffers(handle) ? 0 : GetLastError();
    CloseHandle(handle);
    return code;
}
#else
// fsync of the file or folder at `path`; the errno, 0 when done.
int flush(const QString &path, int flags)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0)
        return errno;
    int result = 0;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    const int code = result == 0 ? 0 : errno;
    ::close(fd);
    return code;
}
#endif

#ifdef Q_OS_WIN
QByteArray identityOf(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info))
        return QByteArray();
    return QByteArray::number(quint64(info.dwVolumeSerialNumber)) + ':' +
           QByteArray::number((quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
}
#else
// The inode alone: the device number of a network share or a removable disk may change when it is mounted again,
// its inode numbers do not (on the file systems a delivery folder lives on).
QByteArray identityOf(const struct stat &info)
{
    return QByteArray::number(quint64(info.st_ino));
}
#endif

} // namespace

bool syncDirectory(const QString &path, QString *error)
{
#ifdef Q_OS_WIN
    // NTFS keeps names in its log; flushing a handle to the folder writes the log through to the disk. A file system
    // that cannot flush a folder (a network share, FAT) has nothing more to offer.
    const DWORD code = flush(path, FILE_FLAG_BACKUP_SEMANTICS);
    if (code == 0 || code == ERROR_INVALID_FUNCTION || code == ERROR_ACCESS_DENIED)
        return true;
    if (error)
        *error = QStringLiteral("cannot sync folder %1 (error %2)").arg(QDir::toNativeSeparators(path)).arg(code);
    return false;
#else
    // EINVAL: a file system that does not sync folders (some network shares).
    const int code = flush(path, O_DIRECTORY);
    if (code == 0 || code == EINVAL)
        return true;
    if (error)
        *error = QStringLiteral("cannot sync folder %1: %2").arg(path, QString::fromLocal8Bit(strerror(code)));
    return false;
#endif
}

bool syncFile(const QString &path)
{
    if (!QFile::exists(path))
        return true;
#ifdef Q_OS_WIN
    return flush(path, FILE_ATTRIBUTE_NORMAL) == 0;
#else
    const int code = flush(path, 0);
    return code == 0 || code == EINVAL;
#endif
}

bool syncToDisk(QFileDevice &file)
{
    if (!file.flush())
        return false;
#ifdef Q_OS_WIN
    return FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(file.handle()))) != 0;
#else
    // EINVAL: a file that cannot be synchronised (a device); its bytes are written all the same.
    return ::fsync(file.handle()) == 0 || errno == EINVAL;
#endif
}

QByteArray fileIdentity(const QString &path)
{
#ifdef Q_OS_WIN
    // No access asked for, sharing everything: a look at the file that stands in nobody's way.
    const QString native = QDir::toNativeSeparators(path);
    const HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return QByteArray();
    const QByteArray identity = identityOf(handle);
    CloseHandle(handle);
    return identity;
#else
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return QByteArray();
    return identityOf(info);
#endif
}

QByteArray fileIdentity(QFile &file)
{
    if (file.handle() < 0)
        return QByteArray();
#ifdef Q_OS_WIN
    return identityOf(reinterpret_cast<HANDLE>(_get_osfhandle(file.handle())));
#else
    struct stat info;
    if (::fstat(file.handle(), &info) != 0)
        return QByteArray();
    return identityOf(info);
#endif
}
