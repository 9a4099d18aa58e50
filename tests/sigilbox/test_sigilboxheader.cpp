/*
 * Checks how a password is hashed with its salt and how the header value is built from the result.
 * Fixed rows compare whole strings, while shape and freshWithinOneSecond leave the clock and the
 * UUID source alone and take the value apart with splitHeader. authHeader gets its time and UUID
 * as arguments; generateAuthHeader takes them from replaceable sources, which FixedSources sets
 * for one scope, and both must give the same text. Those sources are shared state, so they have to
 * be put back before the next test.
 */
#include "sigilbox/sigilbox.h"
#include "sigilbox/sigilbox_p.h"

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QtTest>

// The salted password and the "X-authenticate" value, without network. The
// expected values were computed outside the code with sha256sum, md5sum and
// base64 over the UTF-8 texts.
class TestSigilboxHeader : public QObject
{
    Q_OBJECT

private slots:
    void calculateUserPassword_data();
    void calculateUserPassword();
    void knownAnswer_data();
    void knownAnswer();
    void emptyArgument_data();
    void emptyArgument();
    void shape_data();
    void shape();
    void freshWithinOneSecond();
    void isQObject();

private:
    // One object serves the test functions; the clock and the UUID source are set through static
    // calls, not on it.
    Sigilbox m_box;
};

namespace {

struct HeaderParts
{
    QString username, domain, digest, nonce, created;
};

// Splits a header value into its pieces; false when it does not have the
// eleven-piece shape.
bool splitHeader(const QString &header, HeaderParts *parts)
{
    // The user name and domain groups are greedy, so a quote inside a name stays in its capture:
    // ad"min is followed by the literal text of the next piece, which fixes the end. A SHA-256 of
    // 32 bytes is 44 base64 characters, 43 and one equals sign.
    static const QRegularExpression shape(
        QStringLiteral("^RestApiUsernameToken Username=\"(.*)\", Domain=\"(.*)\", Digest=\"([A-Za-z0-9+/]{43}=)\", "
                       "Nonce=\"([0-9a-f]{32})\", Created=\"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)\"$"));
    const QRegularExpressionMatch m = shape.match(header);
    if (!m.hasMatch())
        return false;
    *parts = {m.captured(1), m.captured(2), m.captured(3), m.captured(4), m.captured(5)};
    return true;
}

// Gives the 64 lower-case hex characters, not the 32 raw bytes. The digest is taken over this
// text, so another letter case would change it.
QString sha256Hex(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Kept at namespace scope because the lambdas handed to the seams capture nothing and read their
// values from here. Only one FixedSources can therefore be in use at a time.
QDateTime fixedCreated;
QUuid fixedUuid;

// Installs a fixed clock and UUID for one scope.
class FixedSources
{
public:
    FixedSources(const QDateTime &created, const QUuid &uuid)
    {
        // The values are set first, so a source is never installed while it would still return an
        // older value.
        fixedCreated = created;
        fixedUuid = uuid;
        // The setter hands back the source it replaced, which the destructor needs.
        m_clock = SigilboxPrivate::setClock([] { return fixedCreated; });
        m_uuid = SigilboxPrivate::setUuidSource([] { return fixedUuid; });
    }
    // Runs also when a failed QCOMPARE returns early from the test, so the tests after it get the
    // earlier sources back.
    ~FixedSources()
    {
        SigilboxPrivate::setClock(m_clock);
        SigilboxPrivate::setUuidSource(m_uuid);
    }

private:
    SigilboxPrivate::Clock m_clock;
    SigilboxPrivate::UuidSource m_uuid;
};

} // namespace

void TestSigilboxHeader::calculateUserPassword_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("salt");
    QTest::addColumn<QString>("expected");

    QTest::newRow("ascii") << "secret"
                           << "c2FsdHktc2FsdA"
                           << "af8019a30ffe94371ff730d10b07990df751ff7f9c205fa04bbc5027b617bfac";
    QTest::newRow("utf-8") << QStringLiteral("pässwörd") << QStringLiteral("sälz")
                           << "4e5513f12f430964db54c8becf152a5d5ded7809b2050cea213aef323cb46dbd";
    // An empty or null password or salt gives an empty result instead of the hash of the remaining
    // text.
    QTest::newRow("empty password") << ""
                                    << "salt" << QString();
    QTest::newRow("empty salt") << "secret"
                                << "" << QString();
    QTest::newRow("null password") << QString() << "salt" << QString();
    QTest::newRow("null salt") << "secret" << QString() << QString();
}

void TestSigilboxHeader::calculateUserPassword()
{
    QFETCH(QString, password);
    QFETCH(QString, salt);
    QFETCH(QString, expected);
    const QString result = m_box.calculateUserPassword(password, salt);
    QCOMPARE(result, expected);
    QCOMPARE(result.isEmpty(), expected.isEmpty());
}

// The second row crosses a day and a month: 01:59:59.750 on 1 March 2020, two hours ahead of UTC,
// is 23:59:59 on 29 February in Created.
void TestSigilboxHeader::knownAnswer_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("salt");
    QTest::addColumn<QDateTime>("created");
    QTest::addColumn<QString>("uuid");
    QTest::addColumn<QString>("expected");

    QTest::newRow("admin")
        << "admin"
        << "default"
        << "secret"
        << "c2FsdHktc2FsdA" << QDateTime(QDate(2018, 5, 28), QTime(9, 15, 42), Qt::UTC)
        << "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"
        << "RestApiUsernameToken Username=\"admin\", Domain=\"default\", "
           "Digest=\"I2PCGyjbtrZH2kv0O79D9zlQy2dCTHzcLpAOLSLO3z4=\", Nonce=\"55a67933907c8492e660d75bb19ad4b1\", "
           "Created=\"2018-05-28T09:15:42Z\"";
    // The quote in the user name stays as it is; the clock's milliseconds
    // and its time zone do not reach Created.
    QTest::newRow("quote, utf-8, offset clock")
        << QStringLiteral("ü\"ser") << "tenant-1"
        << "p\"w"
        << "x" << QDateTime(QDate(2020, 3, 1), QTime(1, 59, 59, 750), Qt::OffsetFromUTC, 2 * 3600)
        << "{00000000-0000-0000-0000-000000000000}"
        << QStringLiteral("RestApiUsernameToken Username=\"ü\"ser\", Domain=\"tenant-1\", "
                          "Digest=\"8jRcB1YSfs+lofazgdLcA6VkcX7Kf4Weoc+65EyTo+E=\", "
                          "Nonce=\"e4a900434b1afb3192c6652fe89b3962\", Created=\"2020-02-29T23:59:59Z\"");
}

void TestSigilboxHeader::knownAnswer()
{
    QFETCH(QString, username);
    QFETCH(QString, domain);
    QFETCH(QString, password);
    QFETCH(QString, salt);
    QFETCH(QDateTime, created);
    QFETCH(QString, uuid);
    QFETCH(QString, expected);

    QCOMPARE(SigilboxPrivate::authHeader(username, domain, password, salt, created, QUuid(uuid)), expected);
    // The public operation reads the clock and the UUID through the seams.
    const FixedSources sources(created, QUuid(uuid));
    // The same row must give the same text here, so this call may add nothing of its own to the
    // header.
    QCOMPARE(m_box.generateAuthHeader(username, domain, password, salt), expected);
}

void TestSigilboxHeader::emptyArgument_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<bool>("null");
    const char *names[] = {"username", "domain", "password", "salt"};
    // Four arguments, each once empty and once null, give eight rows; which is the index into args
    // in the test.
    for (int i = 0; i < 4; ++i) {
        QTest::addRow("%s empty", names[i]) << i << false;
        QTest::addRow("%s null", names[i]) << i << true;
    }
}

void TestSigilboxHeader::emptyArgument()
{
    QFETCH(int, which);
    QFETCH(bool, null);
    QStringList args{"admin", "default", "secret", "salt"};
    // QString() is null, while the conversion from an empty literal gives a string that is empty
    // but not null. Both have to be refused.
    args[which] = null ? QString() : QLatin1String("");
    QVERIFY(m_box.generateAuthHeader(args[0], args[1], args[2], args[3]).isEmpty());
    // The same object still signs with the four arguments filled, so the empty result above came
    // from the one blanked argument.
    QVERIFY(!m_box.generateAuthHeader("admin", "default", "secret", "salt").isEmpty());
}

void TestSigilboxHeader::shape_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("domain");
    QTest::newRow("plain") << "admin"
                           << "default";
    QTest::newRow("double quote in user name") << "ad\"min"
                                               << "default";
    QTest::newRow("comma and utf-8") << QStringLiteral("Müller, Jörg") << QStringLiteral("tenant ä");
}

void TestSigilboxHeader::shape()
{
    QFETCH(QString, username);
    QFETCH(QString, domain);
    // The last check looks for this password in the header, so no row may use a user name or
    // domain that contains it.
    const QString password = "secret", salt = "NaCl";

    const QDateTime before = QDateTime::currentDateTimeUtc();
    const QString header = m_box.generateAuthHeader(username, domain, password, salt);
    const QDateTime after = QDateTime::currentDateTimeUtc();

    HeaderParts parts;
    QVERIFY2(splitHeader(header, &parts), qPrintable(header));
    QCOMPARE(parts.username, username);
    QCOMPARE(parts.domain, domain);
    // For example 2018-05-28T09:15:42Z, which is 20 characters.
    QCOMPARE(parts.created.size(), 20);
    const QDateTime created = QDateTime::fromString(parts.created, Qt::ISODate);
    QCOMPARE(created.timeSpec(), Qt::UTC);
    // Created has whole seconds. A call at 10:00:00.700 writes 10:00:00, which is earlier than
    // before, so the milliseconds are taken off before comparing.
    QVERIFY(created >= before.addMSecs(-before.time().msec()));
    QVERIFY(created <= after);
    // The digest recomputed from the header's own Nonce and Created.
    const QString recomputed = QString::fromLatin1(
        QCryptographicHash::hash(
            (parts.nonce + sha256Hex(password + "{" + salt + "}") + username + domain + parts.created).toUtf8(),
            QCryptographicHash::Sha256)
            .toBase64());
    // The pieces are joined without separators in the order nonce, hashed password, user name,
    // domain, created. Any other order gives another digest.
    QCOMPARE(parts.digest, recomputed);
    QVERIFY(!header.contains(password));
}

void TestSigilboxHeader::freshWithinOneSecond()
{
    // Two headers for the same credentials must differ even when their Created is the same.
    HeaderParts first, second;
    // Retried only if the second changed between the two calls.
    for (int attempt = 0; attempt < 5; ++attempt) {
        QVERIFY(splitHeader(m_box.generateAuthHeader("admin", "default", "secret", "salt"), &first));
        QVERIFY(splitHeader(m_box.generateAuthHeader("admin", "default", "secret", "salt"), &second));
        if (first.created == second.created)
            break;
    }
    // Fails when none of the five attempts got both calls into one second; the checks below would
    // then prove less, as a new Created alone changes the digest.
    QCOMPARE(first.created, second.created);
    QVERIFY(first.nonce != second.nonce);
    QVERIFY(first.digest != second.digest);
}

// The box is a child of the parent on the stack and is deleted with it, so the test has no delete
// of its own.
void TestSigilboxHeader::isQObject()
{
    QObject parent;
    auto *box = new Sigilbox(&parent);
    QCOMPARE(box->parent(), &parent);
    QCOMPARE(box->metaObject()->className(), "Sigilbox");
    // The cast back from QObject succeeds only if the class has its own meta-object.
    QCOMPARE(qobject_cast<Sigilbox *>(static_cast<QObject *>(box)), box);
    QVERIFY(SigilboxPrivate::manager(*box));
    // As a child of the box, the network manager is destroyed together with it.
    QCOMPARE(SigilboxPrivate::manager(*box)->parent(), box);
}

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestSigilboxHeader)
#include "test_sigilboxheader.moc"
