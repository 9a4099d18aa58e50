#include "cdr/cdrspool.h"

#include <QFile>
#include <QFileInfo>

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

// Appends `count` bytes of `from`, from its current position, to `to`.
bool copyRange(QFile &from, QFile &to, qint64 count)
{
    QByteArray block(int(qMin(count, CopyBlock)), Qt::Uninitialized);
    while (count > 0) {
        const qint64 got = from.read(block.data(), qMin(count, CopyBlock));
        if (got <= 0 || to.write(block.constData(), got) != got)
            return false;
        count -= got;
    }
    return true;
}

// Size of the file at `path`; -1 when there is none (a folder in its place counts as none).
qint64 sizeOf(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() ? info.size() : -1;
}

void endHandover(CdrJournal &journal)
{
    journal.handover = false;
    journal.handoverFile.clear();
    journal.handoverStart = 0;
    journal.handoverEnd = 0;
}

} // namespace

CdrSpool::CdrSpool(const QString &tmpPath)
    : m_tmpPath(tmpPath)
    , m_journalPath(CdrJournal::pathFor(tmpPath))
{
    switch (CdrJournal::read(m_journalPath, m_journal)) {
    case CdrJournal::ReadResult::Read:
        m_journalOnDisk = true;
        break;
    case CdrJournal::ReadResult::Unreadable:
        m_journalUnreadable = true;
        break;
    case CdrJournal::ReadResult::Missing:
        break;
    }
}

CdrSpool::~CdrSpool() = default;

void CdrSpool::fail(const QFileDevice &file)
{
    m_error = file.errorString();
    m_errorCode = file.error();
}

bool CdrSpool::store(const CdrJournal &next, bool keep)
{
    CdrJournal journal = next;
    journal.saved = m_saved;
    journal.savedFile = m_savedFile;
    // Everything delivered and tqc.ini holding the position: tqc.ini is the whole truth again.
    if (!journal.handover && journal.tmpSize == journal.delivered && journal.position && m_saved &&
        *journal.position == *m_saved)
        journal.position.reset();
    // Nothing pending at all: no journal, so that a temporary file found without one is an older version's (or one
    // made by hand) and goes out whole. Before the first byte of an answer the journal must exist (`keep`).
    if (!keep && !journal.handover && journal.tmpSize == 0 && journal.delivered == 0 && !journal.position &&
        (!m_journalOnDisk || QFile::remove(m_journalPath))) {
        m_journal = CdrJournal();
        m_journalOnDisk = false;
        m_diskBehind = false;
        return true;
    }
    if (m_journalOnDisk && !m_diskBehind && journal == m_journal)
        return true;
    QString error;
    QFileDevice::FileError code = QFileDevice::NoError;
    if (!journal.write(m_journalPath, error, code)) {
        m_error = error;
        m_errorCode = code;
        return false;
    }
    m_journal = journal;
    m_journalOnDisk = true;
    m_diskBehind = false;
    return true;
}

void CdrSpool::settle()
{
    if (m_journalOnDisk)
        store(m_journal);
}

void CdrSpool::setSavedPosition(const CdrPosition &saved, const QByteArray &savedFile)
{
    m_saved = saved;
    m_savedFile = savedFile;
    settle();
}

CdrSpool::Recovery CdrSpool::recover(const CdrPosition &saved, const QByteArray &savedFile)
{
    m_saved = saved;
    m_savedFile = savedFile;
    Recovery recovery;
    qint64 size = sizeOf(m_tmpPath);
    if (!m_journalOnDisk) {
        // Left by a version without a journal (or a journal that is not one): its lines go out whole.
        recovery.legacy = size > 0;
        recovery.unreadableJournal = m_journalUnreadable;
        if (m_journalUnreadable)
            QFile::remove(m_journalPath); // nothing can be learnt from it; the next answer writes a new one
        recovery.deliveryPending = size > 0;
        return recovery;
    }

    CdrJournal journal = m_journal;
    // tqc.ini written from outside since (another position, or other bytes): the journal's position does not go
    // with it.
    const bool fileReplaced = !journal.savedFile.isEmpty() && !savedFile.isEmpty() && journal.savedFile != savedFile;
    if (journal.position && journal.saved && (*journal.saved != saved || fileReplaced) && *journal.position != saved) {
        recovery.settingsChanged = true;
        journal.position.reset();
    }
    if (journal.handover) {
        // The temporary file goes only after a complete append; otherwise the delivery file's growth tells.
        const qint64 got = sizeOf(journal.handoverFile) - journal.handoverStart;
        if (size < 0 || got >= journal.handoverEnd - journal.delivered) {
            journal.delivered = journal.handoverEnd;
            journal.tmpSize = qMax(journal.tmpSize, journal.delivered);
            endHandover(journal);
            recovery.appendFinished = true;
        }
    }
    if (!journal.handover && journal.delivered >= journal.tmpSize) {
        // Nothing committed is waiting: whatever the file holds was delivered or never committed.
        if (size > journal.delivered)
            recovery.cutBytes = size - journal.delivered;
        if (size < 0 || removeTmpFile() || truncateTmpFile())
            journal.tmpSize = journal.delivered = 0;
    } else if (size < journal.tmpSize) {
        // Committed lines are gone (the temporary file was removed or cut from outside): nothing to deliver.
        recovery.lostBytes = journal.tmpSize - qMax<qint64>(size, 0);
        if (size >= 0)
            removeTmpFile();
        journal.tmpSize = journal.delivered = 0;
        endHandover(journal);
    } else if (size > journal.tmpSize) {
        recovery.cutBytes = size - journal.tmpSize;
        QFile::resize(m_tmpPath, journal.tmpSize);
    }
    recovery.deliveryPending = journal.handover || journal.tmpSize > journal.delivered;
    if (journal.position && *journal.position != saved)
        recovery.position = journal.position;
    m_diskBehind = true; // written once now, so that `saved` is tqc.ini's
    store(journal);
    return recovery;
}

bool CdrSpool::openForAppend(QFile &file)
{
    file.setFileName(m_tmpPath);
    m_appendCreates = !file.exists();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        fail(file);
        return false;
    }
    m_sizeBeforeAppend = file.size();
    CdrJournal journal = m_journalOnDisk ? m_journal : CdrJournal();
    if (!m_journalOnDisk || journal.tmpSize != m_sizeBeforeAppend) {
        // A fresh file, or one this journal does not describe (an older version's, or changed from outside): what
        // it holds now counts as complete answers.
        journal.tmpSize = m_sizeBeforeAppend;
        journal.delivered = qMin(journal.delivered, m_sizeBeforeAppend);
        if (journal.handover && journal.handoverEnd > m_sizeBeforeAppend)
            endHandover(journal);
    }
    if (!store(journal, true)) {
        file.close();
        return false;
    }
    m_appending = true;
    return true;
}

bool CdrSpool::commitAppend(QFile &file, const CdrPosition &position)
{
    if (!file.flush()) {
        fail(file);
        return false;
    }
    const qint64 size = file.size();
    if (size != m_sizeBeforeAppend && !syncToDisk(file)) {
        fail(file);
        return false;
    }
    CdrJournal journal = m_journal;
    journal.tmpSize = size;
    if (journal.position || !m_saved || *m_saved != position)
        journal.position = position;
    if (!store(journal))
        return false;
    m_appending = false;
    return true;
}

bool CdrSpool::rollBackAppend(QFile &file)
{
    file.close();
    m_appending = false;
    // As before the answer: a file it created goes again, and so does a journal with nothing left to do.
    const bool restored = (m_appendCreates && removeTmpFile()) || QFile::resize(m_tmpPath, m_sizeBeforeAppend);
    settle();
    return restored;
}

// The user chose another delivery file while an append to the old one was cut: the old file keeps what got in, and
// the new one gets the rest from the start of the cut line, so that every call arrives whole somewhere.
void CdrSpool::leaveHandover(CdrJournal &journal, const QString &outputPath)
{
    if (!journal.handover || journal.handoverFile == outputPath)
        return;
    const qint64 range = journal.handoverEnd - journal.delivered;
    qint64 got = qBound<qint64>(0, sizeOf(journal.handoverFile) - journal.handoverStart, range);
    if (got < range) {
        QFile tmp(m_tmpPath);
        QByteArray head;
        if (tmp.open(QIODevice::ReadOnly) && tmp.seek(journal.delivered))
            head = tmp.read(got);
        got = head.lastIndexOf('\n') + 1;
    }
    journal.delivered += got;
    endHandover(journal);
}

CdrSpool::Outcome CdrSpool::deliver(const QString &outputPath)
{
    CdrJournal journal = m_journalOnDisk ? m_journal : CdrJournal();
    leaveHandover(journal, outputPath);

    QFile output(outputPath);
    // Unbuffered: a failed write must fail here, not later in a flush.
    const bool outputOpen = output.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
    QFile tmp(m_tmpPath);
    if (!tmp.exists()) {
        // An append under way ends with the removal of the temporary file, so a missing one means it is complete.
        const bool finished = journal.handover;
        journal.tmpSize = journal.delivered = 0;
        endHandover(journal);
        if (m_journalOnDisk)
            store(journal);
        return {finished ? Delivery::Delivered : Delivery::NothingToDeliver, finished};
    }
    if (!outputOpen) {
        fail(output);
        return {Delivery::Failed, false};
    }
    if (!tmp.open(QIODevice::ReadOnly)) {
        fail(tmp);
        return {Delivery::Failed, false};
    }

    // An append under way: only what completed answers wrote goes out.
    const qint64 size = m_appending ? qMin(tmp.size(), m_sizeBeforeAppend) : tmp.size();
    if (journal.delivered > size) {
        journal.delivered = 0; // not the file we delivered from: all of it is new
        endHandover(journal);
    }
    journal.tmpSize = size;
    if (journal.handover || size > journal.delivered) {
        qint64 start = journal.delivered;
        if (journal.handover) {
            qint64 got = output.size() - journal.handoverStart;
            if (got < 0) {
                // The delivery file was emptied or replaced since the append began: what got in went with it.
                journal.handoverStart = output.size();
                got = 0;
            }
            start = qMin(journal.delivered + got, size);
        } else {
            journal.handover = true;
            journal.handoverFile = outputPath;
            journal.handoverStart = output.size();
        }
        journal.handoverEnd = size;
        if (!store(journal))
            return {Delivery::Failed, false};
        // A failed or short append is not taken back (the delivery file is only ever appended to): the journal
        // knows where it began, and the next attempt appends the rest.
        if (!tmp.seek(start) || !copyRange(tmp, output, size - start) || !syncToDisk(output)) {
            fail(output.error() != QFileDevice::NoError ? static_cast<const QFileDevice &>(output) : tmp);
            return {Delivery::Failed, false};
        }
    }
    output.close();
    tmp.close();

    endHandover(journal);
    journal.tmpSize = journal.delivered = size;
    // The file of an append under way stays; its delivered head is marked as such.
    const bool removed = !m_appending && removeTmpFile();
    if (removed || (!m_appending && truncateTmpFile()))
        journal.tmpSize = journal.delivered = 0;
    if (!store(journal)) {
        // The journal on disk still shows the append, which a restart finds complete; go on from here meanwhile.
        m_journal = journal;
        m_journalOnDisk = true;
        m_diskBehind = true;
    }
    return {Delivery::Delivered, removed, m_appending};
}

bool CdrSpool::removeTmpFile()
{
    return QFile::remove(m_tmpPath);
}

bool CdrSpool::truncateTmpFile()
{
    return QFile::resize(m_tmpPath, 0);
}
