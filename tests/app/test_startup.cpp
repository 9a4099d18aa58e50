#include "connectorstart.h"

#include <QSettings>
#include <QtTest>

// Starts the real program with command lines that it must reject: the process
// ends with exit status 100 before any window exists and writes nothing.
namespace {

// Runs the connector with `args` until it ends by itself; one that does not end within a minute fails the test.
void runToEnd(std::unique_ptr<QProcess> &connector, const QProcessEnvironment &env, const QStringList &args)
{
    testsupport::ConnectorLaunch launch;
    launch.args = args;
    launch.env = env;
    connector = testsupport::startConnector(launch);
    QVERIFY2(connector->error() != QProcess::FailedToStart, qPrintable(connector->errorString()));
    if (!connector->waitForFinished(60000)) {
        connector->kill();
        connector->waitForFinished();
        QFAIL("the connector did not end by itself");
    }
    QCOMPARE(connector->exitStatus(), QProcess::NormalExit);
}

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT
private slots:
    void rejectedCommandLine_data();
    void rejectedCommandLine();
    void answeredWithoutWindow_data();
    void answeredWithoutWindow();
    void unattendedStartWithoutCredentialStore_data();
    void unattendedStartWithoutCredentialStore();
};

void TestStartup::rejectedCommandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("unknown option") << QStringList{"-x"};
    QTest::newRow("bare word") << QStringList{"start"};
    QTest::newRow("value missing") << QStringList{"-a"};
    QTest::newRow("given twice") << QStringList{"-a", "10.0.0.1", "--address", "10.0.0.2"};
    QTest::newRow("switch with a value") << QStringList{"-s", "now"};
    QTest::newRow("lone dash") << QStringList{"-"};
    QTest::newRow("triple dash") << QStringList{"---a", "x"};
    QTest::newRow("after valid options") << QStringList{"-u", "admin", "-i", "60", "-s", "--verbose"};
    // The framework takes its own options out first; the parser sees only -x.
    QTest::newRow("after a framework option") << QStringList{"-platform", "offscreen", "-x"};
    // Without a window the rest of the line is checked the same way; it knows no framework options.
    QTest::newRow("headless, unknown option") << QStringList{"--headless", "-s", "-x"};
    QTest::newRow("headless with a value") << QStringList{"--headless", "on"};
    QTest::newRow("headless twice") << QStringList{"-headless", "--headless"};
    QTest::newRow("headless with a framework option") << QStringList{"-platform", "offscreen", "--headless"};
}

void TestStartup::rejectedCommandLine()
{
    QFETCH(QStringList, args);

    std::unique_ptr<QProcess> connector;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Make the framework talkative (it warns without a runtime folder, and
    // reports every plug-in it loads): the program must still keep quiet.
    env.remove(QStringLiteral("QT_LOGGING_RULES"));
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    env.insert(QStringLiteral("QT_DEBUG_PLUGINS"), QStringLiteral("1"));
    runToEnd(connector, env, args);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(connector->exitCode(), 100);
    QCOMPARE(connector->readAllStandardOutput(), QByteArray());
    QCOMPARE(connector->readAllStandardError(), QByteArray());
    // Nothing is logged either: the log is set up by the window, which never exists.
    QVERIFY(!QFile::exists(QStringLiteral("tqc_log.txt")));
}

// --help and --version, and a start without any display, end before the application object exists: with their
// own statuses, on their own stream, and also where no display could be opened.
void TestStartup::answeredWithoutWindow_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("display");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out"); // a regular expression for the whole of standard output
    QTest::addColumn<QString>("err"); // the same for standard error
    const QString help = QStringLiteral(R"(Uso: tquarn-connector .*--address.*--username.*--password.*--interval.*)"
                                        R"(--autostart.*--help.*--version.*\n  2 .*\n  100 .*\n)");
    const QString noDisplay = QStringLiteral("TQuarn Connector richiede un desktop: [^\\n]*DISPLAY[^\\n]*\\n");
    QTest::newRow("help") << QStringList{"--help"} << true << 0 << help << QString();
    QTest::newRow("help without display") << QStringList{"--help"} << false << 0 << help << QString();
    QTest::newRow("version") << QStringList{"--version"} << true << 0
                             << QStringLiteral("TQuarn Connector \\d+\\.\\d+\\.\\d+\\n") << QString();
    // Only the whole command line asks: anywhere else they are unknown options, or a value.
    QTest::newRow("help after an option") << QStringList{"-s", "--help"} << true << 100 << QString() << QString();
    QTest::newRow("version with a word") << QStringList{"--version", "x"} << true << 100 << QString() << QString();
    QTest::newRow("help as a value") << QStringList{"-u", "--help", "-x"} << true << 100 << QString() << QString();
    QTest::newRow("short help") << QStringList{"-h"} << true << 100 << QString() << QString();
    QTest::newRow("no display") << QStringList{"-s"} << false << 2 << QString() << noDisplay;
    QTest::newRow("no display, no arguments") << QStringList{} << false << 2 << QString() << noDisplay;
    QTest::newRow("no display, rejected line") << QStringList{"-x"} << false << 100 << QString() << QString();
    QTest::newRow("no display, rejected headless line")
        << QStringList{"--headless", "-x"} << false << 100 << QString() << QString();
}

void TestStartup::answeredWithoutWindow()
{
    QFETCH(QStringList, args);
    QFETCH(bool, display);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);

    std::unique_ptr<QProcess> connector;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    if (display)
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    runToEnd(connector, env, args);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(connector->exitCode(), status);
    const QString stdOut = QString::fromUtf8(connector->readAllStandardOutput());
    const QString stdErr = QString::fromUtf8(connector->readAllStandardError());
    const auto whole = [](const QString &pattern) {
        return QRegularExpression(QRegularExpression::anchoredPattern(pattern),
                                  QRegularExpression::DotMatchesEverythingOption);
    };
    QVERIFY2(whole(out).match(stdOut).hasMatch(), qPrintable(stdOut));
    QVERIFY2(whole(err).match(stdErr).hasMatch(), qPrintable(stdErr));
    QVERIFY(!QFile::exists(QStringLiteral("tqc_log.txt")));
}

// At login the credential store may not answer yet: an unattended start says so once (priority 100) and asks it
// again instead of falling into the settings dialog with an empty password at once. When more than the password is
// missing, waiting cannot help: the dialog opens at once, inside the window's construction.
void TestStartup::unattendedStartWithoutCredentialStore_data()
{
    QTest::addColumn<bool>("deliveryFolder");
    QTest::addColumn<bool>("waits");
    QTest::newRow("only the password missing") << true << true;
    QTest::newRow("delivery folder missing too") << false << false;
}

void TestStartup::unattendedStartWithoutCredentialStore()
{
    QFETCH(bool, deliveryFolder);
    QFETCH(bool, waits);
    using namespace connectorstart;
    const QString folder = makeFolder(QStringLiteral("nostore"));
    if (!deliveryFolder) {
        QSettings ini(folder + QStringLiteral("/tqc.ini"), QSettings::IniFormat);
        ini.remove(QStringLiteral("TQC/quarnTxtPath"));
    }
    testsupport::ConnectorLaunch launch;
    launch.args = QStringList{QStringLiteral("-a"), QStringLiteral("127.0.0.119"), QStringLiteral("-u"),
                              QStringLiteral("admin"), QStringLiteral("-s")};
    launch.folder = folder;
    launch.tmp = folder;
    launch.env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                      QStringLiteral("unix:path=") + folder + QStringLiteral("/no-bus"));
    const std::unique_ptr<QProcess> connector = testsupport::startConnector(launch);
    QVERIFY(connector->state() == QProcess::Running);
    // Logged while the settings load, before the start decision.
    QTRY_VERIFY_WITH_TIMEOUT(logOf(folder).contains(QLatin1String("Credential store not available")), 30000);
    if (waits)
        QTRY_VERIFY_WITH_TIMEOUT(logOf(folder).contains(QLatin1String("asking the credential store again")), 30000);
    QTest::qWait(3000);
    const QString log = logOf(folder);
    QCOMPARE(log.count(QLatin1String("Credential store not available")), 1);
    QVERIFY2(log.contains(QRegularExpression(QStringLiteral(R"(\[100\] [^\n]*Credential store not available \(.+\))"))),
             qPrintable(log));
    // Without the wait the settings dialog holds the start: nothing else happens.
    QCOMPARE(log.contains(QLatin1String("asking the credential store again")), waits);
    QVERIFY(!log.contains(QLatin1String("Sending to")));
    QCOMPARE(connector->state(), QProcess::Running);
    connector->kill();
    connector->waitForFinished();
}

QTEST_GUILESS_MAIN(TestStartup)
#include "test_startup.moc"
