/*
 * Checks two ways of turning a call line into a call id and an end stamp: parseCdrLine on a
 * QString, and parseCdrFields with CdrEndStampCache on raw bytes. The first is compared with fixed
 * expected values, the second with the first. The end stamps are then tried around clock changes
 * in several zones against instants found by search, and cdrRequestBegin is tried around the
 * repeated hour. The process-wide TZ setting is shared state: initTestCase sets it to Europe/Rome,
 * and a test that changes it has to put it back, because the later ones rely on it.
 */
#include "cdr/cdrparser.h"

#include <QtTest>

#include <ctime>

// Line parsing and end stamps, run in a zone with daylight-saving time (Europe/Rome) so that an end stamp that
// ignored local time would show.
class TestCdrParser : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void parseCdrLine_data();
    void parseCdrLine();
    void bytePathAgrees_data();
    void bytePathAgrees();
    void endStampCacheAcrossZoneChanges_data();
    void endStampCacheAcrossZoneChanges();
    void requestBeginBeforeEveryReading_data();
    void requestBeginBeforeEveryReading();
};

namespace {
// "unset": no TZ at all, the machine's own zone, which the C library looks up anew at every conversion.
void useZone(const QByteArray &zone)
{
    if (zone == "unset")
        qunsetenv("TZ");
    else
        qputenv("TZ", zone);
    // Makes the C library take up the changed variable now, instead of going on with the zone it
    // has already loaded.
    tzset();
}
} // namespace

void TestCdrParser::initTestCase()
{
    useZone("Europe/Rome");
}

// Result 0 is a parsed line, 1 a line that does not begin with "TPBX " and 2 a line whose fields
// do not fit. The end stamp is start plus duration minus one second: 10:00:00 with 0:01:30 ends at
// 10:01:29. For results 1 and 2 the last three columns are only fillers, as the test does not read
// them.
void TestCdrParser::parseCdrLine_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("result");
    QTest::addColumn<quint64>("callId");
    QTest::addColumn<QDate>("endDate");
    QTest::addColumn<QTime>("endTime");

    const QDate march5(2021, 3, 5);
    QTest::newRow("irregular spacing") << "TPBX  123   05/03/2021 10:00:00 x 0:01:30 more" << 0 << quint64(123)
                                       << march5 << QTime(10, 1, 29);
    QTest::newRow("tabs and trailing blanks")
        << "TPBX 8\t05/03/2021 \t 10:00:00 x\t0:00:01  " << 0 << quint64(8) << march5 << QTime(10, 0, 0);
    // A missing duration counts as 0 seconds, so the minus one second rule puts the end before the
    // start.
    QTest::newRow("no duration: one second before the start")
        << "TPBX 7 05/03/2021 10:00:00 x foo bar" << 0 << quint64(7) << march5 << QTime(9, 59, 59);
    // Counting from 0, field 4 is 1:00:00 and is passed over, 1:2 has only two parts, and 0:00:10
    // is taken, giving 10:00:09. The later 2:00:00 is ignored.
    QTest::newRow("first h:m:s field after field 4 is the duration")
        << "TPBX 7 05/03/2021 10:00:00 1:00:00 1:2 0:00:10 2:00:00" << 0 << quint64(7) << march5 << QTime(10, 0, 9);
    // 23:59:30 plus 60 seconds minus one is 00:00:29 on the next day, which here also changes the
    // month.
    QTest::newRow("duration into the next month")
        << "TPBX 9 31/03/2021 23:59:30 x 0:01:00" << 0 << quint64(9) << QDate(2021, 4, 1) << QTime(0, 0, 29);
    QTest::newRow("call id not a number reads 0")
        << "TPBX abc 05/03/2021 10:00:00 x" << 0 << quint64(0) << march5 << QTime(9, 59, 59);
    // This is 2^64 - 1, the last value that fits in quint64. One more, in the next row, no longer
    // fits and reads 0, yet the line still counts as parsed.
    QTest::newRow("largest call id") << "TPBX 18446744073709551615 05/03/2021 10:00:00 x" << 0
                                     << quint64(18446744073709551615ULL) << march5 << QTime(9, 59, 59);
    QTest::newRow("call id above 64 bits reads 0")
        << "TPBX 18446744073709551616 05/03/2021 10:00:00 x" << 0 << quint64(0) << march5 << QTime(9, 59, 59);
    // A date or time with the right separators but impossible values does not make the line fail:
    // the result is still 0 and the call id is kept, with only the end stamp null.
    QTest::newRow("day that does not exist: null end stamp")
        << "TPBX 5 30/02/2021 10:00:00 x 0:00:10" << 0 << quint64(5) << QDate() << QTime();
    QTest::newRow("time that does not exist: null end stamp")
        << "TPBX 5 05/03/2021 25:00:00 x 0:00:10" << 0 << quint64(5) << QDate() << QTime();
    QTest::newRow("minute that does not exist: null end stamp")
        << "TPBX 5 05/03/2021 10:61:00 x" << 0 << quint64(5) << QDate() << QTime();
    // Four fields are not enough; a fifth must follow the time, even if it means nothing to the
    // parser.
    QTest::newRow("too few fields") << "TPBX 7 05/03/2021 10:00:00" << 2 << quint64(0) << QDate() << QTime();
    QTest::newRow("date without /") << "TPBX 7 05032021 10:00:00 x" << 2 << quint64(0) << QDate() << QTime();
    QTest::newRow("time without :") << "TPBX 7 05/03/2021 100000 x" << 2 << quint64(0) << QDate() << QTime();
    QTest::newRow("no prefix") << "XPBX 7 05/03/2021 10:00:00 x" << 1 << quint64(0) << QDate() << QTime();
    QTest::newRow("lower-case prefix") << "tpbx 7 05/03/2021 10:00:00 x" << 1 << quint64(0) << QDate() << QTime();
    QTest::newRow("leading blank") << " TPBX 7 05/03/2021 10:00:00 x" << 1 << quint64(0) << QDate() << QTime();
    QTest::newRow("tab after the marker") << "TPBX\t7 05/03/2021 10:00:00 x" << 1 << quint64(0) << QDate() << QTime();
    QTest::newRow("empty line") << "" << 1 << quint64(0) << QDate() << QTime();
}

void TestCdrParser::parseCdrLine()
{
    QFETCH(QString, line);
    QFETCH(int, result);
    // Values that no row expects, so an output that was written can be told from one left alone.
    const quint64 untouchedId = 424242;
    const QDate untouchedDate(1999, 1, 1);
    const QTime untouchedTime(1, 2, 3);
    quint64 callId = untouchedId;
    QDate endDate = untouchedDate;
    QTime endTime = untouchedTime;

    // The leading :: is needed because the test method has the same name and would hide the free
    // function.
    QCOMPARE(::parseCdrLine(line, callId, endDate, endTime), result);
    if (result == CdrLineParsed) {
        QTEST(callId, "callId");
        QTEST(endDate, "endDate");
        QTEST(endTime, "endTime");
    } else {
        // The outputs are written only for a parsed line.
        QCOMPARE(callId, untouchedId);
        QCOMPARE(endDate, untouchedDate);
        QCOMPARE(endTime, untouchedTime);
    }
}

void TestCdrParser::bytePathAgrees_data()
{
    QTest::addColumn<QByteArray>("line");
    // Inputs where two separate parsers could easily drift apart: unusual blanks, signs, hex and
    // grouped digits, overflow, times skipped or repeated in Rome, and bytes that are not valid
    // UTF-8. The duration 596523:14:07 is exactly 2147483647 seconds, the largest signed 32-bit
    // value. The line with an embedded NUL is given an explicit length, since a QByteArray built
    // from a plain C string would stop at the NUL.
    const QList<QByteArray> lines = {
        "TPBX  123   05/03/2021 10:00:00 x 0:01:30 more",
        "TPBX 8\t05/03/2021\v\f10:00:00 x\r0:00:01  ",
        "TPBX 7 05/03/2021 10:00:00 x foo bar",
        "TPBX 7 05/03/2021 10:00:00 1:00:00 1:2 0:00:10",
        "TPBX 7 05/03/2021 10:00:00 x",
        "TPBX 7 05/03/2021 10:00:00 x 1:2:3:4 :: 0:00:10",
        "TPBX 7 05/03/2021 10:00:00 x\t  ",
        "TPBX 7 05/03/2021 10:00:00   ",
        "TPBX 7 05/03/2021 10:00:00",
        "TPBX 7 05032021 10:00:00 x",
        "TPBX 7 05/03/2021 10 x",
        "TPBX 7 05/03 10:00 x",
        "TPBX 7 05/03/2021/1999 10:00:00:59 x",
        "TPBX 7 // :: x ::",
        "TPBX 7 +5/+3/+2021 +10:-0:+0 x +0:+1:-30",
        "TPBX 7 -1/03/2021 10:00:00 x",
        "TPBX 7 05/03/2021 10:00:00 x 99999999999:00:00",
        "TPBX 7 05/03/2021 10:00:00 x 596523:14:07",
        "TPBX 7 05/03/2021 10:00:00 x -1:00:00",
        "TPBX 7 05/03/21 10:00:00 x",
        "TPBX 7 05/03/99999999999 10:00:00 x",
        "TPBX 0x1A 05/03/2021 10:00:00 x",
        "TPBX +12 05/03/2021 10:00:00 x",
        "TPBX -12 05/03/2021 10:00:00 x",
        "TPBX 1,000 05/03/2021 10:00:00 x",
        "TPBX 007 05/03/2021 10:00:00 x",
        "TPBX 18446744073709551616 05/03/2021 10:00:00 x",
        "TPBX 5 30/02/2021 10:00:00 x 0:00:10",
        "TPBX 5 05/03/2021 24:00:00 x 0:00:10",
        "TPBX 5 28/03/2021 02:30:00 x 0:00:10",
        "TPBX 5 31/10/2021 02:30:00 x 1:00:00",
        "TPBX 5 01/01/1960 10:00:00 x 0:00:10",
        "TPBX 5 31/12/2099 23:00:00 x 2:00:00",
        "TPBX 5 Citt\xc3\xa0 10:00:00 x",
        "TPBX 5 05/03/2021 10:00:00 Citt\xc3\xa0 0:00:10",
        "TPBX 5\xff 05/03/2021 10:00:00 x",
        "TPBX 5 05/03/2021 10:00:00 \xfe\xff 0:00:10",
        QByteArray("TPBX 5 05/03/2021 10:00:00 x\0 0:00:10", 38),
        "TPBX ",
        "TPBX",
        " TPBX 5 05/03/2021 10:00:00 x",
        "",
    };
    // Row names must be printable, so control and non-ASCII bytes are percent-encoded while the
    // characters common in these lines stay readable.
    for (const QByteArray &line : lines)
        QTest::newRow(line.toPercentEncoding(" /:+-").constData()) << line;
}

// The answer path reads bytes with its own parser and end-stamp cache; it must give what parseCdrLine gives.
void TestCdrParser::bytePathAgrees()
{
    QFETCH(QByteArray, line);
    quint64 expectedId = 0;
    QDate expectedDate;
    QTime expectedTime;
    // The QString parser serves as the reference. Invalid UTF-8 becomes replacement characters on
    // this side only, and the byte parser still has to reach the same result.
    const CdrParseResult expected = ::parseCdrLine(QString::fromUtf8(line), expectedId, expectedDate, expectedTime);

    CdrLineFields fields;
    QCOMPARE(parseCdrFields(line.constData(), line.size(), fields), expected);
    // For a refused line only the result code is compared, as there is no call id or end stamp to
    // check.
    if (expected != CdrLineParsed)
        return;
    QDate endDate;
    QTime endTime;
    // A new cache for each line means that only its first lookup is tested here; reuse across many
    // starts is left to endStampCacheAcrossZoneChanges.
    CdrEndStampCache cache;
    cache.endStamp(fields.startDate(), fields.startTime(), fields.duration, endDate, endTime);
    QCOMPARE(fields.callId, expectedId);
    QCOMPARE(endDate, expectedDate);
    QCOMPARE(endTime, expectedTime);
}

void TestCdrParser::endStampCacheAcrossZoneChanges_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QDate>("day");

    // Days of zone transitions: one-hour shifts at 2-3 a.m., a half-hour shift, shifts at midnight, a skipped day.
    QTest::newRow("Rome spring") << QByteArray("Europe/Rome") << QDate(2021, 3, 28);
    QTest::newRow("Rome autumn") << QByteArray("Europe/Rome") << QDate(2021, 10, 31);
    QTest::newRow("Rome summer") << QByteArray("Europe/Rome") << QDate(2021, 7, 14);
    QTest::newRow("Lord Howe autumn") << QByteArray("Australia/Lord_Howe") << QDate(2021, 4, 4);
    QTest::newRow("Lord Howe spring") << QByteArray("Australia/Lord_Howe") << QDate(2021, 10, 3);
    QTest::newRow("Sao Paulo spring") << QByteArray("America/Sao_Paulo") << QDate(2018, 11, 4);
    // In this zone the clocks go back at the midnight that ends the 17th, so the repeated hour is
    // 23:00 to 24:00 on the 17th itself.
    QTest::newRow("Sao Paulo autumn") << QByteArray("America/Sao_Paulo") << QDate(2018, 2, 17);
    // The zone left out 30 December altogether. The test runs to the day after the one given, so
    // starts on the missing day are covered and must give null stamps.
    QTest::newRow("Apia skipped day") << QByteArray("Pacific/Apia") << QDate(2011, 12, 29);
    QTest::newRow("UTC") << QByteArray("UTC") << QDate(2021, 3, 28);
    // The zone is whatever the machine uses, so this row cannot promise a clock change.
    QTest::newRow("TZ unset") << QByteArray("unset") << QDate(2021, 3, 28);
}

namespace {
// Every instant whose local time is `date` `time`, found by trying every quarter-hour offset zones use.
QList<qint64> instantsOf(const QDate &date, const QTime &time)
{
    const qint64 local = QDateTime(date, time, Qt::UTC).toSecsSinceEpoch();
    QList<qint64> instants;
    for (qint64 offset = 14 * 3600; offset >= -12 * 3600; offset -= 900) {
        const QDateTime at = QDateTime::fromSecsSinceEpoch(local - offset, Qt::LocalTime);
        if (at.date() == date && at.time() == time)
            instants.append(local - offset);
    }
    return instants;
}
} // namespace

// Starts every 10 minutes from the day before to the day after a transition, with durations that end before,
// inside and after it. Expected: the end after the start's instant (the earlier one where the clocks run an hour
// twice; none where they skip it), which is QDateTime's result wherever the start names one instant.
void TestCdrParser::endStampCacheAcrossZoneChanges()
{
    QFETCH(QByteArray, zone);
    QFETCH(QDate, day);
#ifdef Q_OS_WIN
    // Windows' C library reads no zone names from TZ: there only the machine's own zone can be tried.
    if (zone != "unset" && zone != "UTC")
        QSKIP("TZ takes no zone names on Windows");
#endif
    // Kept for the restore after the loops; this is the Rome setting that later tests depend on.
    const QByteArray previousZone = qgetenv("TZ");
    useZone(zone);
    // As one second is taken off, 0 ends before the start, 1 ends on it and 3601 ends exactly one
    // hour later. 90061 is a day, an hour, a minute and a second, and the negative value makes the
    // end fall on the other side of a change.
    const QList<qint64> durations = {0, 1, 599, 1800, 3600, 3601, 5400, 86400, 90061, -3600};
    // One cache serves all starts and durations of the row, so an entry kept past the point where
    // the offset changes would give a wrong stamp.
    CdrEndStampCache cache;
    // A mismatch is recorded here instead of being asserted inside the loops: a failing QVERIFY
    // returns at once and would skip the restore of the zone.
    QString failure;
    int twice = 0;
    int skipped = 0;
    for (QDate date = day.addDays(-1); date <= day.addDays(1) && failure.isEmpty(); date = date.addDays(1)) {
        for (int minute = 0; minute < 24 * 60 && failure.isEmpty(); minute += 10) {
            const QTime start(minute / 60, minute % 60, 7);
            const QList<qint64> instants = instantsOf(date, start);
            twice += instants.size() > 1;
            skipped += instants.isEmpty();
            for (const qint64 duration : durations) {
                // Stays null when the clocks skip the start, so both functions must then return a
                // null date and time.
                QDateTime expected;
                if (!instants.isEmpty())
                    expected = QDateTime::fromSecsSinceEpoch(instants.first() + duration - 1, Qt::LocalTime);
                const QDateTime literal = QDateTime(date, start, Qt::LocalTime).addSecs(duration - 1);
                QDate slowDate, fastDate;
                QTime slowTime, fastTime;
                cdrEndStamp(date, start, duration, slowDate, slowTime);
                cache.endStamp(date, start, duration, fastDate, fastTime);
                // The uncached result must match the searched instant, and the cached one must
                // match the uncached. QDateTime is left out of the check when the start has two
                // instants, since it may settle on the other pass.
                const bool ok = slowDate == expected.date() && slowTime == expected.time() && fastDate == slowDate &&
                                fastTime == slowTime &&
                                (instants.size() > 1 || (literal.date() == slowDate && literal.time() == slowTime));
                if (!ok) {
                    failure = QStringLiteral("%1 %2 + %3 s: full %4 %5, cached %6 %7, expected %8, QDateTime %9")
                                  .arg(date.toString(Qt::ISODate), start.toString(Qt::ISODate))
                                  .arg(duration)
                                  .arg(slowDate.toString(Qt::ISODate), slowTime.toString(Qt::ISODate),
                                       fastDate.toString(Qt::ISODate), fastTime.toString(Qt::ISODate),
                                       expected.toString(Qt::ISODate), literal.toString(Qt::ISODate));
                    break;
                }
            }
        }
    }
    // Has to come before the check below, which leaves the function on failure.
    useZone(previousZone);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // The table's transition days do hold starts the clocks run twice or skip.
    const QStringList steady = {QStringLiteral("UTC"), QStringLiteral("Rome summer"), QStringLiteral("TZ unset")};
    // Guards against a pass that proves nothing: if the zone's rules were not available, no start
    // would be repeated or skipped and the comparisons above would never meet a clock change.
    if (!steady.contains(QLatin1String(QTest::currentDataTag())))
        QVERIFY(twice + skipped > 0);
}

void TestCdrParser::requestBeginBeforeEveryReading_data()
{
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QTime>("time");
    QTest::addColumn<QDate>("beginDate");
    QTest::addColumn<QTime>("beginTime");
    // In Rome the clocks go back from 03:00 to 02:00 on this day, so 02:00:00 to 02:59:59 runs
    // twice. Those times must move back one hour, 02:30:15 to 01:30:15, while 01:59:59 and 03:00
    // on either side stay as they are.
    const QDate autumn(2026, 10, 25);
    const QDate spring(2026, 3, 29);
    QTest::newRow("ordinary time") << QDate(2026, 7, 1) << QTime(2, 30) << QDate(2026, 7, 1) << QTime(2, 30);
    QTest::newRow("just before the repeated hour") << autumn << QTime(1, 59, 59) << autumn << QTime(1, 59, 59);
    QTest::newRow("repeated hour, first second") << autumn << QTime(2, 0) << autumn << QTime(1, 0);
    QTest::newRow("repeated hour") << autumn << QTime(2, 30, 15) << autumn << QTime(1, 30, 15);
    QTest::newRow("repeated hour, last second") << autumn << QTime(2, 59, 59) << autumn << QTime(1, 59, 59);
    QTest::newRow("just after the repeated hour") << autumn << QTime(3, 0) << autumn << QTime(3, 0);
    QTest::newRow("around the skipped hour") << spring << QTime(3, 0) << spring << QTime(3, 0);
    // With the date or the time missing there is nothing to shift, and the other part must be
    // passed on unchanged.
    QTest::newRow("no time") << autumn << QTime() << autumn << QTime();
    QTest::newRow("no date") << QDate() << QTime(2, 30) << QDate() << QTime(2, 30);
}

// The begin carries no offset: in the hour run twice, the exchange may read it as either pass, so the request asks
// from before the first one.
void TestCdrParser::requestBeginBeforeEveryReading()
{
#ifdef Q_OS_WIN
    QSKIP("TZ takes no zone names on Windows");
#endif
    QFETCH(QDate, date);
    QFETCH(QTime, time);
    QDate beginDate;
    QTime beginTime;
    cdrRequestBegin(date, time, beginDate, beginTime);
    QTEST(beginDate, "beginDate");
    QTEST(beginTime, "beginTime");
    // The rows with a missing part end here, as they name no instant to compare with.
    if (!beginDate.isValid() || !beginTime.isValid())
        return;
    // Before (or at) every instant the position's local time can stand for.
    const QDateTime begin(beginDate, beginTime, Qt::LocalTime);
    // For 02:30:15 on the autumn day the begin 01:30:15 is 23:30:15 UTC of the day before, ahead
    // of both readings, 00:30:15 and 01:30:15 UTC.
    for (const qint64 instant : instantsOf(date, time))
        QVERIFY(begin.toSecsSinceEpoch() <= instant);
}

QTEST_GUILESS_MAIN(TestCdrParser)
#include "test_cdrparser.moc"
