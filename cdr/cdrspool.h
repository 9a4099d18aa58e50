#pragma once

#include "cdr/cdrjournal.h"

#include <QFileDevice>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>

class QFile;

// The temporary file quarnCdr.tmp and its hand-over to quarnCdr.txt, made safe against a kill at any moment by the
// journal beside the temporary file (CdrJournal).
//
// An answer appends its lines to the temporary file, syncs them, and then records the file's new size together with
// the poll position it reached: that record is the answer's commit point. Bytes beyond the recorded size belong to
// an answer that never finished; their calls are asked for again, so they are cut off at the next start.
//
// A hand-over records the delivery file's size and identity before it appends, appends in pieces of whole lines
// (PieceBytes), notes the progress after each in "quarnCdr.progress" (for a start after a kill; not synced, so that
// the pieces cost no more than one append), syncs and records the end, and removes the temporary file. The delivery
// file is only ever appended to: an append that fails half way stays, the journal records how much of it got in
// (measured on the open file, which is the one written even when the reader has moved it away meanwhile), and the next
// attempt (or the next start) appends exactly the rest. A temporary file that cannot be removed keeps its delivered
// head, which the journal marks as such.
//
// The reader may take the delivery file at any moment (move it away, replace or empty it): what reached the file it
// took counts as delivered, and a partial last line there goes again whole into the new file. Only a kill (or a
// power cut) in the middle of an append leaves an amount that cannot be known when the file was taken before the next
// start: at most the one piece in flight (PieceBytes of whole lines, or one longer line). That piece counts as
// having reached the taken file and is not delivered again: most of a piece's time goes to its sync and record,
// after its bytes are in the file, and a complete line is never delivered twice.
//
// While an answer is being appended, a hand-over takes only the lines of completed answers and leaves the temporary
// file in place: the bytes after them may still be taken back.
//
// The journal exists only while something is pending (from the opening of an answer's append until its lines are
// delivered and tqc.ini holds their position). A temporary file without a journal (left by an older version, or
// made by hand) is delivered whole.
//
// tqc.ini only ever holds the position of calls already in the delivery file: the position of calls that wait in
// the temporary file lives in memory and in the journal, and reaches tqc.ini with the hand-over that delivers them
// (Outcome::position). The journal may therefore live outside the temporary folder (beside tqc.ini): when the
// temporary file vanishes with its waiting calls (a temporary folder emptied at boot or by a clean-up tool), the
// journal says so, and the calls are asked for again from tqc.ini's position.
class CdrSpool
{
public:
    enum class Delivery {
        Delivered,        // appended and made durable; see `removed`
        NothingToDeliver, // there is no temporary file
        Failed,           // a file could not be opened, read, written or flushed; see errorString()
        WaitingGone,      // the temporary file lost calls that were waiting for delivery; see forgetWaiting()
    };
    struct Outcome
    {
        Delivery delivery = Delivery::Failed;
        bool removed = false;        // Delivered: this attempt removed the temporary file
        bool removeFailed = false;   // Delivered: this attempt could not remove the temporary file
        qint64 waitingGoneBytes = 0; // WaitingGone: how many bytes of waiting calls are missing
        bool stopped = false;        // Failed: stopped between two pieces on request (requestStop())
        // The reader took the delivery file while a hand-over to it was unfinished: the length of the partial last
        // line that file ends in (that line goes again whole into the new file), and the bytes of whole lines a kill
        // left in doubt, counted as delivered.
        bool taken = false;
        qint64 takenPartialBytes = 0;
        qint64 takenInDoubtBytes = 0;
        // Delivered, with every committed call now in the delivery file: the position they reach, for tqc.ini
        // (none when tqc.ini already holds it).
        std::optional<CdrPosition> position;
    };

    // What the start-up found, for the log and the poll state.
    struct Recovery
    {
        // A poll position other than tqc.ini's, to be taken over (and saved).
        std::optional<CdrPosition> position;
        bool deliveryPending = false; // the temporary file holds lines to hand over (or a cut append to finish)
        bool legacy = false;          // a temporary file without a journal: delivered whole
        bool unreadableJournal = false;
        // tqc.ini holds another position than the journal knew (its position keys were edited): tqc.ini's wins,
        // and calls waiting in quarnCdr.tmp are set aside, not delivered: they are asked for again from there.
        bool settingsChanged = false;
        // The journal described another temporary file (`otherTmpFile`): it is not applied to this one, and the
        // calls waiting there are asked for again from tqc.ini's position.
        QString otherTmpFile;
        qint64 supersededBytes = 0; // bytes of waiting calls not delivered, for either reason above
        // Where a temporary file whose calls are asked for again went (a name nothing delivers); empty when it was
        // not reachable: then it is noted (supersededNotePath()), and set aside whenever it is found.
        QString setAsidePath;
        QString setAsideFrom;
        bool appendFinished = false; // an append under way at the kill turned out complete
        bool cutFailed = false;      // the unfinished answer could not be cut off (it is never delivered)
        qint64 cutBytes = 0;         // unfinished answer cut from the temporary file
        // Committed lines the temporary file no longer holds (removed from outside): they are asked for again from
        // tqc.ini's position, which `position` then leaves in force.
        qint64 lostBytes = 0;
    };

    // Reads the journal at `journalPath`; empty: beside `tmpPath` (CdrJournal::pathFor). A journal left beside the
    // temporary file by an older version is taken over when there is none at `journalPath`.
    explicit CdrSpool(const QString &tmpPath, const QString &journalPath = QString());
    virtual ~CdrSpool();
    CdrSpool(const CdrSpool &) = delete;
    CdrSpool &operator=(const CdrSpool &) = delete;

    QString tmpPath() const { return m_tmpPath; }
    QString journalPath() const { return m_journalPath; }
    const CdrJournal &journal() const { return m_journal; }

    // Once at start, before the first answer: cuts an unfinished answer, settles an append the kill interrupted
    // when it turns out complete, and says which position and which lines are waiting. `saved` is tqc.ini's
    // position.
    Recovery recover(const CdrPosition &saved);
    // The position tqc.ini now holds (after a successful save). The journal's own position is dropped once tqc.ini
    // holds it and everything is delivered.
    void setSavedPosition(const CdrPosition &saved);

    // Opens the temporary file for appending one answer's lines (write only, text mode, created when missing). A
    // journal is in place before the first byte is written.
    bool openForAppend(QFile &file);
    // The answer's commit point: syncs `file` and records its size with the position the answer reached. False
    // when either failed; the caller then takes the answer back with rollBackAppend().
    bool commitAppend(QFile &file, const CdrPosition &position);
    // Cuts the temporary file back to its size at openForAppend(), or removes it when the append created it; `file`
    // is closed first. When the cut fails the answer's bytes stay beyond the committed size: they are never
    // delivered, and the next openForAppend() cuts them before it writes.
    bool rollBackAppend(QFile &file);

    // The temporary file no longer holds calls that were waiting for delivery (removed or cut from outside while
    // the program runs): the number of bytes missing, 0 when nothing is missing.
    qint64 waitingGoneBytes() const;
    // Drops the waiting calls' record after they were found gone (and whatever is left of the temporary file), so
    // that the position falls back to tqc.ini's; the caller asks for those calls again from there.
    bool forgetWaiting();
    // The user set another position: calls waiting now take it to tqc.ini when they are delivered.
    void restartFrom(const CdrPosition &position);

    // One hand-over attempt to the delivery file at `outputPath`. May run on a thread of its own.
    Outcome deliver(const QString &outputPath);
    // Asks a deliver() under way on another thread to stop at the next piece boundary, with the journal up to date.
    void requestStop() { m_stopRequested = true; }

    // Bytes of whole lines appended to the delivery file between two progress records.
    static constexpr qint64 PieceBytes = 1 << 20;

    // The note beside the journal naming temporary files whose calls were asked for again elsewhere
    // ("quarnCdr.superseded").
    QString supersededNotePath() const;

    // The last failure of openForAppend(), commitAppend(), rollBackAppend() or deliver(), and the name of the file
    // that failed ("quarnCdr.tmp", "quarnCdr.journal", "quarnCdr.txt").
    QString errorString() const { return m_failure.errorString; }
    QFileDevice::FileError error() const { return m_failure.error; }
    QString failedFileName() const { return m_failure.fileName; }
    const CdrFileError &failure() const { return m_failure; }

protected:
    // File operations on the temporary file a test may make fail (permissions do not stop root).
    virtual bool removeTmpFile();
    virtual bool truncateTmpFile();
    virtual bool cutTmpFile(qint64 size);
    // Called by deliver() just before the piece [from, to) of quarnCdr.tmp is appended to the delivery file
    // (`written` false), and just after.
    virtual void pieceStep(qint64 from, qint64 to, bool written)
    {
        Q_UNUSED(from)
        Q_UNUSED(to)
        Q_UNUSED(written)
    }

private:
    // Brings the journal on disk to `journal`; with nothing pending it removes it, unless `keep`.
    bool store(const CdrJournal &journal, bool keep = false);
    void fail(const QFileDevice &file);
    void fail(const QString &path, const QString &error, QFileDevice::FileError code);
    bool cutUncommitted(qint64 size);
    void settle();
    void leaveHandover(CdrJournal &journal, const QString &outputPath, Outcome &outcome);
    struct Reach
    {
        qint64 got = 0;       // bytes of [delivered, handoverEnd) in the file the hand-over went to
        bool taken = false;   // that file is no longer the one at the hand-over's path
        bool inDoubt = false; // `got` is the piece a kill left in doubt
    };
    Reach reach(const CdrJournal &journal, qint64 sizeAtPath, const QByteArray &identityAtPath) const;
    // The same for the delivery file the journal's hand-over names, as it is at its path now.
    Reach reachRecorded(const CdrJournal &journal) const;
    qint64 wholeLines(qint64 from, qint64 count) const;
    void advance(CdrJournal &journal, qint64 got) const;
    void settleTaken(CdrJournal &journal, const Reach &reach, Outcome &outcome) const;
    void finishCutLine(CdrJournal &journal);
    QString progressPath() const;
    void writeProgress(const CdrJournal &attempt, const CdrJournal &now);
    CdrJournal withProgress(const CdrJournal &journal) const;
    QString setAside(const QString &path);
    QStringList readSupersededNote() const;
    bool writeSupersededNote(const QStringList &paths) const;

    QString m_tmpPath;
    QString m_journalPath;
    CdrJournal m_journal; // as on disk, once m_journalOnDisk
    bool m_journalOnDisk = false;
    bool m_journalUnreadable = false;
    bool m_diskBehind = false;          // m_journal is ahead of the file: write it even when unchanged
    std::optional<CdrPosition> m_saved; // what tqc.ini holds, when known
    qint64 m_sizeBeforeAppend = 0;
    bool m_appending = false;     // between openForAppend() and commitAppend() or rollBackAppend()
    bool m_appendCreates = false; // the append under way created the temporary file
    CdrFileError m_failure;
    std::atomic<bool> m_stopRequested{false};
    std::unique_ptr<QFile> m_progress; // "quarnCdr.progress", open while a hand-over notes its pieces
};
