#include "connectorrun.h"

#include <QtTest>

using namespace reliability;

// Two connectors of one user against one exchange, each from its own working folder and delivery folder. Sharing a
// temporary folder, the second one would hand over the calls the first one keeps in quarnCdr.tmp (lost for one,
// doubled in the other): it must refuse to run. With temporary folders of their own they work side by side.
class TestTwoConnectors : public QObject
{
    Q_OBJECT
private slots:
    void sharedTemporaryFolder_data();
    void sharedTemporaryFolder();
};

namespace {

void checkAllOnce(const CaseFolder &folder, const QByteArray &calls)
{
    const Tally t = tally(readFile(folder.delivered()), calls);
    QVERIFY2(t.everyCallOnce(calls.count('\n')), qPrintable(t.summary()));
}

} // namespace

void TestTwoConnectors::sharedTemporaryFolder_data()
{
    QTest::addColumn<bool>("shared");
    QTest::addColumn<QString>("address");
    QTest::newRow("one temporary folder") << true << QStringLiteral("127.0.0.165");
    QTest::newRow("a temporary folder each") << false << QStringLiteral("127.0.0.166");
}

void TestTwoConnectors::sharedTemporaryFolder()
{
    QFETCH(bool, shared);
    QFETCH(QString, address);
    SimulatorProcess sim(address, {QStringLiteral("--calls"), QStringLiteral("25"), QStringLiteral("--quiet")}, 300);
    QVERIFY(sim.start());
    const CaseFolder first = makeCaseFolder(QStringLiteral("first"));
    const CaseFolder second = makeCaseFolder(QStringLiteral("second"));
    writeIni(first, address, 10, QDate(2021, 3, 1));
    writeIni(second, address, 10, QDate(2021, 3, 1));
    // The first one's delivery folder is missing: its calls wait in quarnCdr.tmp.
    QVERIFY(QDir(first.out()).removeRecursively());

    auto a = startConnector(first, address);
    QVERIFY(QTest::qWaitFor([&] { return readFile(first.log()).contains("ERROR in copying quarnCdr.tmp"); }, 30000));
    auto b =
        startConnector(second, address, QProcessEnvironment::systemEnvironment(), shared ? first.tmp() : second.tmp());
    QVERIFY(sim.generateCalls(15));
    QTest::qWait(3000); // polls of both, the first one's hand-over failing
    QVERIFY(QDir().mkpath(first.out()));

    const QByteArray calls = sim.calls();
    QVERIFY(QTest::qWaitFor([&] { return tally(readFile(first.delivered()), calls).delivered >= 40; }, 60000));
    if (shared) {
        QVERIFY(b->state() == QProcess::NotRunning || b->waitForFinished(30000));
        QCOMPARE(b->exitStatus(), QProcess::NormalExit);
        QCOMPARE(b->exitCode(), 1);
        QVERIFY(!QFile::exists(second.delivered()) || readFile(second.delivered()).isEmpty());
    } else {
        QVERIFY(QTest::qWaitFor([&] { return tally(readFile(second.delivered()), calls).delivered >= 40; }, 60000));
        QCOMPARE(b->state(), QProcess::Running);
    }
    QTest::qWait(2500); // more polls, which must bring nothing
    killConnector(*a);
    killConnector(*b);
    checkAllOnce(first, calls);
    if (!shared)
        checkAllOnce(second, calls);
}

QTEST_GUILESS_MAIN(TestTwoConnectors)
#include "test_twoconnectors.moc"
