#include "app/servicenotifier.h"

#include "support/notifysocket.h"

#include <QThread>
#include <QtTest>

#include <memory>
#include <unistd.h>

// The notify protocol as a service manager sees it: the test listens on the datagram socket NOTIFY_SOCKET names.
class TestServiceNotifier : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void watchdogInterval_data();
    void watchdogInterval();
    void readyPingsWhileTheLoopTurnsStopping();

private:
    QStringList received() { return m_socket->received(); }

    std::unique_ptr<testsupport::NotifySocket> m_socket; // one per test case
};

void TestServiceNotifier::init()
{
    if (!ServiceNotifier::supported())
        QSKIP("built without libsystemd: the notifier sends nothing");
    m_socket = std::make_unique<testsupport::NotifySocket>();
    QVERIFY(m_socket->isValid());
    qputenv("NOTIFY_SOCKET", m_socket->path());
    qunsetenv("WATCHDOG_USEC");
    qunsetenv("WATCHDOG_PID");
}

void TestServiceNotifier::cleanup()
{
    m_socket.reset();
    qunsetenv("NOTIFY_SOCKET");
}

void TestServiceNotifier::watchdogInterval_data()
{
    QTest::addColumn<QByteArray>("usec");
    QTest::addColumn<QByteArray>("pid"); // "self" for this process
    QTest::addColumn<int>("pingMs");

    QTest::newRow("pings at half the interval") << QByteArrayLiteral("200000") << QByteArray() << 100;
    QTest::newRow("named for this process") << QByteArrayLiteral("4000000") << QByteArrayLiteral("self") << 2000;
    QTest::newRow("no watchdog") << QByteArray() << QByteArray() << 0;
    // The manager's variables reached a process it did not start (a child of the service's process).
    QTest::newRow("another process's watchdog") << QByteArrayLiteral("200000") << QByteArrayLiteral("1") << 0;
    QTest::newRow("garbage") << QByteArrayLiteral("soon") << QByteArray() << 0;
}

void TestServiceNotifier::watchdogInterval()
{
    QFETCH(QByteArray, usec);
    QFETCH(QByteArray, pid);
    QFETCH(int, pingMs);
    if (!usec.isNull())
        qputenv("WATCHDOG_USEC", usec);
    if (!pid.isNull())
        qputenv("WATCHDOG_PID", pid == "self" ? QByteArray::number(qint64(::getpid())) : pid);

    ServiceNotifier notifier;
    QCOMPARE(notifier.pingInterval(), std::chrono::milliseconds(pingMs));
    QTest::qWait(250);
    QCOMPARE(received().filter(QStringLiteral("WATCHDOG=1")).size() > 0, pingMs > 0 && pingMs < 250);
}

void TestServiceNotifier::readyPingsWhileTheLoopTurnsStopping()
{
    qputenv("WATCHDOG_USEC", "200000");
    ServiceNotifier notifier;
    notifier.ready();
    QCOMPARE(received(), QStringList{QStringLiteral("READY=1")});

    QTest::qWait(550);
    const int pings = received().count(QStringLiteral("WATCHDOG=1"));
    QVERIFY2(pings >= 3, qPrintable(QStringLiteral("%1 pings in 550 ms of a turning loop").arg(pings)));

    // A hung loop: nothing may tell the manager it is alive.
    QThread::msleep(700);
    QCOMPARE(received(), QStringList());
    QTest::qWait(250);
    QVERIFY(received().contains(QStringLiteral("WATCHDOG=1")));

    // A status text is one field: a line break in it cannot add an assignment.
    notifier.status(QStringLiteral("Errore\nREADY=1"));
    QCOMPARE(received(), QStringList{QStringLiteral("STATUS=Errore READY=1")});

    notifier.stopping();
    QTest::qWait(300);
    QCOMPARE(received(), QStringList{QStringLiteral("STOPPING=1")});
}

QTEST_GUILESS_MAIN(TestServiceNotifier)
#include "test_servicenotifier.moc"
