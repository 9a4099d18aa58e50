#include <QtTest>

// Checks the test environment itself: own working folder and TMPDIR, a
// session bus, the offscreen platform.
class TestSmoke : public QObject
{
    Q_OBJECT
private slots:
    void sandbox()
    {
        QVERIFY(QDir::tempPath().startsWith(QDir::currentPath()));
        QVERIFY(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
        QCOMPARE(qgetenv("QT_QPA_PLATFORM"), QByteArray("offscreen"));
    }
};

QTEST_GUILESS_MAIN(TestSmoke)
#include "test_smoke.moc"
