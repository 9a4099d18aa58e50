/*
 * Feeds in-memory bytes and JSON values to ControlProtocol, EngineFigures and the settings
 * conversion, so no socket or running connector is needed. The table-driven slots cover one reader
 * at a time, refusals included. The two round trips chain the steps: the figures go from record to
 * JSON, to an encoded line, through readMessage and back, while the settings are turned back
 * straight from their JSON. The slots share no state, so they can run alone or in any order.
 */
#include "poll/controlprotocol.h"
#include "poll/enginefigures.h"

#include <QBuffer>
#include <QJsonArray>
#include <QtTest>

// The control socket's language: what is taken as a message and what is refused, and records that cross it whole.
class TestControlProtocol : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test pairs slots by name: readMessage_data() fills a table and readMessage() then runs
    // once per row. Rename both together, or the test loses its rows.
    void readMessage_data();
    void readMessage();
    void unsignedValues_data();
    void unsignedValues();
    void figuresRoundTrip();
    void figuresRefused_data();
    void figuresRefused();
    void settingsRoundTrip();
};

void TestControlProtocol::readMessage_data()
{
    // QFETCH looks columns up by name and type, while the rows below fill them by position, so a
    // new column has to be added to every row in the same place.
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<bool>("message");
    QTest::addColumn<bool>("fatal");
    QTest::addColumn<QString>("problem");

    QTest::newRow("one object") << QByteArray(R"({"op":"status"})"
                                              "\n")
                                << true << false << QString();
    QTest::newRow("CR LF") << QByteArray("{\"op\":\"status\"}\r\n") << true << false << QString();
    // An unfinished line is neither a message nor an error: all three results stay empty or false,
    // which sets it apart from a complete line that is refused.
    QTest::newRow("half a line") << QByteArray(R"({"op":"sta)") << false << false << QString();
    QTest::newRow("not JSON") << QByteArray("show me\n") << false << false << "not JSON";
    QTest::newRow("an array") << QByteArray("[1,2]\n") << false << false << "not a JSON object";
    QTest::newRow("broken UTF-8") << QByteArray("{\"op\":\"\xff\xfe\"}\n") << false << false << "not UTF-8";
    // Our messages never repeat a key; the JSON reader would lose memory over some that do.
    QTest::newRow("a key twice") << QByteArray("{\"a\":{\"b\":1},\"a\":{}}\n") << false << false
                                 << "a key is given twice";
    QTest::newRow("a key twice, escaped")
        << QByteArray("{\"a\":[1],\"\\u0061\":2}\n") << false << false << "a key is given twice";
    // Guards against an overeager duplicate check: a key may come back at another depth, and the
    // strings "a","a" in the array are values, not keys.
    QTest::newRow("the same key in two objects")
        << QByteArray("{\"a\":{\"a\":1,\"b\":{\"a\":[\"a\",\"a\"]}},\"op\":\"x\"}\n") << true << false << QString();
    // 7 bytes before the filler, MaxMessageBytes - 11 of filler and 3 after it make
    // MaxMessageBytes - 1 in all, line end included.
    QTest::newRow("longest message") << QByteArray("{\"op\":\"" +
                                                   QByteArray(ControlProtocol::MaxMessageBytes - 11, 'x') + "\"}\n")
                                     << true << false << QString();
    QTest::newRow("a line too long") << QByteArray("{\"op\":\"" + QByteArray(ControlProtocol::MaxMessageBytes, 'x') +
                                                   "\"}\n")
                                     << false << true << "no line end within";
    // Exactly MaxMessageBytes without a line end is already fatal; one byte less would not be
    // covered by this row.
    QTest::newRow("no line end at all") << QByteArray(ControlProtocol::MaxMessageBytes, ' ') << false << true
                                        << "no line end within";
}

void TestControlProtocol::readMessage()
{
    QFETCH(QByteArray, stream);
    QFETCH(bool, message);
    QFETCH(bool, fatal);
    QFETCH(QString, problem);
    QBuffer device(&stream);
    QVERIFY(device.open(QIODevice::ReadOnly));
    const ControlProtocol::Reading reading = ControlProtocol::readMessage(device);
    QCOMPARE(reading.message.has_value(), message);
    QCOMPARE(reading.fatal, fatal);
    // The problem column holds only a fragment of the expected text, and an empty one demands that
    // no problem is reported at all.
    if (problem.isEmpty())
        QVERIFY2(reading.problem.isEmpty(), qPrintable(reading.problem));
    else
        QVERIFY2(reading.problem.contains(problem), qPrintable(reading.problem));
    // Every accepted row must therefore carry an "op" key, also a row added later.
    if (message)
        QVERIFY(reading.message->contains(QStringLiteral("op")));
}

void TestControlProtocol::unsignedValues_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<quint64>("expected");
    // Refused rows give 0 as the expected value only to fill the column; it is not compared.
    QTest::newRow("a call id") << QJsonValue(QStringLiteral("20261214090102")) << true << quint64(20261214090102);
    QTest::newRow("the largest") << QJsonValue(QStringLiteral("18446744073709551615")) << true
                                 << quint64(18446744073709551615u);
    // 2^64, one above what quint64 holds: it has to be refused, not wrapped to 0 or held at the
    // largest value.
    QTest::newRow("one more") << QJsonValue(QStringLiteral("18446744073709551616")) << false << quint64(0);
    // This row and the next two rule out a lenient parser: C's strtoull takes "+5" and " 5", and
    // turns "-1" into 18446744073709551615.
    QTest::newRow("a sign") << QJsonValue(QStringLiteral("+5")) << false << quint64(0);
    QTest::newRow("negative") << QJsonValue(QStringLiteral("-1")) << false << quint64(0);
    QTest::newRow("spaces") << QJsonValue(QStringLiteral(" 5")) << false << quint64(0);
    QTest::newRow("empty") << QJsonValue(QString()) << false << quint64(0);
    // Numbers travel as text: a JSON number would lose digits beyond 2^53.
    QTest::newRow("a JSON number") << QJsonValue(5) << false << quint64(0);
}

void TestControlProtocol::unsignedValues()
{
    QFETCH(QJsonValue, value);
    QFETCH(bool, ok);
    QFETCH(quint64, expected);
    const std::optional<quint64> n = ControlProtocol::toUnsigned(value);
    QCOMPARE(n.has_value(), ok);
    // The value is read only when there is one, since dereferencing an empty optional is
    // undefined.
    if (ok) {
        QCOMPARE(*n, expected);
        QCOMPARE(ControlProtocol::toUnsigned(ControlProtocol::fromUnsigned(*n)), n);
    }
}

void TestControlProtocol::figuresRoundTrip()
{
    EngineFigures f;
    f.address = QStringLiteral("pbx.example");
    f.intervalSecs = 600;
    f.importedLines = 123;
    f.lastCallId = 99999999999999u;
    // The largest quint64: passing through a double would round it up to 2^64, so this value shows
    // whether the digits survive.
    f.reorderCallId = 18446744073709551615u;
    f.txtDir = QStringLiteral("/srv/cdr");
    // The line break inside the text matters: encode() has to escape it, because a raw one would
    // end the message early for readMessage().
    f.status = QStringLiteral("Ultimo agg. (2026-12-14 09:01:02) NON riuscito:\nConnection refused (errore 1)");
    f.reason = QStringLiteral("Centralino non raggiungibile");
    f.toolTip = QStringLiteral("Ultimo agg. (2026-12-14 09:01:02) NON riuscito");
    f.polling = true;
    f.callsWaiting = true;
    f.waitingSecs = 61;
    f.deliveryError = QStringLiteral("No space left on device");
    f.failedPolls = 2;
    f.lastPollError = QStringLiteral("Connection refused");
    f.lastPollAgeSecs = 5;
    f.runningSecs = 7200;
    f.undeliveredCalls = 4;
    f.deliveredCalls = 119;
    f.alertFailedPolls = 3;
    f.alertWaitSecs = 900;
    f.window = false;
    f.folder = QStringLiteral("/var/lib/tquarn-connector");
    f.version = QStringLiteral("1.0.0");
    QString problem;
    // Through the wire as it goes: encoded, read back as a line.
    QByteArray wire = ControlProtocol::encode(f.toJson());
    QBuffer device(&wire);
    QVERIFY(device.open(QIODevice::ReadOnly));
    const ControlProtocol::Reading reading = ControlProtocol::readMessage(device);
    QVERIFY(reading.message);
    const std::optional<EngineFigures> back = EngineFigures::fromJson(*reading.message, &problem);
    QVERIFY2(back, qPrintable(problem));
    QCOMPARE(back->toJson(), f.toJson());
    // Compared directly as well, because toJson() on both sides would hide a loss that it makes
    // itself: two equally damaged values would still match.
    QCOMPARE(back->reorderCallId, f.reorderCallId);
    QCOMPARE(back->status, f.status);
}

void TestControlProtocol::figuresRefused_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");
    // Undefined cannot be a JSON member, so it serves as the mark for taking the key out.
    QTest::newRow("missing") << "address" << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("text as a flag") << "polling" << QJsonValue(QStringLiteral("true"));
    QTest::newRow("a negative count") << "failedPolls" << QJsonValue(-1);
    QTest::newRow("a fraction") << "waitingSecs" << QJsonValue(1.5);
    // A finite double far outside 64 bits: converting it to an integer is undefined in C++, so the
    // range has to be checked before the conversion.
    QTest::newRow("beyond any integer") << "runningSecs" << QJsonValue(4e98);
    QTest::newRow("an age before none") << "lastPollAgeSecs" << QJsonValue(-2);
    QTest::newRow("a counter as a number") << "deliveredCalls" << QJsonValue(5);
    QTest::newRow("no threshold") << "alertFailedPolls" << QJsonValue(0);
}

void TestControlProtocol::figuresRefused()
{
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    // Starts from default figures and changes one key, so that key alone should cause the refusal.
    QJsonObject object = EngineFigures().toJson();
    if (value.isUndefined())
        object.remove(key);
    else
        object.insert(key, value);
    QString problem;
    QVERIFY(!EngineFigures::fromJson(object, &problem));
    // The problem must name the changed key; otherwise a refusal for some other field would pass
    // unnoticed.
    QVERIFY2(problem.contains(key), qPrintable(problem));
}

void TestControlProtocol::settingsRoundTrip()
{
    SettingsData d;
    d.taddress = QStringLiteral("10.0.0.5");
    d.username = QStringLiteral("cdr");
    d.ttenantDomain = QStringLiteral("acme");
    // Both secrets are distinctive texts so that the search in the encoded bytes below cannot hit
    // anything else.
    d.pwd = QStringLiteral("never-on-the-wire");
    d.pwdPrivacy = QStringLiteral("nor-this");
    d.quarnTxtPath = QStringLiteral("/srv/cdr");
    d.fromDate = QDate(2026, 12, 1);
    d.fromTime = QTime(23, 59, 59);
    d.lastCallId = 20261201235959u;
    d.reorderCallId = 7;
    d.updateInterval = 600;
    d.callLimit = 5000;
    d.Tvers = V3;
    d.exclIncoming = true;
    d.https = true;
    d.httpsPin = QString(64, QLatin1Char('a'));
    const QJsonObject json = ControlProtocol::settingsToJson(d);
    // No secret crosses the socket.
    const QByteArray wire = ControlProtocol::encode(json);
    QVERIFY(!wire.contains("never-on-the-wire"));
    QVERIFY(!wire.contains("nor-this"));

    // The receiver's own settings supply what the JSON leaves out, here the password.
    SettingsData base;
    base.pwd = QStringLiteral("the engine's");
    QString problem;
    const std::optional<SettingsData> back = ControlProtocol::settingsFromJson(json, base, &problem);
    QVERIFY2(back, qPrintable(problem));
    // Compared as JSON, not as records: the passwords differ on purpose, "never-on-the-wire" in
    // one and the base's in the other.
    QCOMPARE(ControlProtocol::settingsToJson(*back), json);
    QCOMPARE(back->pwd, QStringLiteral("the engine's")); // the base's secrets stay

    QJsonObject wrong = json;
    // Well formed as text, but there is no month 13, so checking the pattern alone would not be
    // enough.
    wrong.insert(QStringLiteral("fromDate"), QStringLiteral("2026-13-01"));
    QVERIFY(!ControlProtocol::settingsFromJson(wrong, base, &problem));
    QVERIFY2(problem.contains(QLatin1String("fromDate")), qPrintable(problem));
    // Back to the good settings, so that the date above cannot cause the next refusal.
    wrong = json;
    // 2^32, which would become 0 if cut to 32 bits.
    wrong.insert(QStringLiteral("Tvers"), QStringLiteral("4294967296"));
    QVERIFY(!ControlProtocol::settingsFromJson(wrong, base, &problem));
}

// Runs on QCoreApplication, so no display is needed. The .moc include after it is required because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestControlProtocol)
#include "test_controlprotocol.moc"
