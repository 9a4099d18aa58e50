#include "cdr/cdranswerstream.h"

#include "cdr/cdrdurable.h"
#include "cdr/cdrspool.h"

#include <QDir>

CdrHeldLog::CdrHeldLog(qint64 memoryLimit)
    : m_memoryLimit(memoryLimit)
    , m_buffer(&m_memory)
{
    reset();
}

void CdrHeldLog::reset()
{
    m_buffer.close();
    m_memory.clear();
    m_buffer.setBuffer(&m_memory);
    m_buffer.open(QIODevice::ReadWrite);
    m_stream.setDevice(&m_buffer);
    m_file.reset();
    m_count = 0;
}

void CdrHeldLog::add(const QString &message, int priority)
{
    m_stream << qint32(priority) << message;
    ++m_count;
    if (m_file || m_memory.size() < m_memoryLimit)
        return;
    // Without a file the entries stay in memory: an entry is never lost for want of a place.
    auto file = std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/quarnCdr-log-XXXXXX"));
    if (!file->open() || file->write(m_memory) != m_memory.size())
        return;
    m_file = std::move(file);
    m_stream.setDevice(m_file.get());
    m_buffer.close();
    m_memory.clear();
}

void CdrHeldLog::release(const CdrAnswerProcessor::Log &log)
{
    QIODevice *device = m_stream.device();
    if (m_count > 0 && device->seek(0)) {
        QDataStream in(device);
        for (quint64 i = 0; i < m_count && !in.atEnd(); ++i) {
            qint32 priority = 0;
            QString message;
            in >> priority >> message;
            if (in.status() != QDataStream::Ok)
                break;
            log(message, int(priority));
        }
    }
    reset();
}

void CdrHeldLog::clear()
{
    reset();
}

CdrAnswerStream::CdrAnswerStream(const CdrPollState &start)
    : m_start(start)
    , m_state(start)
    , m_processor(m_state, [this](const QString &message, int priority) { m_log.add(message, priority); })
{
}

CdrAnswerStream::~CdrAnswerStream() = default;

bool CdrAnswerStream::open(CdrSpool &spool)
{
    if (spool.openForAppend(m_tmp)) {
        m_syncedAt = m_tmp.pos();
        return true;
    }
    m_failure = spool.failure();
    return false;
}

void CdrAnswerStream::read(QIODevice &answer, qint64 limit)
{
    if (!m_writeFailed && !m_processor.feed(answer, m_tmp, limit) && !m_processor.lineTooLong()) {
        m_writeFailed = true;
        m_failure = {QStringLiteral("quarnCdr.tmp"), m_tmp.errorString(), m_tmp.error()};
    }
    // A large answer goes to the disk while it arrives, a few megabytes at a time, so that the sync of its commit
    // point has little left to do. Only the commit's sync counts: a failure here shows there again.
    if (!m_writeFailed && m_tmp.pos() - m_syncedAt >= SyncEvery) {
        syncToDisk(m_tmp);
        m_syncedAt = m_tmp.pos();
    }
    // After a failed write the answer is still read to its end, so that it finishes and the failure is told.
    if (m_writeFailed) {
        char sink[16384];
        while (answer.read(sink, sizeof sink) > 0) {
        }
    }
}

bool CdrAnswerStream::commit(CdrSpool &spool, QIODevice &answer)
{
    read(answer);
    if (!m_writeFailed && !m_processor.finish(m_tmp)) {
        m_writeFailed = true;
        m_failure = {QStringLiteral("quarnCdr.tmp"), m_tmp.errorString(), m_tmp.error()};
    }
    if (!m_writeFailed &&
        spool.commitAppend(m_tmp, {m_state.lastCallId, m_state.reorderCallId, m_state.fromDate, m_state.fromTime})) {
        m_tmp.close();
        return true;
    }
    if (!m_writeFailed)
        m_failure = spool.failure();
    if (!spool.rollBackAppend(m_tmp))
        m_rollBackError = spool.errorString();
    return false;
}

bool CdrAnswerStream::rollBack(CdrSpool &spool)
{
    m_log.clear();
    if (spool.rollBackAppend(m_tmp))
        return true;
    m_rollBackError = spool.errorString();
    return false;
}
