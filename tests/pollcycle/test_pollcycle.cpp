#include "pollcyclefixture.h"

#include <QAbstractButton>
#include <QAction>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QtTest>

#include <ctime>

using namespace fixture;

// The whole poll cycle, the engine without a window, against the exchange simulator over loopback HTTP: request,
// answer, quarnCdr.txt, tqc.ini, the status texts it tells and the log. One case edits the position in the settings
// dialog and runs the real window. Addresses 127.0.0.60 - 127.0.0.99.
class TestPollCycle : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void generations_data();
    void generations();
    void legacyPrivacyPassword();
    void callLimitRepollsAfterFiveSeconds();
    void fullBatchOfRepeatsAsksForMore();
    void fullBatchWithoutLimitElement_data();
    void fullBatchWithoutLimitElement();
    void callsAcrossDaylightSavingChanges_data();
    void callsAcrossDaylightSavingChanges();
    void renumberingAndMonthChange();
    void answerWithoutNewLines_data();
    void answerWithoutNewLines();
    void failedReplyChangesNothing_data();
    void failedReplyChangesNothing();
    void missingFolderCreatedLaterGetsEverythingOnce_data();
    void missingFolderCreatedLaterGetsEverythingOnce();
    void noSecondPollDuringSaltWait();
    void positionEditedDuringSaltWait();
    void copyFileWithoutTemporaryFile();
    void leftoverTemporaryFileAtStart_data();
    void leftoverTemporaryFileAtStart();
    void exchangeThatNeverAnswersDoesNotStopPolling();
    void temporaryFileThatCannotBeOpened();
    void addressWithPort_data();
    void addressWithPort();
    void addressThatWouldLeaveTheHost();
    void refreshTimerAndSendGate();
    void restartDeliversNoCallTwice_data();
    void restartDeliversNoCallTwice();
    void largeHandOverOnItsOwnThread_data();
    void largeHandOverOnItsOwnThread();

private:
    QString m_root;
};

namespace {

QStringList g_debug;
QtMessageHandler g_previousHandler = nullptr;

void captureDebug(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtDebugMsg)
        g_debug << message;
    else if (g_previousHandler)
        g_previousHandler(type, context, message);
}

const QDateTime kNow(QDate(2024, 2, 3), QTime(4, 5, 6));
const QString kNowText = QStringLiteral("2024-02-03 04:05:06");
const QStringList kSimArgs = {QStringLiteral("--quiet"), QStringLiteral("--start"),
                              QStringLiteral("2021-03-05T08:00:00")};

// Waits until the engine has handled an answer: every outcome re-arms the refresh timer.
bool answered(PollCycleProbe &probe, int timeoutMs = 20000)
{
    QElapsedTimer clock;
    clock.start();
    while (!probe.refreshTimer()->isActive() && clock.elapsed() < timeoutMs)
        QTest::qWait(10);
    return probe.refreshTimer()->isActive();
}

// The <limit> of each request's body, "-" for none.
QStringList askedLimits(const QList<QJsonObject> &requests)
{
    static const QRegularExpression limit(QStringLiteral("<limit>(\\d+)</limit>"));
    QStringList limits;
    for (const QJsonObject &request : requests) {
        const QRegularExpressionMatch m = limit.match(request.value("body").toString());
        limits << (m.hasMatch() ? m.captured(1) : QStringLiteral("-"));
    }
    return limits;
}

QByteArray lastLine(const QByteArray &lines)
{
    return lines.trimmed().split('\n').last();
}

} // namespace

void TestPollCycle::initTestCase()
{
    m_root = QDir::currentPath();
    g_previousHandler = qInstallMessageHandler(captureDebug);
}

void TestPollCycle::cleanupTestCase()
{
    qInstallMessageHandler(g_previousHandler);
    QDir::setCurrent(m_root);
}

void TestPollCycle::generations_data()
{
    QTest::addColumn<int>("tvers");
    QTest::addColumn<QString>("address");
    QTest::newRow("V4new") << 41 << "127.0.0.60";
    QTest::newRow("V3") << 3 << "127.0.0.61";
    QTest::newRow("V4") << 4 << "127.0.0.62";
    QTest::newRow("any other value is V4") << 7 << "127.0.0.63";
}

// One poll per generation: the file delivered byte for byte, the progress saved, the request as the exchange saw it;
// a second poll finds the same calls again and delivers none of them twice.
void TestPollCycle::generations()
{
    QFETCH(int, tvers);
    QFETCH(QString, address);
    enterCaseFolder(QStringLiteral("generations-%1").arg(tvers));
    SimulatorProcess sim(address, kSimArgs + QStringList{QStringLiteral("--calls"), QStringLiteral("5")});
    QVERIFY(sim.start());
    writeSettings(address, tvers);
    g_debug.clear();

    auto run = startEngine();
    EngineProbe probe(run.get());
    probe.setClock(kNow);
    QVERIFY(answered(probe));

    const QByteArray calls = sim.calls();
    QCOMPARE(calls.count('\n'), 5);
    QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")), calls);
    QVERIFY(!QFile::exists(probe.tmpFilePath()));
    const QDateTime end = endOf(lastLine(calls));
    QCOMPARE(savedValue(QStringLiteral("lastCallId")).toString(), QStringLiteral("1004"));
    QCOMPARE(savedValue(QStringLiteral("fromDate")).toString(), end.date().toString(QStringLiteral("yyyy-MM-dd")));
    QCOMPARE(savedValue(QStringLiteral("fromTime")).toString(), end.time().toString(QStringLiteral("HH:mm:ss")));
    QCOMPARE(probe.status(), QStringLiteral("Ultimo agg. (%1) riuscito: 5 linee importate").arg(kNowText));
    QCOMPARE(probe.toolTip(), QStringLiteral("Ultimo agg. (%1) riuscito").arg(kNowText));
    QCOMPARE(probe.refreshTimer()->interval(), 3600000);

    const QList<QJsonObject> requests = cdrRequests(sim);
    QCOMPARE(requests.size(), 1);
    const QJsonObject request = requests.first();
    QCOMPARE(request.value("verdict").toString(), QStringLiteral("ok"));
    QCOMPARE(header(request, QStringLiteral("Content-Type")), QStringLiteral("application/xml"));
    const QString flags = QStringLiteral("<quarnExcludeLocal>false</quarnExcludeLocal><quarnExcludeIn>false"
                                         "</quarnExcludeIn><quarnExcludeOut>false</quarnExcludeOut>");
    QString path, method, body, sending;
    if (tvers == 41) {
        method = "POST";
        path = "/rest/cdr/quarn";
        body = "<?xml version=\"1.0\"?><tpbx_request><cdr><begin>2021-03-01 07:30:00</begin>" + flags +
               "</cdr></tpbx_request>";
        sending = QStringLiteral("Sending to %1 V4 New RestApi Url: http://%1/rest/cdr/quarn ExclInternal: 0 "
                                 "ExclIncoming: 0 ExclOutcoming: 0")
                      .arg(address);
        QVERIFY(!header(request, QStringLiteral("X-authenticate")).isEmpty());
    } else if (tvers == 3) {
        method = "POST";
        path = "/rest/cdr/quarn/out";
        body = "<?xml version=\"1.0\"?><tpbx_request><cdr><begin>2021-03-01 00:00:00</begin></cdr></tpbx_request>";
        sending = QStringLiteral("Sending to %1 V3 RestApi Url: http://%1/rest/cdr/quarn/out").arg(address);
        QCOMPARE(header(request, QStringLiteral("Authorization")),
                 QStringLiteral("Basic YWRtaW46NWViZTIyOTRlY2QwZTBmMDhlYWI3NjkwZDJhNmVlNjk="));
        QVERIFY(header(request, QStringLiteral("X-authenticate")).isEmpty());
    } else {
        const QDate today = QDate::currentDate();
        method = "GET";
        path = QStringLiteral("/rest/cdr/quarn_out/2021-%1/3-%2/1-%3")
                   .arg(today.year())
                   .arg(today.month())
                   .arg(today.day());
        sending = QStringLiteral("Sending to %1 V4 RestApi Url: http://%1%2").arg(address, path);
        QVERIFY(!header(request, QStringLiteral("X-authenticate")).isEmpty());
    }
    QCOMPARE(request.value("method").toString(), method);
    QCOMPARE(request.value("path").toString(), path);
    QCOMPARE(request.value("body").toString(), body);
    QCOMPARE(g_debug.filter(QStringLiteral("Requesting cdr: ")),
             QStringList(QStringLiteral("Requesting cdr: http://%1%2").arg(address, path)));
    QCOMPARE(logOf(QStringLiteral("void MainWindow::sendRestApiCommand()")), QStringList(sending));
    const QStringList handled = logOf(QStringLiteral("void MainWindow::handleRestApiResponse(QNetworkReply*)"));
    QCOMPARE(handled, QStringList({"API response is correct", "quarnCdr.tmp successfully opened in write mode.",
                                   "QuarnCdr.tmp closed.",
                                   "5 lines successfully written. Let's copy the temporary file in the targer "
                                   "folder."}));
    QCOMPARE(logOf(QStringLiteral("void MainWindow::copyFile()")),
             QStringList(QStringLiteral("File quarnCdr.tmp succesfully removed")));
    QCOMPARE(logOf(QStringLiteral("void MainWindow::startRefreshTimer(quint64)")),
             QStringList(QStringLiteral("Refresh timer started, it will expire in 3600 secs")));

    // The next poll starts from the saved position; what comes again is dropped.
    sim.generateCalls(2);
    probe.poll();
    QVERIFY(answered(probe));
    QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")), sim.calls());
    QCOMPARE(probe.status(), QStringLiteral("Ultimo agg. (%1) riuscito: 2 linee importate").arg(kNowText));
    if (tvers == 41) {
        QCOMPARE(cdrRequests(sim).last().value("body").toString(),
                 "<?xml version=\"1.0\"?><tpbx_request><cdr><begin>" +
                     end.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + "</begin>" + flags +
                     "</cdr></tpbx_request>");
    }
}

// V3 with a privacy password: the exchange gets its MD5, never the password.
void TestPollCycle::legacyPrivacyPassword()
{
    const QString address = QStringLiteral("127.0.0.80");
    enterCaseFolder(QStringLiteral("privacy"));
    SimulatorProcess sim(address,
                         kSimArgs + QStringList{QStringLiteral("--calls"), QStringLiteral("2"),
                                                QStringLiteral("--privacy-password"), QStringLiteral("privata")});
    QVERIFY(sim.start());
    writeSettings(address, 3);
    auto run = startEngine();
    EngineProbe probe(run.get());
    QVERIFY(answered(probe));
    QVERIFY(!QFile::exists(QStringLiteral("out/quarnCdr.txt"))); // refused: no privacy password yet

    probe.privacyPassword() = QStringLiteral("privata");
    probe.poll();
    QVERIFY(answered(probe));
    QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")), sim.calls());
    const QString body = cdrRequests(sim).last().value("body").toString();
    QCOMPARE(body, QStringLiteral("<?xml version=\"1.0\"?><tpbx_request><cdr><privacy_password>"
                                  "ec7e63e31fd82d7f93445ed627d132ac</privacy_password><begin>2021-03-01 00:00:00"
                                  "</begin></cdr></tpbx_request>"));
    QVERIFY(!readFile(QStringLiteral("tqc_log.txt")).contains("privata"));
}

// A full batch brings the next request about five seconds after the answer; the batches are delivered once, when
// an answer comes back below the limit.
void TestPollCycle::callLimitRepollsAfterFiveSeconds()
{
    const QString address = QStringLiteral("127.0.0.64");
    enterCaseFolder(QStringLiteral("repoll"));
    SimulatorProcess sim(address, kSimArgs + QStringList{QStringLiteral("--calls"), QStringLiteral("5")});
    QVERIFY(sim.start());
    writeSettings(address, 41, {{QStringLiteral("callLimit"), 3}});

    auto run = startEngine();
    EngineProbe probe(run.get());
    probe.setClock(kNow);
    QVERIFY(answered(probe));
    // Three calls: more may be waiting. Nothing delivered or saved yet, no status.
    QCOMPARE(probe.refreshTimer()->interval(), 5000);
    QCOMPARE(readFile(probe.tmpFilePath()).count('\n'), 3);
    QVERIFY(!QFile::exists(QStringLiteral("out/quarnCdr.txt")));
    QCOMPARE(savedValue(QStringLiteral("lastCallId")).toString(), QString());
    QCOMPARE(probe.status(), QStringLiteral("Non connesso"));

    // The second answer repeats call 1002 and brings 1003, 1004: three again; the third brings 1004 alone.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(QStringLiteral("out/quarnCdr.txt")), 20000);
    QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")), sim.calls());
    QCOMPARE(probe.status(), QStringLiteral("Ultimo agg. (%1) riuscito: 5 linee importate").arg(kNowText));
    QCOMPARE(savedValue(QStringLiteral("lastCallId")).toString(), QStringLiteral("1004"));
    QCOMPARE(probe.refreshTimer()->interval(), 3600000);

    const QList<QJsonObject> requests = cdrRequests(sim);
    QCOMPARE(requests.size(), 3);
    for (int i = 1; i < requests.size(); ++i) {
        const qint64 gap =
            QDateTime::fromString(requests.at(i - 1).value("time").toString(), Qt::ISODateWithMs)
                .msecsTo(QDateTime::fromString(requests.at(i).value("time").toString(), Qt::ISODateWithMs));
        QVERIFY2(gap >= 4900 && gap < 8000, qPrintable(QString::number(gap)));
        QVERIFY(requests.at(i).value("body").toString().contains(QLatin1String("<limit>3</limit>")));
    }
    QCOMPARE(logOf(QStringLiteral("void MainWindow::startRefreshTimer(quint64)")),
             QStringList({"Refresh timer started, it will expire in 5 secs",
                          "Refresh timer started, it will expire in 5 secs",
                          "Refresh timer started, it will expire in 3600 secs"}));
}

// With a call limit the next request begins at the last call's end second: when at least that many calls end in it,
// the answer holds nothing but calls delivered before. Asked the same, the exchange would answer the same forever;
// the next request asks for twice as many instead, until new calls come, and then for the configured limit again.
void TestPollCycle::fullBatchOfRepeatsAsksForMore()
{
    const QString address = QStringLiteral("127.0.0.88");
    enterCaseFolder(QStringLiteral("repeats"));
    SimulatorProcess sim(address, {QStringLiteral("--quiet")});
    QVERIFY(sim.start());
    QByteArray calls;
    for (int id = 1000; id < 1006; ++id)
        calls += "TPBX " + QByteArray::number(id) + " 05/03/2021 10:00:00 outgoing 0:00:30 201 0039021 T1 0.10\n";
    QVERIFY(sim.addCalls(calls));
    writeSettings(address, 41, {{QStringLiteral("callLimit"), 1}});

    auto run = startEngine();
    EngineProbe probe(run.get());
    probe.setClock(kNow);
    probe.repollDelayMs() = 100;
    QTRY_VERIFY_WITH_TIMEOUT(probe.refreshTimer()->isActive() && probe.refreshTimer()->interval() == 3600000, 30000);
    QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")), calls);
    QCOMPARE(savedValue(QStringLiteral("lastCallId")).toString(), QStringLiteral("1005"));
    QCOMPARE(probe.status(), QStringLiteral("Ultimo agg. (%1) riuscito: 6 linee importate").arg(kNowText));
    // A new call brings the configured limit back; a batch of repeats alone doubles it.
    QCOMPARE(askedLimits(cdrRequests(sim)), QStringList({"1", "1", "2", "1", "2", "4", "1", "2", "4", "8"}));
    const QString widened =
        QStringLiteral("Every call of a full batch of %1 was delivered before; asking for %2 calls.");
    QStringList widenings;
    for (const QString &line : logOf(QStringLiteral("void MainWindow::handleRestApiResponse(QNetworkReply*)"))) {
        if (line.startsWith(QLatin1String("Every call")))
            widenings << line;
    }
    QCOMPARE(widenings, QStringList({widened.arg(1).arg(2), widened.arg(1).arg(2), widened.arg(2).arg(4),
                                     widened.arg(1).arg(2), widened.arg(2).arg(4), widened.arg(4).arg(8)}));

    // The delivered calls brought the configured limit back.
    QVERIFY(probe.pollAndWait());
    QCOMPARE(askedLimits(cdrRequests(sim)).last(), QStringLiteral("1"));
}

void TestPollCycle::fullBatchWithoutLimitElement_data()
{
    QTest::addColumn<int>("generation");
    QTest::newRow("V4") << 4;
    QTest::newRow("V3") << 3;
}

// V3 and V4 send no limit, yet an answer holding exactly the configured number of calls is a full batch and the
// rest is asked for 5 s later. That answer repeats the day's calls: all of them delivered before, asking again would
// bring the same for ever, so it ends the poll.
void TestPollCycle::fullBatchWithoutLimitElement()
{
    QFETCH(int, generation);
    const QString address = QStringLiteral("127.0.0.89");
    enterCaseFolder(QStringLiteral("nolimit-%1").arg(generation));
    SimulatorProcess sim(address, kSimArgs + QStringList{QStringLiteral("--calls"), QStringLiteral("3")});
    QVERIFY(sim.start());
    writeSettings(address, generation, {{QStringLiteral("callLimit"), 3}});

    auto run = startEngine();
    EngineProbe probe(run.get());
    probe.setClock(kNow);
    probe.repollDelayMs() = 100;
    QTRY_VERIFY_WITH_TIMEOUT(probe.refreshTimer()->isActive() && probe.refreshTimer()->interval() == 3600000, 30000);
    QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")), sim.calls());
    QCOMPARE(cdrRequests(sim).size(), 2);
    QCOMPARE(logOf(QStringLiteral("void MainWindow::startRefreshTimer(quint64)")),
             QStringList({"Refresh timer started, it will expire in 5 secs",
                          "Refresh timer started, it will expire in 3600 secs"}));
}

void TestPollCycle::callsAcrossDaylightSavingChanges_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("day");
    QTest::addColumn<QByteArray>("first"); // the calls of the first poll
    QTest::addColumn<QByteArray>("later"); // the calls of the second
    QTest::addColumn<QString>("begin");    // the second poll's first request asks from there
    QTest::addColumn<QString>("lastEnd");  // the position at the end
    QTest::addColumn<int>("callLimit");

    // Spring: 02:00 becomes 03:00; a call starting at 02:30 has no end stamp that can be read.
    const QByteArray spring = "TPBX 1000 29/03/2026 01:50:00 outgoing 0:05:00 201 0039021 T1 0.10\n"
                              "TPBX 1001 29/03/2026 02:30:00 outgoing 0:01:00 202 0039022 T1 0.10\n";
    const QByteArray springLater = "TPBX 1002 29/03/2026 03:10:00 incoming 0:02:00 203 0039023 T2 0.00\n"
                                   "TPBX 1003 29/03/2026 03:20:00 outgoing 0:00:30 204 0039024 T1 0.10\n";
    // Autumn: 03:00 becomes 02:00 again; 1001 ends in the first pass of that hour, 1002 in the second.
    const QByteArray autumn = "TPBX 1000 25/10/2026 01:40:00 outgoing 0:05:00 201 0039021 T1 0.10\n"
                              "TPBX 1001 25/10/2026 02:20:00 outgoing 0:01:00 202 0039022 T1 0.10\n";
    const QByteArray autumnLater = "TPBX 1002 25/10/2026 02:10:00 incoming 0:01:00 203 0039023 T2 0.00\n"
                                   "TPBX 1003 25/10/2026 03:05:00 outgoing 0:00:30 204 0039024 T1 0.10\n";
    for (const int limit : {0, 1}) {
        const QString suffix = limit ? QStringLiteral(", call limit 1") : QString();
        QTest::newRow(qPrintable(QStringLiteral("spring") + suffix))
            << QStringLiteral("127.0.0.%1").arg(89 + limit) << "2026-03-29" << spring << springLater
            << "2026-03-29 01:54:59"
            << "03:20:29" << limit;
        QTest::newRow(qPrintable(QStringLiteral("autumn") + suffix))
            << QStringLiteral("127.0.0.%1").arg(91 + limit) << "2026-10-25" << autumn << autumnLater
            << "2026-10-25 01:20:59"
            << "03:05:29" << limit;
    }
}

// Calls around both changes of the clocks, delivered in two polls with renumbering on: every call once, numbered
// without a jump. A call whose end cannot be read leaves the position at the last one that can; a position in the
// hour run twice asks from an hour earlier, as the exchange may read it as the second pass.
void TestPollCycle::callsAcrossDaylightSavingChanges()
{
    QFETCH(QString, address);
    QFETCH(QString, day);
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, later);
    QFETCH(int, callLimit);
    QFETCH(QString, begin);
    const bool zoneSet = qEnvironmentVariableIsSet("TZ");
    const QByteArray zone = qgetenv("TZ");
    qputenv("TZ", "Europe/Rome");
    tzset();
    const auto restoreZone = qScopeGuard([zoneSet, zone] {
        if (zoneSet)
            qputenv("TZ", zone);
        else
            qunsetenv("TZ");
        tzset();
    });
    enterCaseFolder(QStringLiteral("dst-%1").arg(QTest::currentDataTag()).replace(' ', '-').remove(','));
    SimulatorProcess sim(address, {QStringLiteral("--quiet")});
    QVERIFY(sim.start());
    QVERIFY(sim.addCalls(first));
    writeSettings(address, 41,
                  {{QStringLiteral("callLimit"), callLimit},
                   {QStringLiteral("reorderCallId"), 100},
                   {QStringLiteral("lastCallId"), 999},
                   {QStringLiteral("fromDate"), day},
                   {QStringLiteral("fromTime"), QStringLiteral("00:00:00")}});

    auto run = startEngine();
    EngineProbe probe(run.get());
    probe.repollDelayMs() = 100;
    const auto done = [&probe](int lines) {
        return readFile(QStringLiteral("out/quarnCdr.txt")).count('\n') == lines && probe.refreshTimer()->isActive() &&
               probe.refreshTimer()->interval() == 3600000;
    };
    QTRY_VERIFY_WITH_TIMEOUT(done(2), 30000);
    const int firstRequests = cdrRequests(sim).size();
    QVERIFY(sim.addCalls(later));
    probe.poll();
    QTRY_VERIFY_WITH_TIMEOUT(done(4), 30000);

    const QString body = cdrRequests(sim).at(firstRequests).value("body").toString();
    QVERIFY2(body.contains(QStringLiteral("<begin>") + begin + QStringLiteral("</begin>")), qPrintable(body));
    QByteArray expected = first + later;
    for (int i = 0; i < 4; ++i)
        expected.replace(" " + QByteArray::number(1000 + i) + " ", " " + QByteArray::number(101 + i) + " ");
    QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")), expected);
    QCOMPARE(savedValue(QStringLiteral("lastCallId")).toString(), QStringLiteral("1003"));
    QCOMPARE(savedValue(QStringLiteral("reorderCallId")).toString(), QStringLiteral("104"));
    QCOMPARE(savedValue(QStringLiteral("fromDate")).toString(), day);
    QTEST(savedValue(QStringLiteral("fromTime")).toString(), "lastEnd");
}

// Renumbering gives the next numbers from the saved start; the first call ending in a later month ends it.
void TestPollCycle::renumberingAndMonthChange()
{
    const QString address = QStringLiteral("127.0.0.65");
    enterCaseFolder(QStringLiteral("renumbering"));
    SimulatorProcess sim(address, {QStringLiteral("--quiet")});
    QVERIFY(sim.start());
    QVERIFY(sim.addCalls("TPBX 500 31/03/2021 10:00:00 outgoing 0:00:30 201 0039021 T1 0.10\n"
                         "TPBX 501  31/03/2021 23:59:30 outgoing 0:01:00 501 0039021 T1 0.10\n"
                         "TPBX 502 01/04/2021 09:00:00 incoming 0:00:10 201 0039021 T1 0.00\n"));
    writeSettings(address, 41,
                  {{QStringLiteral("reorderCallId"), 100},
                   {QStringLiteral("lastCallId"), 499},
                   {QStringLiteral("fromDate"), QStringLiteral("2021-03-30")}});

    auto run = startEngine();
    EngineProbe probe(run.get());
    QVERIFY(answered(probe));
    QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")),
             QByteArray("TPBX 101 31/03/2021 10:00:00 outgoing 0:00:30 201 0039021 T1 0.10\n"
                        "TPBX 501  31/03/2021 23:59:30 outgoing 0:01:00 501 0039021 T1 0.10\n"
                        "TPBX 502 01/04/2021 09:00:00 incoming 0:00:10 201 0039021 T1 0.00\n"));
    QCOMPARE(savedValue(QStringLiteral("reorderCallId")).toString(), QStringLiteral("0"));
    QCOMPARE(savedValue(QStringLiteral("lastCallId")).toString(), QStringLiteral("502"));
    QCOMPARE(savedValue(QStringLiteral("fromDate")).toString(), QStringLiteral("2021-04-01"));
    QCOMPARE(savedValue(QStringLiteral("fromTime")).toString(), QStringLiteral("09:00:09"));
    QVERIFY(logOf(QStringLiteral("void MainWindow::handleRestApiResponse(QNetworkReply*)"))
                .contains(QStringLiteral("Month changed from 2021-03 to 2021-04, resetting m_reorderCallId.")));
    QCOMPARE(probe.reorderCallId(), quint64(0));
}

void TestPollCycle::answerWithoutNewLines_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("calls");
    QTest::addColumn<int>("lastCallId");
    QTest::addColumn<int>("callLimit");
    QTest::addColumn<bool>("delivered");
    // The simulator's calls are 1000, 1001, ...
    QTest::newRow("empty answer") << "127.0.0.78" << 0 << 0 << 0 << false;
    QTest::newRow("only calls delivered before") << "127.0.0.79" << 3 << 1002 << 0 << false;
    // More parsed lines than the limit is no full batch: delivered at once, no re-poll.
    QTest::newRow("more lines than the call limit") << "127.0.0.80" << 3 << 0 << 2 << true;
}

// An answer that ends below the call limit completes the poll: with nothing new it delivers and saves nothing, and
// says so; the status counts the lines of this poll.
void TestPollCycle::answerWithoutNewLines()
{
    QFETCH(QString, address);
    QFETCH(int, calls);
    QFETCH(int, lastCallId);
    QFETCH(int, callLimit);
    QFETCH(bool, delivered);
    enterCaseFolder(QStringLiteral("nothing-new-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    SimulatorProcess sim(address, kSimArgs + QStringList{QStringLiteral("--calls"), QString::number(calls)});
    QVERIFY(sim.start());
    // The date-range request of the older generation carries no limit: the exchange sends every call of the days.
    writeSettings(address, callLimit > 0 ? 4 : 41,
                  {{QStringLiteral("lastCallId"), lastCallId}, {QStringLiteral("callLimit"), callLimit}});
    const QByteArray iniBefore = readFile(QStringLiteral("tqc.ini"));

    auto run = startEngine();
    EngineProbe probe(run.get());
    probe.setClock(kNow);
    QVERIFY(answered(probe));
    const QStringList log = logOf(QStringLiteral("void MainWindow::handleRestApiResponse(QNetworkReply*)"));
    QCOMPARE(probe.refreshTimer()->interval(), 3600000);
    QCOMPARE(probe.toolTip(), QStringLiteral("Ultimo agg. (%1) riuscito").arg(kNowText));
    if (delivered) {
        QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")), sim.calls());
        QCOMPARE(probe.status(),
                 QStringLiteral("Ultimo agg. (%1) riuscito: %2 linee importate").arg(kNowText).arg(calls));
        QCOMPARE(cdrRequests(sim).size(), 1);
        return;
    }
    QVERIFY(log.contains(QStringLiteral("No new lines to write.")));
    QCOMPARE(probe.status(), QStringLiteral("Ultimo agg. (%1) riuscito: 0 linee importate").arg(kNowText));
    QVERIFY(!QFile::exists(QStringLiteral("out/quarnCdr.txt")));
    QCOMPARE(readFile(QStringLiteral("tqc.ini")), iniBefore);
    QCOMPARE(probe.lastCallId(), quint64(lastCallId));
}

void TestPollCycle::failedReplyChangesNothing_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("serverUp");
    QTest::addColumn<int>("errorCode");
    QTest::newRow("nothing listens") << "127.0.0.66" << false << int(QNetworkReply::ConnectionRefusedError);
    QTest::newRow("server error") << "127.0.0.67" << true << int(QNetworkReply::InternalServerError);
    QTest::newRow("refused authentication") << "127.0.0.68" << true << int(QNetworkReply::AuthenticationRequiredError);
    QTest::newRow("answer cut short") << "127.0.0.77" << true << int(QNetworkReply::RemoteHostClosedError);
}

// A failed poll shows the failure and is asked again one interval later; the position, the files and tqc.ini stay.
void TestPollCycle::failedReplyChangesNothing()
{
    QFETCH(QString, address);
    QFETCH(bool, serverUp);
    QFETCH(int, errorCode);
    enterCaseFolder(QStringLiteral("failed-%1").arg(errorCode));
    const bool refused = errorCode == int(QNetworkReply::AuthenticationRequiredError);
    SimulatorProcess sim(address, kSimArgs + QStringList{QStringLiteral("--calls"), QStringLiteral("3"),
                                                         QStringLiteral("--password"),
                                                         refused ? QStringLiteral("other") : kPassword});
    if (serverUp) {
        QVERIFY(sim.start());
        if (errorCode == int(QNetworkReply::InternalServerError))
            QVERIFY(sim.injectFault({{"mode", "status"}, {"status", 500}}));
        if (errorCode == int(QNetworkReply::RemoteHostClosedError))
            QVERIFY(sim.injectFault({{"mode", "truncate"}, {"bytes", 100}}));
    }
    writeSettings(address, 3, {{QStringLiteral("lastCallId"), 7}});
    const QByteArray settingsBefore = readFile(QStringLiteral("tqc.ini"));

    auto run = startEngine();
    EngineProbe probe(run.get());
    probe.setClock(kNow);
    QVERIFY(answered(probe));
    QCOMPARE(probe.toolTip(), QStringLiteral("Ultimo agg. (%1) NON riuscito").arg(kNowText));
    const QRegularExpression status(
        QStringLiteral("^Ultimo agg\\. \\(%1\\) NON riuscito:\\n.+ \\(errore %2\\)$").arg(kNowText).arg(errorCode));
    QVERIFY2(status.match(probe.status()).hasMatch(), qPrintable(probe.status()));
    QCOMPARE(probe.refreshTimer()->interval(), 3600000);
    QCOMPARE(readFile(QStringLiteral("tqc.ini")), settingsBefore);
    QVERIFY(!QFile::exists(probe.tmpFilePath()));
    QVERIFY(!QFile::exists(QStringLiteral("out/quarnCdr.txt")));
    const QStringList handled = logOf(QStringLiteral("void MainWindow::handleRestApiResponse(QNetworkReply*)"));
    QCOMPARE(handled.size(), 1);
    QVERIFY(handled.first().startsWith(QLatin1String("REST API FAILED: ")));
    QVERIFY(probe.status().contains(handled.first().mid(17)));
}

void TestPollCycle::missingFolderCreatedLaterGetsEverythingOnce_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("background");
    QTest::newRow("hand-over at once") << "127.0.0.69" << false;
    QTest::newRow("hand-over on its own thread") << "127.0.0.85" << true;
}

// The delivery folder appears only later: the lines of two answers wait in quarnCdr.tmp and arrive once, in one
// piece, and the retries stop. tqc.ini gets their position only with the delivery (a temporary folder emptied
// meanwhile must not leave it past calls never delivered).
void TestPollCycle::missingFolderCreatedLaterGetsEverythingOnce()
{
    QFETCH(QString, address);
    QFETCH(bool, background);
    const QString folder = enterCaseFolder(QStringLiteral("missing-folder-%1").arg(background));
    SimulatorProcess sim(address, kSimArgs + QStringList{QStringLiteral("--calls"), QStringLiteral("3")});
    QVERIFY(sim.start());
    const QString later = folder + QStringLiteral("/later");
    writeSettings(address, 41, {{QStringLiteral("quarnTxtPath"), later}});
    const QString savedBefore = savedValue(QStringLiteral("lastCallId")).toString();

    auto run = startEngine();
    EngineProbe probe(run.get());
    if (background)
        probe.backgroundHandOverBytes() = 0;
    QVERIFY(answered(probe));
    const QString copyLocation = QStringLiteral("void MainWindow::copyFile()");
    const QString error =
        QStringLiteral("ERROR in copying quarnCdr.tmp in %1/quarnCdr.txt. Trying again in 5 secs...").arg(later);
    QCOMPARE(logOf(copyLocation).count(error), 1);
    QCOMPARE(logOf(copyLocation).last(), error); // the reason is noted before it
    QCOMPARE(probe.lastCallId(), quint64(1002));
    QCOMPARE(savedValue(QStringLiteral("lastCallId")).toString(), savedBefore);
    QVERIFY(probe.copyRetryTimer()->isActive());
    QCOMPARE(probe.copyRetryTimer()->interval(), 5000);
    probe.copyRetryDelayMs() = 200;

    // A second answer adds to the waiting lines; still one retry pending.
    QVERIFY(sim.generateCalls(2));
    probe.poll();
    QVERIFY(answered(probe));
    QCOMPARE(readFile(probe.tmpFilePath()).count('\n'), 5);
    QCOMPARE(savedValue(QStringLiteral("lastCallId")).toString(), savedBefore);
    QVERIFY(!QFile::exists(later + QStringLiteral("/quarnCdr.txt")));

    QVERIFY(QDir().mkpath(later));
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(probe.tmpFilePath()), 15000);
    // A hand-over on its own thread removes the file first; the position follows once it is handled.
    QTRY_VERIFY(!probe.handOverUnderWay());
    QCOMPARE(readFile(later + QStringLiteral("/quarnCdr.txt")), sim.calls());
    QCOMPARE(savedValue(QStringLiteral("lastCallId")).toString(), QStringLiteral("1004"));
    QVERIFY(!probe.copyRetryTimer()->isActive());
    const int errors = logOf(copyLocation).count(error);
    QTest::qWait(600);
    QCOMPARE(logOf(copyLocation).count(error), errors);
    QVERIFY(logOf(copyLocation).contains(QStringLiteral("File quarnCdr.tmp succesfully removed")));
}

// A poll asked for while the first request still waits for the tenant salt (a nested wait) is left out: one
// request goes to the exchange, and its answer re-arms the timer.
void TestPollCycle::noSecondPollDuringSaltWait()
{
    const QString address = QStringLiteral("127.0.0.82");
    enterCaseFolder(QStringLiteral("salt-wait"));
    SimulatorProcess sim(address, kSimArgs + QStringList{QStringLiteral("--calls"), QStringLiteral("3")});
    QVERIFY(sim.start());
    QVERIFY(sim.injectFault({{"mode", "delay"}, {"delayMs", 1500}, {"salt", true}}));
    writeSettings(address, 41);
    bool tried = false;
    auto run = makeEngine();
    EngineProbe probe(run.get());
    QTimer::singleShot(300, [&tried, &probe] {
        probe.sendRestApiCommand(); // inside the first request's salt wait
        tried = true;
    });
    run->engine->start();
    QVERIFY(tried);
    QVERIFY(answered(probe));
    QVERIFY(logOf(QStringLiteral("void MainWindow::sendRestApiCommand()"))
                .contains(QStringLiteral("A request is waiting for the tenant salt; this poll is left out.")));
    QTest::qWait(300);
    QCOMPARE(cdrRequests(sim).size(), 1);
    QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")).count('\n'), 3);
}

// The user applies an edited position while the first request waits for the tenant salt: the request then asks
// from the new position, and its answer counts (it is not taken for one to a request made before the edit).
void TestPollCycle::positionEditedDuringSaltWait()
{
    const QString address = QStringLiteral("127.0.0.83");
    enterCaseFolder(QStringLiteral("salt-wait-edit"));
    SimulatorProcess sim(address, kSimArgs + QStringList{QStringLiteral("--calls"), QStringLiteral("3")});
    QVERIFY(sim.start());
    QVERIFY(sim.injectFault({{"mode", "delay"}, {"delayMs", 1500}, {"salt", true}}));
    writeSettings(address, 41);
    bool applied = false;
    QTimer::singleShot(300, [&applied] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *window = qobject_cast<MainWindow *>(widget);
            if (!window)
                continue;
            QTimer::singleShot(200, [&applied] {
                QWidget *dialog = QApplication::activeModalWidget();
                if (!dialog)
                    return;
                // The password came from the command line; the form shows the stored one, which is none.
                dialog->findChild<QLineEdit *>(QStringLiteral("txtPwd"))->setText(kPassword);
                dialog->findChild<QLineEdit *>(QStringLiteral("txtLastCallId"))->setText(QStringLiteral("1000"));
                dialog->findChild<QAbstractButton *>(QStringLiteral("pbSave"))->click();
                applied = !dialog->isVisible();
                // A refused form would hold the test: whatever is still open goes.
                while (QWidget *modal = QApplication::activeModalWidget())
                    modal->close();
            });
            MainWindowProbe(window).settingsAction()->trigger(); // inside the first request's salt wait
        }
    });
    auto window = startWindow();
    MainWindowProbe probe(window.get());
    QVERIFY(applied);
    QVERIFY(answered(probe));
    const QString log = QString::fromUtf8(readFile(QStringLiteral("tqc_log.txt")));
    QVERIFY2(!log.contains(QStringLiteral("made before the poll position was set back")), qPrintable(log));
    QCOMPARE(cdrRequests(sim).size(), 1);
    QTRY_COMPARE(readFile(QStringLiteral("out/quarnCdr.txt")).count('\n'), 2); // calls 1001 and 1002
    QCOMPARE(savedValue(QStringLiteral("lastCallId")).toString(), QStringLiteral("1002"));
}

// A hand-over asked for without a temporary file fails like one that cannot read it and tries again; the retry,
// finding none either, ends the chain without another entry. A folder in place of quarnCdr.tmp at start is left to
// the first answer.
void TestPollCycle::copyFileWithoutTemporaryFile()
{
    const QString folder = enterCaseFolder(QStringLiteral("no-temporary-file"));
    writeSettings(QStringLiteral("127.0.0.81"), 41); // nothing listens there: the first poll fails at once
    QVERIFY(QDir().mkpath(QStringLiteral("tmp/quarnCdr.tmp")));
    auto run = startEngine();
    EngineProbe probe(run.get());
    QVERIFY(answered(probe));
    const QString copyLocation = QStringLiteral("void MainWindow::copyFile()");
    QVERIFY(logOf(copyLocation).isEmpty());
    QVERIFY(logOf(QStringLiteral("void MainWindow::recoverPollCycle()")).isEmpty());

    QVERIFY(QDir().rmdir(QStringLiteral("tmp/quarnCdr.tmp")));
    probe.copyRetryDelayMs() = 200;
    probe.deliver();
    const QStringList error{
        QStringLiteral("ERROR in copying quarnCdr.tmp in %1/out/quarnCdr.txt. Trying again in 5 secs...").arg(folder)};
    QCOMPARE(logOf(copyLocation), error);
    QVERIFY(probe.retryPending());
    QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")), QByteArray()); // created by the attempt, empty
    QTRY_VERIFY_WITH_TIMEOUT(!probe.retryPending(), 5000);
    QTest::qWait(400);
    QCOMPARE(logOf(copyLocation), error);
}

// A request the exchange never answers ends by the transfer time-out like any failed poll, and the next poll goes
// out one interval later.
void TestPollCycle::leftoverTemporaryFileAtStart_data()
{
    QTest::addColumn<bool>("askedFor");
    QTest::newRow("a hand-over asked for at once takes it") << true;
    QTest::newRow("handed over by itself shortly after the start") << false;
}

// A quarnCdr.tmp that no journal describes (an older version's, or one put there by hand) is delivered whole once:
// by the first hand-over, whoever asks for it, and no error follows.
void TestPollCycle::leftoverTemporaryFileAtStart()
{
    QFETCH(bool, askedFor);
    const testsupport::CaseFolder folder = testsupport::enterCaseFolder(QStringLiteral("leftover-%1").arg(askedFor));
    writeSettings(QStringLiteral("127.0.0.87"), 41); // nothing listens: the first poll fails at once
    const QByteArray lines = "TPBX 7 05/03/2021 10:00:00 x 0:00:10\nTPBX 8 05/03/2021 10:01:00 x 0:00:10\n";
    QVERIFY(testsupport::writeFile(folder.tmp() + QStringLiteral("/quarnCdr.tmp"), lines));
    QVERIFY(testsupport::writeFile(folder.delivered(), "TPBX 6 earlier\n"));

    auto run = startEngine();
    EngineProbe probe(run.get());
    const QString copy = QStringLiteral("void MainWindow::copyFile()");
    if (askedFor) {
        probe.deliver();
        QVERIFY(!QFile::exists(probe.tmpFilePath()));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(probe.tmpFilePath()), 10000);
    QTest::qWait(5500); // past the hand-over shortly after the start
    QCOMPARE(readFile(folder.delivered()), "TPBX 6 earlier\n" + lines);
    QCOMPARE(logOf(copy), QStringList(QStringLiteral("File quarnCdr.tmp succesfully removed")));
}

void TestPollCycle::exchangeThatNeverAnswersDoesNotStopPolling()
{
    const QString address = QStringLiteral("127.0.0.70");
    enterCaseFolder(QStringLiteral("never-answers"));
    SimulatorProcess sim(address, kSimArgs + QStringList{QStringLiteral("--calls"), QStringLiteral("2")});
    QVERIFY(sim.start());
    writeSettings(address, 41);
    auto run = startEngine();
    EngineProbe probe(run.get());
    QVERIFY(answered(probe));
    QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")).count('\n'), 2);

    probe.transferTimeoutMs() = 500;
    probe.updateInterval() = 1;
    QVERIFY(sim.injectFault({{"mode", "hang"}}));
    QVERIFY(sim.generateCalls(2));
    probe.poll();
    QVERIFY(answered(probe, 10000));
    QVERIFY2(probe.status().endsWith(QStringLiteral("(errore %1)").arg(int(QNetworkReply::OperationCanceledError))),
             qPrintable(probe.status()));
    QCOMPARE(probe.refreshTimer()->interval(), 1000);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(QStringLiteral("out/quarnCdr.txt")), sim.calls(), 10000);
    QCOMPARE(cdrRequests(sim).at(1).value("verdict").toString(), QStringLiteral("fault:hang"));
}

// The temporary file cannot be opened: the poll fails with the file's error, nothing moves, and polling goes on
// even though the first poll came while the timer was stopped.
void TestPollCycle::temporaryFileThatCannotBeOpened()
{
    const QString address = QStringLiteral("127.0.0.78");
    const QString folder = enterCaseFolder(QStringLiteral("tmp-cannot-open"));
    SimulatorProcess sim(address, kSimArgs + QStringList{QStringLiteral("--calls"), QStringLiteral("3")});
    QVERIFY(sim.start());
    writeSettings(address, 41);
    const QByteArray settingsBefore = readFile(QStringLiteral("tqc.ini"));

    auto run = startEngine();
    EngineProbe probe(run.get());
    probe.setClock(kNow);
    // The answer is handled later, from the event loop: by then the temporary file's folder is missing.
    const QString tmpPath = probe.tmpFilePath();
    probe.setTmpFilePath(folder + QStringLiteral("/gone/quarnCdr.tmp"));
    QVERIFY(answered(probe));
    QCOMPARE(probe.toolTip(), QStringLiteral("Ultimo agg. (%1) NON riuscito").arg(kNowText));
    const QRegularExpression status(QStringLiteral("^Ultimo agg\\. \\(%1\\) NON riuscito:\\n.+ \\(errore %2\\)$")
                                        .arg(kNowText)
                                        .arg(int(QFileDevice::OpenError)));
    QVERIFY2(status.match(probe.status()).hasMatch(), qPrintable(probe.status()));
    QCOMPARE(probe.refreshTimer()->interval(), 3600000);
    QCOMPARE(readFile(QStringLiteral("tqc.ini")), settingsBefore);
    QVERIFY(logOf(QStringLiteral("void MainWindow::handleRestApiResponse(QNetworkReply*)"))
                .filter(QStringLiteral("Opening quarnCdr.tmp in write mode FAILED: "))
                .size() == 1);

    // With a usable temporary file the same calls come again and are delivered.
    probe.setTmpFilePath(tmpPath);
    probe.poll();
    QVERIFY(answered(probe));
    QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")), sim.calls());
}

void TestPollCycle::addressWithPort_data()
{
    QTest::addColumn<int>("tvers");
    QTest::addColumn<QString>("address");
    QTest::newRow("V4new") << 41 << "127.0.0.71";
    QTest::newRow("V3") << 3 << "127.0.0.72";
}

// "address:port" reaches that port; for the signed generations the text does not resolve, so no X-authenticate.
void TestPollCycle::addressWithPort()
{
    QFETCH(int, tvers);
    QFETCH(QString, address);
    enterCaseFolder(QStringLiteral("port-%1").arg(tvers));
    SimulatorProcess sim(
        address, kSimArgs + QStringList{QStringLiteral("--calls"), QStringLiteral("2"), QStringLiteral("--no-auth")});
    QVERIFY(sim.start());
    writeSettings(address + QStringLiteral(":80"), tvers);
    auto run = startEngine();
    EngineProbe probe(run.get());
    QVERIFY(answered(probe));
    QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")), sim.calls());
    const QList<QJsonObject> requests = cdrRequests(sim);
    QCOMPARE(requests.size(), 1);
    QCOMPARE(header(requests.first(), QStringLiteral("X-authenticate")), QString());
    QCOMPARE(header(requests.first(), QStringLiteral("Authorization")).isEmpty(), tvers != 3);
    QVERIFY(logOf(QStringLiteral("void MainWindow::sendRestApiCommand()"))
                .first()
                .contains(QStringLiteral("Url: http://%1:80/rest/cdr/quarn").arg(address)));
}

// An address that would carry a path, a query or header lines goes nowhere: the poll fails like any other.
void TestPollCycle::addressThatWouldLeaveTheHost()
{
    const QString address = QStringLiteral("127.0.0.73");
    enterCaseFolder(QStringLiteral("bad-address"));
    SimulatorProcess sim(
        address, kSimArgs + QStringList{QStringLiteral("--calls"), QStringLiteral("2"), QStringLiteral("--no-auth")});
    QVERIFY(sim.start());
    writeSettings(address + QStringLiteral("/sim/calls?"), 41);
    auto run = startEngine();
    EngineProbe probe(run.get());
    probe.setClock(kNow);
    QVERIFY(answered(probe));
    QVERIFY2(probe.status().startsWith(QStringLiteral("Ultimo agg. (%1) NON riuscito:\n").arg(kNowText)),
             qPrintable(probe.status()));

    probe.address() = address + QStringLiteral("\r\nX-Injected: 1\r\n");
    probe.poll();
    QVERIFY(answered(probe));
    QVERIFY(probe.status().contains(QLatin1String("NON riuscito")));
    QVERIFY(sim.requests().isEmpty());
    QVERIFY(!QFile::exists(QStringLiteral("out/quarnCdr.txt")));
}

void TestPollCycle::refreshTimerAndSendGate()
{
    enterCaseFolder(QStringLiteral("timer-gate"));
    writeSettings(QStringLiteral("127.0.0.79"), 41); // nothing listens: the first poll fails at once
    auto run = startEngine(600);
    EngineProbe probe(run.get());
    QVERIFY(answered(probe));
    const QString gate = QStringLiteral("bool MainWindow::canSendApi()");
    const QString timer = QStringLiteral("void MainWindow::startRefreshTimer(quint64)");

    // A scheduled poll blocks an extra one, silently.
    QVERIFY(!run->engine->canSendApi());
    QVERIFY(logOf(gate).isEmpty());
    probe.refreshTimer()->stop();
    QVERIFY(run->engine->canSendApi());
    QCOMPARE(logOf(gate), QStringList(QStringLiteral("API can be sent")));
    probe.txtDir().clear();
    QVERIFY(!run->engine->canSendApi());
    QCOMPARE(logOf(gate).size(), 1);

    probe.startRefreshTimer(300);
    QVERIFY(probe.refreshTimer()->isActive());
    QCOMPARE(probe.refreshTimer()->interval(), 300000);
    QVERIFY(!probe.refreshTimer()->isSingleShot());
    // Beyond a signed 32-bit count of milliseconds: the longest period instead of a wrapped, short one.
    probe.startRefreshTimer(4294968);
    QCOMPARE(probe.refreshTimer()->interval(), 2147483000);
    QCOMPARE(logOf(timer).mid(1), QStringList({"Refresh timer started, it will expire in 300 secs",
                                               "Refresh timer started, it will expire in 2147483 secs"}));
}

void TestPollCycle::restartDeliversNoCallTwice_data()
{
    QTest::addColumn<int>("tvers");
    QTest::addColumn<QString>("address");
    QTest::newRow("V4new") << 41 << "127.0.0.74";
    QTest::newRow("V3") << 3 << "127.0.0.75";
    QTest::newRow("V4") << 4 << "127.0.0.76";
}

// The real program, started unattended, killed after its poll and started again: the second run asks from the saved
// position, gets the old calls again with the new ones, and delivers only the new ones.
void TestPollCycle::restartDeliversNoCallTwice()
{
    QFETCH(int, tvers);
    QFETCH(QString, address);
    enterCaseFolder(QStringLiteral("restart-%1").arg(tvers));
    SimulatorProcess sim(address, kSimArgs + QStringList{QStringLiteral("--calls"), QStringLiteral("5")});
    QVERIFY(sim.start());
    writeSettings(address, tvers);
    const auto run = [&](const QString &lastCallId) {
        QProcess program;
        program.setProgram(QStringLiteral(TQC_CONNECTOR_BIN));
        program.setArguments(
            {"--address", address, "--username", kUser, "--password", kPassword, "--interval", "3600", "--autostart"});
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start();
        QVERIFY(program.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(savedValue(QStringLiteral("lastCallId")).toString(), lastCallId, 20000);
        QCOMPARE(program.state(), QProcess::Running);
        program.kill();
        program.waitForFinished();
    };
    run(QStringLiteral("1004"));
    QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")), sim.calls());

    QVERIFY(sim.generateCalls(3));
    run(QStringLiteral("1007"));
    QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")), sim.calls());
    QCOMPARE(cdrRequests(sim).size(), 2);
}

void TestPollCycle::largeHandOverOnItsOwnThread_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("closeAtOnce");
    QTest::newRow("runs to its end") << "127.0.0.83" << false;
    QTest::newRow("engine ended meanwhile") << "127.0.0.84" << true;
}

// A hand-over large enough runs on a thread of its own: the answer's status and the next poll's timer wait for it,
// and an engine ended meanwhile (the program's end) still ends it and records it.
void TestPollCycle::largeHandOverOnItsOwnThread()
{
    QFETCH(QString, address);
    QFETCH(bool, closeAtOnce);
    enterCaseFolder(QStringLiteral("background-%1").arg(closeAtOnce));
    SimulatorProcess sim(address, kSimArgs + QStringList{QStringLiteral("--calls"), QStringLiteral("5")});
    QVERIFY(sim.start());
    writeSettings(address, 41);
    g_debug.clear();

    auto run = startEngine();
    EngineProbe probe(run.get());
    probe.setClock(kNow);
    probe.backgroundHandOverBytes() = 0;
    // Queued after the engine's own handling of the answer: the hand-over is under way then.
    bool underWay = false, statusBefore = false, timerBefore = true;
    QObject context;
    QObject::connect(
        &probe.networkManager(), &QNetworkAccessManager::finished, &context,
        [&] {
            underWay = probe.handOverUnderWay();
            statusBefore = probe.status().contains(QStringLiteral("riuscito"));
            timerBefore = probe.refreshTimer()->isActive();
            if (closeAtOnce)
                run.reset();
        },
        Qt::QueuedConnection);
    if (closeAtOnce)
        QTRY_VERIFY_WITH_TIMEOUT(!run, 20000);
    else
        QVERIFY(answered(probe));
    QVERIFY(underWay);
    QVERIFY(!statusBefore);
    QVERIFY(!timerBefore);

    QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")), sim.calls());
    QCOMPARE(savedValue(QStringLiteral("lastCallId")).toString(), QStringLiteral("1004"));
    QVERIFY(logOf(QStringLiteral("void MainWindow::copyFile()"))
                .contains(QStringLiteral("File quarnCdr.tmp succesfully removed")));
    if (closeAtOnce)
        return;
    QVERIFY(!probe.handOverUnderWay());
    QVERIFY(!QFile::exists(probe.tmpFilePath()));
    QCOMPARE(probe.status(), QStringLiteral("Ultimo agg. (%1) riuscito: 5 linee importate").arg(kNowText));
    QCOMPARE(probe.refreshTimer()->interval(), 3600000);

    // The next answer waits for nothing and delivers only what is new.
    sim.generateCalls(2);
    probe.poll();
    QVERIFY(answered(probe));
    QTRY_VERIFY(!probe.handOverUnderWay());
    QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")), sim.calls());
    QCOMPARE(savedValue(QStringLiteral("lastCallId")).toString(), QStringLiteral("1006"));
}

QTEST_MAIN(TestPollCycle)
#include "test_pollcycle.moc"
