#include "cdr/cdrspool.h"

#include "cdr/cdrdurable.h"

#include <QFile>
#include <QFileInfo>

namespace {

constexpr qint64 CopyBlock = 1 << 20;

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

CdrSpool::CdrSpool(const QString &tmpPath, const QString &journalPath)
    : m_tmpPath(tmpPath)
    , m_journalPath(journalPath.isEmpty() ? CdrJournal::pathFor(tmpPath) : journalPath)
{
    // An older version kept the journal beside the temporary file: take it over once.
    const QString besideTmp = CdrJournal::pathFor(tmpPath);
    QString readFrom = m_journalPath;
    if (besideTmp != m_journalPath && !QFileInfo::exists(m_journalPath) && QFileInfo::exists(besideTmp))
        readFrom = besideTmp;
    switch (CdrJournal::read(readFrom, m_journal)) {
    case CdrJournal::ReadResult::Read:
        m_journalOnDisk = true;
        break;
    case CdrJournal::ReadResult::Unreadable:
        m_journalUnreadable = true;
        break;
    case CdrJournal::ReadResult::Missing:
        break;
    }
    if (readFrom != m_journalPath && m_journalOnDisk) {
        if (m_journal.write(m_journalPath))
            QFile::remove(readFrom);
        else
            m_diskBehind = true;
    }
}

CdrSpool::~CdrSpool() = default;

void CdrSpool::fail(const QFileDevice &file)
{
    fail(file.fileName(), file.errorString(), file.error());
}

void CdrSpool::fail(const QString &path, const QString &error, QFileDevice::FileError code)
{
    m_failure = {QFileInfo(path).fileName(), error, code};
}

// Cuts the temporary file back to `size`, dropping the bytes of an answer that was taken back.
bool CdrSpool::cutUncommitted(qint64 size)
{
    if (cutTmpFile(size))
        return true;
    QFile tmp(m_tmpPath);
    fail(m_tmpPath, tmp.exists() ? QStringLiteral("cannot cut it to %1 bytes").arg(size) : QStringLiteral("missing"),
         QFileDevice::ResizeError);
    return false;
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
    if (!journal.write(m_journalPath, &m_failure))
        return false;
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
    // A killed run's last writes may still be only in the cache: on the disk before anything builds on them.
    syncFile(m_tmpPath);
    syncFile(m_journalPath);
    syncDirectory(QFileInfo(m_tmpPath).absolutePath());
    if (QFileInfo(m_journalPath).absolutePath() != QFileInfo(m_tmpPath).absolutePath())
        syncDirectory(QFileInfo(m_journalPath).absolutePath());
    if (m_journalOnDisk && m_journal.handover) {
        syncFile(m_journal.handoverFile);
        syncDirectory(QFileInfo(m_journal.handoverFile).absolutePath());
    }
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
        // The delivery file's growth tells whether the append was complete. The temporary file goes only after a
        // complete append, so without it the append counts as complete too, unless the delivery file shows a cut
        // one: then the temporary file went from outside, and the calls are asked for again. (A delivery file that
        // shrank was taken by its reader and tells nothing.)
        const qint64 got = sizeOf(journal.handoverFile) - journal.handoverStart;
        if (got >= journal.handoverEnd - journal.delivered || (size < 0 && got < 0)) {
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
        else
            recovery.cutFailed = recovery.cutBytes > 0; // beyond tmpSize: never delivered, cut before an append
    } else if (size < journal.tmpSize) {
        // Committed lines are gone (the temporary file was removed or cut from outside). tqc.ini holds the
        // position of the delivered calls only, so the lost ones are asked for again from there.
        recovery.lostBytes = journal.tmpSize - qMax<qint64>(size, 0);
        if (size >= 0 && !removeTmpFile())
            truncateTmpFile();
        journal.tmpSize = journal.delivered = 0;
        journal.position.reset();
        endHandover(journal);
    } else if (size > journal.tmpSize) {
        recovery.cutBytes = size - journal.tmpSize;
        recovery.cutFailed = !cutUncommitted(journal.tmpSize);
    }
    recovery.deliveryPending = journal.handover || journal.tmpSize > journal.delivered;
    if (journal.position && *journal.position != saved)
        recovery.position = journal.position;
    m_diskBehind = true; // written once now, so that `saved` is tqc.ini's
    store(journal);
    return recovery;
}

qint64 CdrSpool::waitingGoneBytes() const
{
    if (!m_journalOnDisk || (!m_journal.handover && m_journal.tmpSize <= m_journal.delivered))
        return 0;
    const qint64 size = qMax<qint64>(sizeOf(m_tmpPath), 0);
    return size < m_journal.tmpSize ? m_journal.tmpSize - size : 0;
}

bool CdrSpool::forgetWaiting()
{
    CdrJournal journal = m_journal;
    journal.tmpSize = journal.delivered = 0;
    endHandover(journal);
    journal.position.reset();
    // What is left of the file is an incomplete set of calls, all of which come again.
    if (sizeOf(m_tmpPath) >= 0 && !removeTmpFile())
        truncateTmpFile(); // when this fails too, the rest lies beyond the committed size and is cut before an append
    if (store(journal))
        return true;
    // The journal on disk still shows the lost calls; go on from here meanwhile (a restart finds them gone too).
    m_journal = journal;
    m_journalOnDisk = true;
    m_diskBehind = true;
    return false;
}

void CdrSpool::restartFrom(const CdrPosition &position)
{
    if (!m_journalOnDisk)
        return;
    CdrJournal journal = m_journal;
    journal.position = position;
    store(journal);
}

bool CdrSpool::openForAppend(QFile &file)
{
    file.setFileName(m_tmpPath);
    if (const qint64 gone = waitingGoneBytes()) {
        fail(m_tmpPath, QStringLiteral("%1 bytes of calls waiting for delivery are missing").arg(gone),
             QFileDevice::ReadError);
        return false;
    }
    if (m_journalOnDisk && !QFileInfo::exists(m_journalPath))
        m_diskBehind = true; // removed from outside: written again below
    // Bytes beyond the committed size belong to an answer that was taken back: they go before anything is added.
    if (m_journalOnDisk && sizeOf(m_tmpPath) > m_journal.tmpSize && !cutUncommitted(m_journal.tmpSize))
        return false;
    m_appendCreates = !file.exists();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        fail(file);
        return false;
    }
    m_sizeBeforeAppend = file.size();
    // The journal lives in another folder than the temporary file: a new temporary file's name, and the removal of
    // the delivered one before it, must be on the disk before the journal describes the new one. Otherwise a power
    // cut may leave the old file under the name, with the journal's sizes applied to it.
    if (m_sizeBeforeAppend == 0) {
        QString syncError;
        if (!syncDirectory(QFileInfo(m_tmpPath).absolutePath(), &syncError)) {
            file.close();
            fail(m_tmpPath, syncError, QFileDevice::OpenError);
            return false;
        }
    }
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
    m_appending = false; // committed or, on failure, taken back by the caller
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
    if (m_appendCreates && m_sizeBeforeAppend == 0 && removeTmpFile()) {
        settle();
        return true;
    }
    return cutUncommitted(m_sizeBeforeAppend);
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
    Outcome outcome;
    if (const qint64 gone = waitingGoneBytes()) {
        // Removed from outside while its calls waited (in this run an append under way ends only with the
        // journal's record of its end, so a missing file here is never a complete one).
        fail(m_tmpPath, QStringLiteral("%1 bytes of calls waiting for delivery are missing").arg(gone),
             QFileDevice::ReadError);
        outcome.delivery = Delivery::WaitingGone;
        outcome.waitingGoneBytes = gone;
        return outcome;
    }
    CdrJournal journal = m_journalOnDisk ? m_journal : CdrJournal();
    leaveHandover(journal, outputPath);

    QFile output(outputPath);
    // Unbuffered: a failed write must fail here, not later in a flush.
    const bool outputOpen = output.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
    QFile tmp(m_tmpPath);
    if (!tmp.exists()) {
        // Nothing waits (see above): an earlier attempt delivered everything.
        journal.tmpSize = journal.delivered = 0;
        endHandover(journal);
        if (m_journalOnDisk)
            store(journal);
        outcome.delivery = Delivery::NothingToDeliver;
        return outcome;
    }
    if (!outputOpen) {
        fail(output);
        return outcome;
    }
    if (!tmp.open(QIODevice::ReadOnly)) {
        fail(tmp);
        return outcome;
    }

    // With a journal only committed answers go out: bytes beyond belong to an answer being written or to one taken
    // back whose cut failed. The file then stays, holding them after its delivered head.
    const qint64 size = m_journalOnDisk ? qMin(tmp.size(), journal.tmpSize) : tmp.size();
    const bool keepTmp = m_appending || tmp.size() > size;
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
            return outcome;
        // A failed or short append is not taken back (the delivery file is only ever appended to): the journal
        // knows where it began, and the next attempt appends the rest.
        if (!tmp.seek(start) || !copyRange(tmp, output, size - start) || !syncToDisk(output)) {
            fail(output.error() != QFileDevice::NoError ? static_cast<const QFileDevice &>(output) : tmp);
            return outcome;
        }
        // The delivery file's name, when this or an earlier attempt created it, must be on the disk before the
        // temporary file goes.
        QString syncError;
        if (!syncDirectory(QFileInfo(outputPath).absolutePath(), &syncError)) {
            fail(outputPath, syncError, QFileDevice::WriteError);
            return outcome;
        }
    }
    output.close();
    tmp.close();

    endHandover(journal);
    journal.tmpSize = journal.delivered = size;
    outcome.delivery = Delivery::Delivered;
    if (!keepTmp) {
        outcome.removed = removeTmpFile();
        outcome.removeFailed = !outcome.removed;
        if (outcome.removed || truncateTmpFile())
            journal.tmpSize = journal.delivered = 0;
    }
    // Every committed call is in the delivery file now: their position may go to tqc.ini.
    if (journal.position && (!m_saved || *journal.position != *m_saved))
        outcome.position = journal.position;
    if (!store(journal)) {
        // The journal on disk still shows the append, which a restart finds complete; go on from here meanwhile.
        m_journal = journal;
        m_journalOnDisk = true;
        m_diskBehind = true;
    }
    return outcome;
}

// Removed or emptied for good only once that is on the disk: a journal that forgets the file must not outlive its
// removal, or a power cut brings back a quarnCdr.tmp without its journal, which would go out again whole.
bool CdrSpool::removeTmpFile()
{
    return QFile::remove(m_tmpPath) && syncDirectory(QFileInfo(m_tmpPath).absolutePath());
}

bool CdrSpool::truncateTmpFile()
{
    return QFile::resize(m_tmpPath, 0) && syncFile(m_tmpPath);
}

bool CdrSpool::cutTmpFile(qint64 size)
{
    return QFile::resize(m_tmpPath, size);
}
