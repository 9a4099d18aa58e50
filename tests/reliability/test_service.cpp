#include "connectorrun.h"

#include "support/notifysocket.h"

#include <QtTest>

using namespace reliability;

// The program without a window as systemd runs it (Type=notify, a watchdog, the password as a credential): the
// test plays the service manager's part.
class TestService : public QObject
{
    Q_OBJECT
private slots:
    void readyPingsDeliversStops();
    void unusableCredentialIsNoPassword();
};

namespace {

const QString kAddress = QStringLiteral("127.0.0.130");
// Only the credential knows it: no -p, no stored password.
const QString kPassword = QStringLiteral("Svc-cred-4711");

struct ServiceRun
{
    CaseFolder folder;
    testsupport::NotifySocket notify;
    std::unique_ptr<QProcess> connector;
    QStringList messages;

    // Starts the connector as the unit does (--headless, no display), the credential `credential` in a
    // credentials folder of the case, the watchdog at `watchdogUsec`.
    void start(const QByteArray &credential, const QByteArray &watchdogUsec)
    {
        folder = makeCaseFolder(QStringLiteral("service"));
        writeIni(folder, kAddress, 0, QDate::currentDate().addDays(-1));
        const QString credentials = folder.root + QStringLiteral("/credentials");
        QDir().mkpath(credentials);
        testsupport::writeFile(credentials + QStringLiteral("/tquarn-connector.password"), credential);

        testsupport::ConnectorLaunch launch;
        launch.args = QStringList{QStringLiteral("-i"), QStringLiteral("1"), QStringLiteral("--headless")};
        launch.folder = folder.root;
        launch.tmp = folder.tmp();
        launch.env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "WATCHDOG_PID"})
            launch.env.remove(QString::fromLatin1(name));
        launch.env.insert(QStringLiteral("NOTIFY_SOCKET"), QFile::decodeName(notify.path()));
        launch.env.insert(QStringLiteral("WATCHDOG_USEC"), QString::fromLatin1(watchdogUsec));
        launch.env.insert(QStringLiteral("CREDENTIALS_DIRECTORY"), credentials);
        connector = testsupport::startConnector(launch);
    }
    // What the manager heard so far.
    const QStringList &heard()
    {
        messages << notify.received();
        return messages;
    }
};

} // namespace

void TestService::readyPingsDeliversStops()
{
    SimulatorProcess sim(kAddress,
                         {QStringLiteral("--calls"), QStringLiteral("30"), QStringLiteral("--password"), kPassword,
                          QStringLiteral("--quiet")},
                         300);
    QVERIFY(sim.start());
    ServiceRun run;
    QVERIFY(run.notify.isValid());
    run.start(kPassword.toUtf8() + '\n', "400000"); // as `echo` writes it
    QVERIFY(run.connector->state() == QProcess::Running);

    // The exchange took the credential's password: the calls arrive.
    QVERIFY2(QTest::qWaitFor([&] { return readFile(run.folder.delivered()).count('\n') >= 30; }, 60000),
             run.connector->readAllStandardError().constData());
    QVERIFY(QTest::qWaitFor([&] { return run.heard().count(QStringLiteral("WATCHDOG=1")) >= 3; }, 10000));
    // Ready before the first ping (status lines may come first).
    QVERIFY2(run.heard().indexOf(QStringLiteral("READY=1")) >= 0 &&
                 run.heard().indexOf(QStringLiteral("READY=1")) < run.heard().indexOf(QStringLiteral("WATCHDOG=1")),
             qPrintable(run.heard().join(QLatin1Char('|'))));
    QVERIFY2(!run.heard().filter(QRegularExpression(QStringLiteral("^STATUS=."))).isEmpty(),
             qPrintable(run.heard().join(QLatin1Char('|'))));

    run.connector->terminate();
    QVERIFY(run.connector->waitForFinished(60000));
    QCOMPARE(run.connector->exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.connector->exitCode(), 0);
    QCOMPARE(run.heard().last(), QStringLiteral("STOPPING=1"));
    QCOMPARE(run.heard().count(QStringLiteral("READY=1")), 1);

    // The log names where the password came from, never the password.
    const QByteArray log = readFile(run.folder.log());
    QVERIFY2(log.contains("Exchange password: the service credential tquarn-connector.password"), log.constData());
    QVERIFY(!log.contains(kPassword.toUtf8()));
    QVERIFY(!run.connector->readAllStandardError().contains(kPassword.toUtf8()));
}

// An empty credential is no password: the start is incomplete (status 3), the log says why, and the manager never
// hears READY.
void TestService::unusableCredentialIsNoPassword()
{
    ServiceRun run;
    QVERIFY(run.notify.isValid());
    run.start(QByteArray(), "400000");
    QVERIFY(run.connector->waitForFinished(30000));
    QCOMPARE(run.connector->exitCode(), 3);
    const QByteArray err = run.connector->readAllStandardError();
    QVERIFY2(err.contains("Service credential not used:") && err.contains("is empty"), err.constData());
    QVERIFY2(err.trimmed().endsWith("password. Completarla in tqc.ini, nel portachiavi o sulla riga di comando."),
             err.constData());
    QVERIFY(!run.heard().contains(QStringLiteral("READY=1")));
}

QTEST_GUILESS_MAIN(TestService)
#include "test_service.moc"
