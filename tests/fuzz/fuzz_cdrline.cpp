// One line of a CDR answer through both line parsers. Besides crashes and
// hangs it checks that they agree: the answer path reads bytes, the string
// parser reads text, and on plain ASCII both must give the same result, call
// id and end stamp; the end-stamp cache must give what the full conversion
// gives.
#include "fuzzsupport.h"

#include "cdr/cdrparser.h"

#include <QString>

#include <algorithm>

int fuzzCdrLine(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzzBytes(data, size);

    quint64 callId = 0;
    QDate endDate;
    QTime endTime;
    const CdrParseResult textResult =
        parseCdrLine(QString::fromUtf8(bytes.constData(), bytes.size()), callId, endDate, endTime);
    FUZZ_CHECK(textResult >= CdrLineParsed && textResult <= CdrLineTooFewFields);

    CdrLineFields fields;
    const CdrParseResult byteResult = parseCdrFields(bytes.constData(), bytes.size(), fields);
    FUZZ_CHECK(byteResult >= CdrLineParsed && byteResult <= CdrLineTooFewFields);
    // Beyond ASCII the two parsers may split whitespace differently (by design).
    const bool ascii = std::all_of(bytes.cbegin(), bytes.cend(), [](char c) { return uchar(c) < 0x80; });
    FUZZ_CHECK(!ascii || textResult == byteResult);
    if (byteResult != CdrLineParsed)
        return 0;

    QDate fullDate;
    QTime fullTime;
    cdrEndStamp(fields.startDate(), fields.startTime(), fields.duration, fullDate, fullTime);
    CdrEndStampCache cache;
    for (int round = 0; round < 2; ++round) { // the second round answers from the cache
        QDate cachedDate;
        QTime cachedTime;
        cache.endStamp(fields.startDate(), fields.startTime(), fields.duration, cachedDate, cachedTime);
        FUZZ_CHECK(cachedDate == fullDate && cachedTime == fullTime);
    }

    if (!ascii)
        return 0;
    FUZZ_CHECK(callId == fields.callId);
    FUZZ_CHECK(endDate == fullDate && endTime == fullTime);
    return 0;
}

TQC_FUZZ_ENTRY(fuzzCdrLine)
