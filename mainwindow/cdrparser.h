#pragma once

#include <QDate>
#include <QHash>
#include <QString>
#include <QTime>

#include <climits>

// Reading the exchange's CDR lines: "TPBX <id> <dd/MM/yyyy> <hh:mm:ss> <x> [<h:mm:ss>] ...", fields separated by
// runs of whitespace.

enum CdrParseResult : int {
    CdrLineParsed = 0,
    CdrLineNoPrefix = 1,     // does not start with "TPBX "
    CdrLineTooFewFields = 2, // fewer than five fields, or a date/time field that cannot hold a date/time
};

// Parses one line as received (line end removed). On CdrLineParsed it sets the call id and the call's end stamp
// (start taken as local time, plus the duration, minus one second); otherwise the outputs are left alone.
// Whitespace is whatever QString::simplified() collapses.
int parseCdrLine(QString line, quint64 &callId, QDate &endDate, QTime &endTime);

// The fields of one line as numbers, before any local-time conversion.
struct CdrLineFields
{
    quint64 callId = 0;
    int day = 0;
    int month = 0;
    int year = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    qint64 duration = 0; // seconds

    QDate startDate() const { return QDate(year, month, day); }
    QTime startTime() const { return QTime(hour, minute, second); }
};

// The answer path's parser: the same result codes and numbers as parseCdrLine, read straight from the bytes of a
// line (line end removed) without building strings. Whitespace is ASCII whitespace (blank, \t, \n, \v, \f, \r);
// every byte from 0x80 up is field content. `fields` is written only on CdrLineParsed.
int parseCdrFields(const char *line, qsizetype length, CdrLineFields &fields);

// The end stamp as QDateTime(startDate, startTime, Qt::LocalTime).addSecs(duration - 1) gives it, date and time of
// day: null for an invalid start date or a start the clocks skipped; an invalid start time counts as midnight. A
// start in an hour the clocks run twice is taken at its earlier instant (QDateTime's choice there varies).
void cdrEndStamp(const QDate &startDate, const QTime &startTime, qint64 duration, QDate &endDate, QTime &endTime);

// cdrEndStamp for many lines: the local time zone is consulted once per local hour of the starts and once per UTC
// hour of the ends, and a line is converted in full only where a zone transition lies near. Results are those of
// cdrEndStamp. Remembers the zone it saw, so keep one only as long as the zone cannot change (one answer).
class CdrEndStampCache
{
public:
    void endStamp(const QDate &startDate, const QTime &startTime, qint64 duration, QDate &endDate, QTime &endTime);

private:
    static constexpr int Unsafe = INT_MIN; // offset marker: convert lines of this hour in full

    int localHourOffset(qint64 julianDay, int hour);
    int utcHourOffset(qint64 utcHour);

    QHash<qint64, int> m_localHours; // julianDay * 24 + hour -> UTC offset (seconds) or Unsafe
    QHash<qint64, int> m_utcHours;   // seconds since epoch / 3600 -> UTC offset (seconds) or Unsafe
    qint64 m_lastLocalKey = -1;
    int m_lastLocalOffset = Unsafe;
    qint64 m_lastUtcKey = -1;
    int m_lastUtcOffset = Unsafe;
};
