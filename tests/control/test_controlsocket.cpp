#include "headlesscase.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace controltest;

// The real program without a window answers on its control socket: the status query in each of its four states,
// with the monitoring plugins' exit status; messages that are malformed, or never end, are dropped and the engine
// goes on; and another user of the machine gets nothing, unless the service's group admits them.
class TestControlSocket : public QObject
{
    Q_OBJECT
private slots:
    void statusQueryStates();
    void badMessagesAreDropped();
    void peerGoesWhileItsApplyPolls();
    void otherUsersAreRefused();
};

namespace {

QProcessEnvironment withoutDisplay()
{
    return testsupport::ConnectorLaunch::withoutDisplay();
}

struct Ran
{
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// The program run to its end in `folder` with `args` (under `wrapper`, e.g. setpriv, when given).
Ran run(const QString &folder, const QStringList &args, const QStringList &wrapper = {},
        const QProcessEnvironment &env = withoutDisplay())
{
    testsupport::ConnectorLaunch launch;
    launch.args = args;
    launch.folder = folder;
    launch.env = env;
    launch.wrapper = wrapper;
    const std::unique_ptr<QProcess> process = testsupport::startConnector(launch);
    Ran ran;
    if (!process->waitForFinished(30000)) {
        process->kill();
        process->waitForFinished();
        return ran;
    }
    ran.status = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    ran.out = process->readAllStandardOutput();
    ran.err = process->readAllStandardError();
    return ran;
}

// Asks `args` (--status ...) until it ends with `status` and prints `text` (the engine gets there within 30 s); the
// last run.
Ran statusUntil(const QString &folder, int status, const QByteArray &text = QByteArray(),
                const QStringList &args = {QStringLiteral("--status")}, const QStringList &wrapper = {},
                const QProcessEnvironment &env = withoutDisplay())
{
    Ran ran;
    QElapsedTimer waited;
    waited.start();
    do {
        ran = run(folder, args, wrapper, env);
        if (ran.status == status && ran.out.contains(text))
            break;
        QThread::msleep(300);
    } while (waited.elapsed() < 30000);
    return ran;
}

// One line on a raw connection and what comes back before `ms` (the connection closed: `closed`).
QByteArray exchange(QLocalSocket &socket, const QByteArray &line, bool *closed, int ms = 5000)
{
    socket.write(line);
    socket.waitForBytesWritten(ms);
    QElapsedTimer waited;
    waited.start();
    while (!socket.canReadLine() && socket.state() == QLocalSocket::ConnectedState && waited.elapsed() < ms)
        socket.waitForReadyRead(100);
    *closed = socket.state() != QLocalSocket::ConnectedState;
    return socket.canReadLine() ? socket.readLine() : QByteArray();
}

// An Apply of `record` (the engine's settings as it gave them, changed), its position left as shown.
QByteArray applyLine(const QJsonObject &record)
{
    const QJsonObject apply{
        {QStringLiteral("op"), QStringLiteral("apply")},
        {QStringLiteral("settings"), record},
        {QStringLiteral("edits"), QJsonObject{{QStringLiteral("lastCallId"), false},
                                              {QStringLiteral("reorderCallId"), false},
                                              {QStringLiteral("fromDate"), false}}},
        {QStringLiteral("shown"),
         QJsonObject{{QStringLiteral("lastCallId"), record.value(QStringLiteral("lastCallId"))},
                     {QStringLiteral("reorderCallId"), record.value(QStringLiteral("reorderCallId"))},
                     {QStringLiteral("fromDate"), record.value(QStringLiteral("fromDate"))},
                     {QStringLiteral("fromTime"), record.value(QStringLiteral("fromTime"))}}}};
    return QJsonDocument(apply).toJson(QJsonDocument::Compact) + '\n';
}

// The engine started, its first poll ended (the status query says OK) and `socket` connected to it.
bool startAndConnect(HeadlessCase &connector, QLocalSocket &socket)
{
    if (!connector.start() || statusUntil(connector.folder.root, 0, "last poll ").status != 0)
        return false;
    socket.connectToServer(connector.socket());
    return socket.waitForConnected(5000);
}

bool runCommand(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

void TestControlSocket::statusQueryStates()
{
    HeadlessCase connector(QStringLiteral("states"), QStringLiteral("127.0.0.240"), 25);
    QVERIFY(connector.sim.start());
    const CaseFolder &folder = connector.folder;

    // UNKNOWN: nothing runs for the folder yet.
    Ran ran = run(folder.root, {QStringLiteral("--status")});
    QCOMPARE(ran.status, 3);
    QVERIFY2(ran.out.startsWith("TQUARN CONNECTOR UNKNOWN - no connector runs for "), ran.out.constData());
    QVERIFY2(!ran.out.contains('|'), ran.out.constData());

    QVERIFY(connector.start());
    // OK once the first poll delivered, with the figures after "|".
    ran = statusUntil(folder.root, 0, "delivered=25c");
    QCOMPARE(ran.status, 0);
    QVERIFY2(ran.out.startsWith("TQUARN CONNECTOR OK - last poll "), ran.out.constData());
    QVERIFY2(ran.out.contains(" | last_poll_age="), ran.out.constData());
    QVERIFY2(ran.out.contains("calls_waiting=0;") && ran.out.contains("failed_polls=0;"), ran.out.constData());
    QVERIFY2(ran.out.contains("delivered=25c;"), ran.out.constData());
    QVERIFY2(ran.out.endsWith("\n") && ran.out.count('\n') == 1, ran.out.constData());
    QVERIFY(ran.err.isEmpty());

    ran = run(folder.root, {QStringLiteral("--status"), QStringLiteral("--json")});
    QCOMPARE(ran.status, 0);
    const QJsonObject json = QJsonDocument::fromJson(ran.out).object();
    QCOMPARE(json.value(QStringLiteral("state")).toString(), QStringLiteral("OK"));
    QCOMPARE(json.value(QStringLiteral("deliveredCalls")).toInt(), 25);
    QCOMPARE(json.value(QStringLiteral("folder")).toString(), QDir(folder.root).canonicalPath());
    QVERIFY2(!ran.out.contains(kPassword.toUtf8()), ran.out.constData());

    // The exchange goes away: WARNING after the first failed poll, CRITICAL after the third in a row.
    connector.sim.stop();
    ran = statusUntil(folder.root, 1);
    QCOMPARE(ran.status, 1);
    QVERIFY2(ran.out.startsWith("TQUARN CONNECTOR WARNING - the last poll failed: "), ran.out.constData());
    ran = statusUntil(folder.root, 2);
    QCOMPARE(ran.status, 2);
    QVERIFY2(ran.out.startsWith("TQUARN CONNECTOR CRITICAL - "), ran.out.constData());
    QVERIFY2(ran.out.contains(" polls in a row failed"), ran.out.constData());

    // The engine ends: UNKNOWN again, and the socket is gone with it.
    QVERIFY2(connector.stop(), qPrintable(connector.stopped));
    ran = run(folder.root, {QStringLiteral("--status")});
    QCOMPARE(ran.status, 3);
    QVERIFY(!QFileInfo::exists(folder.root + QStringLiteral("/tqc.sock")));
    // Options that do not go with it are refused like any other bad command line.
    QCOMPARE(run(folder.root, {QStringLiteral("--status"), QStringLiteral("-s")}).status, 100);
    QCOMPARE(run(folder.root, {QStringLiteral("--json")}).status, 100);
}

void TestControlSocket::badMessagesAreDropped()
{
    HeadlessCase connector(QStringLiteral("bad"), QStringLiteral("127.0.0.241"), 5);
    QLocalSocket socket;
    QVERIFY(startAndConnect(connector, socket));
    const CaseFolder &folder = connector.folder;
    bool closed = false;
    // Not JSON, not an object, no operation, an unknown one: each answered as not understood; the connection and
    // the engine go on.
    for (const QByteArray &line : {QByteArray("garbage\n"), QByteArray("[1]\n"), QByteArray("{\"x\":1}\n"),
                                   QByteArray("{\"op\":\"format-disk\"}\n"), QByteArray("{\"op\":7}\n"),
                                   QByteArray("{\"op\":\"x\\n[2027-01-01 00:00:00.000] [10] [forged] line\"}\n")}) {
        const QByteArray reply = exchange(socket, line, &closed);
        QVERIFY2(!closed, line.constData());
        QVERIFY2(QJsonDocument::fromJson(reply).object().value(QStringLiteral("ok")) == QJsonValue(false),
                 reply.constData());
    }
    // Settings of the wrong shape change nothing.
    QByteArray reply =
        exchange(socket, "{\"op\":\"apply\",\"settings\":{\"taddress\":5},\"edits\":{},\"shown\":{}}\n", &closed);
    QVERIFY2(reply.contains("\"ok\":false") && reply.contains("malformed settings"), reply.constData());
    QVERIFY(testsupport::readFile(folder.ini()).contains(connector.sim.address().toUtf8()));
    // A record the form could never make: a line end in the user name would end up in a request header.
    QJsonObject record = QJsonDocument::fromJson(exchange(socket, "{\"op\":\"settings\"}\n", &closed))
                             .object()
                             .value(QStringLiteral("settings"))
                             .toObject();
    record.insert(QStringLiteral("username"), QStringLiteral("admin\r\nX-forged: 1"));
    reply = exchange(socket, applyLine(record), &closed);
    QVERIFY2(reply.contains("\"ok\":false") &&
                 QString::fromUtf8(reply).contains(QStringLiteral("caratteri non ammessi")),
             reply.constData());
    QVERIFY(!testsupport::readFile(folder.ini()).contains("forged"));
    // A good question after them is answered.
    reply = exchange(socket, "{\"op\":\"status\"}\n", &closed);
    QVERIFY2(reply.contains("\"ok\":true") && reply.contains("\"figures\""), reply.constData());
    // A line that never ends is cut off at the bound: the connection is closed, nothing more is read from it.
    socket.write(QByteArray(100 * 1024, 'x'));
    socket.waitForBytesWritten(5000);
    QElapsedTimer waited;
    waited.start();
    while (socket.state() == QLocalSocket::ConnectedState && waited.elapsed() < 10000)
        socket.waitForReadyRead(100);
    QCOMPARE(socket.state(), QLocalSocket::UnconnectedState);

    // The engine is none the worse for any of it.
    QCOMPARE(run(folder.root, {QStringLiteral("--status")}).status, 0);
    QCOMPARE(connector.engine->state(), QProcess::Running);
    const QByteArray log = testsupport::readFile(folder.log());
    QVERIFY(log.contains("Control socket: malformed message from uid 0"));
    QVERIFY(log.contains("Control socket: unknown operation \"format-disk\""));
    // A peer's text cannot make a line of the log of its own.
    QVERIFY(log.contains("unknown operation \"x?[2027-01-01 00:00:00.000] [10] [forged] line\""));
    QVERIFY(!log.contains("\n[2027-01-01 00:00:00.000] [10] [forged]"));
    QVERIFY(log.contains("no line end within 65536 bytes; connection closed"));
    QVERIFY2(connector.stop(), qPrintable(connector.stopped));
}

// An Apply sets off a poll at once, which for a new tenant first waits for its salt (a nested event loop): the peer
// that asked may go meanwhile, and another peer's Apply must not be applied inside it. The engine answers on.
void TestControlSocket::peerGoesWhileItsApplyPolls()
{
    HeadlessCase connector(QStringLiteral("apply-and-go"), QStringLiteral("127.0.0.246"), 5);
    QLocalSocket first;
    QVERIFY(startAndConnect(connector, first));
    const CaseFolder &folder = connector.folder;
    const QString name = connector.socket();
    bool closed = false;
    const QJsonObject settings = QJsonDocument::fromJson(exchange(first, "{\"op\":\"settings\"}\n", &closed)).object();
    QVERIFY(settings.value(QStringLiteral("ok")).toBool());
    QJsonObject record = settings.value(QStringLiteral("settings")).toObject();
    record.insert(QStringLiteral("ttenantDomain"), QStringLiteral("branch"));
    const QByteArray line = applyLine(record);
    // The new tenant's salt comes after 3 s; the peer goes at once.
    QVERIFY(connector.sim.injectFault({{QStringLiteral("mode"), QStringLiteral("delay")},
                                       {QStringLiteral("delayMs"), 3000},
                                       {QStringLiteral("salt"), true}}));
    first.write(line);
    first.waitForBytesWritten(5000);
    QThread::msleep(500);
    first.abort();
    // Another peer's Apply meanwhile is turned away, not applied inside the first one's poll.
    QLocalSocket second;
    second.connectToServer(name);
    QVERIFY(second.waitForConnected(5000));
    const QByteArray reply = exchange(second, line, &closed, 10000);
    QVERIFY2(reply.contains("\"ok\":false") && reply.contains("being applied"), reply.constData());

    QTRY_VERIFY_WITH_TIMEOUT(testsupport::readFile(folder.ini()).contains("ttenantDomain=branch"), 10000);
    QVERIFY(run(folder.root, {QStringLiteral("--status")}).status != 3); // it answers
    QCOMPARE(connector.engine->state(), QProcess::Running);
    QVERIFY2(connector.stop(), qPrintable(connector.stopped));
}

void TestControlSocket::otherUsersAreRefused()
{
    if (::geteuid() != 0)
        QSKIP("needs root, to make the throwaway users and run the program as them");
    const QString address = QStringLiteral("127.0.0.242");
    SimulatorProcess sim(address, {QStringLiteral("--calls"), QStringLiteral("5"), QStringLiteral("--password"),
                                   kPassword, QStringLiteral("--quiet")});
    QVERIFY(sim.start());

    // The service's user and group, a member of that group, and a user of the machine who is not.
    const QString tag = QStringLiteral("tqct%1").arg(QCoreApplication::applicationPid());
    const QString group = tag + QStringLiteral("g");
    const QString service = tag + QStringLiteral("s");
    const QString member = tag + QStringLiteral("m");
    const QString stranger = tag + QStringLiteral("x");
    struct Cleanup
    {
        QStringList users;
        QString group;
        ~Cleanup()
        {
            for (const QString &user : users)
                runCommand(QStringLiteral("userdel"), {user});
            runCommand(QStringLiteral("groupdel"), {group});
        }
    } cleanup{{service, member, stranger}, group};
    QVERIFY(runCommand(QStringLiteral("groupadd"), {group}));
    QVERIFY(runCommand(QStringLiteral("useradd"), {QStringLiteral("-M"), QStringLiteral("-g"), group, service}));
    QVERIFY(runCommand(QStringLiteral("useradd"), {QStringLiteral("-M"), QStringLiteral("-G"), group, member}));
    QVERIFY(runCommand(QStringLiteral("useradd"), {QStringLiteral("-M"), stranger}));

    // The service's folder as systemd makes it: the service's own, open to its group. Outside the test's private
    // folder, which the other users could not enter.
    QTemporaryDir scratch(QStringLiteral("/tmp/tqc-peers-XXXXXX"));
    QVERIFY(scratch.isValid());
    QVERIFY(QFile::setPermissions(scratch.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                                                      QFileDevice::ExeOther));
    const QString home = scratch.filePath(QStringLiteral("home"));
    const QString tmp = scratch.filePath(QStringLiteral("tmp"));
    const QString out = scratch.filePath(QStringLiteral("out"));
    for (const QString &dir : {home, tmp, out}) {
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(runCommand(QStringLiteral("chown"), {service + QLatin1Char(':') + group, dir}));
    }
    QVERIFY(runCommand(QStringLiteral("chmod"), {QStringLiteral("0750"), home}));
    CaseFolder folder{home};
    testsupport::writeIni({{QStringLiteral("Tvers"), 41},
                           {QStringLiteral("taddress"), address},
                           {QStringLiteral("username"), QStringLiteral("admin")},
                           {QStringLiteral("quarnTxtPath"), out},
                           {QStringLiteral("fromDate"), QDate::currentDate().addDays(-1).toString(Qt::ISODate)}},
                          folder.ini());
    QVERIFY(runCommand(QStringLiteral("chown"), {service, folder.ini()}));

    QProcessEnvironment env = withoutDisplay();
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")); // the test's session is root's
    env.insert(QStringLiteral("TQC_SERVICE_HOME"), home);
    const auto as = [](const QString &user) {
        return QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=") + user,
                           QStringLiteral("--regid=") + user, QStringLiteral("--init-groups")};
    };
    QStringList asService = as(service);
    asService[2] = QStringLiteral("--regid=") + group;
    const std::unique_ptr<QProcess> engine =
        startHeadless(home, tmp, pollArgs(address) + QStringList{QStringLiteral("--service")}, asService, env);
    const QStringList statusArgs{QStringLiteral("--status"), QStringLiteral("--service")};
    Ran ran = statusUntil(QDir::tempPath(), 0, "delivered=5c", statusArgs, as(member), env);
    QVERIFY2(ran.status == 0, ran.out.constData());
    QVERIFY2(ran.out.contains("delivered=5c"), ran.out.constData());

    // The stranger cannot even reach the socket: the folder is the service's and its group's.
    ran = run(QDir::tempPath(), statusArgs, as(stranger), env);
    QCOMPARE(ran.status, 3);
    QVERIFY2(ran.out.startsWith("TQUARN CONNECTOR UNKNOWN - "), ran.out.constData());

    // With the folder and the socket opened up by mistake, the engine itself still lets nobody else in: not a
    // byte is answered, and the log names who knocked.
    QVERIFY(runCommand(QStringLiteral("chmod"), {QStringLiteral("0755"), home}));
    QVERIFY(runCommand(QStringLiteral("chmod"), {QStringLiteral("0777"), home + QStringLiteral("/tqc.sock")}));
    ran = run(QDir::tempPath(), statusArgs, as(stranger), env);
    QCOMPARE(ran.status, 3);
    QVERIFY2(ran.out.contains("closed the connection without an answer"), ran.out.constData());
    QTRY_VERIFY_WITH_TIMEOUT(
        testsupport::readFile(folder.log()).contains(QStringLiteral("(%1), pid ").arg(stranger).toUtf8()), 10000);
    QVERIFY(testsupport::readFile(folder.log()).contains("refused (not this engine's user or group)"));
    // The service has no user's credential store and does not ask for one.
    QVERIFY(!testsupport::readFile(folder.log()).contains("Credential store not available"));
    // Root, the machine's administrator, is let in.
    QCOMPARE(run(QDir::tempPath(), statusArgs, {}, env).status, 0);
    QVERIFY(testsupport::stopCleanly(*engine));
}

QTEST_GUILESS_MAIN(TestControlSocket)
#include "test_controlsocket.moc"
