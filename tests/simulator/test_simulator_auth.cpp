/*
 * Checks how the simulator judges credentials: the signed X-authenticate header, the Basic scheme
 * and the salt lookup. Each test run starts its own simulator, sends requests through httpSend()
 * and compares the status, in places also the verdict and reason from the simulator's request
 * record. A fresh process remembers no nonce from an earlier row, so the same fixed header can be
 * used again. The fixed headers need the simulator's clock pinned to their Created stamp.
 */
#include "httpclient.h"
#include "support/simulatorprocess.h"

#include <QCryptographicHash>
#include <QtTest>

// The simulator's own credential checks, against values computed outside
// the code (sha256sum, md5sum, base64 in a shell).
namespace {

// Created "2026-03-01T10:00:00Z", UUID text "{0f8fad5b-d9cb-469f-a165-70867728950e}",
// user "admin", tenant "default", password "secret", salt "c2FsdHktc2FsdA":
const QByteArray kCreated = "2026-03-01T10:00:00Z";
// The digits must be lower case: the row "nonce upper case" sends the same ones in capitals and
// gets "malformed Nonce".
const QByteArray kNonce = "c97e08723eb824c2da5fbb94111313e2";
// Base64 of the raw SHA-256 bytes, not of their hex text. createdWindow() shows the order in which
// the parts are hashed.
const QByteArray kDigest = "PWrhxvhC8JcD1veDmLLVXJxqWRhFJUgh1R7iDYIPO3g=";
// The same Created and Nonce, user o"brien, tenant acme, password "p4ss w0rd", salt "s@lt".
const QByteArray kQuoteDigest = "vllWNUWSXtL955NTo/qVsgK71upbq0Zih+x7afL1LnA=";

// Without a pinned clock the fixed headers would drop out of the accepted window as real time
// moves on.
const QStringList kPinned = {QStringLiteral("--now"), QStringLiteral("2026-03-01T10:00:00Z")};

// Joins the parts as given, with no escaping, so a quote in the user name goes out as it is. The
// scheme word and the blank after a comma belong to the format: knownAnswerHeader_data() breaks
// each of them and expects 401.
QByteArray header(const QByteArray &user, const QByteArray &domain, const QByteArray &digest, const QByteArray &nonce,
                  const QByteArray &created)
{
    return "RestApiUsernameToken Username=\"" + user + "\", Domain=\"" + domain + "\", Digest=\"" + digest +
           "\", Nonce=\"" + nonce + "\", Created=\"" + created + "\"";
}

// This header passes once per simulator process, because its nonce is then used up.
QByteArray knownHeader()
{
    return header("admin", "default", kDigest, kNonce, kCreated);
}

// Asks for everything, with no begin, limit or exclusion, so the outcome depends on the headers.
HttpAnswer postV4new(const SimulatorProcess &sim, const HttpHeaders &headers)
{
    return httpSend("POST", sim.url(QStringLiteral("/rest/cdr/quarn")), v4newBody({}, {}, false, false, false),
                    HttpHeaders{{"Content-Type", "application/xml"}} + headers);
}

} // namespace

// Qt Test runs the private slots as tests. A slot with _data at the end of its name fills the
// rows, and the test of the same name runs once per row. QFETCH finds a column by name, and its
// type must match the one in addColumn().
class TestSimulatorAuth : public QObject
{
    Q_OBJECT
private slots:
    // The digest stays the same when another field changes, so the user "admim" would fail on the
    // digest as well. The reason "unknown user" therefore shows that the user is checked first,
    // and "wrong domain" shows the same for the domain.
    void knownAnswerHeader_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("reason");

        const QByteArray known = knownHeader();
        QTest::newRow("known answer") << known << 200 << QString();
        QTest::newRow("other user") << header("admim", "default", kDigest, kNonce, kCreated) << 401 << "unknown user";
        QTest::newRow("other domain") << header("admin", "acme", kDigest, kNonce, kCreated) << 401 << "wrong domain";
        // The first character P becomes Q, which keeps the length and stays within base64, so the
        // comparison has to refuse it and not a check of the form.
        QTest::newRow("digest changed") << header("admin", "default",
                                                  "QWrhxvhC8JcD1veDmLLVXJxqWRhFJUgh1R7iDYIPO3g=", kNonce, kCreated)
                                        << 401 << "Digest mismatch";
        QTest::newRow("nonce changed") << header("admin", "default", kDigest, "c97e08723eb824c2da5fbb94111313e3",
                                                 kCreated)
                                       << 401 << "Digest mismatch";
        // One second later is still a well-formed stamp. The digest covers Created, so it no
        // longer fits.
        QTest::newRow("created changed") << header("admin", "default", kDigest, kNonce, "2026-03-01T10:00:01Z") << 401
                                         << "Digest mismatch";
        QTest::newRow("nonce upper case")
            << header("admin", "default", kDigest, kNonce.toUpper(), kCreated) << 401 << "malformed Nonce";
        QTest::newRow("created with fraction")
            << header("admin", "default", kDigest, kNonce, "2026-03-01T10:00:00.000Z") << 401 << "malformed Created";
        // The scheme word has 20 characters, so mid(20) keeps the header from the blank before
        // Username onwards.
        QTest::newRow("scheme in lower case")
            << "restApiUsernameToken" + known.mid(20) << 401 << "malformed X-authenticate header";
        QTest::newRow("closing quote missing")
            << known.left(known.size() - 1) << 401 << "malformed X-authenticate header";
        QTest::newRow("blank after comma missing")
            << QByteArray(known).replace(", Domain", ",Domain") << 401 << "malformed X-authenticate header";
        // An empty value makes knownAnswerHeader() leave the header out instead of sending an
        // empty one.
        QTest::newRow("no header") << QByteArray() << 401 << "no X-authenticate header";
    }

    void knownAnswerHeader()
    {
        QFETCH(QByteArray, value);
        QFETCH(int, status);
        QFETCH(QString, reason);
        SimulatorProcess sim(QStringLiteral("127.0.0.42"), kPinned, 60);
        QVERIFY(sim.start());
        const HttpAnswer answer =
            postV4new(sim, value.isEmpty() ? HttpHeaders() : HttpHeaders{{"X-authenticate", value}});
        QCOMPARE(answer.status, status);
        // Reading the record adds nothing to it, so the last entry is the request just sent.
        const QJsonObject seen = sim.requests().last().toObject();
        QCOMPARE(seen.value("verdict").toString(), status == 200 ? QString("ok") : QString("unauthorized"));
        QCOMPARE(seen.value("reason").toString(), reason);
    }

    // A user name with a double quote stands unescaped in the header.
    void userWithQuote()
    {
        // kQuoteDigest holds for exactly this user, tenant, password and salt; a change to one of
        // them needs a new digest.
        SimulatorProcess sim(QStringLiteral("127.0.0.43"),
                             kPinned + QStringList{"--user", "o\"brien", "--tenant", "acme", "--password", "p4ss w0rd",
                                                   "--salt", "s@lt"},
                             60);
        QVERIFY(sim.start());
        const QByteArray value = header("o\"brien", "acme", kQuoteDigest, kNonce, kCreated);
        QCOMPARE(postV4new(sim, {{"X-authenticate", value}}).status, 200);
    }

    // A nonce is good for one request, whichever endpoint saw it first.
    void replayedNonceRefused()
    {
        SimulatorProcess sim(QStringLiteral("127.0.0.44"), kPinned, 60);
        QVERIFY(sim.start());
        // The digest covers neither the method nor the path, so the same header fits the GET and
        // the POST, and the nonce alone tells a second use from the first.
        const HttpHeaders signedHeaders{{"Content-Type", "application/xml"}, {"X-authenticate", knownHeader()}};
        QCOMPARE(httpSend("GET", sim.url("/rest/cdr/quarn_out/2026-2026/1-3/1-1"), {}, signedHeaders).status, 200);
        QCOMPARE(postV4new(sim, {{"X-authenticate", knownHeader()}}).status, 401);
        QCOMPARE(sim.requests().last().toObject().value("reason").toString(), QString("Nonce replayed"));
        QCOMPARE(httpSend("GET", sim.url("/rest/cdr/quarn_out/2026-2026/1-3/1-1"), {}, signedHeaders).status, 401);
    }

    // A refused header does not use up its nonce.
    void refusedHeaderKeepsNonceFree()
    {
        SimulatorProcess sim(QStringLiteral("127.0.0.45"), kPinned, 60);
        QVERIFY(sim.start());
        // If the nonce were stored before the digest is compared, the good header below would be
        // refused as a replay.
        QCOMPARE(postV4new(sim, {{"X-authenticate",
                                  header("admin", "default", "QWrhxvhC8JcD1veDmLLVXJxqWRhFJUgh1R7iDYIPO3g=", kNonce,
                                         kCreated)}})
                     .status,
                 401);
        QCOMPARE(postV4new(sim, {{"X-authenticate", knownHeader()}}).status, 200);
    }

    // Offsets count from the pinned clock, so -301 gives a Created of 09:54:59 and 300 gives
    // 10:05:00. Both ends belong to the window: 300 passes and 301 fails.
    void createdWindow_data()
    {
        QTest::addColumn<int>("offsetSecs");
        QTest::addColumn<int>("status");
        QTest::newRow("301 s early") << -301 << 401;
        QTest::newRow("300 s early") << -300 << 200;
        QTest::newRow("300 s late") << 300 << 200;
        QTest::newRow("301 s late") << 301 << 401;
    }

    // The header is signed with the right password for the shifted stamp, so the window alone
    // decides the status.
    void createdWindow()
    {
        QFETCH(int, offsetSecs);
        QFETCH(int, status);
        SimulatorProcess sim(QStringLiteral("127.0.0.46"), kPinned + QStringList{"--created-window", "300"}, 60);
        QVERIFY(sim.start());
        // For a UTC time Qt::ISODate writes whole seconds and a final Z, such as
        // 2026-03-01T09:55:00Z for -300. A fraction would be refused as malformed.
        const QByteArray created =
            QDateTime(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC).addSecs(offsetSecs).toString(Qt::ISODate).toLatin1();
        const QByteArray nonce =
            QCryptographicHash::hash(created + "{11111111-2222-3333-4444-555555555555}", QCryptographicHash::Md5)
                .toHex();
        // The salt follows the password in braces. The next step takes this hash as hex text, not
        // as raw bytes.
        const QByteArray userPassword =
            QCryptographicHash::hash("secret{c2FsdHktc2FsdA}", QCryptographicHash::Sha256).toHex();
        // The parts are joined in this order with no separator. Another order, or hex in capitals,
        // gives another digest and turns the 200 rows into 401.
        const QByteArray digest =
            QCryptographicHash::hash(nonce + userPassword + "admin" + "default" + created, QCryptographicHash::Sha256)
                .toBase64();
        QCOMPARE(postV4new(sim, {{"X-authenticate", header("admin", "default", digest, nonce, created)}}).status,
                 status);
    }

    // After the user name comes the MD5 hex of the password, where plain Basic has the password
    // itself. With --privacy-password the body must carry a matching hash too; without that option
    // the element may be missing.
    void legacyBasic_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("authorization");
        QTest::addColumn<QByteArray>("privacy");
        QTest::addColumn<int>("status");

        // base64("admin:" + md5("secret")), base64("admin:" + md5("other")), base64("root:" + md5("secret"))
        const QByteArray good = "Basic YWRtaW46NWViZTIyOTRlY2QwZTBmMDhlYWI3NjkwZDJhNmVlNjk=";
        const QByteArray otherPassword = "Basic YWRtaW46Nzk1ZjMyMDJiMTdjYjZiYzNkNGI3NzFkOGM2YzllYWY=";
        const QByteArray otherUser = "Basic cm9vdDo1ZWJlMjI5NGVjZDBlMGYwOGVhYjc2OTBkMmE2ZWU2OQ==";
        // md5("privacy")
        const QByteArray privacyHash = "<privacy_password>21cec257feb15bcc84e0acd5b0773883</privacy_password>";
        const QStringList withPrivacy{"--privacy-password", "privacy"};

        QTest::newRow("admin and md5 of the password") << QStringList() << good << QByteArray() << 200;
        QTest::newRow("md5 of another password") << QStringList() << otherPassword << QByteArray() << 401;
        QTest::newRow("other user") << QStringList() << otherUser << QByteArray() << 401;
        QTest::newRow("password in clear")
            << QStringList() << QByteArray("Basic YWRtaW46c2VjcmV0") << QByteArray() << 401;
        QTest::newRow("no Authorization") << QStringList() << QByteArray() << QByteArray() << 401;
        QTest::newRow("privacy password right") << withPrivacy << good << privacyHash << 200;
        QTest::newRow("privacy password wrong")
            << withPrivacy << good << QByteArray(privacyHash).replace("21cec", "21ced") << 401;
        QTest::newRow("privacy password missing") << withPrivacy << good << QByteArray() << 401;
    }

    // No clock is pinned here, since these credentials carry no time stamp and no nonce.
    void legacyBasic()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, authorization);
        QFETCH(QByteArray, privacy);
        QFETCH(int, status);
        SimulatorProcess sim(QStringLiteral("127.0.0.47"), args, 60);
        QVERIFY(sim.start());
        HttpHeaders headers{{"Content-Type", "application/xml"}};
        if (!authorization.isEmpty()) {
            headers.append({"Authorization", authorization});
        }
        // The begin stamp is complete, so a 401 comes from the credentials and not from the
        // selection. An empty privacy adds nothing to the body.
        const QByteArray body = "<?xml version=\"1.0\"?><tpbx_request><cdr>" + privacy +
                                "<begin>2026-03-01 00:00:00</begin></cdr></tpbx_request>";
        QCOMPARE(httpSend("POST", sim.url("/rest/cdr/quarn/out"), body, headers).status, status);
    }

    void salt_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("salt");
        QTest::newRow("configured tenant") << "/rest/salt/acme" << 200 << QByteArray("s@lt");
        QTest::newRow("other tenant") << "/rest/salt/default" << 404 << QByteArray();
        QTest::newRow("no tenant") << "/rest/salt/" << 404 << QByteArray();
    }

    // The request carries no credentials and --no-auth is not given. A client needs the salt
    // before it can compute a digest, so this endpoint has to answer without one.
    void salt()
    {
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QByteArray, salt);
        SimulatorProcess sim(QStringLiteral("127.0.0.48"), {"--tenant", "acme", "--salt", "s@lt"}, 60);
        QVERIFY(sim.start());
        const HttpAnswer answer = httpSend("GET", sim.url(path), {}, {{"Accept", "application/json"}});
        QCOMPARE(answer.status, status);
        if (status == 200) {
            QCOMPARE(QJsonDocument::fromJson(answer.body).object().value("salt").toString().toLatin1(), salt);
            QCOMPARE(answer.contentType, QByteArray("application/json"));
        }
    }
};

// This main creates a QCoreApplication, which the event loop in httpSend() needs.
QTEST_GUILESS_MAIN(TestSimulatorAuth)
#include "test_simulator_auth.moc"
