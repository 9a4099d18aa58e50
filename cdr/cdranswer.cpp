#include "cdr/cdranswer.h"

#include <QIODevice>
#include <QTextCodec>
#include <QTextDecoder>

#include <cstring>

namespace {

constexpr qint64 ReadBlock = 1 << 20;
constexpr int WriteBlock = 1 << 20;
constexpr int Utf8Mib = 106; // QTextCodec's number for UTF-8

// Writes " <value> " into `out` (room for 22 bytes); returns its length.
int blankedNumber(char *out, quint64 value)
{
    char digits[20];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    int length = 0;
    out[length++] = ' ';
    while (n > 0)
        out[length++] = digits[--n];
    out[length++] = ' ';
    return length;
}

// Appends `line` with every " <from> " replaced by " <to> ", left to right, matches not overlapping.
void appendRenumbered(QByteArray &out, const char *line, qsizetype length, quint64 from, quint64 to)
{
    char needle[22];
    char replacement[22];
    const int needleLength = blankedNumber(needle, from);
    const int replacementLength = blankedNumber(replacement, to);
    const char *copied = line; // start of what is not yet appended
    const char *p = line;
    const char *const end = line + length;
    while (end - p >= needleLength) {
        const char *blank = static_cast<const char *>(std::memchr(p, ' ', size_t(end - p - needleLength + 1)));
        if (!blank)
            break;
        if (blank[1] != needle[1] || std::memcmp(blank, needle, size_t(needleLength)) != 0) {
            p = blank + 1;
            continue;
        }
        out.append(copied, int(blank - copied));
        out.append(replacement, replacementLength);
        p = copied = blank + needleLength;
    }
    out.append(copied, int(end - copied));
}

} // namespace

CdrAnswerProcessor::CdrAnswerProcessor(CdrPollState &state, Log log)
    : m_state(state)
    , m_log(std::move(log))
{
}

CdrAnswerProcessor::~CdrAnswerProcessor() = default;

bool CdrAnswerProcessor::process(QIODevice &answer, QIODevice &output)
{
    const bool fed = feed(answer, output);
    return finish(output) && fed;
}

bool CdrAnswerProcessor::feed(QIODevice &answer, QIODevice &output, qint64 limit)
{
    if (m_block.isEmpty())
        m_block.resize(int(ReadBlock));
    qint64 got;
    qint64 taken = 0;
    while (!m_failed && !m_lineTooLong && (limit < 0 || taken < limit) &&
           (got = answer.read(m_block.data(), limit < 0 ? ReadBlock : qMin(ReadBlock, limit - taken))) > 0) {
        feed(m_block.constData(), got, output);
        taken += got;
    }
    return !m_failed && !m_lineTooLong;
}

bool CdrAnswerProcessor::feed(const char *data, qsizetype size, QIODevice &output)
{
    if (m_failed || m_lineTooLong)
        return false;
    if (!m_headSeen) {
        // The encoding is told by a byte-order mark of up to four bytes.
        m_head.append(data, int(size));
        if (m_head.size() >= 4)
            takeHead(output);
        return !m_failed && !m_lineTooLong;
    }
    if (m_decoder)
        feedDecoded(m_decoder->toUnicode(data, int(size)), output);
    else
        feedBytes(data, size, output);
    return !m_failed && !m_lineTooLong;
}

void CdrAnswerProcessor::takeHead(QIODevice &output)
{
    m_headSeen = true;
    QByteArray head;
    head.swap(m_head);
    if (head.startsWith("\xEF\xBB\xBF")) {
        head.remove(0, 3);
        // UTF-8, marked: its bytes pass as they are where the local encoding is UTF-8 too; elsewhere (a Windows
        // code page) the lines go out in the local encoding, as for UTF-16.
        if (QTextCodec::codecForLocale()->mibEnum() != Utf8Mib)
            m_decoder.reset(QTextCodec::codecForMib(Utf8Mib)->makeDecoder());
    } else if (QTextCodec *codec = QTextCodec::codecForUtfText(head, nullptr)) {
        // UTF-16 or UTF-32, marked by its byte-order mark: the lines go out in the local 8-bit encoding, as a text
        // stream would write them.
        m_decoder.reset(codec->makeDecoder());
    }
    feed(head.constData(), head.size(), output);
}

void CdrAnswerProcessor::feedDecoded(const QString &text, QIODevice &output)
{
    QString decoded = m_heldSurrogate + text;
    m_heldSurrogate.clear();
    // A character of two UTF-16 units may be cut between two pieces: its first half waits for the second.
    if (!decoded.isEmpty() && QChar(decoded.back()).isHighSurrogate()) {
        m_heldSurrogate = QChar(decoded.back());
        decoded.chop(1);
    }
    // One encoder for the whole answer: what it makes of a stray half of a pair must not depend on where the
    // pieces end (converted on its own at the end of a text, a stray half would vanish; in its middle it is "?").
    if (!m_encoder)
        m_encoder.reset(QTextCodec::codecForLocale()->makeEncoder(QTextCodec::IgnoreHeader));
    const QByteArray local = m_encoder->fromUnicode(decoded);
    feedBytes(local.constData(), local.size(), output);
}

void CdrAnswerProcessor::feedBytes(const char *data, qsizetype size, QIODevice &output)
{
    const char *p = data;
    const char *const end = data + size;
    if (m_lineTooLong)
        return;
    if (!m_partial.isEmpty()) {
        const char *lf = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
        const char *const cut = lf ? lf : end;
        // Measured before it is appended: an endless line never grows past the limit in memory.
        if (!lineFits(nullptr, m_partial.size() + (cut - p), false))
            return;
        m_partial.append(p, int(cut - p));
        if (!lf)
            return;
        if (!lineFits(m_partial.constData(), m_partial.size(), true))
            return;
        processLine(m_partial.constData(), m_partial.size());
        m_partial.clear();
        p = lf + 1;
    }
    while (const char *lf = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)))) {
        if (!lineFits(p, lf - p, true))
            return;
        processLine(p, lf - p);
        p = lf + 1;
        if (m_out.size() >= WriteBlock && !flushOutput(output)) {
            m_failed = true;
            return;
        }
    }
    if (lineFits(nullptr, end - p, false))
        m_partial.append(p, int(end - p));
}

bool CdrAnswerProcessor::lineFits(const char *line, qsizetype length, bool complete)
{
    // A complete line's CR before its LF is part of the line end; a cut line may still end in that CR.
    if (complete ? length > 0 && line[length - 1] == '\r' : length > 0)
        --length;
    if (length <= MaxLineBytes)
        return true;
    m_lineTooLong = true;
    m_partial = QByteArray();
    m_out = QByteArray();
    return false;
}

bool CdrAnswerProcessor::finish(QIODevice &output)
{
    if (!m_headSeen)
        takeHead(output);
    if (!m_heldSurrogate.isEmpty()) {
        const QString rest = m_heldSurrogate;
        m_heldSurrogate.clear();
        const QByteArray local = m_encoder ? m_encoder->fromUnicode(rest) : rest.toLocal8Bit();
        feedBytes(local.constData(), local.size(), output);
    }
    if (m_failed || m_lineTooLong)
        return false;
    if (!m_partial.isEmpty()) {
        if (!lineFits(m_partial.constData(), m_partial.size(), true))
            return false;
        processLine(m_partial.constData(), m_partial.size());
        m_partial.clear();
    }
    m_failed = !flushOutput(output);
    return !m_failed;
}

bool CdrAnswerProcessor::flushOutput(QIODevice &output)
{
    const bool ok = m_out.isEmpty() || output.write(m_out) == m_out.size();
    m_out.clear();
    return ok;
}

void CdrAnswerProcessor::processLine(const char *line, qsizetype length)
{
    if (length > 0 && line[length - 1] == '\r')
        --length;
    CdrLineFields fields;
    switch (parseCdrFields(line, length, fields)) {
    case CdrLineNoPrefix:
        m_log(QStringLiteral("Got unexpected API response, i.e. not starting with TPBX prefix!"), 100);
        return;
    case CdrLineTooFewFields:
        m_log(QStringLiteral("Got invalid line, it has less then five fields!"), 100);
        return;
    default:
        break;
    }
    QDate endDate;
    QTime endTime;
    m_endStamps.endStamp(fields.startDate(), fields.startTime(), fields.duration, endDate, endTime);

    // A call ending in a later month than the last written one ends renumbering, even when the call is skipped.
    if (endsInLaterMonth(endDate)) {
        const QString format = QStringLiteral("yyyy-MM");
        m_log(QStringLiteral("Month changed from %1 to %2, resetting m_reorderCallId.")
                  .arg(m_state.fromDate.toString(format), endDate.toString(format)),
              100);
        m_state.reorderCallId = 0;
    }
    ++m_parsedLines;

    if (fields.callId <= m_state.lastCallId) {
        m_log(QStringLiteral("Skipping call having callId less then last... callId: %1 - lastCallId: %2")
                  .arg(fields.callId)
                  .arg(m_state.lastCallId),
              10000);
        return;
    }
    if (m_state.reorderCallId == 0) {
        m_out.append(line, int(length));
    } else {
        ++m_state.reorderCallId;
        appendRenumbered(m_out, line, length, fields.callId, m_state.reorderCallId);
    }
    m_out.append('\n');

    m_state.lastCallId = fields.callId;
    ++m_state.importedLines;
    // An end stamp that cannot be read (an invalid date or time, a start in the hour the clocks skip) says nothing
    // about where the next request may begin: the position stays at the last call whose end is known, and the
    // calls after it come again and are dropped by their id. A null position would ask for every call there is.
    if (endDate.isValid() && endTime.isValid()) {
        m_state.fromDate = endDate;
        m_state.fromTime = endTime;
    }
    ++m_state.pendingLines;
}

bool CdrAnswerProcessor::endsInLaterMonth(const QDate &endDate)
{
    const QDate &from = m_state.fromDate;
    // A date that cannot be read is no later month: renumbering goes on.
    if (!endDate.isValid())
        return false;
    if (!from.isValid()) {
        // No from date yet: a null date reads as year 0, month 0.
        return endDate.year() > from.year() || (endDate.year() == from.year() && endDate.month() > from.month());
    }
    // Months are runs of days in calendar order: a later month is a day after the last day of from's month. The
    // bounds of that month are kept, as from moves within one month for many lines.
    const qint64 fromDay = from.toJulianDay();
    if (fromDay < m_fromMonthFirstDay || fromDay > m_fromMonthLastDay) {
        int year = 0, month = 0, day = 0;
        from.getDate(&year, &month, &day);
        m_fromMonthFirstDay = fromDay - (day - 1);
        m_fromMonthLastDay = m_fromMonthFirstDay + from.daysInMonth() - 1;
    }
    return endDate.toJulianDay() > m_fromMonthLastDay;
}
