// A whole CDR answer through CdrAnswerProcessor into a buffer. The first
// three bytes choose the poll position the answer starts from; the rest is the
// answer. Checks: the written lines are exactly the counted ones, each a CDR
// line, the position only moves forward, and an answer that arrives in pieces
// of random sizes is handled exactly as one read in one go. An answer with a
// line too long is refused either way (and taken back by its caller).
#include "fuzzsupport.h"

#include "cdr/cdranswer.h"

#include <QBuffer>
#include <QList>

#include <algorithm>

namespace {

struct Run
{
    CdrPollState state;
    QByteArray output;
    quint64 parsed = 0;
    int logged = 0;
    bool refused = false;
};

// The answer whole (`seed` 0), or in pieces of 1 to 64 bytes chosen by `seed`, as a network reply delivers it.
Run process(const CdrPollState &start, const QByteArray &answer, quint32 seed)
{
    Run run;
    run.state = start;
    CdrAnswerProcessor processor(run.state, [&run](const QString &, int) { ++run.logged; });
    QBuffer output(&run.output);
    output.open(QIODevice::WriteOnly);
    if (seed == 0) {
        QBuffer whole;
        whole.setData(answer);
        whole.open(QIODevice::ReadOnly);
        FUZZ_CHECK(processor.process(whole, output) || processor.lineTooLong());
    } else {
        for (int at = 0; at < answer.size();) {
            seed = seed * 1103515245u + 12345u;
            const int piece = std::min(1 + int((seed >> 16) % 64), answer.size() - at);
            FUZZ_CHECK(processor.feed(answer.constData() + at, piece, output) || processor.lineTooLong());
            at += piece;
        }
        FUZZ_CHECK(processor.finish(output) || processor.lineTooLong());
    }
    run.parsed = processor.parsedLines();
    run.refused = processor.lineTooLong();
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

    const Run one = process(start, answer, 0);
    if (one.refused) {
        FUZZ_CHECK(answer.size() > CdrAnswerProcessor::MaxLineBytes);
        FUZZ_CHECK(process(start, answer, 1 + data[1] + 256u * quint32(size)).refused);
        return 0;
    }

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

    // Lines split across pieces, wherever the pieces end, must come out whole and once.
    const Run pieces = process(start, answer, 1 + data[1] + 256u * quint32(size));
    FUZZ_CHECK(pieces.output == one.output);
    FUZZ_CHECK(sameState(pieces.state, one.state));
    FUZZ_CHECK(pieces.parsed == one.parsed && pieces.logged == one.logged);
    return 0;
}

TQC_FUZZ_ENTRY(fuzzCdrAnswer)
