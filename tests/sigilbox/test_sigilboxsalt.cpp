/*
 * Drives the fetching and caching of salts and the signing of requests through real sockets. A
 * typical test starts a SaltServer on an address of its own, calls getTenantSalt or
 * addAuthHeaderToRequest, and then compares the result with the requests the server recorded and
 * with the cache read through SigilboxPrivate. Server and client share one thread, so the server
 * can answer only because the call under test runs an event loop while it waits. The salt time-out
 * is shared by the tests: init sets it and cleanup puts it back. The last test uses a simulator
 * process instead.
 */
#include "saltserver.h"
#include "sigilbox/sigilbox.h"
#include "sigilbox/sigilbox_p.h"
#include "support/simulatorprocess.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QtTest>

#include <atomic>
#include <thread>

// Needed to keep an Answer in a QVariant, which is how test data columns store their values and
// QFETCH reads them.
Q_DECLARE_METATYPE(SaltServer::Answer)

// Salt retrieval, the salt cache and the signing of requests, over real HTTP
// on loopback: SaltServer inside the test for the answers a test needs, the
// exchange simulator for the end-to-end check of the header.
class TestSigilboxSalt : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each data row, not only once for a test function, so a row that shortens the
    // time-out does not affect the next one.
    void init();
    void cleanup();

    void saltAnswer_data();
    void saltAnswer();
    void noRequest_data();
    void noRequest();
    void tenantIsOneSegment_data();
    void tenantIsOneSegment();
    void saltUrl_data();
    void saltUrl();
    void laterFetchReplaces();

    void cachedAfterFirstHeader();
    void failureCachesNothing_data();
    void failureCachesNothing();
    void sameTenantTwoAddresses();
    void requestUnchanged_data();
    void requestUnchanged();
    void replacesEarlierHeader();

    void timeout_data();
    void timeout();
    void reentrantCall_data();
    void reentrantCall();
    void otherThreadWaitsForFetch();

    void acceptedBySimulator();

private:
    // The time-out that was in force before init; setSaltTimeout returns it.
    int m_savedTimeout = 0;
};

namespace {

const QString tenant = QStringLiteral("default");

QString addr(int n)
{
    return QStringLiteral("127.0.0.%1").arg(20 + n);
}

// Takes the segment already percent-encoded, because the server records the target as it came over
// the wire.
QByteArray saltTarget(const QByteArray &tenantSegment)
{
    return "/rest/salt/" + tenantSegment;
}

QString sha256Hex(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// True when header is a valid "X-authenticate" value for these credentials
// and salt (the digest recomputed from its own Nonce and Created).
bool signedWith(const QByteArray &header, const QString &username, const QString &domain, const QString &password,
                const QString &salt)
{
    // Looser than a full check of the format: the digest is compared exactly below, and a wrong
    // Created would have to be hashed into that digest too.
    static const QRegularExpression shape(
        QStringLiteral("^RestApiUsernameToken Username=\"(.*)\", Domain=\"(.*)\", Digest=\"(.{44})\", "
                       "Nonce=\"([0-9a-f]{32})\", Created=\"(.{20})\"$"));
    const QRegularExpressionMatch m = shape.match(QString::fromUtf8(header));
    // A request without the header gives an empty value, which does not match, so a missing header
    // counts as not signed.
    if (!m.hasMatch() || m.captured(1) != username || m.captured(2) != domain)
        return false;
    // The password is hashed as password{salt}, for example secret{NaCl}, and goes into the digest
    // as hex text.
    const QString userPassword = sha256Hex(password + "{" + salt + "}");
    const QByteArray digest =
        QCryptographicHash::hash((m.captured(4) + userPassword + username + domain + m.captured(5)).toUtf8(),
                                 QCryptographicHash::Sha256)
            .toBase64();
    return m.captured(3) == QString::fromLatin1(digest);
}

// The request to be signed. It starts with one raw header, so tests can see whether signing
// disturbs what was there.
QNetworkRequest cdrRequest(const QString &address)
{
    QNetworkRequest request(QUrl(QStringLiteral("http://%1/rest/cdr/quarn").arg(address)));
    request.setRawHeader("Content-Type", "application/xml");
    return request;
}

// Deletes the replies handed to deleteLater and returns how many salt replies
// the object's manager still owns.
int liveReplies(const Sigilbox &box)
{
    // deleteLater takes effect only in an event loop, and the test function is not in one at this
    // point. Without this step replies already given up would still be counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return SigilboxPrivate::manager(box)->findChildren<QNetworkReply *>().size();
}

} // namespace

void TestSigilboxSalt::init()
{
    // Time-out tests set their own wait; others must never hit it.
    m_savedTimeout = SigilboxPrivate::setSaltTimeout(10000);
}

void TestSigilboxSalt::cleanup()
{
    // Runs after a failed row as well, so a short wait does not leak into later tests.
    SigilboxPrivate::setSaltTimeout(m_savedTimeout);
}

// An empty expected value means that the fetch has to fail. Only a non-empty JSON string under
// salt in a top-level object, sent with status 200, gives a salt in these rows.
void TestSigilboxSalt::saltAnswer_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("expected");

    QTest::newRow("string") << 200 << QByteArray(R"({"salt":"c2FsdHktc2FsdA"})") << "c2FsdHktc2FsdA";
    QTest::newRow("other members ignored")
        << 200 << QByteArray(R"({"tenant":"default","salt":"NaCl","ttl":5})") << "NaCl";
    // The raw literal passes the backslashes on to the JSON text, and the parser has to turn them
    // into a quote and an é.
    QTest::newRow("escapes") << 200 << QByteArray(R"({"salt":"a\"b\u00e9 /"})") << QStringLiteral("a\"bé /");
    // A number is refused and not turned into the text 12345.
    QTest::newRow("number") << 200 << QByteArray(R"({"salt":12345})") << QString();
    QTest::newRow("null") << 200 << QByteArray(R"({"salt":null})") << QString();
    QTest::newRow("missing") << 200 << QByteArray(R"({"pepper":"x"})") << QString();
    QTest::newRow("empty string") << 200 << QByteArray(R"({"salt":""})") << QString();
    QTest::newRow("object") << 200 << QByteArray(R"({"salt":{"value":"x"}})") << QString();
    QTest::newRow("empty object") << 200 << QByteArray("{}") << QString();
    // The object inside the array has a usable salt, but it is not searched for.
    QTest::newRow("array") << 200 << QByteArray(R"([{"salt":"x"}])") << QString();
    QTest::newRow("not JSON") << 200 << QByteArray("salt=x") << QString();
    QTest::newRow("empty body") << 200 << QByteArray() << QString();
    // The body would be accepted with status 200, so this row and the next show that the status
    // alone rejects it.
    QTest::newRow("404") << 404 << QByteArray(R"({"salt":"x"})") << QString();
    QTest::newRow("500") << 500 << QByteArray(R"({"salt":"x"})") << QString();
}

void TestSigilboxSalt::saltAnswer()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, expected);

    SaltServer server;
    QVERIFY(server.serve(addr(0), SaltServer::json(body, status)));
    Sigilbox box;

    // The last argument is false for plain http, which is what the server speaks.
    QCOMPARE(box.getTenantSalt(tenant, QHostAddress(addr(0)), false), expected);

    // One call makes one request, also when the answer is an error: there is no second try.
    QCOMPARE(server.requests().size(), 1);
    const SaltServer::Request &request = server.requests().first();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.target, saltTarget("default"));
    QCOMPARE(request.headers.value("accept"), QByteArray("application/json"));
    // The salt is fetched before anything can be signed, so this request has to go out without
    // credentials.
    for (const char *credential : {"authorization", "x-authenticate", "cookie"})
        QVERIFY2(!request.headers.contains(credential), credential);

    const QMap<QString, QString> cache = SigilboxPrivate::saltCache(box);
    if (expected.isEmpty())
        QVERIFY(cache.isEmpty());
    else
        QCOMPARE(cache, (QMap<QString, QString>{{"127.0.0.20default", expected}}));
    // The reply must be released on the failure paths too, or each failed fetch would leave one
    // behind in the manager.
    QCOMPARE(liveReplies(box), 0);
}

// Input that must be refused before a request is made. As a path step, the tenant .. would turn
// /rest/salt/.. into /rest/, a different resource.
void TestSigilboxSalt::noRequest_data()
{
    QTest::addColumn<QString>("tenant");
    QTest::addColumn<QString>("address");
    QTest::newRow("empty tenant") << "" << addr(1);
    QTest::newRow("null tenant") << QString() << addr(1);
    QTest::newRow("null address") << tenant << QString();
    // Not a name but a step in the path, encoded or not.
    QTest::newRow("dot") << "." << addr(1);
    QTest::newRow("dot dot") << ".." << addr(1);
}

void TestSigilboxSalt::noRequest()
{
    // This local hides the tenant constant of the same name, so the calls below use the row's
    // value.
    QFETCH(QString, tenant);
    QFETCH(QString, address);

    SaltServer server;
    QVERIFY(server.serve(addr(1), SaltServer::json(R"({"salt":"x"})")));
    Sigilbox box;

    QVERIFY(box.getTenantSalt(tenant, QHostAddress(address), false).isEmpty());
    QNetworkRequest request = cdrRequest(addr(1));
    // Signing has to stop as well when there is no salt to be had, and leave the header out.
    box.addAuthHeaderToRequest(&request, tenant, QHostAddress(address), "admin", "secret");
    QVERIFY(!request.hasRawHeader("X-authenticate"));

    // Anything sent would have arrived while the next request was served.
    QCOMPARE(box.getTenantSalt("probe", QHostAddress(addr(1)), false), QString("x"));
    // The single request is the one for probe. A request from the refused calls would make the
    // count larger.
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().first().target, saltTarget("probe"));
    QCOMPARE(SigilboxPrivate::saltCache(box).keys(), QStringList{"127.0.0.21probe"});
}

// The tenant must stay one path segment whatever it contains. Characters that would end or split
// the segment are percent-encoded; those allowed in it, such as the equals sign and the brackets,
// stay as they are.
void TestSigilboxSalt::tenantIsOneSegment_data()
{
    QTest::addColumn<QString>("tenant");
    QTest::addColumn<QByteArray>("segment");
    QTest::newRow("plain") << "default" << QByteArray("default");
    QTest::newRow("unreserved") << "Ten-ant_9.x~y" << QByteArray("Ten-ant_9.x~y");
    QTest::newRow("slash") << "a/b" << QByteArray("a%2Fb");
    // Unlike the tenant .., this one is sent: with its slashes encoded it is an ordinary name and
    // no longer walks up the path.
    QTest::newRow("walk up") << "../../rest/cdr/quarn" << QByteArray("..%2F..%2Frest%2Fcdr%2Fquarn");
    QTest::newRow("query") << "a?x=1" << QByteArray("a%3Fx=1");
    QTest::newRow("fragment") << "a#b" << QByteArray("a%23b");
    QTest::newRow("brackets") << "a[b]" << QByteArray("a[b]");
    // The percent sign is encoded itself, giving %252F. Otherwise this tenant and a/b would ask
    // for the same salt.
    QTest::newRow("percent") << "a%2Fb" << QByteArray("a%252Fb");
    QTest::newRow("space and utf-8") << QStringLiteral("ten ä") << QByteArray("ten%20%C3%A4");
    // Encoded, the line break cannot end the request line and start a header of its own.
    QTest::newRow("line break") << "a\r\nX: y" << QByteArray("a%0D%0AX:%20y");
}

void TestSigilboxSalt::tenantIsOneSegment()
{
    QFETCH(QString, tenant);
    QFETCH(QByteArray, segment);

    SaltServer server;
    QVERIFY(server.serve(addr(2), SaltServer::json(R"({"salt":"x"})")));
    Sigilbox box;

    QCOMPARE(box.getTenantSalt(tenant, QHostAddress(addr(2)), false), QString("x"));
    QCOMPARE(server.requests().size(), 1);
    // The server does not decode the target, so this compares the bytes that were sent.
    QCOMPARE(server.requests().first().target, saltTarget(segment));
    // The cache key carries the tenant as given.
    QCOMPARE(SigilboxPrivate::saltCache(box).keys(), QStringList{addr(2) + tenant});
}

// No request is made for these rows, so the addresses need not be reachable. An IPv6 address needs
// brackets in the URL but not in the host.
void TestSigilboxSalt::saltUrl_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("secure");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("host");
    QTest::newRow("http") << "192.0.2.10" << false << "http://192.0.2.10/rest/salt/default"
                          << "192.0.2.10";
    QTest::newRow("https") << "192.0.2.10" << true << "https://192.0.2.10/rest/salt/default"
                           << "192.0.2.10";
    QTest::newRow("ipv6") << "2001:db8::1" << false << "http://[2001:db8::1]/rest/salt/default"
                          << "2001:db8::1";
    QTest::newRow("ipv6 loopback, https") << "::1" << true << "https://[::1]/rest/salt/default"
                                          << "::1";
    // The percent sign before the zone becomes %25 in the encoded URL, while host gives it back as
    // a plain percent sign.
    QTest::newRow("ipv6 with zone") << "fe80::1%eth0" << false << "http://[fe80::1%25eth0]/rest/salt/default"
                                    << "fe80::1%eth0";
    QTest::newRow("ipv4-mapped") << "::ffff:192.0.2.10" << false << "http://[::ffff:192.0.2.10]/rest/salt/default"
                                 << "::ffff:192.0.2.10";
}

void TestSigilboxSalt::saltUrl()
{
    QFETCH(QString, address);
    QFETCH(bool, secure);
    QFETCH(QString, expected);
    QFETCH(QString, host);

    const QUrl url = SigilboxPrivate::saltUrl(tenant, QHostAddress(address), secure);
    QVERIFY2(url.isValid(), qPrintable(url.errorString()));
    QCOMPARE(QString::fromLatin1(url.toEncoded()), expected);
    QCOMPARE(url.host(), host);
    // -1 means that the URL names no port, so the default of the scheme applies: 80 for http, 443
    // for https.
    QCOMPARE(url.port(), -1);
    // The cache key is the address text, no brackets, then the tenant.
    QCOMPARE(SigilboxPrivate::cacheKey(QHostAddress(address), tenant), address + tenant);
}

void TestSigilboxSalt::laterFetchReplaces()
{
    SaltServer server;
    QVERIFY(server.listen(addr(3)));
    Sigilbox box;
    // The server looks up its answer when a request arrives, so setting a new one between calls is
    // enough.
    server.setAnswer(SaltServer::json(R"({"salt":"first"})"));
    QCOMPARE(box.getTenantSalt(tenant, QHostAddress(addr(3)), false), QString("first"));
    server.setAnswer(SaltServer::json(R"({"salt":"second"})"));
    // A direct call always asks, even with the salt in the cache.
    QCOMPARE(box.getTenantSalt(tenant, QHostAddress(addr(3)), false), QString("second"));
    // A failed fetch keeps the salt there is.
    server.setAnswer(SaltServer::json(R"({"salt":"third"})", 404));
    // The failure is reported as an empty result although the cache still has second; the old salt
    // is not passed off as the new one.
    QCOMPARE(box.getTenantSalt(tenant, QHostAddress(addr(3)), false), QString());
    QCOMPARE(server.requests().size(), 3);
    QCOMPARE(SigilboxPrivate::saltCache(box), (QMap<QString, QString>{{addr(3) + tenant, "second"}}));
}

void TestSigilboxSalt::cachedAfterFirstHeader()
{
    SaltServer server;
    QVERIFY(server.serve(addr(4), SaltServer::json(R"({"salt":"NaCl"})")));
    Sigilbox box;

    QNetworkRequest first = cdrRequest(addr(4));
    box.addAuthHeaderToRequest(&first, tenant, QHostAddress(addr(4)), "admin", "secret");
    QCOMPARE(server.requests().size(), 1);
    QNetworkRequest second = cdrRequest(addr(4));
    box.addAuthHeaderToRequest(&second, tenant, QHostAddress(addr(4)), "admin", "secret");
    // Still one request: the second header was made with the cached salt.
    QCOMPARE(server.requests().size(), 1);

    QVERIFY(signedWith(first.rawHeader("X-authenticate"), "admin", tenant, "secret", "NaCl"));
    QVERIFY(signedWith(second.rawHeader("X-authenticate"), "admin", tenant, "secret", "NaCl"));
    // Only the salt is reused. Each header gets a nonce of its own, so the two values differ.
    QVERIFY(first.rawHeader("X-authenticate") != second.rawHeader("X-authenticate"));
    QCOMPARE(first.rawHeader("Content-Type"), QByteArray("application/xml"));
    QCOMPARE(SigilboxPrivate::saltCache(box), (QMap<QString, QString>{{"127.0.0.24default", "NaCl"}}));
}

void TestSigilboxSalt::failureCachesNothing_data()
{
    QTest::addColumn<SaltServer::Answer>("failure");
    QTest::newRow("404") << SaltServer::json(R"({"salt":"x"})", 404);
    QTest::newRow("not JSON") << SaltServer::json("<salt>x</salt>");
    QTest::newRow("salt null") << SaltServer::json(R"({"salt":null})");
    SaltServer::Answer silent;
    // The server records the request but sends nothing, so the call can end only by its time-out.
    silent.never = true;
    QTest::newRow("no answer") << silent;
}

void TestSigilboxSalt::failureCachesNothing()
{
    QFETCH(SaltServer::Answer, failure);
    // Short, because the silent row waits for the whole of it. init sets the longer wait again for
    // the next row.
    SigilboxPrivate::setSaltTimeout(300);

    SaltServer server;
    QVERIFY(server.serve(addr(5), failure));
    Sigilbox box;

    QNetworkRequest request = cdrRequest(addr(5));
    // A copy taken before the call, to show that a failed signing leaves the request as it was and
    // not half changed.
    const QNetworkRequest before = request;
    box.addAuthHeaderToRequest(&request, tenant, QHostAddress(addr(5)), "admin", "secret");
    QVERIFY(request == before);
    QCOMPARE(request.rawHeaderList(), before.rawHeaderList());
    QVERIFY(SigilboxPrivate::saltCache(box).isEmpty());

    server.setAnswer(SaltServer::json(R"({"salt":"NaCl"})"));
    box.addAuthHeaderToRequest(&request, tenant, QHostAddress(addr(5)), "admin", "secret");
    // The failure was not remembered: the same box asks again and can sign as soon as the server
    // has a salt.
    QCOMPARE(server.requests().size(), 2);
    QVERIFY(signedWith(request.rawHeader("X-authenticate"), "admin", tenant, "secret", "NaCl"));
}

// The salts differ by address for one tenant name, so a cache keyed by tenant alone would sign for
// one server with the salt of the other.
void TestSigilboxSalt::sameTenantTwoAddresses()
{
    SaltServer one, two;
    QVERIFY(one.listen(addr(6)));
    QVERIFY(two.listen(addr(7)));
    one.setAnswer(SaltServer::json(R"({"salt":"salt-one"})"));
    two.setAnswer(SaltServer::json(R"({"salt":"salt-two"})"));
    Sigilbox box;

    // The first round fills the cache for both addresses and the second must take each salt from
    // its own entry.
    for (int round = 0; round < 2; ++round) {
        QNetworkRequest toOne = cdrRequest(addr(6));
        QNetworkRequest toTwo = cdrRequest(addr(7));
        box.addAuthHeaderToRequest(&toOne, tenant, QHostAddress(addr(6)), "admin", "secret");
        box.addAuthHeaderToRequest(&toTwo, tenant, QHostAddress(addr(7)), "admin", "secret");
        QVERIFY(signedWith(toOne.rawHeader("X-authenticate"), "admin", tenant, "secret", "salt-one"));
        QVERIFY(signedWith(toTwo.rawHeader("X-authenticate"), "admin", tenant, "secret", "salt-two"));
    }
    // One request at each server over two rounds shows that both entries were kept side by side.
    QCOMPARE(one.requests().size(), 1);
    QCOMPARE(two.requests().size(), 1);
    QCOMPARE(SigilboxPrivate::saltCache(box),
             (QMap<QString, QString>{{"127.0.0.26default", "salt-one"}, {"127.0.0.27default", "salt-two"}}));
}

// saltRequests tells where the refusal happens. A bad user name or password still costs one salt
// request, whereas an empty tenant is refused before anything is sent.
void TestSigilboxSalt::requestUnchanged_data()
{
    QTest::addColumn<QString>("tenant");
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("saltRequests");
    QTest::newRow("empty username") << tenant << ""
                                    << "secret" << 1;
    QTest::newRow("null password") << tenant << "admin" << QString() << 1;
    // Written as it is, this name would end the header line and add X-Injected as a header of its
    // own.
    QTest::newRow("line break in username") << tenant << "admin\r\nX-Injected: 1"
                                            << "secret" << 1;
    // The tenant can be encoded in the salt URL, so its salt is fetched, but as the domain it
    // would go into the header value with its line feed.
    QTest::newRow("line feed in tenant") << "default\nX-Injected: 1"
                                         << "admin"
                                         << "secret" << 1;
    QTest::newRow("empty tenant") << ""
                                  << "admin"
                                  << "secret" << 0;
}

void TestSigilboxSalt::requestUnchanged()
{
    QFETCH(QString, tenant);
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(int, saltRequests);

    SaltServer server;
    QVERIFY(server.serve(addr(8), SaltServer::json(R"({"salt":"NaCl"})")));
    Sigilbox box;

    QNetworkRequest request = cdrRequest(addr(8));
    const QNetworkRequest before = request;
    box.addAuthHeaderToRequest(&request, tenant, QHostAddress(addr(8)), username, password);
    // The comparison covers the whole request; the next line checks the names and order of the raw
    // headers as well.
    QVERIFY(request == before);
    QCOMPARE(request.rawHeaderList(), before.rawHeaderList());
    QCOMPARE(server.requests().size(), saltRequests);

    // A null request changes nothing and asks nothing.
    box.addAuthHeaderToRequest(nullptr, "other", QHostAddress(addr(8)), "admin", "secret");
    // The tenant other has no cached salt, so a fetch made for the null request would show in this
    // count.
    QCOMPARE(server.requests().size(), saltRequests);
}

void TestSigilboxSalt::replacesEarlierHeader()
{
    SaltServer server;
    QVERIFY(server.serve(addr(9), SaltServer::json(R"({"salt":"NaCl"})")));
    Sigilbox box;

    QNetworkRequest request = cdrRequest(addr(9));
    request.setRawHeader("X-authenticate", "stale");
    box.addAuthHeaderToRequest(&request, tenant, QHostAddress(addr(9)), "admin", "secret");
    // The exact list shows that the stale value was replaced and not joined by a second
    // X-authenticate.
    QCOMPARE(request.rawHeaderList(), (QList<QByteArray>{"Content-Type", "X-authenticate"}));
    QVERIFY(signedWith(request.rawHeader("X-authenticate"), "admin", tenant, "secret", "NaCl"));
}

// Each of these answers leaves the reply unfinished, so the call has to decide by what it has when
// the time runs out.
void TestSigilboxSalt::timeout_data()
{
    QTest::addColumn<SaltServer::Answer>("answer");
    QTest::addColumn<QString>("expected");

    SaltServer::Answer silent;
    silent.never = true;
    QTest::newRow("no answer") << silent << QString();
    // The body announced is longer than what arrives.
    SaltServer::Answer partial = SaltServer::json(R"({"salt":"Na)");
    // 11 bytes arrive of the 100 announced, and they stop in the middle of the string, so there is
    // no object to read.
    partial.declaredLength = 100;
    QTest::newRow("incomplete body") << partial << QString();
    // What has arrived at the time-out is read: a complete object counts.
    SaltServer::Answer whole = SaltServer::json(R"({"salt":"NaCl"})");
    // All 15 bytes of the object are there although 100 were announced, so its salt is used.
    whole.declaredLength = 100;
    QTest::newRow("complete object, body unfinished") << whole << "NaCl";
}

void TestSigilboxSalt::timeout()
{
    QFETCH(SaltServer::Answer, answer);
    QFETCH(QString, expected);
    const int waitMs = 300;
    SigilboxPrivate::setSaltTimeout(waitMs);

    SaltServer server;
    QVERIFY(server.serve(addr(10), answer));
    Sigilbox box;

    // The thread's events go on while the call waits.
    int ticks = 0;
    // Fires about every 20 ms on this thread, and can do so during the call only if the wait runs
    // an event loop.
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
    ticker.start(20);
    QElapsedTimer waited;
    waited.start();
    QCOMPARE(box.getTenantSalt(tenant, QHostAddress(addr(10)), false), expected);
    // The complete object does not end the wait early either, because the reply never finishes.
    QVERIFY2(waited.elapsed() >= waitMs, qPrintable(QString::number(waited.elapsed())));
    // About 15 ticks fit into 300 ms, but timers may run late, so one is enough.
    QVERIFY(ticks > 0);
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(SigilboxPrivate::saltCache(box).size(), expected.isEmpty() ? 0 : 1);

    // The reply is released, and stopped: its connection closes.
    QCOMPARE(liveReplies(box), 0);
    // The server notices the closed connection only when its events run, so the check is repeated
    // in an event loop until it holds or gives up.
    QTRY_COMPARE(server.openConnections(), 0);
}

// The second row asks for the very tenant whose fetch is under way, where a lock that one thread
// cannot take twice would block for good.
void TestSigilboxSalt::reentrantCall_data()
{
    QTest::addColumn<QString>("innerTenant");
    QTest::newRow("other tenant") << "fast";
    QTest::newRow("tenant being fetched") << "slow";
}

// While the first fetch of a salt waits, an event of the same thread signs
// another request: that call completes within the wait, and so does the
// first one.
void TestSigilboxSalt::reentrantCall()
{
    QFETCH(QString, innerTenant);

    SaltServer server;
    QVERIFY(server.listen(addr(11)));
    SaltServer::Answer slow = SaltServer::json(R"({"salt":"slow-salt"})");
    // Much longer than the 50 ms of the timer below, so the inner call begins while the outer one
    // is still waiting.
    slow.delayMs = 400;
    server.setAnswer(saltTarget("slow"), slow);
    server.setAnswer(saltTarget("fast"), SaltServer::json(R"({"salt":"fast-salt"})"));
    Sigilbox box;
    const QHostAddress address(addr(11));

    bool outerDone = false;
    bool innerDone = false;
    bool innerDoneFirst = false;
    QNetworkRequest inner = cdrRequest(addr(11));
    // The lambda may refer to the locals because it runs inside the outer call, before this
    // function returns.
    QTimer::singleShot(50, this, [&] {
        box.addAuthHeaderToRequest(&inner, innerTenant, address, "admin", "secret");
        innerDone = true;
        // The inner call sits above the outer one on the stack, so the outer wait cannot return
        // before it is done. This is false only if the timer ran after the outer call.
        innerDoneFirst = !outerDone;
    });

    QNetworkRequest outer = cdrRequest(addr(11));
    box.addAuthHeaderToRequest(&outer, "slow", address, "admin", "secret");
    outerDone = true;

    // No event loop runs between the outer call and this line, so the timer must have fired during
    // the wait.
    QVERIFY(innerDone);
    QVERIFY(innerDoneFirst);
    QVERIFY(signedWith(outer.rawHeader("X-authenticate"), "admin", "slow", "secret", "slow-salt"));
    // The server's salts are named after their tenants, for example fast-salt, so a mix-up of the
    // two answers would show in the digest.
    QVERIFY(signedWith(inner.rawHeader("X-authenticate"), "admin", innerTenant, "secret", innerTenant + "-salt"));
    QCOMPARE(SigilboxPrivate::saltCache(box).value(addr(11) + "slow"), QString("slow-salt"));
    QCOMPARE(SigilboxPrivate::saltCache(box).value(addr(11) + innerTenant), innerTenant + "-salt");
}

// Another thread does not pass while a fetch holds the cache, even for a salt
// already cached.
void TestSigilboxSalt::otherThreadWaitsForFetch()
{
    const int answerDelayMs = 300;
    SaltServer server;
    QVERIFY(server.listen(addr(12)));
    SaltServer::Answer slow = SaltServer::json(R"({"salt":"slow-salt"})");
    slow.delayMs = answerDelayMs;
    server.setAnswer(saltTarget("slow"), slow);
    server.setAnswer(saltTarget("cached"), SaltServer::json(R"({"salt":"cached-salt"})"));
    Sigilbox box;
    const QHostAddress address(addr(12));

    QNetworkRequest warmUp = cdrRequest(addr(12));
    // Puts the salt for cached into the cache, so the other thread needs no request of its own
    // later.
    box.addAuthHeaderToRequest(&warmUp, "cached", address, "admin", "secret");
    QVERIFY(warmUp.hasRawHeader("X-authenticate"));

    QElapsedTimer clock;
    // Written by the other thread and read by this one. It stays at -1 if that thread never got
    // through, which fails the check at the end.
    std::atomic<qint64> otherDoneAt{-1};
    QNetworkRequest fromOther = cdrRequest(addr(12));
    std::thread other;
    // The timer can fire only in the event loop of the fetch below, so the other thread starts
    // while the fetch is in progress.
    QTimer::singleShot(50, this, [&] {
        other = std::thread([&] {
            box.addAuthHeaderToRequest(&fromOther, "cached", address, "admin", "secret");
            otherDoneAt = clock.elapsed();
        });
    });

    // Started before the fetch and before the other thread exists, so both measure from the same
    // moment and the thread reads a clock that is already set.
    clock.start();
    QNetworkRequest outer = cdrRequest(addr(12));
    box.addAuthHeaderToRequest(&outer, "slow", address, "admin", "secret");
    // Shows that the timer fired during the fetch; joining a thread that was never started would
    // throw.
    QVERIFY(other.joinable());
    // The join has to come before fromOther is read, since the other thread writes to it.
    other.join();

    QVERIFY(signedWith(outer.rawHeader("X-authenticate"), "admin", "slow", "secret", "slow-salt"));
    QVERIFY(signedWith(fromOther.rawHeader("X-authenticate"), "admin", "cached", "secret", "cached-salt"));
    // The answer left the server no earlier than answerDelayMs after the
    // fetch began; the other thread got through only after it.
    QVERIFY2(otherDoneAt >= answerDelayMs, qPrintable(QString::number(otherDoneAt)));
    // One request for cached and one for slow: the other thread waited but then used the cached
    // salt.
    QCOMPARE(server.requests().size(), 2);
}

// The exchange simulator checks the header with code of its own.
void TestSigilboxSalt::acceptedBySimulator()
{
    // The credentials given here are those the box signs with below, and the salt is the one it
    // has to fetch from the simulator.
    SimulatorProcess checking(addr(18),
                              {"--tenant", "tenant-7", "--salt", "sim-salt", "--user", "op", "--password", "pw"}, 120);
    QVERIFY(checking.start());
    Sigilbox box;
    QNetworkAccessManager client;
    // Keeps a proxy set on the system from taking the requests to loopback.
    client.setProxy(QNetworkProxy::NoProxy);

    // Sends the signed request and returns the HTTP status. Without a response in 10 seconds the
    // attribute is missing and the result is 0, which matches none of the expected values.
    const auto post = [&client](const QNetworkRequest &request) {
        QNetworkReply *reply = client.post(request, QByteArray("<?xml version=\"1.0\"?><tpbx_request><cdr>"
                                                               "</cdr></tpbx_request>"));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // Waiting on a reply that has already finished would use up the full 10 seconds, as the
        // signal does not come again.
        if (!reply->isFinished())
            finished.wait(10000);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        delete reply;
        return status;
    };

    // The first round fetches the salt and the second takes it from the cache; the simulator has
    // to accept both headers.
    for (int round = 0; round < 2; ++round) {
        QNetworkRequest request = cdrRequest(addr(18));
        box.addAuthHeaderToRequest(&request, "tenant-7", QHostAddress(addr(18)), "op", "pw");
        QVERIFY(request.hasRawHeader("X-authenticate"));
        QCOMPARE(post(request), 200);
    }
    QNetworkRequest wrong = cdrRequest(addr(18));
    box.addAuthHeaderToRequest(&wrong, "tenant-7", QHostAddress(addr(18)), "op", "not-pw");
    // The box cannot tell that the password is wrong and signs as usual. The 401 shows that the
    // simulator really checks the digest, so the 200 above means something.
    QCOMPARE(post(wrong), 401);

    int saltRequests = 0;
    for (const QJsonValue &seen : checking.requests())
        saltRequests += seen.toObject().value("path").toString().startsWith("/rest/salt/") ? 1 : 0;
    // Three signed requests were posted but the salt was asked for once, so the second round and
    // the wrong password both used the cached one.
    QCOMPARE(saltRequests, 1);
}

// A QCoreApplication is enough here: it supplies the event loop that sockets, timers and the salt
// wait depend on.
QTEST_GUILESS_MAIN(TestSigilboxSalt)
#include "test_sigilboxsalt.moc"
