#include "poll/loglocations.h"
#include "poll/pollcycle.h"
#include "settings/settingsstore.h"
#include "support/pollcycleprobe.h"
#include "support/simulatorprocess.h"
#include "support/testfiles.h"

#include <QDir>
#include <QFileDevice>
#include <QNetworkReply>
#include <QSemaphore>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

// The poll engine as a run without a display has it: a QCoreApplication, no widget anywhere (this program does not
// link Qt Widgets). What it tells by its signals, and the files it leaves, against the exchange simulator over
// loopback HTTP. Addresses 127.0.0.90 - 127.0.0.97.
class TestEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void deliversAndTellsBySignals();
    void missingConfiguration_data();
    void missingConfiguration();
    void failedPollTellsWhoseCode_data();
    void failedPollTellsWhoseCode();
    void answerWaitsForHandOverWithoutBlocking();
    void figuresFollowDelivery();

private:
    QString m_root;
};

namespace {

const QStringList kSimArgs = {QStringLiteral("--quiet"), QStringLiteral("--start"),
                              QStringLiteral("2021-03-05T08:00:00")};

void writeSettings(const QString &address, const QVariantMap &more = {})
{
    QVariantMap values{{QStringLiteral("Tvers"), 41},
                       {QStringLiteral("taddress"), address},
                       {QStringLiteral("username"), QStringLiteral("admin")},
                       {QStringLiteral("quarnTxtPath"), QDir::current().absoluteFilePath(QStringLiteral("out"))},
                       {QStringLiteral("fromDate"), QStringLiteral("2021-03-01")},
                       {QStringLiteral("fromTime"), QStringLiteral("07:30:00")}};
    values.insert(more);
    testsupport::writeIni(values);
}

// A case folder of its own, with a tqc.ini that names the simulator made here (`calls` calls on `address`), which
// the caller starts.
std::unique_ptr<SimulatorProcess> simulatorCase(const QString &name, const QString &address, int calls)
{
    testsupport::enterCaseFolder(name);
    writeSettings(address);
    return std::make_unique<SimulatorProcess>(
        address, kSimArgs + QStringList{QStringLiteral("--calls"), QString::number(calls)});
}

// Settings store and engine, as an unattended start makes them (the password from the command line).
struct Engine
{
    Engine()
        : engine(store)
    {
        engine.setCommandLine(QString(), QString(), QStringLiteral("secret"), 3600);
    }
    SettingsStore store;
    PollCycle engine;
};

} // namespace

void TestEngine::initTestCase()
{
    m_root = QDir::currentPath();
}

void TestEngine::cleanupTestCase()
{
    QDir::setCurrent(m_root);
}

// One unattended poll: the calls reach quarnCdr.txt and their position tqc.ini, and the signals tell it in order,
// each once: the lines the answer brought, the delivered position, the status line as the window shows it, and
// the log entries with the locations the log has always had.
void TestEngine::deliversAndTellsBySignals()
{
    const auto simulator = simulatorCase(QStringLiteral("delivers"), QStringLiteral("127.0.0.90"), 4);
    SimulatorProcess &sim = *simulator;
    QVERIFY(sim.start());

    Engine run;
    QVERIFY(run.engine.readyToPoll());
    QVERIFY(run.engine.missingConfiguration().isEmpty());
    QStringList order;
    QObject::connect(&run.engine, &PollCycle::positionDelivered, [&order] { order << QStringLiteral("position"); });
    QObject::connect(&run.engine, &PollCycle::answerDone, [&order] { order << QStringLiteral("answer"); });
    QSignalSpy done(&run.engine, &PollCycle::answerDone);
    QSignalSpy delivered(&run.engine, &PollCycle::positionDelivered);
    QSignalSpy status(&run.engine, &PollCycle::statusChanged);
    QSignalSpy log(&run.engine, &PollCycle::logEntry);
    QSignalSpy saved(&run.store, &SettingsStore::saved);
    run.engine.start();
    QVERIFY(done.wait(20000));

    QCOMPARE(done.takeFirst().at(0).value<quint64>(), quint64(4));
    QCOMPARE(order, QStringList({QStringLiteral("position"), QStringLiteral("answer")}));
    QCOMPARE(delivered.size(), 1);
    QCOMPARE(delivered.first().at(0).value<CdrPosition>().lastCallId, quint64(1003));
    // The position reaches tqc.ini once per delivery.
    QCOMPARE(saved.size(), 1);
    QCOMPARE(testsupport::readFile(QStringLiteral("out/quarnCdr.txt")), sim.calls());
    QSettings ini(QStringLiteral("tqc.ini"), QSettings::IniFormat);
    QCOMPARE(ini.value(QStringLiteral("TQC/lastCallId")).toString(), QStringLiteral("1003"));
    QVERIFY(!status.isEmpty());
    QVERIFY(status.last().at(0).toString().endsWith(QStringLiteral(") riuscito: 4 linee importate")));
    QVERIFY(status.last().at(0).toString().startsWith(QStringLiteral("Ultimo agg. (")));

    QStringList handled;
    for (const QList<QVariant> &entry : qAsConst(log)) {
        if (entry.at(1).toString() == QLatin1String(LogLocation::HandleRestApiResponse))
            handled << entry.at(0).toString();
    }
    QVERIFY2(handled.contains(QStringLiteral("API response is correct")), qPrintable(handled.join('\n')));
    QCOMPARE(QString::fromLatin1(LogLocation::HandleRestApiResponse),
             QStringLiteral("void MainWindow::handleRestApiResponse(QNetworkReply*)"));
    // Every entry is in the log file too.
    QVERIFY(testsupport::readFile(QStringLiteral("tqc_log.txt"))
                .contains("[void MainWindow::handleRestApiResponse(QNetworkReply*)] API response is correct"));
}

void TestEngine::missingConfiguration_data()
{
    QTest::addColumn<QVariantMap>("ini");
    QTest::addColumn<QString>("password");
    QTest::addColumn<quint64>("interval");
    QTest::addColumn<QStringList>("missing");
    const QVariantMap complete{{QStringLiteral("taddress"), QStringLiteral("127.0.0.91")},
                               {QStringLiteral("username"), QStringLiteral("admin")},
                               {QStringLiteral("quarnTxtPath"), QStringLiteral("out")}};
    QTest::newRow("complete") << complete << "secret" << quint64(60) << QStringList();
    QTest::newRow("no password") << complete << "" << quint64(60) << QStringList{"password"};
    // tqc.ini without them: every key falls back to its default (the interval has one).
    QTest::newRow("nothing") << QVariantMap{{QStringLiteral("callLimit"), 10}} << "" << quint64(0)
                             << QStringList{"address", "user name", "password", "delivery folder"};
}

// What an unattended start lacks, by name; the command line fills the same gaps tqc.ini would.
void TestEngine::missingConfiguration()
{
    QFETCH(QVariantMap, ini);
    QFETCH(QString, password);
    QFETCH(quint64, interval);
    QFETCH(QStringList, missing);
    testsupport::enterCaseFolder(QStringLiteral("missing-%1").arg(QTest::currentDataTag()));
    testsupport::writeIni(ini);
    SettingsStore store;
    PollCycle engine(store);
    engine.setCommandLine(QString(), QString(), password, interval);
    QCOMPARE(engine.missingConfiguration(), missing);
    QCOMPARE(engine.readyToPoll(), missing.isEmpty());
}

void TestEngine::failedPollTellsWhoseCode_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("tmpUnusable");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("fileError");
    QTest::newRow("network") << "127.0.0.92" << false << int(QNetworkReply::ConnectionRefusedError) << false;
    QTest::newRow("temporary file") << "127.0.0.93" << true << int(QFileDevice::OpenError) << true;
}

// A failed poll says whose code the status shows: the network's, or the temporary file's (the same number may
// mean something else in either).
void TestEngine::failedPollTellsWhoseCode()
{
    QFETCH(QString, address);
    QFETCH(bool, tmpUnusable);
    QFETCH(int, code);
    QFETCH(bool, fileError);
    const testsupport::CaseFolder folder = testsupport::enterCaseFolder(QStringLiteral("failed-%1").arg(fileError));
    std::unique_ptr<SimulatorProcess> sim;
    if (tmpUnusable) {
        sim = std::make_unique<SimulatorProcess>(
            address, kSimArgs + QStringList{QStringLiteral("--calls"), QStringLiteral("2")});
        QVERIFY(sim->start());
        // A folder where quarnCdr.tmp should be: the file cannot be opened.
        QVERIFY(QDir().mkpath(folder.tmp() + QStringLiteral("/quarnCdr.tmp")));
    }
    writeSettings(address);
    Engine run;
    QSignalSpy failed(&run.engine, &PollCycle::pollFailed);
    QSignalSpy status(&run.engine, &PollCycle::statusChanged);
    run.engine.start();
    QVERIFY(failed.wait(20000));
    QCOMPARE(failed.first().at(1).toInt(), code);
    QCOMPARE(failed.first().at(2).toBool(), fileError);
    QVERIFY(status.last().at(0).toString().endsWith(QStringLiteral(" (errore %1)").arg(code)));
    QVERIFY(!QFile::exists(QStringLiteral("out/quarnCdr.txt")));
}

// A hand-over on its own thread holds nothing up: while it runs, the event loop goes on, a second poll goes out and
// its answer arrives, and waits; once the hand-over has ended that answer is handled, and every call reaches
// quarnCdr.txt once, in order.
void TestEngine::answerWaitsForHandOverWithoutBlocking()
{
    const auto simulator = simulatorCase(QStringLiteral("held-hand-over"), QStringLiteral("127.0.0.94"), 3);
    SimulatorProcess &sim = *simulator;
    QVERIFY(sim.start());
    Engine run;
    PollCycleProbe probe(&run.engine);
    probe.backgroundHandOverBytes() = 0;
    QSemaphore release;
    probe.beforeBackgroundHandOver() = [&release] {
        release.acquire();
    };
    const auto unblock = qScopeGuard([&release] { release.release(100); });
    QSignalSpy done(&run.engine, &PollCycle::answerDone);

    run.engine.start();
    QTRY_VERIFY_WITH_TIMEOUT(probe.handOverUnderWay(), 20000);
    QVERIFY(sim.generateCalls(2));
    probe.poll();
    QTRY_COMPARE_WITH_TIMEOUT(cdrRequests(sim).size(), 2, 20000);
    // The second answer has come meanwhile, and nothing of it counts yet.
    QTest::qWait(500);
    QVERIFY(probe.handOverUnderWay());
    QCOMPARE(done.size(), 0);
    QVERIFY(!QFile::exists(QStringLiteral("out/quarnCdr.txt")));
    QCOMPARE(probe.state().lastCallId, quint64(1002));

    // The second answer's own hand-over goes through at once.
    probe.beforeBackgroundHandOver() = nullptr;
    release.release();
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 2, 20000);
    QCOMPARE(done.at(0).at(0).value<quint64>(), quint64(3));
    QCOMPARE(done.at(1).at(0).value<quint64>(), quint64(2));
    QTRY_VERIFY(!probe.handOverUnderWay());
    QCOMPARE(testsupport::readFile(QStringLiteral("out/quarnCdr.txt")), sim.calls());
    QSettings ini(QStringLiteral("tqc.ini"), QSettings::IniFormat);
    QCOMPARE(ini.value(QStringLiteral("TQC/lastCallId")).toString(), QStringLiteral("1004"));
}

// What monitoring and a view of the engine read: calls fetched but not yet in quarnCdr.txt count as waiting while
// the hand-over fails, and as delivered once a retry put them there, each once; a later poll adds its own.
void TestEngine::figuresFollowDelivery()
{
    const auto simulator = simulatorCase(QStringLiteral("figures"), QStringLiteral("127.0.0.95"), 6);
    SimulatorProcess &sim = *simulator;
    QVERIFY(sim.start());
    // The delivery folder cannot be made: its parent is a file.
    writeSettings(sim.address(),
                  {{QStringLiteral("quarnTxtPath"), QDir::current().absoluteFilePath(QStringLiteral("tqc.ini/out"))}});
    Engine run;
    PollCycleProbe probe(&run.engine);
    probe.copyRetryDelayMs() = 200;
    QSignalSpy done(&run.engine, &PollCycle::answerDone);
    QSignalSpy delivered(&run.engine, &PollCycle::delivered);
    EngineFigures f = run.engine.figures(false);
    QCOMPARE(f.lastPollAgeSecs, qint64(-1));
    QVERIFY(!f.polling);
    run.engine.start();
    QVERIFY(done.wait(20000));

    f = run.engine.figures(false);
    QVERIFY(f.callsWaiting);
    QVERIFY(f.polling); // the retry is due
    QCOMPARE(f.undeliveredCalls, quint64(6));
    QCOMPARE(f.deliveredCalls, quint64(0));
    QCOMPARE(f.importedLines, quint64(6));
    QCOMPARE(f.lastPollAgeSecs, qint64(0));
    QVERIFY2(f.status.contains(QLatin1String("consegna NON riuscita")), qPrintable(f.status));
    QVERIFY(!f.deliveryError.isEmpty());

    // The folder is fixed: the next retry delivers what waited, once.
    probe.txtDir() = QDir::current().absoluteFilePath(QStringLiteral("out"));
    QVERIFY(delivered.wait(10000));
    f = run.engine.figures(false);
    QVERIFY(!f.callsWaiting);
    QCOMPARE(f.undeliveredCalls, quint64(0));
    QCOMPARE(f.deliveredCalls, quint64(6));

    QVERIFY(sim.generateCalls(3));
    run.engine.pollNow();
    QVERIFY(done.wait(20000));
    f = run.engine.figures(false);
    QCOMPARE(f.deliveredCalls, quint64(9));
    QCOMPARE(f.undeliveredCalls, quint64(0));
    QCOMPARE(f.failedPolls, 0);
    QCOMPARE(testsupport::readFile(QStringLiteral("out/quarnCdr.txt")), sim.calls());
}

QTEST_GUILESS_MAIN(TestEngine)
#include "test_engine.moc"
