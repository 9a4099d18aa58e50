#include "cdr/cdrdurable.h"

#include <QFile>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif

bool syncDirectory(const QString &path, QString *error)
{
#ifdef Q_OS_WIN
    // NTFS keeps names in its log; flushing a handle to the folder writes the log through to the disk.
    const HANDLE dir = CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (dir == INVALID_HANDLE_VALUE) {
        if (error)
            *error = QStringLiteral("cannot open folder %1 (error %2)").arg(path).arg(GetLastError());
        return false;
    }
    const bool ok = FlushFileBuffers(dir) != 0;
    const DWORD code = ok ? 0 : GetLastError();
    CloseHandle(dir);
    // A file system that cannot flush a folder (a network share, FAT) has nothing more to offer.
    if (ok || code == ERROR_INVALID_FUNCTION || code == ERROR_ACCESS_DENIED)
        return true;
    if (error)
        *error = QStringLiteral("cannot sync folder %1 (error %2)").arg(path).arg(code);
    return false;
#else
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("cannot open folder %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    int result = 0;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    const int code = result == 0 ? 0 : errno;
    ::close(fd);
    // EINVAL: a file system that does not sync folders (some network shares).
    if (result == 0 || code == EINVAL)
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
    // FlushFileBuffers needs a handle with write access.
    const HANDLE file = CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = FlushFileBuffers(file) != 0;
    CloseHandle(file);
    return ok;
#else
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int result = 0;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    const bool ok = result == 0 || errno == EINVAL;
    ::close(fd);
    return ok;
#endif
}
