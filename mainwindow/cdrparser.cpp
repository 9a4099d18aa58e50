#include "mainwindow/cdrparser.h"

#include <QDateTime>
#include <QStringList>

#include <algorithm>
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
// Wider than any jump a zone has ever made (a whole day, across the date line): no transition within this
// distance of an hour means every local time in that hour names exactly one instant.
constexpr qint64 TransitionMargin = 26 * 3600;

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
    if (!startDate.isValid() || day < QuickFirstDay || day > QuickLastDay) {
        const QDateTime end = QDateTime(startDate, startTime, Qt::LocalTime).addSecs(duration - 1);
        endDate = end.date();
        endTime = end.time();
        return;
    }
    // The instant of the local start. QDateTime leaves the choice within an hour that the clocks run twice to
    // the C library, whose answer depends on earlier calls; the earlier instant is taken here, every time, which
    // also keeps the next request's begin from passing calls by.
    const qint64 local =
        (day - EpochJulianDay) * SecsPerDay + (startTime.isValid() ? startTime.msecsSinceStartOfDay() / 1000 : 0);
    qint64 start = 0;
    bool found = false;
    for (const qint64 probe : {local - SecsPerDay, local, local + SecsPerDay}) {
        const int offset = offsetAt(probe);
        const qint64 candidate = local - offset;
        if (offsetAt(candidate) == offset && (!found || candidate < start)) {
            start = candidate;
            found = true;
        }
    }
    if (!found) {
        // A local time the clocks skipped: QDateTime finds it invalid, and so does its end.
        endDate = QDate();
        endTime = QTime();
        return;
    }
    const QDateTime end = QDateTime::fromSecsSinceEpoch(start + duration - 1, Qt::LocalTime);
    endDate = end.date();
    endTime = end.time();
}

void CdrEndStampCache::endStamp(const QDate &startDate, const QTime &startTime, qint64 duration, QDate &endDate,
                                QTime &endTime)
{
    const qint64 day = startDate.toJulianDay();
    if (startDate.isValid() && day >= QuickFirstDay && day <= QuickLastDay) {
        // QDateTime takes an invalid time of a valid day as midnight.
        const int secsOfDay = startTime.isValid() ? startTime.msecsSinceStartOfDay() / 1000 : 0;
        const int startOffset = localHourOffset(day, secsOfDay / 3600);
        if (startOffset != Unsafe) {
            const qint64 end = (day - EpochJulianDay) * SecsPerDay + secsOfDay - startOffset + duration - 1;
            if (end >= QuickFirstSecs && end <= QuickLastSecs) {
                const int endOffset = utcHourOffset(end / 3600);
                if (endOffset != Unsafe) {
                    const qint64 local = end + endOffset;
                    endDate = QDate::fromJulianDay(EpochJulianDay + local / SecsPerDay);
                    endTime = QTime::fromMSecsSinceStartOfDay(int(local % SecsPerDay) * 1000);
                    return;
                }
            }
        }
    }
    cdrEndStamp(startDate, startTime, duration, endDate, endTime);
}

int CdrEndStampCache::localHourOffset(qint64 julianDay, int hour)
{
    const qint64 key = julianDay * 24 + hour;
    if (key == m_lastLocalKey)
        return m_lastLocalOffset;
    auto it = m_localHours.constFind(key);
    if (it == m_localHours.constEnd()) {
        const QDate date = QDate::fromJulianDay(julianDay);
        const QTime first(hour, 0, 0);
        const QTime last(hour, 59, 59);
        const QDateTime from(date, first, Qt::LocalTime);
        const QDateTime to(date, last, Qt::LocalTime);
        int offset = Unsafe;
        if (from.isValid() && to.isValid() && from.time() == first && to.time() == last) {
            const qint64 epoch = from.toSecsSinceEpoch();
            const int o = from.offsetFromUtc();
            if (to.offsetFromUtc() == o && to.toSecsSinceEpoch() == epoch + 3599 &&
                offsetAt(epoch - TransitionMargin) == o && offsetAt(epoch + 3599 + TransitionMargin) == o)
                offset = o;
        }
        if (m_localHours.size() > 65536)
            m_localHours.clear();
        it = m_localHours.insert(key, offset);
    }
    m_lastLocalKey = key;
    m_lastLocalOffset = it.value();
    return m_lastLocalOffset;
}

int CdrEndStampCache::utcHourOffset(qint64 utcHour)
{
    if (utcHour == m_lastUtcKey)
        return m_lastUtcOffset;
    auto it = m_utcHours.constFind(utcHour);
    if (it == m_utcHours.constEnd()) {
        const int first = offsetAt(utcHour * 3600);
        const int offset = offsetAt(utcHour * 3600 + 3599) == first ? first : Unsafe;
        if (m_utcHours.size() > 65536)
            m_utcHours.clear();
        it = m_utcHours.insert(utcHour, offset);
    }
    m_lastUtcKey = utcHour;
    m_lastUtcOffset = it.value();
    return m_lastUtcOffset;
}
