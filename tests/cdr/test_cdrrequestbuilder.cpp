#include "cdr/cdrrequestbuilder.h"

#include <QNetworkRequest>
#include <QTimer>
#include <QtTest>

// The pieces of a CDR request: bodies, the V4 URL, the V3 Basic value, the address and header guards.
class TestCdrRequestBuilder : public QObject
{
    Q_OBJECT

private slots:
    void md5Hex_data();
    void md5Hex();
    void buildCdrBody_data();
    void buildCdrBody();
    void buildLegacyCdrBody_data();
    void buildLegacyCdrBody();
    void buildV4Url_data();
    void buildV4Url();
    void legacyAuthorization_data();
    void legacyAuthorization();
    void usableAddress_data();
    void usableAddress();
    void hostAddress_data();
    void hostAddress();
    void unsafeHeaderValuesDropped();
    void refreshPeriod_data();
    void refreshPeriod();
    void widenedCallLimit_data();
    void widenedCallLimit();
};

void TestCdrRequestBuilder::md5Hex_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("hex");
    QTest::newRow("empty") << QString() << "d41d8cd98f00b204e9800998ecf8427e";
    QTest::newRow("ascii") << "secret"
                           << "5ebe2294ecd0e0f08eab7690d2a6ee69";
    // The UTF-8 literal decodes to three characters, which are three bytes in Latin-1 but five in
    // UTF-8, so the digest depends on the encoding that is hashed. The ASCII row cannot tell the
    // two encodings apart.
    QTest::newRow("latin-1 bytes, not utf-8")
        << QString::fromUtf8("\xc3\xa9t\xc3\xa9") << "70b06e3087350c8c4fc3f13e741879f3";
}

void TestCdrRequestBuilder::md5Hex()
{
    QFETCH(QString, text);
    // The leading `::` is needed: inside the class the plain name finds the test slot, which hides
    // the free function of the same name. The same holds for the other calls written this way.
    QTEST(::md5Hex(text), "hex");
}

void TestCdrRequestBuilder::buildCdrBody_data()
{
    QTest::addColumn<QDate>("fromDate");
    QTest::addColumn<QTime>("fromTime");
    // Row values must have exactly the column's type, which is why the rows write quint64(250)
    // rather than a bare 250; an int would fail Qt Test's type check.
    QTest::addColumn<quint64>("callLimit");
    QTest::addColumn<bool>("exclLocal");
    QTest::addColumn<bool>("exclIncoming");
    QTest::addColumn<bool>("exclOutcoming");
    QTest::addColumn<QString>("body");

    const QString head = QStringLiteral("<?xml version=\"1.0\"?><tpbx_request><cdr>");
    const QString tail = QStringLiteral("</cdr></tpbx_request>");
    QTest::newRow("begin, limit, flags")
        << QDate(2021, 3, 5) << QTime(7, 8, 9) << quint64(250) << true << false << true
        << head +
               "<begin>2021-03-05 07:08:09</begin><limit>250</limit><quarnExcludeLocal>true</quarnExcludeLocal>"
               "<quarnExcludeIn>false</quarnExcludeIn><quarnExcludeOut>true</quarnExcludeOut>" +
               tail;
    // The two halves of the start are treated differently: a missing time falls back to 00:00:00,
    // while a missing date drops the whole begin element. A limit of 0 means no limit and leaves
    // the limit element out, whereas a false flag is still written out as false.
    QTest::newRow("invalid time reads midnight, no limit")
        << QDate(2021, 12, 31) << QTime() << quint64(0) << false << true << false
        << head +
               "<begin>2021-12-31 00:00:00</begin><quarnExcludeLocal>false</quarnExcludeLocal>"
               "<quarnExcludeIn>true</quarnExcludeIn><quarnExcludeOut>false</quarnExcludeOut>" +
               tail;
    // The time is valid here, which shows that a time without a date is not sent on its own.
    QTest::newRow("invalid date: no begin")
        << QDate() << QTime(10, 0) << quint64(100000) << false << false << false
        << head +
               "<limit>100000</limit><quarnExcludeLocal>false</quarnExcludeLocal>"
               "<quarnExcludeIn>false</quarnExcludeIn><quarnExcludeOut>false</quarnExcludeOut>" +
               tail;
}

void TestCdrRequestBuilder::buildCdrBody()
{
    QFETCH(QDate, fromDate);
    QFETCH(QTime, fromTime);
    QFETCH(quint64, callLimit);
    QFETCH(bool, exclLocal);
    QFETCH(bool, exclIncoming);
    QFETCH(bool, exclOutcoming);
    QTEST(::buildCdrBody(fromDate, fromTime, callLimit, exclLocal, exclIncoming, exclOutcoming), "body");
}

void TestCdrRequestBuilder::buildLegacyCdrBody_data()
{
    QTest::addColumn<QDate>("fromDate");
    QTest::addColumn<QString>("privacyPassword");
    QTest::addColumn<QString>("body");
    const QString head = QStringLiteral("<?xml version=\"1.0\"?><tpbx_request><cdr>");
    const QString tail = QStringLiteral("</cdr></tpbx_request>");
    // The password appears in the body as 32 hex digits, not as typed, and its element comes
    // before begin. This builder takes no time, so begin reads midnight.
    QTest::newRow("password and date") << QDate(2018, 1, 15) << "privata"
                                       << head +
                                              "<privacy_password>ec7e63e31fd82d7f93445ed627d132ac</privacy_password>"
                                              "<begin>2018-01-15 00:00:00</begin>" +
                                              tail;
    QTest::newRow("no password, no date") << QDate() << QString() << head + tail;
}

void TestCdrRequestBuilder::buildLegacyCdrBody()
{
    QFETCH(QDate, fromDate);
    QFETCH(QString, privacyPassword);
    QTEST(::buildLegacyCdrBody(fromDate, privacyPassword), "body");
}

void TestCdrRequestBuilder::buildV4Url_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QDate>("fromDate");
    QTest::addColumn<QString>("url");
    // Each path segment pairs one field of both dates, first years, then months, then days,
    // without zero padding. With the fixed end of 28 May 2018, a start of 15 January 2018 gives
    // 2018-2018, 1-5 and 15-28.
    QTest::newRow("plain numbers") << "127.0.0.1" << QDate(2018, 1, 15)
                                   << "http://127.0.0.1/rest/cdr/quarn_out/2018-2018/1-5/15-28";
    // An invalid QDate returns 0 for year, month and day, so the URL keeps its shape with 0 as
    // each lower bound.
    QTest::newRow("invalid from date reads 0")
        << "pbx.example" << QDate() << "http://pbx.example/rest/cdr/quarn_out/0-2018/0-5/0-28";
    QTest::newRow("address with port kept")
        << "127.0.0.1:8080" << QDate(2017, 12, 1) << "http://127.0.0.1:8080/rest/cdr/quarn_out/2017-2018/12-5/1-28";
}

void TestCdrRequestBuilder::buildV4Url()
{
    QFETCH(QString, address);
    QFETCH(QDate, fromDate);
    QTEST(::buildV4Url(address, fromDate, QDate(2018, 5, 28)), "url");
}

void TestCdrRequestBuilder::legacyAuthorization_data()
{
    QTest::addColumn<QString>("password");
    // The column is a QByteArray because QTEST reads the expected value with the type of the
    // actual result; a QString column would fail the type check.
    QTest::addColumn<QByteArray>("value");
    // Base64 of "admin:" + md5hex(password), computed outside the code.
    QTest::newRow("password") << "secret" << QByteArray("Basic YWRtaW46NWViZTIyOTRlY2QwZTBmMDhlYWI3NjkwZDJhNmVlNjk=");
    QTest::newRow("empty password") << QString()
                                    << QByteArray("Basic YWRtaW46ZDQxZDhjZDk4ZjAwYjIwNGU5ODAwOTk4ZWNmODQyN2U=");
}

void TestCdrRequestBuilder::legacyAuthorization()
{
    QFETCH(QString, password);
    QTEST(::legacyAuthorization(password), "value");
}

void TestCdrRequestBuilder::usableAddress_data()
{
    // Accepted rows hold a bare host, optionally with a port or in IPv6 brackets. Refused rows
    // hold characters that would give the address another meaning inside a URL, such as a path or
    // user info, or blanks and control characters.
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("usable");
    QTest::newRow("ip") << "127.0.0.1" << true;
    QTest::newRow("name") << "pbx.example.com" << true;
    QTest::newRow("ip with port") << "127.0.0.1:8080" << true;
    QTest::newRow("ipv6 literal") << "[::1]" << true;
    QTest::newRow("empty (fails as a URL without host)") << "" << true;
    QTest::newRow("path") << "127.0.0.1/admin" << false;
    QTest::newRow("query") << "127.0.0.1?x=1" << false;
    QTest::newRow("fragment") << "127.0.0.1#x" << false;
    QTest::newRow("user info") << "user@127.0.0.1" << false;
    QTest::newRow("backslash") << "127.0.0.1\\admin" << false;
    QTest::newRow("blank") << "127.0.0.1 x" << false;
    QTest::newRow("header injection") << "127.0.0.1\r\nX-Injected: 1" << false;
    QTest::newRow("tab") << "127.0.0.1\t" << false;
    QTest::newRow("delete character") << "127.0.0.1\x7f" << false;
}

void TestCdrRequestBuilder::usableAddress()
{
    QFETCH(QString, address);
    QTEST(isUsableExchangeAddress(address), "usable");
}

// A name server that answers `answer` (empty: the name does not resolve) after `afterMs`, without blocking.
static HostLookup standInLookup(int afterMs, const QString &answer, int *asked)
{
    // The captures are copies, so the lookup can outlive this function, but `asked` is copied as a
    // pointer: the counter must live as long as the lookup can be called.
    return [=](const QString &, QObject *context, std::function<void(const QList<QHostAddress> &)> done) {
        ++*asked;
        // Even with a delay of 0 the answer comes from the event loop, never from inside the call.
        // Binding the timer to `context` cancels the answer if that object is destroyed first.
        QTimer::singleShot(afterMs, context, [=] {
            done(answer.isEmpty() ? QList<QHostAddress>() : QList<QHostAddress>{QHostAddress(answer)});
        });
    };
}

void TestCdrRequestBuilder::hostAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("answerAfterMs"); // the stand-in name server; -1: the system's resolver
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("limitMs");
    QTest::addColumn<bool>("lookedUp");
    QTest::addColumn<QString>("expected"); // empty: null; "loopback": any loopback address
    QTest::newRow("ipv4") << "127.0.0.61" << 0 << "127.0.0.99" << 1000 << false << "127.0.0.61";
    QTest::newRow("ipv6") << "::1" << 0 << "127.0.0.99" << 1000 << false << "::1";
    QTest::newRow("with a port") << "127.0.0.61:8080" << 0 << "127.0.0.99" << 1000 << false << "";
    QTest::newRow("empty") << "" << 0 << "127.0.0.99" << 1000 << false << "";
    QTest::newRow("name from the hosts file") << "localhost" << -1 << "" << 10000 << true << "loopback";
    QTest::newRow("slow name server") << "pbx.example.invalid" << 300 << "127.0.0.62" << 5000 << true << "127.0.0.62";
    QTest::newRow("name that does not resolve") << "pbx.example.invalid" << 10 << "" << 5000 << true << "";
    QTest::newRow("name server slower than the limit")
        << "pbx.example.invalid" << 400 << "127.0.0.62" << 100 << true << "";
}

// The lookup never blocks: a literal address is answered before the call returns, a name from the event loop.
void TestCdrRequestBuilder::hostAddress()
{
    QFETCH(QString, address);
    QFETCH(int, answerAfterMs);
    QFETCH(QString, answer);
    QFETCH(int, limitMs);
    QFETCH(bool, lookedUp);
    QFETCH(QString, expected);
    int asked = 0;
    const HostLookup lookup = answerAfterMs < 0 ? HostLookup() : standInLookup(answerAfterMs, answer, &asked);
    QObject context;
    int answers = 0;
    QHostAddress host;
    lookUpExchangeHost(address, &context, limitMs, lookup, [&](const QHostAddress &found) {
        ++answers;
        host = found;
    });
    // No event has been processed since the call, so this separates the two paths: addresses
    // settled without a lookup, including refused ones, have called back once already, while names
    // have not called back yet.
    QCOMPARE(answers, lookedUp ? 0 : 1);
    QVERIFY(QTest::qWaitFor([&] { return answers > 0; }, 20000));
    if (answerAfterMs >= 0)
        QCOMPARE(asked, lookedUp ? 1 : 0);
    // The system decides whether localhost is an IPv4 or an IPv6 loopback address, so no exact
    // address can be expected.
    if (expected == QLatin1String("loopback"))
        QVERIFY(host.isLoopback());
    else
        QCOMPARE(host, expected.isEmpty() ? QHostAddress() : QHostAddress(expected));
    // A late answer of the name server after the limit is not a second outcome.
    if (answerAfterMs > limitMs)
        QTest::qWait(answerAfterMs);
    QCOMPARE(answers, 1);
}

void TestCdrRequestBuilder::unsafeHeaderValuesDropped()
{
    QNetworkRequest request;
    request.setRawHeader("Content-Type", "application/xml");
    request.setRawHeader("X-authenticate", "RestApiUsernameToken Username=\"a\r\nX-Injected: 1\"");
    request.setRawHeader("X-Tabbed", "a\tb");
    // The return value is the number of headers dropped. A value with a line break loses its whole
    // header instead of being cleaned up, and a tab is allowed here although an address may not
    // contain one.
    QCOMPARE(dropUnsafeRawHeaders(request), 1);
    QVERIFY(!request.hasRawHeader("X-authenticate"));
    QCOMPARE(request.rawHeader("Content-Type"), QByteArray("application/xml"));
    QCOMPARE(request.rawHeader("X-Tabbed"), QByteArray("a\tb"));
}

void TestCdrRequestBuilder::refreshPeriod_data()
{
    QTest::addColumn<quint64>("seconds");
    QTest::addColumn<int>("ms");
    QTest::newRow("300 s") << quint64(300) << 300000;
    QTest::newRow("5 s") << quint64(5) << 5000;
    // The result is an int of milliseconds, at most 2147483647, so 2147483 is the largest whole
    // number of seconds that fits. Longer periods are held at 2147483000.
    QTest::newRow("longest") << quint64(2147483) << 2147483000;
    QTest::newRow("one above") << quint64(2147484) << 2147483000;
    // 4294968 s is 4294968000 ms, which cut to 32 bits would leave 704 ms, a refresh more than
    // once a second.
    QTest::newRow("would wrap to a short period") << quint64(4294968) << 2147483000;
    // Multiplying this value by 1000 overflows even 64 bits, so the bound has to be applied before
    // the multiplication.
    QTest::newRow("largest") << std::numeric_limits<quint64>::max() << 2147483000;
}

void TestCdrRequestBuilder::refreshPeriod()
{
    QFETCH(quint64, seconds);
    QTEST(refreshPeriodMs(seconds), "ms");
}

void TestCdrRequestBuilder::widenedCallLimit_data()
{
    QTest::addColumn<quint64>("asked");
    QTest::addColumn<quint64>("wider");
    QTest::newRow("a limit of one") << quint64(1) << quint64(2);
    QTest::newRow("doubled") << quint64(250) << quint64(500);
    QTest::newRow("up to the largest") << quint64(50000) << quint64(100000);
    // Twice 50001 is 100002, above the maximum of 100000, so the result is 0 rather than the
    // maximum itself. buildCdrBody turns that 0 into a request without a limit element.
    QTest::newRow("past the largest: no limit") << quint64(50001) << quint64(0);
    QTest::newRow("the largest: no limit") << quint64(100000) << quint64(0);
    // Zero is already the widest request, so widening it again changes nothing.
    QTest::newRow("no limit stays") << quint64(0) << quint64(0);
}

void TestCdrRequestBuilder::widenedCallLimit()
{
    QFETCH(quint64, asked);
    QTEST(::widenedCallLimit(asked, 100000), "wider");
}

// The GUI-less main still creates a QCoreApplication, which the timers and waits in hostAddress
// need for their event loop.
QTEST_GUILESS_MAIN(TestCdrRequestBuilder)
#include "test_cdrrequestbuilder.moc"
