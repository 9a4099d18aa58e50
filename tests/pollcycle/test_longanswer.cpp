#include "../security/rawexchange.h"
#include "pollcyclefixture.h"

#include <QtTest>

using namespace fixture;

// Answers that never end: a trickle that is never idle long enough for the transfer time-out, and a line without
// end. Each fails its poll as a failed poll does, takes back what it brought, and polling goes on to deliver every
// call once. The exchange is RawExchange over loopback (addresses 127.0.0.230 - 127.0.0.239).
class TestLongAnswer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void answerThatNeverEnds_data();
    void answerThatNeverEnds();
    void lineWithoutEnd();

private:
    QString m_root;
};

namespace {

const QString kHandler = QStringLiteral("void MainWindow::handleRestApiResponse(QNetworkReply*)");

QByteArray calls(int count)
{
    QByteArray lines;
    for (int id = 1; id <= count; ++id)
        lines += "TPBX " + QByteArray::number(id) + " 05/03/2021 10:0" + QByteArray::number(id) +
                 ":00 out 0:01:30 201 0612345 trunk\n";
    return lines;
}

// A window started with --autostart against `address` (V3: no salt), its limits shortened before its first answer
// can be handled, every failed poll notified.
struct Connector
{
    explicit Connector(const QString &address)
    {
        writeSettings(address, 3);
        window = startWindow();
        probe = std::make_unique<MainWindowProbe>(window.get());
        probe->updateInterval() = 1;
        probe->answerGraceMs() = 1000;
        probe->answerMinBytesPerSec() = 1024;
        probe->answerCapMs() = 3000;
        probe->alertFailedPolls() = 1;
        probe->recordNotifications(&notes);
    }
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowProbe> probe;
    QStringList notes;
};

// The handler's failure lines, with their priority as the log file gives it.
QStringList failures()
{
    return logOf(kHandler).filter(QStringLiteral("REST API FAILED: "));
}

} // namespace

void TestLongAnswer::initTestCase()
{
    m_root = QDir::currentPath();
}

void TestLongAnswer::cleanupTestCase()
{
    QDir::setCurrent(m_root);
}

void TestLongAnswer::answerThatNeverEnds_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("endless"); // the CDR request (1: the first) whose answer never ends
    QTest::addColumn<QByteArray>("unit");
    QTest::addColumn<int>("everyMs");
    QTest::addColumn<QString>("reason");
    const QByteArray blank(1, '\n');
    const QByteArray junk = QByteArray(99, ' ') + '\n';
    const QString slow = QStringLiteral("CDR answer too slow: ");
    const QString capped = QStringLiteral("CDR answer not finished within 3 s: request aborted");
    QTest::newRow("a byte every 100 ms, first poll") << "127.0.0.230" << 1 << blank << 100 << slow;
    QTest::newRow("a byte every 100 ms, mid-run") << "127.0.0.231" << 2 << blank << 100 << slow;
    QTest::newRow("above the floor for ever, first poll") << "127.0.0.232" << 1 << junk << 20 << capped;
    QTest::newRow("above the floor for ever, mid-run") << "127.0.0.233" << 2 << junk << 20 << capped;
}

// The first poll that never ends would be the last one (the timer is armed when an answer is handled); mid-run,
// the answers after it would wait behind it for good. It is aborted, fails as a failed poll (log, notification),
// its complete first line is taken back, and the answers that came meanwhile are handled in order.
void TestLongAnswer::answerThatNeverEnds()
{
    QFETCH(QString, address);
    QFETCH(int, endless);
    QFETCH(QByteArray, unit);
    QFETCH(int, everyMs);
    QFETCH(QString, reason);
    enterCaseFolder(QStringLiteral("never-ends-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
    RawExchange exchange{QHostAddress(address), 60000};
    QVERIFY(exchange.isListening());
    int requests = 0;
    exchange.onCdrRequest([&] {
        ++requests;
        if (requests == endless)
            exchange.setEndlessAnswer(calls(3) + "TPBX 4 05/03", unit, everyMs);
        else
            exchange.setAnswer(calls(requests < endless ? 2 : 4));
    });

    Connector connector(address);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(QStringLiteral("out/quarnCdr.txt")), calls(4), 20000);
    const QStringList failed = failures();
    QCOMPARE(failed.size(), 1);
    QVERIFY2(failed.first().startsWith(QStringLiteral("REST API FAILED: ") + reason), qPrintable(failed.first()));
    // Counted towards the notification of failed polls (the next one tells that polls work again).
    QVERIFY(!connector.notes.isEmpty());
    QVERIFY2(connector.notes.first().contains(reason), qPrintable(connector.notes.join('|')));
    // Every call once, the calls of the aborted answer among them, and the position saved with them.
    QCOMPARE(savedValue(QStringLiteral("lastCallId")).toString(), QStringLiteral("4"));
    QTRY_VERIFY(connector.probe->status().contains(QStringLiteral(" riuscito: ")));
    // The polls go on, and the answers that waited add nothing twice.
    const int asked = requests;
    QTest::qWait(2000);
    QVERIFY(requests > asked);
    QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")), calls(4));
}

// A line without end refuses the answer as soon as it passes the longest line an exchange sends: the failure names
// the limit, the reply is aborted rather than read on (the exchange sends no more than a little past the limit),
// and the next poll's answer is delivered.
void TestLongAnswer::lineWithoutEnd()
{
    const QString address = QStringLiteral("127.0.0.234");
    enterCaseFolder(QStringLiteral("line-without-end"));
    RawExchange exchange{QHostAddress(address), 60000};
    QVERIFY(exchange.isListening());
    int requests = 0;
    exchange.onCdrRequest([&] {
        if (++requests == 1)
            exchange.setEndlessAnswer(calls(1) + "TPBX 2 05/03/2021 10:02:00 out 0:01:30 ", QByteArray(64 << 10, 'x'),
                                      0);
        else
            exchange.setAnswer(calls(3));
    });

    Connector connector(address);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(QStringLiteral("out/quarnCdr.txt")), calls(3), 20000);
    QCOMPARE(failures(),
             QStringList(QStringLiteral("REST API FAILED: CDR answer line longer than 65536 bytes: answer refused")));
    QVERIFY(readFile(QStringLiteral("tqc_log.txt"))
                .contains("] [10] [" + kHandler.toLatin1() +
                          "] REST API FAILED: CDR answer line longer than 65536 bytes: answer refused\n"));
    QVERIFY(!connector.notes.isEmpty());
    QVERIFY2(exchange.streamed() < (32 << 20), qPrintable(QString::number(exchange.streamed())));
}

QTEST_MAIN(TestLongAnswer)
#include "test_longanswer.moc"
