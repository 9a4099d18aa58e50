#include "cdr/cdranswer.h"

#include <QBuffer>
#include <QIODevice>
#include <QTextCodec>

#include <cstring>

namespace {

constexpr qint64 ReadBlock = 1 << 20;
constexpr int WriteBlock = 1 << 20;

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

bool CdrAnswerProcessor::process(QIODevice &answer, QIODevice &output)
{
    const QByteArray head = answer.peek(4);
    if (head.startsWith("\xEF\xBB\xBF")) {
        answer.skip(3);
    } else if (QTextCodec *codec = QTextCodec::codecForUtfText(head, nullptr)) {
        // UTF-16 or UTF-32, marked by its byte-order mark: the lines go out in the local 8-bit encoding, as a text
        // stream would write them.
        QByteArray local = codec->toUnicode(answer.readAll()).toLocal8Bit();
        QBuffer decoded(&local);
        decoded.open(QIODevice::ReadOnly);
        return processStream(decoded, output);
    }
    return processStream(answer, output);
}

bool CdrAnswerProcessor::processStream(QIODevice &answer, QIODevice &output)
{
    m_out.reserve(WriteBlock + 4096);
    QByteArray block(int(ReadBlock), Qt::Uninitialized);
    QByteArray partial; // a line cut by the end of a block
    bool ok = true;
    qint64 got;
    while ((got = answer.read(block.data(), ReadBlock)) > 0) {
        const char *p = block.constData();
        const char *const end = p + got;
        if (!partial.isEmpty()) {
            const char *lf = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
            if (!lf) {
                partial.append(p, int(got));
                continue;
            }
            partial.append(p, int(lf - p));
            processLine(partial.constData(), partial.size());
            partial.clear();
            p = lf + 1;
        }
        while (const char *lf = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)))) {
            processLine(p, lf - p);
            p = lf + 1;
            if (m_out.size() >= WriteBlock)
                ok = flushOutput(output) && ok;
        }
        partial.append(p, int(end - p));
    }
    if (!partial.isEmpty())
        processLine(partial.constData(), partial.size());
    return flushOutput(output) && ok;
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
    m_state.fromDate = endDate;
    m_state.fromTime = endTime;
    ++m_state.pendingLines;
}

bool CdrAnswerProcessor::endsInLaterMonth(const QDate &endDate)
{
    const QDate &from = m_state.fromDate;
    if (!endDate.isValid() || !from.isValid()) {
        // A null date reads as year 0, month 0.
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
