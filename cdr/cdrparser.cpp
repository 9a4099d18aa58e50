#include "cdr/cdrparser.h"

#include <QDateTime>
#include <QStringList>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

namespace {

constexpr qint64 EpochJulianDay = 2440588; // 1970-01-01
constexpr qint64 SecsPerDay = 86400;
// The quick path stays where every platform converts local time the same way (time_t of 32 bits included).
constexpr qint64 QuickFirstDay = 2440953; // 1971-01-01
constexpr qint64 QuickLastDay = 2465058;  // 2036-12-31
constexpr qint64 QuickFirstSecs = (QuickFirstDay - EpochJulianDay) * SecsPerDay;
constexpr qint64 QuickLastSecs = (QuickLastDay - EpochJulianDay) * SecsPerDay;
// Zone offsets are learnt a day at a time: two transitions within one day would not be seen.
constexpr qint64 LearnStep = SecsPerDay;

inline bool isBlank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}
inline bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// As QString::toULongLong() reads a field: an optional "+", then decimal digits only, within 64 bits; else 0.
quint64 readUnsigned(const char *b, const char *e)
{
    if (b != e && *b == '+')
        ++b;
    if (b == e)
        return 0;
    quint64 value = 0;
    for (; b != e; ++b) {
        if (!isDigit(*b))
            return 0;
        constexpr quint64 Max = std::numeric_limits<quint64>::max();
        const unsigned digit = unsigned(*b - '0');
        if (value > Max / 10 || (value == Max / 10 && digit > Max % 10))
            return 0;
        value = value * 10 + digit;
    }
    return value;
}

// As QString::toInt() reads a field: an optional sign, then decimal digits only, within int; else 0.
int readInt(const char *b, const char *e)
{
    bool negative = false;
    if (b != e && (*b == '+' || *b == '-')) {
        negative = *b == '-';
        ++b;
    }
    if (b == e)
        return 0;
    qint64 value = 0;
    for (; b != e; ++b) {
        if (!isDigit(*b))
            return 0;
        value = value * 10 + (*b - '0');
        if (value > qint64(INT_MAX) + 1)
            return 0;
    }
    if (negative)
        value = -value;
    return value > INT_MAX ? 0 : int(value);
}

const char *skipBlanks(const char *p, const char *end)
{
    while (p != end && isBlank(*p))
        ++p;
    return p;
}

const char *skipField(const char *p, const char *end)
{
    while (p != end && !isBlank(*p))
        ++p;
    return p;
}

// One field cut at a separator: where it ends, how many separators it holds, the first two and the last of them.
struct SplitField
{
    const char *end = nullptr;
    int count = 0;
    const char *first = nullptr;
    const char *second = nullptr;
    const char *last = nullptr;

    // Reads the field that starts at `p` (not a blank) in one pass.
    SplitField(const char *p, const char *lineEnd, char sep)
    {
        for (; p != lineEnd && !isBlank(*p); ++p) {
            if (*p != sep)
                continue;
            if (count == 0)
                first = p;
            else if (count == 1)
                second = p;
            last = p;
            ++count;
        }
        end = p;
    }

    // The parts as QString::split() gives them: at(0), at(1) and last(); needs a separator.
    void read(const char *begin, int &firstPart, int &secondPart, int &lastPart) const
    {
        firstPart = readInt(begin, first);
        secondPart = readInt(first + 1, count >= 2 ? second : end);
        lastPart = readInt(last + 1, end);
    }
};

int offsetAt(qint64 secsSinceEpoch)
{
    return QDateTime::fromSecsSinceEpoch(secsSinceEpoch, Qt::LocalTime).offsetFromUtc();
}

// Every instant of local time `local` (seconds since 1970-01-01 00:00 as if it were UTC), given the zone's UTC
// offset at any instant: the earliest and the latest, the same but in an hour that the clocks run twice. False for a
// local time the clocks skipped.
template <typename OffsetAt> bool instantsOf(qint64 local, OffsetAt offsetAt, qint64 &earliest, qint64 &latest)
{
    bool found = false;
    for (const qint64 probe : {local - SecsPerDay, local, local + SecsPerDay}) {
        const int offset = offsetAt(probe);
        const qint64 candidate = local - offset;
        if (offsetAt(candidate) != offset)
            continue;
        if (!found || candidate < earliest)
            earliest = candidate;
        if (!found || candidate > latest)
            latest = candidate;
        found = true;
    }
    return found;
}

// The instant of local time `local` (seconds since 1970-01-01 00:00 as if it were UTC), given the zone's UTC offset
// at any instant. QDateTime leaves the choice within an hour that the clocks run twice to the C library, whose
// answer depends on earlier calls; the earlier instant is taken here, every time, which also keeps the next
// request's begin from passing calls by. False for a local time the clocks skipped.
template <typename OffsetAt> bool instantOf(qint64 local, OffsetAt offsetAt, qint64 &instant)
{
    qint64 latest = 0;
    return instantsOf(local, offsetAt, instant, latest);
}

qint64 localSeconds(qint64 julianDay, const QTime &time)
{
    return (julianDay - EpochJulianDay) * SecsPerDay + time.msecsSinceStartOfDay() / 1000;
}

} // namespace

CdrParseResult parseCdrLine(QString line, quint64 &callId, QDate &endDate, QTime &endTime)
{
    if (!line.startsWith(QLatin1String("TPBX ")))
        return CdrLineNoPrefix;
    const QStringList fields = line.simplified().split(QLatin1Char(' '));
    if (fields.size() < 5)
        return CdrLineTooFewFields;
    const QStringList date = fields.at(2).split(QLatin1Char('/'));
    const QStringList time = fields.at(3).split(QLatin1Char(':'));
    // A date or time without a separator cannot name a day or an hour of one.
    if (date.size() < 2 || time.size() < 2)
        return CdrLineTooFewFields;

    const QDate startDate(date.last().toInt(), date.at(1).toInt(), date.at(0).toInt());
    const QTime startTime(time.at(0).toInt(), time.at(1).toInt(), time.last().toInt());
    qint64 duration = 0;
    for (int i = 5; i < fields.size(); ++i) {
        const QStringList hms = fields.at(i).split(QLatin1Char(':'));
        if (hms.size() == 3) {
            duration = 3600LL * hms.at(0).toInt() + 60LL * hms.at(1).toInt() + hms.at(2).toInt();
            break;
        }
    }
    callId = fields.at(1).toULongLong();
    cdrEndStamp(startDate, startTime, duration, endDate, endTime);
    return CdrLineParsed;
}

CdrParseResult parseCdrFields(const char *line, qsizetype length, CdrLineFields &fields)
{
    if (length < 5 || std::memcmp(line, "TPBX ", 5) != 0)
        return CdrLineNoPrefix;
    // One pass over the line, each field read while it is crossed; field 0 is the prefix.
    const char *const end = line + length;
    const char *const idBegin = skipBlanks(line + 4, end);
    const char *const idEnd = skipField(idBegin, end);
    const char *const dateBegin = skipBlanks(idEnd, end);
    if (dateBegin == end)
        return CdrLineTooFewFields;
    const SplitField date(dateBegin, end, '/');
    const char *const timeBegin = skipBlanks(date.end, end);
    if (timeBegin == end)
        return CdrLineTooFewFields;
    const SplitField time(timeBegin, end, ':');
    const char *p = skipBlanks(time.end, end);
    if (p == end)
        return CdrLineTooFewFields;
    // A date or time without a separator cannot name a day or an hour of one.
    if (date.count == 0 || time.count == 0)
        return CdrLineTooFewFields;

    qint64 duration = 0;
    p = skipField(p, end); // field 4, not interpreted
    while ((p = skipBlanks(p, end)) != end) {
        const char *const begin = p;
        const SplitField hms(begin, end, ':');
        if (hms.count == 2) {
            // The first field of three ':'-parts is the duration; nothing after it matters.
            duration = 3600LL * readInt(begin, hms.first) + 60LL * readInt(hms.first + 1, hms.second) +
                       readInt(hms.second + 1, hms.end);
            break;
        }
        p = hms.end;
    }

    CdrLineFields f;
    date.read(dateBegin, f.day, f.month, f.year);
    time.read(timeBegin, f.hour, f.minute, f.second);
    f.callId = readUnsigned(idBegin, idEnd);
    f.duration = duration;
    fields = f;
    return CdrLineParsed;
}

void cdrEndStamp(const QDate &startDate, const QTime &startTime, qint64 duration, QDate &endDate, QTime &endTime)
{
    if (!startTime.isValid()) {
        endDate = QDate();
        endTime = QTime();
        return;
    }
    const qint64 day = startDate.toJulianDay();
    QDateTime end;
    if (!startDate.isValid() || day < QuickFirstDay || day > QuickLastDay) {
        end = QDateTime(startDate, startTime, Qt::LocalTime).addSecs(duration - 1);
    } else {
        qint64 start = 0;
        // A start the clocks skipped is invalid to QDateTime, and so is its end.
        if (instantOf(localSeconds(day, startTime), offsetAt, start))
            end = QDateTime::fromSecsSinceEpoch(start + duration - 1, Qt::LocalTime);
    }
    endDate = end.date();
    endTime = end.time();
}

void cdrRequestBegin(const QDate &date, const QTime &time, QDate &beginDate, QTime &beginTime)
{
    beginDate = date;
    beginTime = time;
    if (!date.isValid())
        return;
    // A request without a time asks from the day's start, which may itself fall in an hour run twice.
    const QTime asked = time.isValid() ? time : QTime(0, 0);
    qint64 earliest = 0;
    qint64 latest = 0;
    if (!instantsOf(localSeconds(date.toJulianDay(), asked), offsetAt, earliest, latest) || earliest == latest)
        return;
    // The clocks go back by latest - earliest: that much before the first pass lies before every reading.
    const QDateTime begin = QDateTime::fromSecsSinceEpoch(earliest - (latest - earliest), Qt::LocalTime);
    beginDate = begin.date();
    beginTime = begin.time();
}

void CdrEndStampCache::endStamp(const QDate &startDate, const QTime &startTime, qint64 duration, QDate &endDate,
                                QTime &endTime)
{
    const qint64 day = startDate.toJulianDay();
    if (!startDate.isValid() || !startTime.isValid() || day < QuickFirstDay || day > QuickLastDay) {
        cdrEndStamp(startDate, startTime, duration, endDate, endTime);
        return;
    }
    qint64 start = 0;
    if (!instantOf(
            localSeconds(day, startTime), [this](qint64 at) { return offsetAt(at); }, start)) {
        endDate = QDate();
        endTime = QTime();
        return;
    }
    const qint64 end = start + duration - 1;
    if (end < QuickFirstSecs || end > QuickLastSecs) {
        const QDateTime full = QDateTime::fromSecsSinceEpoch(end, Qt::LocalTime);
        endDate = full.date();
        endTime = full.time();
        return;
    }
    const qint64 local = end + offsetAt(end);
    endDate = QDate::fromJulianDay(EpochJulianDay + local / SecsPerDay);
    endTime = QTime::fromMSecsSinceStartOfDay(int(local % SecsPerDay) * 1000);
}

int CdrEndStampCache::offsetAt(qint64 at)
{
    if (m_last < m_spans.size() && m_spans[m_last].from <= at && at < m_spans[m_last].to)
        return m_spans[m_last].offset;
    learn(at);
    const auto it = std::upper_bound(m_spans.cbegin(), m_spans.cend(), at,
                                     [](qint64 value, const Span &span) { return value < span.from; }) -
                    1;
    m_last = size_t(it - m_spans.cbegin());
    return it->offset;
}

void CdrEndStampCache::learn(qint64 at)
{
    // Far from what is known: start afresh rather than learn every day in between.
    if (m_spans.empty() || at < m_spans.front().from - 60 * LearnStep || at >= m_spans.back().to + 60 * LearnStep) {
        m_spans.clear();
        const qint64 from = at - at % LearnStep;
        m_spans.push_back({from, from, ::offsetAt(from)});
    }
    while (at >= m_spans.back().to)
        learnForward(m_spans.back().to + LearnStep);
    while (at < m_spans.front().from)
        learnBackward(m_spans.front().from - LearnStep);
    m_last = 0;
}

void CdrEndStampCache::learnForward(qint64 to)
{
    while (m_spans.back().to < to) {
        const int offset = m_spans.back().offset;
        if (::offsetAt(to - 1) == offset) {
            m_spans.back().to = to;
            return;
        }
        // The first second of another offset.
        qint64 lo = m_spans.back().to;
        qint64 hi = to - 1;
        while (lo < hi) {
            const qint64 mid = lo + (hi - lo) / 2;
            if (::offsetAt(mid) == offset)
                lo = mid + 1;
            else
                hi = mid;
        }
        m_spans.back().to = lo;
        m_spans.push_back({lo, lo, ::offsetAt(lo)});
    }
}

void CdrEndStampCache::learnBackward(qint64 from)
{
    while (m_spans.front().from > from) {
        const int offset = m_spans.front().offset;
        if (::offsetAt(from) == offset) {
            m_spans.front().from = from;
            return;
        }
        // The first second of the known offset.
        qint64 lo = from + 1;
        qint64 hi = m_spans.front().from;
        while (lo < hi) {
            const qint64 mid = lo + (hi - lo) / 2;
            if (::offsetAt(mid) == offset)
                hi = mid;
            else
                lo = mid + 1;
        }
        m_spans.front().from = lo;
        m_spans.insert(m_spans.begin(), Span{lo, lo, ::offsetAt(lo - 1)});
    }
}
