#include "app/servicenotifier.h"

#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cstring>
#include <memory>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace std::chrono_literals;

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
    // The datagrams that arrived since the last call, without waiting.
    QStringList received();

    std::unique_ptr<QTemporaryDir> m_dir; // one socket per test case
    int m_socket = -1;
};

void TestServiceNotifier::init()
{
    if (!ServiceNotifier::supported())
        QSKIP("built without libsystemd: the notifier sends nothing");
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    QVERIFY(m_socket >= 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(m_dir->filePath(QStringLiteral("notify")));
    QVERIFY(size_t(path.size()) < sizeof address.sun_path);
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    QCOMPARE(::bind(m_socket, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    qputenv("NOTIFY_SOCKET", path);
    qunsetenv("WATCHDOG_USEC");
    qunsetenv("WATCHDOG_PID");
}

void TestServiceNotifier::cleanup()
{
    if (m_socket >= 0)
        ::close(m_socket);
    m_socket = -1;
    m_dir.reset();
    qunsetenv("NOTIFY_SOCKET");
}

QStringList TestServiceNotifier::received()
{
    QStringList messages;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(m_socket, buffer, sizeof buffer, 0);
        if (n < 0)
            break;
        messages << QString::fromUtf8(buffer, int(n));
    }
    return messages;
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
    notifier.ready(QStringLiteral("Avvio"));
    QCOMPARE(received(), QStringList{QStringLiteral("READY=1\nSTATUS=Avvio")});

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
