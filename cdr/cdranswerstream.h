#pragma once

#include "cdr/cdranswer.h"
#include "cdr/cdrjournal.h"

#include <QBuffer>
#include <QDataStream>
#include <QFile>
#include <QFileDevice>
#include <QTemporaryFile>

#include <memory>

class CdrSpool;

// Log entries held back until it is known whether they count. They stay in memory up to `memoryLimit` bytes and
// go on in an unnamed file of the temporary folder beyond it, so an answer whose every line gives an entry costs
// no more memory than a short one.
class CdrHeldLog
{
public:
    explicit CdrHeldLog(qint64 memoryLimit = 256 * 1024);
    void add(const QString &message, int priority);
    // Hands the entries over in the order they came, and forgets them.
    void release(const CdrAnswerProcessor::Log &log);
    void clear();
    bool isEmpty() const { return m_count == 0; }

private:
    void reset();

    qint64 m_memoryLimit;
    QByteArray m_memory;
    QBuffer m_buffer;
    std::unique_ptr<QTemporaryFile> m_file; // once the entries outgrew memory
    QDataStream m_stream;
    quint64 m_count = 0;
};

// One answer on its way into quarnCdr.tmp while it arrives. Its lines go to the temporary file at once, but they
// count only once the answer has finished well and commit() recorded them: until then the poll position advances
// in a copy (state()), and the log entries of the lines are held back (releaseLog()), so that an answer that fails
// or is cut leaves neither lines, nor a moved position, nor entries about calls that were never taken.
class CdrAnswerStream
{
public:
    explicit CdrAnswerStream(const CdrPollState &start);
    ~CdrAnswerStream();
    CdrAnswerStream(const CdrAnswerStream &) = delete;
    CdrAnswerStream &operator=(const CdrAnswerStream &) = delete;

    // Opens quarnCdr.tmp through `spool` for this answer's lines; false: spool.errorString() says why.
    bool open(CdrSpool &spool);
    // Processes the complete lines `answer` holds now, or those of its next `limit` bytes. Once a line was too
    // long (lineTooLong()) nothing more is read: the caller refuses the answer and takes it back.
    void read(QIODevice &answer, qint64 limit = -1);
    bool lineTooLong() const { return m_processor.lineTooLong(); }
    // The answer has finished well: reads its rest, writes every line and records them with the position they
    // reach. False when a write or the record failed; the lines are then taken back (errorString()).
    bool commit(CdrSpool &spool, QIODevice &answer);
    // The answer does not count: its lines are cut off the temporary file and its entries dropped. False when the
    // cut failed (rollBackError()): the spool then keeps those bytes out of every hand-over.
    bool rollBack(CdrSpool &spool);

    const CdrPollState &start() const { return m_start; }
    const CdrPollState &state() const { return m_state; }
    quint64 parsedLines() const { return m_processor.parsedLines(); }
    // The entries of the lines so far, in order; they are forgotten.
    void releaseLog(const CdrAnswerProcessor::Log &log) { m_log.release(log); }
    void dropLog() { m_log.clear(); }

    // The last failure: the file it was about ("quarnCdr.tmp", "quarnCdr.journal"), its text and its code.
    const CdrFileError &failure() const { return m_failure; }
    QString errorString() const { return m_failure.errorString; }
    QString failedFileName() const { return m_failure.fileName; }
    // commit() took the answer back, and cutting it off the temporary file failed too.
    bool rollBackFailed() const { return !m_rollBackError.isEmpty(); }
    QString rollBackError() const { return m_rollBackError; }

private:
    CdrPollState m_start;
    CdrPollState m_state;
    CdrHeldLog m_log;
    CdrAnswerProcessor m_processor;
    static constexpr qint64 SyncEvery = 4 << 20; // bytes written between two syncs while the answer arrives
    QFile m_tmp;
    qint64 m_syncedAt = 0; // m_tmp's position at the last sync
    bool m_writeFailed = false;
    CdrFileError m_failure;
    QString m_rollBackError;
};
