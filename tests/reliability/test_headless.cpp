#include "connectorrun.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <csignal>

using namespace reliability;

// The real program with --headless, where no display exists: it polls from tqc.ini and the command line, writes
// its log lines also to standard error, ends with status 0 on SIGTERM, also in the middle of a long hand-over, and
// the calls of all its runs are in quarnCdr.txt exactly once. A configuration that lacks something ends it at once.
class TestHeadless : public QObject
{
    Q_OBJECT
private slots:
    void deliversAndStopsOnSigterm();
    void incompleteConfiguration_data();
    void incompleteConfiguration();
};

namespace {

const QByteArray kHandOverStopped = QByteArrayLiteral("Hand-over stopped at the end of the program");

// A password nothing else in the log or the status line could spell.
const QString kPassword = QStringLiteral("Hl-pw-4711");

std::unique_ptr<QProcess> startHeadless(const CaseFolder &folder, const QStringList &args)
{
    testsupport::ConnectorLaunch launch;
    launch.args = args + QStringList{QStringLiteral("--headless")};
    launch.folder = folder.root;
    launch.tmp = folder.tmp();
    launch.env = testsupport::ConnectorLaunch::withoutDisplay();
    return testsupport::startConnector(launch);
}

QStringList pollArgs(const QString &address)
{
    return {QStringLiteral("-a"), address,   QStringLiteral("-u"), QStringLiteral("admin"),
            QStringLiteral("-p"), kPassword, QStringLiteral("-i"), QStringLiteral("1")};
}

// SIGTERM, then the end within `ms`; the program's standard error, or a failure text when it did not end cleanly.
bool terminatedCleanly(QProcess &connector, QByteArray *errorOutput, int ms = 60000)
{
    const bool clean = testsupport::stopCleanly(connector, ms);
    *errorOutput = connector.readAllStandardError();
    return clean;
}

qint64 lineCount(const QString &path)
{
    return readFile(path).count('\n');
}

} // namespace

void TestHeadless::deliversAndStopsOnSigterm()
{
    const QString address = QStringLiteral("127.0.0.91");
    SimulatorProcess sim(address,
                         {QStringLiteral("--calls"), QStringLiteral("40"), QStringLiteral("--password"), kPassword,
                          QStringLiteral("--quiet")},
                         300);
    QVERIFY(sim.start());
    const CaseFolder folder = makeCaseFolder(QStringLiteral("headless"));
    writeIni(folder, address, 0, QDate::currentDate().addDays(-1));

    // A first run delivers and is stopped while idle.
    auto connector = startHeadless(folder, pollArgs(address));
    QVERIFY(QTest::qWaitFor([&] { return lineCount(folder.delivered()) >= 40; }, 60000));
    QByteArray err;
    QVERIFY2(terminatedCleanly(*connector, &err), err.constData());
    // The log's lines, and what the window would have shown, reached standard error; the password never did.
    const QString errText = QString::fromUtf8(err);
    QVERIFY2(errText.contains(QLatin1String("[1000] [void MainWindow::handleRestApiResponse(QNetworkReply*)] 40 lines "
                                            "successfully written")),
             err.constData());
    QVERIFY2(errText.contains(QLatin1String("] Status: ")), err.constData());
    QVERIFY(!err.contains(kPassword.toUtf8()));
    QVERIFY(!readFile(folder.log()).contains(kPassword.toUtf8()));

    // A large backlog, and SIGTERM once its hand-over has begun: the hand-over stops between two pieces, the
    // program ends with 0. The connector is held (SIGSTOP) from the moment the journal shows the hand-over until
    // the SIGTERM is on its way, so that a loaded machine cannot let the hand-over end before the signal; should
    // it have ended all the same, a new backlog is tried.
    const QString journal = folder.root + QStringLiteral("/quarnCdr.journal");
    bool stoppedInHandOver = false;
    for (int round = 0; round < 3 && !stoppedInHandOver; ++round) {
        for (int chunk = 0; chunk < 2; ++chunk)
            QVERIFY(sim.generateCalls(50000));
        const int stopsBefore = readFile(folder.log()).count(kHandOverStopped);
        connector = startHeadless(folder, pollArgs(address));
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 120000 && !readFile(journal).contains("\nhandover ") &&
               connector->state() == QProcess::Running) {
            QThread::usleep(300);
            QCoreApplication::processEvents(); // its standard error is read on, so that its writes never wait
        }
        const pid_t pid = pid_t(connector->processId());
        QVERIFY(pid > 0 && ::kill(pid, SIGSTOP) == 0);
        connector->terminate();
        ::kill(pid, SIGCONT);
        QVERIFY2(terminatedCleanly(*connector, &err), err.constData());
        stoppedInHandOver = readFile(folder.log()).count(kHandOverStopped) > stopsBefore;
        qInfo("round %d: %s with %lld of %lld calls in quarnCdr.txt", round,
              stoppedInHandOver ? "stopped in the hand-over" : "the hand-over had ended", lineCount(folder.delivered()),
              qint64(sim.calls().count('\n')));
    }
    QVERIFY(stoppedInHandOver);

    // The next run delivers the rest, once.
    const QByteArray calls = sim.calls();
    connector = startHeadless(folder, pollArgs(address));
    QVERIFY(QTest::qWaitFor([&] { return lineCount(folder.delivered()) >= calls.count('\n'); }, 120000));
    QVERIFY2(terminatedCleanly(*connector, &err), err.constData());
    const Tally t = tally(readFile(folder.delivered()), calls);
    qInfo("%s", qPrintable(t.summary()));
    QVERIFY2(t.everyCallOnce(calls.count('\n')), qPrintable(t.summary()));
}

// Nothing to poll with: the program says on standard error what is missing and ends at once with status 3,
// before it sends anything.
void TestHeadless::incompleteConfiguration_data()
{
    QTest::addColumn<QByteArray>("ini"); // "complete", or tqc.ini's bytes (none: no tqc.ini)
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("missing"); // the words standard error must name
    QTest::addColumn<QStringList>("given");   // and must not
    const QStringList all{"-a", "127.0.0.92", "-u", "admin", "-p", kPassword, "-i", "5"};
    QTest::newRow("nothing at all") << QByteArray() << QStringList()
                                    << QStringList{"address", "user name", "password", "delivery folder"}
                                    << QStringList{"poll position"};
    QTest::newRow("only the password") << QByteArray("complete") << QStringList(all.mid(0, 4) + all.mid(6))
                                       << QStringList{"password"}
                                       << QStringList{"address", "user name", "delivery folder", "interval"};
    // An emptied tqc.ini without a journal: the position of the delivered calls is unknown, and polling from the
    // start would deliver them all again.
    QTest::newRow("tqc.ini emptied") << QByteArray("\n") << all << QStringList{"delivery folder", "poll position"}
                                     << QStringList{"address", "password"};
}

void TestHeadless::incompleteConfiguration()
{
    QFETCH(QByteArray, ini);
    QFETCH(QStringList, args);
    QFETCH(QStringList, missing);
    QFETCH(QStringList, given);
    const CaseFolder folder = makeCaseFolder(QStringLiteral("incomplete"));
    if (ini == "complete")
        writeIni(folder, QStringLiteral("127.0.0.92"), 0, QDate::currentDate());
    else if (!ini.isEmpty())
        QVERIFY(testsupport::writeFile(folder.ini(), ini));
    auto connector = startHeadless(folder, args);
    QVERIFY(connector->waitForFinished(30000));
    const QString err = QString::fromUtf8(connector->readAllStandardError());
    QCOMPARE(connector->exitStatus(), QProcess::NormalExit);
    QCOMPARE(connector->exitCode(), 3);
    QCOMPARE(connector->readAllStandardOutput(), QByteArray());
    // The one line for whoever started it (the log's lines come before it).
    const QStringList lines = err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(!lines.isEmpty() && lines.last().startsWith(QLatin1String("TQuarn Connector --headless: ")),
             qPrintable(err));
    for (const QString &word : missing)
        QVERIFY2(lines.last().contains(word), qPrintable(lines.last()));
    for (const QString &word : given)
        QVERIFY2(!lines.last().contains(word), qPrintable(lines.last()));
    QVERIFY2(!readFile(folder.log()).contains("Sending to"), readFile(folder.log()).constData());
}

QTEST_GUILESS_MAIN(TestHeadless)
#include "test_headless.moc"
