#include "mainwindow/cdrparser.h"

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
        const unsigned digit = unsigned(*b - '0');
        if (value > (std::numeric_limits<quint64>::max() - digit) / 10)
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

// First, second and last part of a field split at `sep`; false when the field has no separator.
bool splitFirstSecondLast(const char *b, const char *e, char sep, int &first, int &second, int &last)
{
    const char *s1 = std::find(b, e, sep);
    if (s1 == e)
        return false;
    const char *s2 = std::find(s1 + 1, e, sep);
    const char *sLast = s1;
    for (const char *p = e; p != s1; --p) {
        if (p[-1] == sep) {
            sLast = p - 1;
            break;
        }
    }
    first = readInt(b, s1);
    second = readInt(s1 + 1, s2);
    last = readInt(sLast + 1, e);
    return true;
}

int offsetAt(qint64 secsSinceEpoch)
{
    return QDateTime::fromSecsSinceEpoch(secsSinceEpoch, Qt::LocalTime).offsetFromUtc();
}

// The instant of local time `local` (seconds since 1970-01-01 00:00 as if it were UTC), given the zone's UTC offset
// at any instant. QDateTime leaves the choice within an hour that the clocks run twice to the C library, whose
// answer depends on earlier calls; the earlier instant is taken here, every time, which also keeps the next
// request's begin from passing calls by. False for a local time the clocks skipped.
template <typename OffsetAt> bool instantOf(qint64 local, OffsetAt offsetAt, qint64 &instant)
{
    bool found = false;
    for (const qint64 probe : {local - SecsPerDay, local, local + SecsPerDay}) {
        const int offset = offsetAt(probe);
        const qint64 candidate = local - offset;
        if (offsetAt(candidate) == offset && (!found || candidate < instant)) {
            instant = candidate;
            found = true;
        }
    }
    return found;
}

qint64 localSeconds(qint64 julianDay, const QTime &time)
{
    // QDateTime takes an invalid time of a valid day as midnight.
    return (julianDay - EpochJulianDay) * SecsPerDay + (time.isValid() ? time.msecsSinceStartOfDay() / 1000 : 0);
}

} // namespace

int parseCdrLine(QString line, quint64 &callId, QDate &endDate, QTime &endTime)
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

int parseCdrFields(const char *line, qsizetype length, CdrLineFields &fields)
{
    if (length < 5 || std::memcmp(line, "TPBX ", 5) != 0)
        return CdrLineNoPrefix;
    const char *const end = line + length;
    const char *p = line + 4;
    const char *begins[5] = {line, nullptr, nullptr, nullptr, nullptr};
    const char *ends[5] = {line + 4, nullptr, nullptr, nullptr, nullptr};
    int count = 1;
    qint64 duration = 0;
    while (true) {
        while (p != end && isBlank(*p))
            ++p;
        if (p == end)
            break;
        const char *b = p;
        while (p != end && !isBlank(*p))
            ++p;
        if (count < 5) {
            begins[count] = b;
            ends[count] = p;
        } else if (std::count(b, p, ':') == 2) {
            const char *c1 = std::find(b, p, ':');
            const char *c2 = std::find(c1 + 1, p, ':');
            duration = 3600LL * readInt(b, c1) + 60LL * readInt(c1 + 1, c2) + readInt(c2 + 1, p);
            break; // the first such field is the duration; nothing after it matters
        }
        ++count;
    }
    if (count < 5)
        return CdrLineTooFewFields;
    CdrLineFields f;
    if (!splitFirstSecondLast(begins[2], ends[2], '/', f.day, f.month, f.year) ||
        !splitFirstSecondLast(begins[3], ends[3], ':', f.hour, f.minute, f.second))
        return CdrLineTooFewFields;
    f.callId = readUnsigned(begins[1], ends[1]);
    f.duration = duration;
    fields = f;
    return CdrLineParsed;
}

void cdrEndStamp(const QDate &startDate, const QTime &startTime, qint64 duration, QDate &endDate, QTime &endTime)
{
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

void CdrEndStampCache::endStamp(const QDate &startDate, const QTime &startTime, qint64 duration, QDate &endDate,
                                QTime &endTime)
{
    const qint64 day = startDate.toJulianDay();
    if (!startDate.isValid() || day < QuickFirstDay || day > QuickLastDay) {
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
