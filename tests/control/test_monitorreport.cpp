/*
 * Builds engine figures by hand and checks what MonitorReport makes of them, with no engine,
 * socket or network involved. A table of figures drives the verdict test: Qt Test calls the data
 * function first, then runs the test once per row on a fresh copy of a healthy baseline. The
 * remaining tests pin exact text, because monitoring parses the line after "|" and scripts read
 * the JSON keys. Changed wording, thresholds or figure order in the report therefore shows up here
 * as a failure.
 */
#include "poll/monitorreport.h"

#include <QJsonDocument>
#include <QtTest>

// The status query's verdict, line and JSON object from an engine's figures: the states monitoring acts on, the
// figures after "|", and texts that could break the one line.
class TestMonitorReport : public QObject
{
    Q_OBJECT
private slots:
    void state_data();
    void state();
    void line();
    void unknownHasNoFigures();
};

namespace {

// A connector that polls every 5 minutes, delivered 25 calls, the last poll 12 s ago.
EngineFigures healthy()
{
    // A baseline that must be judged OK by itself: the poll age of 12 s is far below the 1500 s
    // limit that a 300 s interval gives. Failures and waiting calls stay at their defaults, so a
    // test sets only what it wants to go wrong.
    EngineFigures f;
    f.address = QStringLiteral("pbx");
    f.intervalSecs = 300;
    f.txtDir = QStringLiteral("/srv/cdr");
    f.polling = true;
    f.lastPollAgeSecs = 12;
    f.runningSecs = 4000;
    f.deliveredCalls = 25;
    f.folder = QStringLiteral("/var/lib/tquarn-connector");
    return f;
}

} // namespace

// Values in a row follow the order of the columns. Qt Test checks each value's type against its
// column, hence the explicit qint64(...) and int(...) casts; a bare 12 would not fit a qint64
// column.
void TestMonitorReport::state_data()
{
    QTest::addColumn<int>("failedPolls");
    QTest::addColumn<qint64>("waitingSecs"); // -1: no calls waiting
    QTest::addColumn<bool>("polling");
    QTest::addColumn<qint64>("lastPollAge");
    QTest::addColumn<qint64>("runningSecs");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("summary");

    QTest::newRow("all well") << 0 << qint64(-1) << true << qint64(12) << qint64(4000) << int(MonitorReport::Ok)
                              << "last poll 12 s ago; 25 calls delivered since the start";
    // An age of -1 means no poll has ended yet. After 3 s of running that is still normal; the
    // last row has the same age after 4000 s and is a warning.
    QTest::newRow("first poll under way")
        << 0 << qint64(-1) << true << qint64(-1) << qint64(3) << int(MonitorReport::Ok) << "first poll under way";
    QTest::newRow("one poll failed") << 1 << qint64(-1) << true << qint64(12) << qint64(4000)
                                     << int(MonitorReport::Warning) << "the last poll failed: Connection refused";
    QTest::newRow("two polls failed") << 2 << qint64(-1) << true << qint64(12) << qint64(4000)
                                      << int(MonitorReport::Warning)
                                      << "2 polls in a row failed, the last one: Connection refused";
    QTest::newRow("as many as notified") << 3 << qint64(-1) << true << qint64(12) << qint64(4000)
                                         << int(MonitorReport::Critical) << "3 polls in a row failed";
    QTest::newRow("calls waiting") << 0 << qint64(60) << true << qint64(12) << qint64(4000)
                                   << int(MonitorReport::Warning)
                                   << "calls have waited 60 s for delivery to /srv/cdr: disk full";
    QTest::newRow("calls waiting as long as notified")
        << 0 << qint64(900) << true << qint64(12) << qint64(4000) << int(MonitorReport::Critical) << "waited 900 s";
    // The worst comes first, the rest after it.
    QTest::newRow("waiting long and one failure")
        << 1 << qint64(901) << true << qint64(12) << qint64(4000) << int(MonitorReport::Critical)
        << "calls have waited 901 s for delivery to /srv/cdr: disk full; the last poll failed";
    // With no poll ended and 4000 s running, these figures are also past the stall limit of 1500
    // s; the summary still has to name the incomplete configuration.
    QTest::newRow("not polling") << 0 << qint64(-1) << false << qint64(-1) << qint64(4000)
                                 << int(MonitorReport::Warning) << "not polling: the configuration is incomplete";
    // Three intervals and ten minutes: 1500 s at an interval of 300 s.
    QTest::newRow("stalled") << 0 << qint64(-1) << true << qint64(1501) << qint64(4000) << int(MonitorReport::Warning)
                             << "no poll has ended for 1501 s (interval 300 s)";
    QTest::newRow("not stalled yet") << 0 << qint64(-1) << true << qint64(1500) << qint64(4000)
                                     << int(MonitorReport::Ok) << "last poll 1500 s ago";
    // No poll has ever ended: the time since the start counts.
    QTest::newRow("first poll never ended") << 0 << qint64(-1) << true << qint64(-1) << qint64(4000)
                                            << int(MonitorReport::Warning) << "no poll has ended for 4000 s";
}

// The names and types fetched must match the columns declared in state_data(), which is checked
// only at run time.
void TestMonitorReport::state()
{
    QFETCH(int, failedPolls);
    QFETCH(qint64, waitingSecs);
    QFETCH(bool, polling);
    QFETCH(qint64, lastPollAge);
    QFETCH(qint64, runningSecs);
    QFETCH(int, state);
    QFETCH(QString, summary);
    EngineFigures f = healthy();
    f.failedPolls = failedPolls;
    f.lastPollError = failedPolls > 0 ? QStringLiteral("Connection refused") : QString();
    f.callsWaiting = waitingSecs >= 0;
    // The table's -1 becomes "not waiting" with 0 s, so the report never sees a negative wait; 901
    // becomes waiting with 901 s.
    f.waitingSecs = qMax<qint64>(0, waitingSecs);
    f.deliveryError = QStringLiteral("disk full");
    f.polling = polling;
    f.lastPollAgeSecs = lastPollAge;
    f.runningSecs = runningSecs;
    const MonitorReport report = MonitorReport::of(f);
    QCOMPARE(int(report.state), state);
    // The state's number doubles as the process exit status, so renumbering the enum would change
    // what monitoring sees.
    QCOMPARE(report.exitStatus(), state);
    // Only a part of the summary is compared, so a row may quote just the piece it is about, such
    // as "waited 900 s".
    QVERIFY2(report.summary.contains(summary), qPrintable(report.summary));
}

void TestMonitorReport::line()
{
    EngineFigures f = healthy();
    f.callsWaiting = true;
    f.waitingSecs = 30;
    f.undeliveredCalls = 7;
    f.failedPolls = 1;
    // An error text with the separator and line ends in it stays on one line, left of the figures.
    f.deliveryError = QStringLiteral("no space\nleft | on device");
    f.lastPollError = QStringLiteral("Connection refused");
    const MonitorReport report = MonitorReport::of(f);
    const QString text = report.line();
    QVERIFY2(!text.contains(QLatin1Char('\n')), qPrintable(text));
    // Exactly one separator may remain: a second "|" from an error text would make a plugin reader
    // take the rest of the message for figures.
    QCOMPARE(text.count(QLatin1Char('|')), 1);
    QVERIFY2(
        text.startsWith(QLatin1String("TQUARN CONNECTOR WARNING - calls have waited 30 s for delivery to /srv/cdr: "
                                      "no space left / on device; ")),
        qPrintable(text));
    // Each figure is value;warning;critical;minimum, and a limit alerts when exceeded. So
    // failed_polls=1;0;2;0 warns from the first failure and turns critical at the third, in step
    // with the table's rows for 1 and 3 failures. 1500 is the stall limit, 3 * 300 + 600.
    QVERIFY2(text.endsWith(QLatin1String(" | last_poll_age=12s;1500;;0 calls_waiting=7;0;;0 failed_polls=1;0;2;0 "
                                         "delivered=25c;;;0")),
             qPrintable(text));

    const QJsonObject json = report.json();
    QCOMPARE(json.value(QStringLiteral("state")).toString(), QStringLiteral("WARNING"));
    QCOMPARE(json.value(QStringLiteral("code")).toInt(), 1);
    QCOMPARE(json.value(QStringLiteral("callsWaiting")).toInt(), 7);
    QCOMPARE(json.value(QStringLiteral("failedPolls")).toInt(), 1);
    QCOMPARE(json.value(QStringLiteral("deliveredCalls")).toInt(), 25);
    QCOMPARE(json.value(QStringLiteral("lastPollAgeSeconds")).toInt(), 12);

    // Before any poll ended the age is not known: "U" in the line, null in JSON. Calls on their way (a run of full
    // batches) do not wait for delivery.
    f = healthy();
    f.lastPollAgeSecs = -1;
    f.undeliveredCalls = 500;
    const MonitorReport first = MonitorReport::of(f);
    QVERIFY2(first.line().contains(QLatin1String("last_poll_age=U;")), qPrintable(first.line()));
    QVERIFY2(first.line().contains(QLatin1String("calls_waiting=0;")), qPrintable(first.line()));
    QVERIFY(first.json().value(QStringLiteral("lastPollAgeSeconds")).isNull());
}

void TestMonitorReport::unknownHasNoFigures()
{
    const MonitorReport report = MonitorReport::unknown(QStringLiteral("no connector runs for /x|y"));
    QCOMPARE(report.exitStatus(), 3);
    // The "|" in the reason is turned into "/", so a reader finds no separator and expects no
    // figures.
    QCOMPARE(report.line(), QStringLiteral("TQUARN CONNECTOR UNKNOWN - no connector runs for /x/y"));
    // QJsonObject keeps its keys sorted, which makes comparing the compact text byte for byte
    // dependable. It also proves that no figure is present as a key, not even with a zero or null
    // value.
    QCOMPARE(QJsonDocument(report.json()).toJson(QJsonDocument::Compact),
             QByteArray(R"({"code":3,"state":"UNKNOWN","summary":"no connector runs for /x/y"})"));
}

QTEST_GUILESS_MAIN(TestMonitorReport)
#include "test_monitorreport.moc"
