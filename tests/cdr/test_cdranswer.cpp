/*
 * Feeds made-up answers of TPBX lines through CdrAnswerProcessor and compares the bytes written,
 * the log and the poll state afterwards. The helper process runs one whole answer from a buffer
 * and gathers the results in a Run; the line-limit test drives feed and finish itself to control
 * the size of the reads. The CdrPollState is handed in by the test and changed in place, so its
 * values carry over to the next answer when it is used again. Dates are read as local time, which
 * initTestCase fixes for the whole process.
 */
#include "cdr/cdranswer.h"

#include <QBuffer>
#include <QScopeGuard>
#include <QTextCodec>
#include <QtTest>

#include <ctime>

// One answer through CdrAnswerProcessor: the bytes that reach quarnCdr.tmp, the log lines, the poll state.
class TestCdrAnswer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void linesPassThroughByteForByte_data();
    void linesPassThroughByteForByte();
    void utf8MarkedAnswerInALocalCodePage();
    void filterAndLogs();
    void renumbering_data();
    void renumbering();
    void monthRule_data();
    void monthRule();
    void monthRuleFollowsTheFromDateThroughAnAnswer();
    void unreadableEndStampKeepsThePosition_data();
    void unreadableEndStampKeepsThePosition();
    void longAnswerAcrossReadBlocks();
    void writeFailureReported_data();
    void writeFailureReported();
    void lineLongerThanTheLimitRefusesTheAnswer_data();
    void lineLongerThanTheLimitRefusesTheAnswer();
};

namespace {

// What one answer left behind, apart from the changes to the poll state, which stay in the
// caller's object.
struct Run
{
    QByteArray output;
    QStringList logs; // "<priority> <message>"
    quint64 parsed = 0;
    bool ok = false;
};

// Runs one complete answer. With a device of the caller's own, the output in the result stays
// empty, since only the inner buffer is copied into it.
Run process(const QByteArray &answer, CdrPollState &state, QIODevice *output = nullptr)
{
    QBuffer in;
    in.setData(answer);
    in.open(QIODevice::ReadOnly);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    Run run;
    // The callback holds a reference to run, which is fine because the processor does not outlive
    // this function.
    CdrAnswerProcessor processor(state, [&run](const QString &message, int priority) {
        run.logs << QString::number(priority) + QLatin1Char(' ') + message;
    });
    run.ok = processor.process(in, output ? *output : buffer);
    run.output = buffer.data();
    run.parsed = processor.parsedLines();
    return run;
}

// Builds one line without its line end. The stamp is the start of the call and the later h:mm:ss
// field its duration; the position is taken from the end, start plus duration less one second. The
// default rest therefore ends at 10:01:29.
QByteArray call(quint64 id, const QByteArray &rest = "05/03/2021 10:00:00 out 0:01:30 0039021 x")
{
    return "TPBX " + QByteArray::number(id) + ' ' + rest;
}

QByteArray utf16(const char *codec, const QByteArray &bom, const QString &text)
{
    // IgnoreHeader keeps the codec from writing a byte-order mark of its own, so the answer
    // carries just the one passed in.
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    return bom + QTextCodec::codecForName(codec)->fromUnicode(text.constData(), text.size(), &state);
}

// Takes `limit` bytes, then fails every write.
class FullDevice : public QIODevice
{
public:
    explicit FullDevice(qint64 limit)
        : m_left(limit)
    {
        open(QIODevice::WriteOnly);
    }

protected:
    // QIODevice demands this function; the device is only ever written to.
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64 length) override
    {
        if (m_left <= 0)
            return -1;
        // The write that reaches the limit is cut short and reports fewer bytes than asked for;
        // the one after it gets -1. The code under test thus meets both kinds of failure.
        const qint64 taken = qMin(length, m_left);
        m_left -= taken;
        return taken;
    }

private:
    qint64 m_left;
};

} // namespace

void TestCdrAnswer::initTestCase()
{
    // The zone matters for the row with a start time that does not exist when the clocks go
    // forward. tzset makes the C library take up the changed variable.
    qputenv("TZ", "Europe/Rome");
    tzset();
}

void TestCdrAnswer::linesPassThroughByteForByte_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("written");

    const QByteArray a = call(1), b = call(2);
    QTest::newRow("LF") << a + '\n' + b + '\n' << a + '\n' + b + '\n';
    QTest::newRow("CR LF") << a + "\r\n" + b + "\r\n" << a + '\n' + b + '\n';
    QTest::newRow("last line without line end") << a + '\n' + b << a + '\n' + b + '\n';
    // A CR that ends the answer counts as part of a line end although no LF follows.
    QTest::newRow("CR at the very end") << a + '\n' + b + '\r' << a + '\n' + b + '\n';
    // The bytes ff fe in mid-line are no byte-order mark, and together with the lone e0 they are
    // not valid UTF-8, so any decoding and encoding on the way would damage the line.
    const QByteArray foreign = "TPBX 3 05/03/2021 10:00:00 \xff\xfe Citt\xe0 \xc3\xa0 0:00:10";
    QTest::newRow("bytes outside the locale encoding") << foreign + '\n' << foreign + '\n';
    const QByteArray innerCr = "TPBX 4 05/03/2021 10:00:00 x\ry 0:00:10";
    QTest::newRow("CR inside a line kept") << innerCr + "\r\n" << innerCr + '\n';
    QTest::newRow("UTF-8 byte-order mark dropped") << "\xef\xbb\xbf" + a + '\n' << a + '\n';
    // Only a mark at the very start is dropped. Here the bytes stay in front of the second TPBX,
    // so that line lacks its prefix and is left out as junk.
    QTest::newRow("byte-order-mark bytes later on kept") << a + "\n\xef\xbb\xbf" + b + '\n' << a + '\n';
    const QString text = QString::fromLatin1(a + "\r\n" + b + '\n');
    QTest::newRow("UTF-16LE") << utf16("UTF-16LE", "\xff\xfe", text) << a + '\n' + b + '\n';
    QTest::newRow("UTF-16BE") << utf16("UTF-16BE", "\xfe\xff", text) << a + '\n' + b + '\n';
    QTest::newRow("blank lines and junk left out") << "\n\njunk\n" + a + "\n\n" << a + '\n';
    // An empty answer is a success that writes nothing, not an error.
    QTest::newRow("empty answer") << QByteArray() << QByteArray();
}

void TestCdrAnswer::linesPassThroughByteForByte()
{
    QFETCH(QByteArray, answer);
    CdrPollState state;
    const Run run = process(answer, state);
    QVERIFY(run.ok);
    QTEST(run.output, "written");
}

// Where the local encoding is a Windows code page, a UTF-8 answer marked as such goes out in that code page, as a
// UTF-16 one does; unmarked bytes still pass as they are.
void TestCdrAnswer::utf8MarkedAnswerInALocalCodePage()
{
    QTextCodec *const before = QTextCodec::codecForLocale();
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("windows-1252"));
    // The locale codec is global to the process. The guard restores it even when a failed QCOMPARE
    // leaves the function early.
    const auto restore = qScopeGuard([before] { QTextCodec::setCodecForLocale(before); });
    // In windows-1252 the two-byte c3 a0 becomes e0 and the three-byte e2 82 ac becomes 80.
    const QByteArray utf8 = "TPBX 3 05/03/2021 10:00:00 Citt\xc3\xa0 \xe2\x82\xac 0:00:10";
    const QByteArray local = "TPBX 3 05/03/2021 10:00:00 Citt\xe0 \x80 0:00:10";
    CdrPollState marked;
    QCOMPARE(process("\xef\xbb\xbf" + utf8 + "\r\n", marked).output, local + '\n');
    // A fresh state is needed: the first run raised lastCallId to 3, so the same call would now be
    // skipped.
    CdrPollState unmarked;
    QCOMPARE(process(utf8 + '\n', unmarked).output, utf8 + '\n');
}

void TestCdrAnswer::filterAndLogs()
{
    CdrPollState state;
    // The highest id already handled: 9 and 10 itself are skipped, 11 is the first to pass.
    state.lastCallId = 10;
    state.fromDate = QDate(2021, 3, 1);
    state.fromTime = QTime(8, 0);
    state.importedLines = 7;
    state.pendingLines = 2;
    // The short line has four fields and also bears the id 11. It must not raise lastCallId, or
    // the complete call 11 right after it would be skipped.
    const QByteArray answer = call(9) + '\n' + call(10) + "\nhello\nTPBX 11 05/03/2021 10:00:00\n" + call(11) + '\n' +
                              call(12, "06/03/2021 23:59:00 in 0:02:00 x") + '\n';
    const Run run = process(answer, state);

    QVERIFY(run.ok);
    QCOMPARE(run.output, call(11) + '\n' + call(12, "06/03/2021 23:59:00 in 0:02:00 x") + '\n');
    QCOMPARE(run.logs, QStringList({
                           "10000 Skipping call having callId less then last... callId: 9 - lastCallId: 10",
                           "10000 Skipping call having callId less then last... callId: 10 - lastCallId: 10",
                           "100 Got unexpected API response, i.e. not starting with TPBX prefix!",
                           "100 Got invalid line, it has less then five fields!",
                       }));
    QCOMPARE(run.parsed, quint64(4)); // skipped calls count, junk does not
    QCOMPARE(state.lastCallId, quint64(12));
    // Both counters go up by the two lines written: 7 to 9 and 2 to 4.
    QCOMPARE(state.importedLines, quint64(9));
    QCOMPARE(state.pendingLines, quint64(4));
    // Call 12 starts at 23:59:00 and lasts two minutes, so it ends at 00:01:00 on the next day;
    // one second less gives 00:00:59 on 7 March.
    QCOMPARE(state.fromDate, QDate(2021, 3, 7));
    QCOMPARE(state.fromTime, QTime(0, 0, 59));
    QCOMPARE(state.reorderCallId, quint64(0));
}

void TestCdrAnswer::renumbering_data()
{
    // The last number given out: a written call gets the next one, so 100 leads to 101. Zero means
    // that renumbering is off.
    QTest::addColumn<quint64>("reorder");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<quint64>("reorderAfter");

    // The id is replaced where it has a blank on both sides. The last 555 ends the line without a
    // blank and stays.
    QTest::newRow("every id between single blanks")
        << quint64(100) << QByteArray("TPBX 555 05/03/2021 10:00:00 x 0:00:10 555 a 555")
        << QByteArray("TPBX 101 05/03/2021 10:00:00 x 0:00:10 101 a 555\n") << quint64(101);
    // The first match uses up the blank after it, so the second 555 has none in front and stays;
    // the third has its own pair again.
    QTest::newRow("neighbours share a blank: left to right, no overlap")
        << quint64(100) << QByteArray("TPBX 555 05/03/2021 10:00:00 555 555 555 x")
        << QByteArray("TPBX 101 05/03/2021 10:00:00 101 555 101 x\n") << quint64(101);
    // A second blank in front does no harm, but the tab behind the id prevents the match. The line
    // goes out unchanged and 101 is used up all the same.
    QTest::newRow("id not between single blanks: unchanged, number used")
        << quint64(100) << QByteArray("TPBX  555\t05/03/2021 10:00:00 x")
        << QByteArray("TPBX  555\t05/03/2021 10:00:00 x\n") << quint64(101);
    // The new number is three digits longer than the id, so the rest of the line moves, and the
    // blank at the end must survive.
    QTest::newRow("id ending the line with its blank")
        << quint64(99999) << QByteArray("TPBX 555 05/03/2021 10:00:00 x 555 ")
        << QByteArray("TPBX 100000 05/03/2021 10:00:00 x 100000 \n") << quint64(100000);
    QTest::newRow("longer numbers holding the id are not the id")
        << quint64(100) << QByteArray("TPBX 555 05/03/2021 10:00:00 x 5555 1555 555")
        << QByteArray("TPBX 101 05/03/2021 10:00:00 x 5555 1555 555\n") << quint64(101);
    // 0555 is read as the number 555, but the text searched for is 555 without the zero, so
    // nothing matches.
    QTest::newRow("leading zeros are not the id") << quint64(7) << QByteArray("TPBX 0555 05/03/2021 10:00:00 x")
                                                  << QByteArray("TPBX 0555 05/03/2021 10:00:00 x\n") << quint64(8);
    QTest::newRow("renumbering off") << quint64(0) << QByteArray("TPBX 555 05/03/2021 10:00:00 x")
                                     << QByteArray("TPBX 555 05/03/2021 10:00:00 x\n") << quint64(0);
    QTest::newRow("skipped call uses no number")
        << quint64(100) << QByteArray("TPBX 5 05/03/2021 10:00:00 x") << QByteArray() << quint64(100);
}

void TestCdrAnswer::renumbering()
{
    QFETCH(quint64, reorder);
    QFETCH(QByteArray, line);
    CdrPollState state;
    state.lastCallId = 10;
    // Same month as the rows' calls, so the month rule does not end the renumbering here.
    state.fromDate = QDate(2021, 3, 1);
    state.reorderCallId = reorder;
    const Run run = process(line + '\n', state);
    QTEST(run.output, "written");
    QTEST(state.reorderCallId, "reorderAfter");
    // The position keeps the exchange's id, not the number written in its place; otherwise the
    // next answer would be filtered against the wrong series.
    QCOMPARE(state.lastCallId, run.output.isEmpty() ? quint64(10) : quint64(555));
}

void TestCdrAnswer::monthRule_data()
{
    QTest::addColumn<QDate>("fromDate");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QStringList>("logs");
    QTest::addColumn<quint64>("reorderAfter");

    const QString reset = QStringLiteral("100 Month changed from %1 to %2, resetting m_reorderCallId.");
    // The start at 23:59:30 plus one minute, less a second, ends at 00:00:29 on 1 April. The month
    // is checked before the id, so the reset happens although call 5 is then skipped.
    QTest::newRow("later month, call skipped all the same")
        << QDate(2021, 3, 20) << call(5, "31/03/2021 23:59:30 x 0:01:00")
        << QStringList({reset.arg("2021-03", "2021-04"),
                        "10000 Skipping call having callId less then last... callId: 5 - lastCallId: 50"})
        << quint64(0);
    // Year and month are compared together: January 2021 is later than December 2020 although its
    // month number is lower.
    QTest::newRow("later year, lower month") << QDate(2020, 12, 31) << call(60, "01/01/2021 10:00:00 x")
                                             << QStringList({reset.arg("2020-12", "2021-01")}) << quint64(0);
    QTest::newRow("same month: renumbering goes on")
        << QDate(2021, 3, 1) << call(60, "31/03/2021 10:00:00 x") << QStringList() << quint64(41);
    // Only a later month resets; a call from an earlier one simply gets the next number, 41.
    QTest::newRow("earlier month") << QDate(2021, 4, 10) << call(60, "31/03/2021 10:00:00 x") << QStringList()
                                   << quint64(41);
    // With a null from date any valid month counts as later, and the old month is logged as empty
    // text.
    QTest::newRow("no from date yet") << QDate() << call(60, "05/03/2021 10:00:00 x")
                                      << QStringList({reset.arg(QString(), "2021-03")}) << quint64(0);
    QTest::newRow("invalid end date is no later month")
        << QDate() << call(60, "30/02/2021 10:00:00 x") << QStringList() << quint64(41);
}

void TestCdrAnswer::monthRule()
{
    QFETCH(QDate, fromDate);
    QFETCH(QByteArray, line);
    CdrPollState state;
    state.lastCallId = 50;
    state.fromDate = fromDate;
    state.reorderCallId = 40;
    const Run run = process(line + '\n', state);
    QTEST(run.logs, "logs");
    QTEST(state.reorderCallId, "reorderAfter");
}

// The from date moves with every written line; each line is compared with the one written before it.
void TestCdrAnswer::monthRuleFollowsTheFromDateThroughAnAnswer()
{
    // The second-long calls end on the stamp itself, so each valid date here is also the from date
    // it leaves behind.
    const QList<QByteArray> ends = {"10/03/2021", "31/03/2021", "30/03/2021", "01/04/2021", "30/04/2021",
                                    "01/05/2021", "30/02/2021", "02/05/2021", "31/12/2021", "01/01/2022"};
    QByteArray answer;
    // Ids run from 101 to 110, well apart from the new numbers that start at 41, so the output
    // shows which of the two a line got.
    quint64 id = 100;
    for (const QByteArray &date : ends)
        answer += call(++id, date + " 10:00:00 x 0:00:01") + '\n';
    CdrPollState state;
    state.fromDate = QDate(2021, 3, 1);
    state.reorderCallId = 40;
    const Run run = process(answer, state);
    const QString reset = QStringLiteral("100 Month changed from %1 to %2, resetting m_reorderCallId.");
    // An invalid date is no later month and leaves the from date as it was: 02/05 is in May like 01/05.
    const QStringList expected = {reset.arg("2021-03", "2021-04"), reset.arg("2021-04", "2021-05"),
                                  reset.arg("2021-05", "2021-12"), reset.arg("2021-12", "2022-01")};
    QCOMPARE(run.logs, expected);
    QCOMPARE(state.fromDate, QDate(2022, 1, 1));
    QCOMPARE(state.reorderCallId, quint64(0));
    // Renumbered until the first month change.
    QVERIFY(run.output.startsWith("TPBX 41 10/03/2021"));
    // The three March lines used 41 to 43. The line that brings the new month is already written
    // with its own id.
    QVERIFY(run.output.contains("\nTPBX 104 01/04/2021"));
}

void TestCdrAnswer::unreadableEndStampKeepsThePosition_data()
{
    QTest::addColumn<QByteArray>("unreadable");
    QTest::newRow("no such day") << QByteArray("30/02/2021 10:00:00 x 0:00:10");
    QTest::newRow("no such hour") << QByteArray("05/03/2021 25:00:00 x 0:00:10");
    // The month holds a capital letter O in place of the zero.
    QTest::newRow("not a number") << QByteArray("05/O3/2021 10:00:00 x 0:00:10");
#ifndef Q_OS_WIN // Windows' C library reads no zone names from TZ
    // On that night the clocks in the test's zone go from 02:00 straight to 03:00, so 02:30 does
    // not exist although each field is in range.
    QTest::newRow("start in the hour the clocks skip") << QByteArray("29/03/2026 02:30:00 x 0:00:10");
#endif
}

// A call whose end stamp cannot be read is written and counted like any other, but the position stays at the last
// call whose end is known: a null one would make the next request ask for every call, and end renumbering at the
// next readable date.
void TestCdrAnswer::unreadableEndStampKeepsThePosition()
{
    QFETCH(QByteArray, unreadable);
    CdrPollState state;
    state.lastCallId = 10;
    state.fromDate = QDate(2021, 3, 1);
    state.fromTime = QTime(8, 0);
    state.reorderCallId = 100;
    const Run run = process(call(11, "05/03/2021 10:00:00 out 0:01:30 x") + '\n' + call(12, unreadable) + '\n', state);
    QVERIFY(run.ok);
    // The unreadable line is renumbered too: it takes 102 and its text is otherwise untouched.
    QCOMPARE(run.output, call(101, "05/03/2021 10:00:00 out 0:01:30 x") + '\n' + call(102, unreadable) + '\n');
    QCOMPARE(state.lastCallId, quint64(12));
    QCOMPARE(state.pendingLines, quint64(2));
    QCOMPARE(state.fromDate, QDate(2021, 3, 5));
    // Still the end of call 11: 10:00:00 plus 0:01:30, less one second.
    QCOMPARE(state.fromTime, QTime(10, 1, 29));
    QCOMPARE(state.reorderCallId, quint64(102));
    QCOMPARE(run.logs, QStringList());

    // The next answer goes on from there: same month, renumbering on.
    process(call(13, "06/03/2021 09:00:00 in 0:00:10 x") + '\n', state);
    QCOMPARE(state.reorderCallId, quint64(103));
    QCOMPARE(state.fromDate, QDate(2021, 3, 6));
}

// More than the reader's block, lines of every length crossing block ends, one line of the longest length taken.
void TestCdrAnswer::longAnswerAcrossReadBlocks()
{
    QByteArray answer;
    quint64 id = 0;
    for (int i = 0; i < 40000; ++i) {
        // The durations run from 10 to 59 seconds and the filler from 0 to 96 bytes, so line ends
        // fall at shifting places within the blocks.
        answer += call(++id, "05/03/2021 10:00:00 out 0:00:" + QByteArray::number(10 + i % 50) + ' ' +
                                 QByteArray(i % 97, 'x'));
        // Each third line ends in CR LF, the others in LF, which lets both kinds meet a block end.
        answer += i % 3 ? "\n" : "\r\n";
        // One extra line, padded to exactly the longest length accepted, takes its id from the
        // same series, so the ids have no gap.
        if (i == 20000)
            answer += call(++id, "05/03/2021 10:00:00 out 0:00:01 ")
                          .leftJustified(int(CdrAnswerProcessor::MaxLineBytes), 'y') +
                      '\n';
    }
    // Guards the test itself: a shorter answer might fit into too few reads to prove anything.
    QVERIFY(answer.size() > 3 * (1 << 20));
    CdrPollState state;
    state.fromDate = QDate(2021, 3, 1);
    const Run run = process(answer, state);
    QVERIFY(run.ok);
    QCOMPARE(run.output.size(), answer.size() - answer.count('\r'));
    // QVERIFY, not QCOMPARE, as the two sides are megabytes long; the size check above gives the
    // numbers when lengths differ.
    QVERIFY(run.output == QByteArray(answer).replace("\r\n", "\n"));
    QCOMPARE(run.parsed, id);
    QCOMPARE(state.lastCallId, id);
    QCOMPARE(state.pendingLines, id);
    QVERIFY2(run.logs.isEmpty(), qPrintable(run.logs.mid(0, 3).join(QLatin1Char('\n'))));
}

void TestCdrAnswer::writeFailureReported_data()
{
    QTest::addColumn<int>("answerLines");
    QTest::addColumn<qint64>("limit");
    QTest::newRow("nothing taken") << 10 << qint64(0);
    // The 100000 lines come to about 5.3 million bytes against a limit of 3145728, so the failure
    // comes well after the first writes have succeeded.
    QTest::newRow("cut within a later block") << 100000 << qint64(3 << 20);
}

void TestCdrAnswer::writeFailureReported()
{
    QFETCH(int, answerLines);
    QFETCH(qint64, limit);
    QByteArray answer;
    for (int i = 1; i <= answerLines; ++i)
        answer += call(quint64(i)) + '\n';
    CdrPollState state;
    FullDevice full(limit);
    // Only the return value is checked here: a failed write must make process return false, be it
    // at the first write or a later one.
    QVERIFY(!process(answer, state, &full).ok);
}

void TestCdrAnswer::lineLongerThanTheLimitRefusesTheAnswer_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("refused");
    const int limit = int(CdrAnswerProcessor::MaxLineBytes);
    const QByteArray first = call(1) + '\n';
    // Padded to exactly the limit, without a line end: the rows show that neither LF nor CR LF
    // counts towards it.
    const QByteArray atLimit = call(2, "05/03/2021 10:00:00 out 0:01:30 ").leftJustified(limit, 'x');
    QTest::newRow("at the limit") << first + atLimit + '\n' << false;
    QTest::newRow("at the limit, CR LF") << first + atLimit + "\r\n" << false;
    QTest::newRow("at the limit, last line without line end") << first + atLimit << false;
    QTest::newRow("at the limit, last line ending in CR") << first + atLimit + '\r' << false;
    // A good call follows the line that is too long; it must not rescue the answer.
    QTest::newRow("one byte over") << first + atLimit + "x\n" + call(3) + '\n' << true;
    QTest::newRow("one byte over, last line without line end") << first + atLimit + 'x' << true;
    // No line end ever comes, so the limit has to take effect while the line is still being
    // gathered.
    QTest::newRow("a line without end of 8 MB") << first + call(3, QByteArray(8 << 20, 'x')) << true;
}

// A line longer than any exchange's refuses the whole answer: nothing more is read or held, and the caller is told
// so (not a write failure) to take back what came before.
void TestCdrAnswer::lineLongerThanTheLimitRefusesTheAnswer()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, refused);
    // The verdict must not depend on where the reads cut the line: small pieces, 1 MiB pieces and
    // the whole answer at once.
    for (const int piece : {1000, 1 << 20, answer.size()}) {
        QBuffer in;
        in.setData(answer);
        in.open(QIODevice::ReadOnly);
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        CdrPollState state;
        CdrAnswerProcessor processor(state, [](const QString &, int) {});
        bool fed = true;
        while (fed && !in.atEnd())
            fed = processor.feed(in, out, piece);
        // finish stands first so that it runs even after a feed that failed; it handles a last
        // line without line end. The second operand keeps the earlier failure from being lost.
        fed = processor.finish(out) && fed;
        QCOMPARE(processor.lineTooLong(), refused);
        QCOMPARE(fed, !refused);
        if (refused) {
            // Read no further than the piece that held the limit's end.
            QVERIFY2(in.pos() <= CdrAnswerProcessor::MaxLineBytes + qMin(piece, 1 << 20) + 1000,
                     qPrintable(QString::number(in.pos())));
            // The refusal lasts: a further feed returns false too, even if input is left.
            QVERIFY(!processor.feed(in, out));
        } else {
            QCOMPARE(state.lastCallId, quint64(2));
            // The first call, the line at the limit and one LF for each; a CR or a missing line
            // end in the answer makes no difference.
            QCOMPARE(out.data().size(), call(1).size() + int(CdrAnswerProcessor::MaxLineBytes) + 2);
        }
    }
}

QTEST_GUILESS_MAIN(TestCdrAnswer)
#include "test_cdranswer.moc"
