#include "mainwindow/cdrspool.h"

#include <QFile>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace {

constexpr qint64 CopyBlock = 1 << 20;

// Flushes the file's bytes to the disk, not only to the operating system.
bool syncToDisk(QFile &file)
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

// Appends `from` (from its current position to its end) to `to`.
bool copyRest(QFile &from, QFile &to)
{
    QByteArray block(int(CopyBlock), Qt::Uninitialized);
    qint64 got;
    while ((got = from.read(block.data(), CopyBlock)) > 0) {
        if (to.write(block.constData(), got) != got)
            return false;
    }
    return got == 0;
}

} // namespace

CdrSpool::CdrSpool(const QString &tmpPath)
    : m_tmpPath(tmpPath)
{
}

CdrSpool::~CdrSpool() = default;

bool CdrSpool::openForAppend(QFile &file)
{
    file.setFileName(m_tmpPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return false;
    m_sizeBeforeAppend = file.size();
    return true;
}

bool CdrSpool::rollBackAppend(QFile &file)
{
    file.close();
    return QFile::resize(m_tmpPath, m_sizeBeforeAppend);
}

CdrSpool::Outcome CdrSpool::deliver(const QString &outputPath)
{
    QFile output(outputPath);
    // Unbuffered: a failed write must fail here, not later in a flush that would keep the part it did write.
    const bool outputOpen = output.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
    QFile tmp(m_tmpPath);
    if (!tmp.exists()) {
        m_deliveredBytes = 0;
        return {Delivery::NothingToDeliver, false};
    }
    if (!outputOpen || !tmp.open(QIODevice::ReadOnly))
        return {Delivery::Failed, false};

    const qint64 tmpSize = tmp.size();
    if (m_deliveredBytes > tmpSize)
        m_deliveredBytes = 0; // not the file we delivered from: all of it is new
    const qint64 outputSize = output.size();
    if (!tmp.seek(m_deliveredBytes) || !copyRest(tmp, output) || !syncToDisk(output)) {
        // Take back whatever part got in, so that the next attempt does not deliver it twice.
        output.resize(outputSize);
        return {Delivery::Failed, false};
    }
    output.close();
    tmp.close();

    if (removeTmpFile()) {
        m_deliveredBytes = 0;
        return {Delivery::Delivered, true};
    }
    m_deliveredBytes = truncateTmpFile() ? 0 : tmpSize;
    return {Delivery::Delivered, false};
}

bool CdrSpool::removeTmpFile()
{
    return QFile::remove(m_tmpPath);
}

bool CdrSpool::truncateTmpFile()
{
    return QFile::resize(m_tmpPath, 0);
}
