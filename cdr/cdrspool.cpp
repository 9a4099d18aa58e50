#include "cdr/cdrspool.h"

#include "cdr/cdrdurable.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>

namespace {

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
    journal.handoverId.clear();
    journal.handoverPartial = 0;
    journal.handoverPiece = 0;
}

QString cleanPath(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// The next piece of [from, end) of `tmp`: whole lines up to CdrSpool::PieceBytes, or the one line that begins at
// `from` when it is longer; the rest of the range when that ends first. Empty when it cannot be read.
QByteArray readPiece(QFile &tmp, qint64 from, qint64 end)
{
    if (!tmp.seek(from))
        return QByteArray();
    QByteArray piece = tmp.read(qMin(end - from, CdrSpool::PieceBytes));
    if (piece.isEmpty() || from + piece.size() >= end)
        return piece;
    const int lineEnd = piece.lastIndexOf('\n');
    if (lineEnd >= 0) {
        piece.truncate(lineEnd + 1);
        return piece;
    }
    // One line longer than a piece: it goes as a piece of its own.
    while (from + piece.size() < end) {
        const QByteArray more = tmp.read(qMin(end - from - piece.size(), CdrSpool::PieceBytes));
        if (more.isEmpty())
            return QByteArray();
        const int moreEnd = more.indexOf('\n');
        piece += moreEnd >= 0 ? more.left(moreEnd + 1) : more;
        if (moreEnd >= 0)
            break;
    }
    return piece;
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
    journal.tmpFile = cleanPath(m_tmpPath);
    journal.tmpId = fileIdentity(m_tmpPath);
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

void CdrSpool::setSavedPosition(const CdrPosition &saved)
{
    m_saved = saved;
    settle();
}

QString CdrSpool::supersededNotePath() const
{
    return QFileInfo(m_journalPath).absolutePath() + QStringLiteral("/quarnCdr.superseded");
}

QStringList CdrSpool::readSupersededNote() const
{
    QFile note(supersededNotePath());
    QStringList paths;
    if (!note.open(QIODevice::ReadOnly))
        return paths;
    const QList<QByteArray> lines = note.read(1 << 16).split('\n');
    for (const QByteArray &line : lines) {
        if (!line.isEmpty())
            paths << QUrl::fromPercentEncoding(line);
    }
    return paths;
}

bool CdrSpool::writeSupersededNote(const QStringList &paths) const
{
    if (paths.isEmpty())
        return !QFileInfo::exists(supersededNotePath()) || QFile::remove(supersededNotePath());
    QSaveFile note(supersededNotePath());
    if (!note.open(QIODevice::WriteOnly))
        return false;
    for (const QString &path : paths)
        note.write(QUrl::toPercentEncoding(path) + '\n');
    return note.commit() && syncDirectory(QFileInfo(supersededNotePath()).absolutePath());
}

// Renames a temporary file whose calls are asked for again to a name nothing delivers; the new path, empty when it
// could not be renamed (or there is no such file).
QString CdrSpool::setAside(const QString &path)
{
    if (sizeOf(path) < 0)
        return QString();
    const QString aside =
        path + QStringLiteral(".superseded-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmss"));
    if (!QFile::rename(path, aside) || !syncDirectory(QFileInfo(path).absolutePath()))
        return QString();
    return aside;
}

CdrSpool::Recovery CdrSpool::recover(const CdrPosition &saved)
{
    m_saved = saved;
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
    QStringList superseded = readSupersededNote();
    const QString here = cleanPath(m_tmpPath);
    // A file moved here from the journal's path (a newer version's own temporary folder) is still the one it
    // describes: gone from there, with the same identity here.
    const bool movedHere =
        !m_journal.tmpId.isEmpty() && m_journal.tmpId == fileIdentity(m_tmpPath) && sizeOf(m_journal.tmpFile) < 0;
    const bool otherTmp =
        m_journalOnDisk && !m_journal.tmpFile.isEmpty() && cleanPath(m_journal.tmpFile) != here && !movedHere;
    if ((!m_journalOnDisk || otherTmp) && superseded.contains(here)) {
        // A temporary file whose calls were asked for again while it was out of reach: it never goes out.
        const QString aside = setAside(m_tmpPath);
        if (!aside.isEmpty() || sizeOf(m_tmpPath) < 0) {
            superseded.removeAll(here);
            writeSupersededNote(superseded);
        }
        if (!aside.isEmpty()) {
            recovery.setAsideFrom = m_tmpPath;
            recovery.setAsidePath = aside;
        }
    }
    if (otherTmp) {
        // The journal describes another temporary file (another temporary folder at its run). It is not applied to
        // this one: the calls waiting there are asked for again from tqc.ini's position, so that file must never be
        // delivered; a file here is one without a journal.
        CdrJournal journal = m_journal;
        recovery.otherTmpFile = journal.tmpFile;
        if (journal.handover || journal.tmpSize > journal.delivered) {
            recovery.supersededBytes = journal.tmpSize - journal.delivered;
            recovery.setAsideFrom = journal.tmpFile;
            recovery.setAsidePath = setAside(journal.tmpFile);
            if (recovery.setAsidePath.isEmpty() && !superseded.contains(cleanPath(journal.tmpFile))) {
                superseded << cleanPath(journal.tmpFile);
                writeSupersededNote(superseded);
            }
            journal.position.reset();
        }
        endHandover(journal);
        journal.tmpSize = qMax<qint64>(sizeOf(m_tmpPath), 0);
        journal.delivered = 0;
        recovery.legacy = journal.tmpSize > 0;
        m_diskBehind = true;
        if (!store(journal)) {
            m_journal = journal; // goes on from here; the next record writes it
            m_journalOnDisk = true;
        }
    }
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
    // tqc.ini's position keys edited since (another position than the journal knew; a change of other keys is no
    // change of position): the journal's position does not go with it.
    if (journal.position && journal.saved && *journal.saved != saved && *journal.position != saved) {
        recovery.settingsChanged = true;
        journal.position.reset();
    }
    if (journal.handover)
        journal = withProgress(journal);
    if (journal.handover) {
        // The delivery file's growth tells whether the append was complete. The temporary file goes only after a
        // complete append, so without it the append counts as complete too, unless the delivery file shows a cut
        // one: then the temporary file went from outside, and the calls are asked for again. (A delivery file that
        // the reader took tells nothing of that.)
        const Reach got = reachRecorded(journal);
        if ((!got.taken && got.got >= journal.handoverEnd - journal.delivered) || (size < 0 && got.taken)) {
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
    if (recovery.settingsChanged && (journal.handover || journal.tmpSize > journal.delivered)) {
        // The position keys edited by hand while calls waited: delivery goes on from the edited position and from
        // nothing else, so the waiting calls are set aside rather than delivered (they come again when the edited
        // position lies before them). What a cut hand-over already appended stays where it is.
        if (journal.handover) {
            const Reach got = reachRecorded(journal);
            if (!got.taken) {
                advance(journal, got.got);
                finishCutLine(journal);
            }
        }
        recovery.supersededBytes = journal.tmpSize - journal.delivered;
        recovery.setAsideFrom = m_tmpPath;
        recovery.setAsidePath = setAside(m_tmpPath);
        if (recovery.setAsidePath.isEmpty() && !removeTmpFile())
            truncateTmpFile();
        journal.tmpSize = journal.delivered = 0;
        endHandover(journal);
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
    if (m_appendCreates) {
        // From now on the journal describes the new file under this name: a note that a file here was superseded
        // is about an older one.
        QStringList superseded = readSupersededNote();
        if (superseded.removeAll(cleanPath(m_tmpPath)) > 0)
            writeSupersededNote(superseded);
    }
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

// How much of the hand-over's range reached the file it went to. The file at its path is that file while its
// identity is the recorded one (or none was recorded) and it holds at least what is known to have got in; otherwise
// the reader took it, and only the journal can tell: the partial line a cut append measured, or the piece a kill
// left in doubt.
CdrSpool::Reach CdrSpool::reach(const CdrJournal &journal, qint64 sizeAtPath, const QByteArray &identityAtPath) const
{
    Reach result;
    const qint64 range = journal.handoverEnd - journal.delivered;
    const bool sameFile = journal.handoverId.isEmpty() || journal.handoverId == identityAtPath;
    if (sameFile && sizeAtPath >= journal.handoverStart + journal.handoverPartial) {
        result.got = qMin(sizeAtPath - journal.handoverStart, range);
        return result;
    }
    result.taken = true;
    if (journal.handoverPiece > journal.delivered) {
        result.got = qMin(journal.handoverPiece, journal.handoverEnd) - journal.delivered;
        result.inDoubt = true;
    } else {
        result.got = qMin(journal.handoverPartial, range);
    }
    return result;
}

CdrSpool::Reach CdrSpool::reachRecorded(const CdrJournal &journal) const
{
    return reach(journal, sizeOf(journal.handoverFile), fileIdentity(journal.handoverFile));
}

QString CdrSpool::progressPath() const
{
    return QFileInfo(m_journalPath).absolutePath() + QStringLiteral("/quarnCdr.progress");
}

namespace {

const QByteArray ProgressMagic = QByteArrayLiteral("quarnCdr progress 1");

// Fixed width, so that each record overwrites the last in one write, and a kill never leaves half of one.
QByteArray progressField(qint64 value)
{
    return QByteArray::number(value).rightJustified(20, '0');
}

QByteArray progressKey(const CdrJournal &attempt)
{
    return progressField(attempt.delivered) + ' ' + progressField(attempt.handoverStart) + ' ' +
           progressField(attempt.handoverEnd) + ' ' +
           QCryptographicHash::hash(attempt.handoverId + attempt.handoverFile.toUtf8(), QCryptographicHash::Sha1)
               .toHex();
}

} // namespace

// The progress of the hand-over whose durable record is `attempt`, after a piece: not synced (a sync per piece
// costs more than the copy); it serves a start after a kill, which finds the cache as the killed run left it.
void CdrSpool::writeProgress(const CdrJournal &attempt, const CdrJournal &now)
{
    if (!m_progress) {
        m_progress = std::make_unique<QFile>(progressPath());
        if (!m_progress->open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
            m_progress.reset();
            return;
        }
    }
    const QByteArray text = ProgressMagic + '\n' + progressKey(attempt) + '\n' + progressField(now.delivered) + ' ' +
                            progressField(now.handoverStart) + ' ' + progressField(now.handoverPiece) + "\nend\n";
    if (!m_progress->seek(0) || m_progress->write(text) != text.size())
        m_progress.reset();
}

// The journal's hand-over with the progress a killed run noted after it. A delivery file at the journal's path
// that holds less than the progress names (its tail lost in a power cut) goes by the durable record alone: its growth
// since then is exact.
CdrJournal CdrSpool::withProgress(const CdrJournal &journal) const
{
    QFile file(progressPath());
    if (!file.open(QIODevice::ReadOnly))
        return journal;
    const QList<QByteArray> lines = file.read(1024).split('\n');
    if (lines.size() < 4 || lines[0] != ProgressMagic || lines[1] != progressKey(journal) || lines[3] != "end")
        return journal;
    const QList<QByteArray> fields = lines[2].split(' ');
    bool ok[3] = {false, false, false};
    CdrJournal next = journal;
    next.delivered = fields.value(0).toLongLong(&ok[0]);
    next.handoverStart = fields.value(1).toLongLong(&ok[1]);
    next.handoverPiece = fields.value(2).toLongLong(&ok[2]);
    next.handoverPartial = 0;
    if (fields.size() != 3 || !ok[0] || !ok[1] || !ok[2] || next.delivered < journal.delivered ||
        next.delivered > journal.handoverEnd || next.handoverStart < journal.handoverStart)
        return journal;
    const bool sameFile = journal.handoverId.isEmpty() || journal.handoverId == fileIdentity(journal.handoverFile);
    const qint64 size = sizeOf(journal.handoverFile);
    if (sameFile && size >= journal.handoverStart && size < next.handoverStart)
        return journal;
    return next;
}

// Bytes of whole lines in quarnCdr.tmp's [from, from + count): up to the last line end in it.
qint64 CdrSpool::wholeLines(qint64 from, qint64 count) const
{
    QFile tmp(m_tmpPath);
    if (count <= 0 || !tmp.open(QIODevice::ReadOnly))
        return 0;
    for (qint64 end = from + count; end > from;) {
        const qint64 begin = qMax(from, end - (qint64(1) << 16));
        if (!tmp.seek(begin))
            return 0;
        const QByteArray block = tmp.read(end - begin);
        const int lineEnd = block.lastIndexOf('\n');
        if (lineEnd >= 0)
            return begin + lineEnd + 1 - from;
        end = begin;
    }
    return 0;
}

// `got` bytes of the range are in the hand-over's file: its whole lines count as delivered, the rest as the partial
// line that file now ends in.
void CdrSpool::advance(CdrJournal &journal, qint64 got) const
{
    got = qBound<qint64>(0, got, journal.handoverEnd - journal.delivered);
    const qint64 whole = journal.delivered + got == journal.handoverEnd ? got : wholeLines(journal.delivered, got);
    journal.delivered += whole;
    journal.handoverStart += whole;
    journal.handoverPartial = got - whole;
    journal.handoverPiece = 0;
}

// The delivery file ends in the head of a line a cut append left (handoverPartial): its rest is appended, so that the
// file holds no fragment when nothing more of the hand-over follows (a fragment would merge with the next line
// delivered).
void CdrSpool::finishCutLine(CdrJournal &journal)
{
    if (journal.handoverPartial <= 0)
        return;
    QFile tmp(m_tmpPath);
    QFile output(journal.handoverFile);
    if (!tmp.open(QIODevice::ReadOnly) || !tmp.seek(journal.delivered + journal.handoverPartial) ||
        !output.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return;
    QByteArray rest;
    for (qint64 left = journal.handoverEnd - journal.delivered - journal.handoverPartial; left > 0;) {
        const QByteArray block = tmp.read(qMin<qint64>(left, 1 << 16));
        const int lineEnd = block.indexOf('\n');
        rest += lineEnd >= 0 ? block.left(lineEnd + 1) : block;
        if (block.isEmpty() || lineEnd >= 0)
            break;
        left -= block.size();
    }
    if (output.write(rest) == rest.size() && syncToDisk(output))
        advance(journal, journal.handoverPartial + rest.size());
}

// The reader took the file a hand-over went to: what reached it counts as delivered; a partial last line there goes
// again whole into the next file.
void CdrSpool::settleTaken(CdrJournal &journal, const Reach &reach, Outcome &outcome) const
{
    advance(journal, reach.got);
    outcome.taken = true;
    outcome.takenPartialBytes = journal.handoverPartial;
    outcome.takenInDoubtBytes = reach.inDoubt ? reach.got : 0;
    journal.handoverPartial = 0;
}

// The user chose another delivery file while an append to the old one was cut: the old file keeps what got in, and
// the new one gets the rest from the start of the cut line, so that every call arrives whole somewhere.
void CdrSpool::leaveHandover(CdrJournal &journal, const QString &outputPath, Outcome &outcome)
{
    if (!journal.handover || journal.handoverFile == outputPath)
        return;
    const Reach got = reachRecorded(journal);
    if (got.taken)
        settleTaken(journal, got, outcome);
    else
        advance(journal, got.got);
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
    leaveHandover(journal, outputPath, outcome);

    QFile output(outputPath);
    const bool outputExisted = QFileInfo::exists(outputPath);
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
        const QByteArray identity = fileIdentity(output);
        if (journal.handover) {
            const Reach got = reach(journal, output.size(), identity);
            if (got.taken) {
                settleTaken(journal, got, outcome);
                journal.handoverStart = output.size();
            } else {
                advance(journal, got.got); // what an earlier attempt got in stays: the rest follows it
            }
        } else {
            journal.handover = true;
            journal.handoverFile = outputPath;
            journal.handoverStart = output.size();
            journal.handoverPartial = 0;
        }
        journal.handoverId = identity;
        journal.handoverEnd = size;
        // Pieces of whole lines, each recorded before the next: a kill leaves at most the one in flight unrecorded.
        // The record before a piece names its end.
        qint64 position = journal.delivered + journal.handoverPartial;
        CdrJournal attempt = journal; // the durable record of this attempt
        bool first = true;
        while (position < size) {
            const QByteArray piece = readPiece(tmp, position, size);
            if (piece.isEmpty()) {
                fail(tmp);
                return outcome;
            }
            journal.handoverPiece = position + piece.size();
            // The attempt's first record is durable (the delivery file's size and identity before any byte of
            // it); the progress after each piece is only for a kill, which keeps the cache: it goes to the
            // progress note, without a sync per piece.
            if (first) {
                // A delivery file this attempt created must keep its name through a power cut before the record
                // names it: a start that found the record and no file would take it for one the reader took, and
                // count the piece in flight as delivered.
                QString syncError;
                if (!outputExisted && !syncDirectory(QFileInfo(outputPath).absolutePath(), &syncError)) {
                    fail(outputPath, syncError, QFileDevice::WriteError);
                    return outcome;
                }
                if (!store(journal))
                    return outcome;
                attempt = journal;
                first = false;
            } else {
                writeProgress(attempt, journal);
            }
            pieceStep(position, position + piece.size(), false);
            // A failed or short append is not taken back (the delivery file is only ever appended to): how much
            // of it got in is measured on the open file (the one written, wherever the reader has put it) and
            // recorded, and the next attempt appends the rest, or all of a partial line to a new file.
            if (output.write(piece) != piece.size()) {
                if (output.error() == QFileDevice::NoError)
                    fail(outputPath, QStringLiteral("only part of it was written"), QFileDevice::WriteError);
                else
                    fail(output);
                syncToDisk(output);
                advance(journal, output.size() - journal.handoverStart);
                store(journal);
                return outcome;
            }
            pieceStep(position, position + piece.size(), true);
            // Whole lines (or the range's end): all of it counts.
            journal.handoverStart += position + piece.size() - journal.delivered;
            position += piece.size();
            journal.delivered = position;
            journal.handoverPartial = 0;
            journal.handoverPiece = 0;
            if (position < size && m_stopRequested) {
                if (syncToDisk(output))
                    store(journal);
                fail(outputPath, QStringLiteral("stopped at the end of the program"), QFileDevice::AbortError);
                outcome.stopped = true;
                return outcome;
            }
        }
        if (!syncToDisk(output)) {
            fail(outputPath, QStringLiteral("cannot sync it to the disk"), QFileDevice::WriteError);
            store(journal); // written all the same: the next attempt has nothing more to append
            return outcome;
        }
        // The delivery file's name, when this or an earlier attempt created it, must be on the disk before the
        // temporary file goes.
        QString syncError;
        if (!syncDirectory(QFileInfo(outputPath).absolutePath(), &syncError)) {
            fail(outputPath, syncError, QFileDevice::WriteError);
            store(journal);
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
