#pragma once

#include <QDate>
#include <QString>
#include <QTime>

#include <vector>

// Reading the exchange's CDR lines: "TPBX <id> <dd/MM/yyyy> <hh:mm:ss> <x> [<h:mm:ss>] ...", fields separated by
// runs of whitespace.

// The result of parsing one line: a small integer with fixed values, which converts to int wherever a number is
// expected.
enum CdrParseResult : int {
    CdrLineParsed = 0,
    CdrLineNoPrefix = 1,     // does not start with "TPBX "
    CdrLineTooFewFields = 2, // fewer than five fields, or a date/time field that cannot hold a date/time
};

// Parses one line as received (line end removed). On CdrLineParsed it sets the call id and the call's end stamp
// (start taken as local time, plus the duration, minus one second); otherwise the outputs are left alone.
// Whitespace is whatever QString::simplified() collapses.
//
// The answer path does not call it: it reads the bytes with parseCdrFields and CdrEndStampCache below, which must
// give the same results. This string parser is the plain statement of the line format that they are checked
// against (tests, fuzzers, the benchmark's reference run); it stays here, beside them, so that a change of the
// format is made to both at once.
CdrParseResult parseCdrLine(QString line, quint64 &callId, QDate &endDate, QTime &endTime);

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
CdrParseResult parseCdrFields(const char *line, qsizetype length, CdrLineFields &fields);

// The end stamp as QDateTime(startDate, startTime, Qt::LocalTime).addSecs(duration - 1) gives it, date and time of
// day: null for an invalid start date or time (QDateTime would take an invalid time of a valid day as midnight and
// make up a position) or a start the clocks skipped. A start in an hour the clocks run twice is taken at its earlier
// instant (QDateTime's choice there varies).
void cdrEndStamp(const QDate &startDate, const QTime &startTime, qint64 duration, QDate &endDate, QTime &endTime);

// Where a request asks from for the poll position `date` `time` (local time; an invalid time: the day's start). The
// request's begin carries no UTC offset, so a time in the hour the clocks run twice could be read as its later pass,
// which would pass by the calls in between: such a time is moved back by the change (an hour), before its first
// pass; the calls that come again are dropped by their id. Any other time is asked as it is.
void cdrRequestBegin(const QDate &date, const QTime &time, QDate &beginDate, QTime &beginTime);

// cdrEndStamp for many lines, with the same results: the zone's UTC offsets are learnt once, a day at a time (and
// to the second around a transition), instead of a full local-time conversion per line. Remembers the zone it saw,
// so keep one only as long as the zone cannot change (one answer).
class CdrEndStampCache
{
public:
    void endStamp(const QDate &startDate, const QTime &startTime, qint64 duration, QDate &endDate, QTime &endTime);

private:
    struct Span
    {
        qint64 from; // seconds since the epoch, this one included
        qint64 to;   // seconds since the epoch, this one excluded
        int offset;  // seconds east of UTC
    };

    int offsetAt(qint64 at);
    void learn(qint64 at);
    void learnForward(qint64 to);
    void learnBackward(qint64 from);

    std::vector<Span> m_spans; // contiguous, in time order
    size_t m_last = 0;         // the span of the last lookup
};
