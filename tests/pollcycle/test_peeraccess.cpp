#include "poll/peeraccess.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QUuid>
#include <QtTest>

#include <memory>

// Who may reach the engine's control socket, with the system's real calls on a real socket: this process's own user
// is admitted on either side, in either scope, and is named for the log; a socket whose peer cannot be known is
// refused (a check that cannot be made never admits).
class TestPeerAccess : public QObject
{
    Q_OBJECT

private slots:
    void ownUserOnBothSides_data();
    void ownUserOnBothSides();
    void unknownPeerRefused();
};

void TestPeerAccess::ownUserOnBothSides_data()
{
    QTest::addColumn<int>("scope");
    QTest::newRow("a user's engine") << int(PeerAccess::Scope::User);
    QTest::newRow("the service's engine") << int(PeerAccess::Scope::Service);
}

void TestPeerAccess::ownUserOnBothSides()
{
    QFETCH(int, scope);

    QLocalServer server;
    server.setSocketOptions(PeerAccess::serverOptions(PeerAccess::Scope(scope)));
    const QString name = QStringLiteral("tqc-peeraccess-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
    QVERIFY2(server.listen(name), qPrintable(server.errorString()));
    QLocalSocket client;
    client.connectToServer(name);
    QVERIFY(client.waitForConnected(5000));
    QVERIFY(server.waitForNewConnection(5000));
    const std::unique_ptr<QLocalSocket> accepted(server.nextPendingConnection());
    QVERIFY(accepted);

    const PeerAccess::Verdict verdict = PeerAccess::check(*accepted, PeerAccess::Scope(scope));
    QVERIFY2(verdict.admitted, qPrintable(verdict.who));
    QVERIFY2(verdict.who.contains(QString::number(QCoreApplication::applicationPid())), qPrintable(verdict.who));
#ifdef Q_OS_WIN
    QVERIFY2(verdict.who.contains(QStringLiteral("S-1-")), qPrintable(verdict.who)); // the account's SID
#endif
    QString why;
    QVERIFY2(PeerAccess::serverTrusted(client, &why), qPrintable(why));
}

void TestPeerAccess::unknownPeerRefused()
{
    const QLocalSocket never;
    const PeerAccess::Verdict verdict = PeerAccess::check(never, PeerAccess::Scope::Service);
    QVERIFY(!verdict.admitted);
    QVERIFY(!verdict.who.isEmpty());
#ifdef Q_OS_WIN
    // A Unix socket's path says enough there; a pipe's server must be proven.
    QString why;
    QVERIFY(!PeerAccess::serverTrusted(never, &why));
    QVERIFY(!why.isEmpty());
#endif
}

QTEST_GUILESS_MAIN(TestPeerAccess)
#include "test_peeraccess.moc"
