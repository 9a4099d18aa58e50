// A whole CDR answer through CdrAnswerProcessor into a buffer. The first
// three bytes choose the poll position the answer starts from; the rest is the
// answer. Checks: the written lines are exactly the counted ones, each a CDR
// line, the position only moves forward, and an answer that arrives in small
// pieces is handled exactly as one read in one go.
#include "fuzzsupport.h"

#include "cdr/cdranswer.h"

#include <QBuffer>
#include <QList>

#include <algorithm>

namespace {

// An answer that arrives a few bytes at a time, as a slow network reply does.
class TrickleDevice : public QIODevice
{
public:
    TrickleDevice(const QByteArray &data, qint64 piece)
        : m_data(data)
        , m_piece(piece)
    {
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_data.size() - m_at + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // The first piece holds at least a byte-order mark: a finished reply, as the processor gets one, has
        // its whole body at hand, so a peek at its head never comes up short.
        const qint64 piece = m_at == 0 ? std::max<qint64>(m_piece, 4) : m_piece;
        const qint64 n = std::min({maxSize, piece, qint64(m_data.size()) - m_at});
        std::copy_n(m_data.constData() + m_at, n, data);
        m_at += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
    qint64 m_piece;
    qint64 m_at = 0;
};

struct Run
{
    CdrPollState state;
    QByteArray output;
    quint64 parsed = 0;
    int logged = 0;
};

Run process(const CdrPollState &start, QIODevice &answer)
{
    Run run;
    run.state = start;
    CdrAnswerProcessor processor(run.state, [&run](const QString &, int) { ++run.logged; });
    QBuffer output(&run.output);
    output.open(QIODevice::WriteOnly);
    FUZZ_CHECK(processor.process(answer, output));
    run.parsed = processor.parsedLines();
    return run;
}

bool sameState(const CdrPollState &a, const CdrPollState &b)
{
    return a.lastCallId == b.lastCallId && a.reorderCallId == b.reorderCallId && a.fromDate == b.fromDate &&
           a.fromTime == b.fromTime && a.importedLines == b.importedLines && a.pendingLines == b.pendingLines;
}

} // namespace

int fuzzCdrAnswer(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    CdrPollState start;
    start.lastCallId = data[0];
    start.reorderCallId = data[1] & 0x7f; // 0: no renumbering
    if (data[2] != 0)
        start.fromDate = QDate(2000 + data[2] / 12, 1 + data[2] % 12, 1);
    start.pendingLines = 7;
    const QByteArray answer = fuzzBytes(data + 3, size - 3);

    QBuffer whole;
    whole.setData(answer);
    whole.open(QIODevice::ReadOnly);
    const Run one = process(start, whole);

    const quint64 written = one.state.pendingLines - start.pendingLines;
    FUZZ_CHECK(one.state.importedLines - start.importedLines == written);
    FUZZ_CHECK(written <= one.parsed);
    FUZZ_CHECK(one.state.lastCallId >= start.lastCallId);
    FUZZ_CHECK((written == 0) == (one.state.lastCallId == start.lastCallId));
    FUZZ_CHECK(one.output.isEmpty() || one.output.endsWith('\n'));
    const QList<QByteArray> lines = one.output.split('\n');
    FUZZ_CHECK(quint64(lines.size() - 1) == written);
    for (int i = 0; i + 1 < lines.size(); ++i)
        FUZZ_CHECK(lines.at(i).startsWith("TPBX "));
    if (start.reorderCallId != 0)
        FUZZ_CHECK(one.state.reorderCallId == 0 || one.state.reorderCallId == start.reorderCallId + written);

    // Lines split across reads must come out whole and once.
    TrickleDevice trickle(answer, 1 + (data[1] >> 7) * 6 + (size % 5));
    trickle.open(QIODevice::ReadOnly);
    const Run pieces = process(start, trickle);
    FUZZ_CHECK(pieces.output == one.output);
    FUZZ_CHECK(sameState(pieces.state, one.state));
    FUZZ_CHECK(pieces.parsed == one.parsed && pieces.logged == one.logged);
    return 0;
}

TQC_FUZZ_ENTRY(fuzzCdrAnswer)
