/*
 * Checks which calls the simulator serves for each form of request, how injected faults look to a
 * client, what the request record holds and how the process starts and stops. A typical test
 * starts a simulator, fills its store through addCalls() or --calls, sends requests with
 * httpSend() and compares the answer with the store or the record. Store, record and pending
 * faults belong to one process, so no test or row depends on an earlier one. Some tests use the
 * same loopback address and must therefore run one after another.
 */
#include "httpclient.h"
#include "support/simulatorprocess.h"

#include <QtTest>

#include <signal.h>

// What the simulator serves and how its faults, record and life cycle behave.
namespace {

// Start 01/03 10:00 ends 10:00:59; 2 ends 10:04:59 (no duration); 3 ends
// 02/03 09:59:59; 4 starts 02/03 and ends 03/03 00:00:59; "garbage" has no
// date and is always served.
const QByteArray kStore = "TPBX 1 01/03/2026 10:00:00 local 0:01:00 201 202\n"
                          "TPBX  2   01/03/2026 10:05:00  incoming  0:00:00 3331234567 201\n"
                          "TPBX 3 02/03/2026 09:00:00 outgoing 1:00:00 201 0612345678\n"
                          "garbage\n"
                          "TPBX 4 02/03/2026 23:59:00 incoming 0:02:00 3339876543 202\n"
                          "TPBX 5 03/03/2026 08:00:00 local 0:00:30 203 201\n";

// The served lines as "1,2,g,..." ("g" for a line that is not a call).
QString servedIds(const QByteArray &body)
{
    QStringList ids;
    // The final newline makes split() return an empty last item, which must not count as a line.
    for (const QByteArray &line : body.split('\n')) {
        if (line.isEmpty()) {
            continue;
        }
        // simplified() reduces the uneven blanks to single ones, so item 1 is the id: "TPBX  2
        // 01/03/2026" gives "2". The whole of kStore gives "1,2,3,g,4,5".
        ids << (line.startsWith("TPBX ") ? QString::fromLatin1(line.simplified().split(' ').at(1)) : QString("g"));
    }
    return ids.join(',');
}

const HttpHeaders kXml{{"Content-Type", "application/xml"}};

} // namespace

// Tests of selection and faults pass --no-auth, so a status there says nothing about credentials.
// requestRecord() leaves the checks on because it needs a refused request.
class TestSimulatorService : public QObject
{
    Q_OBJECT
private slots:
    // A call is served if its end, which is start plus duration minus one second, is not before
    // begin. The limit counts the calls that pass begin and the exclusions. Lines that are not
    // calls are served as well until the limit is reached.
    void v4newSelection_data()
    {
        QTest::addColumn<QByteArray>("begin");
        QTest::addColumn<QByteArray>("limit");
        QTest::addColumn<int>("exclusions"); // bits: local, incoming, outgoing
        QTest::addColumn<QString>("expected");

        QTest::newRow("everything") << QByteArray() << QByteArray() << 0 << "1,2,3,g,4,5";
        QTest::newRow("begin equal to an end stamp")
            << QByteArray("2026-03-01 10:04:59") << QByteArray() << 0 << "2,3,g,4,5";
        // 10:05:00 is the start of call 2, but without duration it ends one second earlier, at
        // 10:04:59, and so drops out.
        QTest::newRow("begin one second later") << QByteArray("2026-03-01 10:05:00") << QByteArray() << 0 << "3,g,4,5";
        // Call 4 starts on 2 March and ends on 3 March at 00:00:59, so it is served here. For the
        // same stamp the V3 form in byStartDate_data() leaves it out.
        QTest::newRow("begin by end, not start") << QByteArray("2026-03-03 00:00:00") << QByteArray() << 0 << "g,4,5";
        QTest::newRow("limit") << QByteArray() << QByteArray("2") << 0 << "1,2";
        // Call 3 fills the limit, so the "garbage" line after it in the store is not reached.
        QTest::newRow("limit reached stops before junk") << QByteArray() << QByteArray("3") << 0 << "1,2,3";
        QTest::newRow("begin and limit") << QByteArray("2026-03-01 10:04:59") << QByteArray("2") << 0 << "2,3";
        QTest::newRow("limit above the store") << QByteArray() << QByteArray("100") << 0 << "1,2,3,g,4,5";
        QTest::newRow("no local") << QByteArray() << QByteArray() << 1 << "2,3,g,4";
        QTest::newRow("no incoming") << QByteArray() << QByteArray() << 2 << "1,3,g,5";
        QTest::newRow("no outgoing") << QByteArray() << QByteArray() << 4 << "1,2,g,4,5";
        // Call 1 is local and is left out without using up the limit, so 2 and 3 are the two calls
        // served.
        QTest::newRow("limit counts served calls only") << QByteArray() << QByteArray("2") << 1 << "2,3";
        // 7 sets all three bits. The line without a call type matches no exclusion and remains.
        QTest::newRow("all excluded") << QByteArray() << QByteArray() << 7 << "g";
    }

    void v4newSelection()
    {
        QFETCH(QByteArray, begin);
        QFETCH(QByteArray, limit);
        QFETCH(int, exclusions);
        QFETCH(QString, expected);
        SimulatorProcess sim(QStringLiteral("127.0.0.50"), {"--no-auth"}, 60);
        QVERIFY(sim.start());
        QVERIFY(sim.addCalls(kStore));
        // Each masked bit converts to a bool: exclusions 4 gives 0, 0 and 4, so false, false and
        // true.
        const HttpAnswer answer =
            httpSend("POST", sim.url("/rest/cdr/quarn"),
                     v4newBody(begin, limit, exclusions & 1, exclusions & 2, exclusions & 4), kXml);
        QCOMPARE(answer.status, 200);
        QCOMPARE(answer.contentType, QByteArray("text/plain"));
        QCOMPARE(servedIds(answer.body), expected);
        // servedIds() would overlook a missing final newline or a carriage return, so both are
        // checked on the raw body.
        QVERIFY(answer.body.endsWith('\n'));
        QVERIFY(!answer.body.contains('\r'));
    }

    // A body the exchange cannot read is refused, never answered as if
    // nothing had been asked.
    void malformedV4newBody_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("flag not a boolean") << QByteArray(v4newBody({}, {}, false, false, false))
                                                   .replace("<quarnExcludeIn>false", "<quarnExcludeIn>no");
        // v4newBody() inserts begin and limit unchecked, so it can build these bad bodies itself.
        // The flags are bools, which is why the first row needs replace().
        QTest::newRow("limit not a number") << v4newBody({}, "ten", false, false, false);
        QTest::newRow("begin without time") << v4newBody("2026-03-01", {}, false, false, false);
        QTest::newRow("no tpbx_request") << QByteArray("<cdr><limit>5</limit></cdr>");
        QTest::newRow("empty") << QByteArray();
    }

    void malformedV4newBody()
    {
        QFETCH(QByteArray, body);
        // With calls in the store, a body mistaken for one without a selection would bring back
        // 200 and data.
        SimulatorProcess sim(QStringLiteral("127.0.0.49"), {"--no-auth", "--calls", "3"}, 60);
        QVERIFY(sim.start());
        QCOMPARE(httpSend("POST", sim.url("/rest/cdr/quarn"), body, kXml).status, 400);
        QCOMPARE(sim.requests().last().toObject().value("verdict").toString(), QString("bad-request"));
    }

    // Junk lines come between the calls of an answer, never in the store, and
    // do not count towards the limit. Generated calls join the store.
    void junkLines()
    {
        SimulatorProcess sim(QStringLiteral("127.0.0.49"), {"--no-auth", "--calls", "30", "--junk"}, 60);
        QVERIFY(sim.start());
        const HttpAnswer answer =
            httpSend("POST", sim.url("/rest/cdr/quarn"), v4newBody({}, "20", false, false, false), kXml);
        QCOMPARE(answer.status, 200);
        int calls = 0;
        int junk = 0;
        // chopped(1) takes off the final newline; otherwise split() would return an empty last
        // item that counts as junk.
        for (const QByteArray &line : answer.body.chopped(1).split('\n')) {
            // A line that starts like a call but has fewer than five fields counts as junk too.
            const bool call = line.startsWith("TPBX ") && line.simplified().split(' ').size() >= 5;
            calls += call;
            junk += !call;
        }
        // The answer holds exactly 20 calls with the junk lines on top, so junk did not take the
        // place of a call.
        QCOMPARE(calls, 20);
        QVERIFY(junk >= 3);
        // The store still has one line for each of the 30 generated calls.
        QCOMPARE(sim.calls().count('\n'), 30);
        QVERIFY(!sim.calls().contains("Call detail records"));
        QVERIFY(sim.generateCalls(5));
        QCOMPARE(sim.calls().count('\n'), 35);
    }

    // Both forms select by the start of a call. The V4 path holds from-to pairs for year, month
    // and day, so 2026-2026/3-3/1-3 means 1 March to 3 March 2026, both days included.
    void byStartDate_data()
    {
        QTest::addColumn<QString>("generation");
        QTest::addColumn<QByteArray>("what"); // V3: begin; V4: the path's date part
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("expected");

        QTest::newRow("V3 no begin") << "V3" << QByteArray() << 200 << "1,2,3,g,4,5";
        QTest::newRow("V3 from the second day") << "V3" << QByteArray("2026-03-02 00:00:00") << 200 << "3,g,4,5";
        QTest::newRow("V3 from the last day") << "V3" << QByteArray("2026-03-03 00:00:00") << 200 << "g,5";
        QTest::newRow("V3 begin not a date") << "V3" << QByteArray("yesterday") << 400 << "";
        // The last day counts in full, so call 4, which starts at 23:59:00, is served.
        QTest::newRow("V4 one day") << "V4" << QByteArray("2026-2026/3-3/2-2") << 200 << "3,g,4";
        // Zeros in the from halves mean no lower bound. The to halves give 1 March 2026, which
        // leaves calls 1 and 2 and the undated line.
        QTest::newRow("V4 no lower bound") << "V4" << QByteArray("0-2026/0-3/0-1") << 200 << "1,2,g";
        QTest::newRow("V4 whole range") << "V4" << QByteArray("2026-2026/3-3/1-3") << 200 << "1,2,3,g,4,5";
        QTest::newRow("V4 leading zero") << "V4" << QByteArray("2026-2026/03-3/1-3") << 400 << "";
        // The to halves give 30 February 2026. The range is refused and not moved to a nearby
        // date.
        QTest::newRow("V4 impossible to-date") << "V4" << QByteArray("2026-2026/3-2/1-30") << 400 << "";
    }

    void byStartDate()
    {
        QFETCH(QString, generation);
        QFETCH(QByteArray, what);
        QFETCH(int, status);
        QFETCH(QString, expected);
        SimulatorProcess sim(QStringLiteral("127.0.0.51"), {"--no-auth"}, 60);
        QVERIFY(sim.start());
        QVERIFY(sim.addCalls(kStore));
        // V3 posts its begin in an XML body and leaves the element out when it is empty. V4 sends
        // no body and puts the whole range in the path.
        const HttpAnswer answer =
            generation == "V3" ? httpSend("POST", sim.url("/rest/cdr/quarn/out"),
                                          "<?xml version=\"1.0\"?><tpbx_request><cdr>" +
                                              (what.isEmpty() ? QByteArray() : "<begin>" + what + "</begin>") +
                                              "</cdr></tpbx_request>",
                                          kXml)
                               : httpSend("GET", sim.url("/rest/cdr/quarn_out/" + QString::fromLatin1(what)), {}, kXml);
        QCOMPARE(answer.status, status);
        if (status == 200) {
            QCOMPARE(servedIds(answer.body), expected);
        }
    }

    // The next "count" CDR requests get the fault, the one after is answered
    // normally.
    void faults_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("bodyBytes"); // -1: the whole answer
        // Qt's network layer sends a request once more when its connection
        // closes before any byte of an answer.
        QTest::addColumn<int>("attempts");

        using E = QNetworkReply::NetworkError;
        // The text has 18 characters. sizeof also counts the closing zero of the literal, hence
        // the minus 1.
        QTest::newRow("status") << QJsonObject{{"mode", "status"}, {"status", 503}} << 503
                                << int(E::ServiceUnavailableError) << int(sizeof "simulated failure\n" - 1) << 1;
        QTest::newRow("delay") << QJsonObject{{"mode", "delay"}, {"delayMs", 400}} << 200 << int(E::NoError) << -1 << 1;
        // No byte of an answer comes, so the client's own transfer timeout ends the wait. That
        // shows as a cancelled operation with status 0.
        QTest::newRow("hang") << QJsonObject{{"mode", "hang"}} << 0 << int(E::OperationCanceledError) << 0 << 1;
        // Because Qt repeats the request by itself, one httpSend() uses up two of the fault's
        // count.
        QTest::newRow("close") << QJsonObject{{"mode", "close"}} << 0 << int(E::RemoteHostClosedError) << 0 << 2;
        // The announced length is larger than the 30 bytes sent, so Qt notices that the connection
        // closed too early.
        QTest::newRow("truncate, whole length announced")
            << QJsonObject{{"mode", "truncate"}, {"bytes", 30}} << 200 << int(E::RemoteHostClosedError) << 30 << 1;
        // The announced length matches the 30 bytes sent, so the client sees a complete answer and
        // no error. The loss shows only in the content.
        QTest::newRow("truncate, cut length announced")
            << QJsonObject{{"mode", "truncate"}, {"bytes", 30}, {"announce", "cut"}} << 200 << int(E::NoError) << 30
            << 1;
    }

    void faults()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(int, status);
        QFETCH(int, error);
        QFETCH(int, bodyBytes);
        QFETCH(int, attempts);
        SimulatorProcess sim(QStringLiteral("127.0.0.52"), {"--no-auth", "--calls", "20"}, 60);
        QVERIFY(sim.start());
        // A request without selection must return the store byte for byte, so this copy is the
        // reference for the answers below.
        const QByteArray whole = sim.calls();
        // Enough for two faulty exchanges. For "close" that is 2 * 2 = 4 requests, so the third
        // exchange is the fifth request and passes.
        fault.insert("count", 2 * attempts);
        QVERIFY(sim.injectFault(fault));
        const QString mode = fault.value("mode").toString();

        for (int i = 0; i < 3; ++i) {
            const bool faulty = i < 2;
            // A hang lasts as long as the timeout allows, so that mode waits one second instead of
            // ten.
            const HttpAnswer answer =
                httpSend("POST", sim.url("/rest/cdr/quarn"), v4newBody({}, {}, false, false, false), kXml,
                         mode == "hang" ? 1000 : 10000);
            QCOMPARE(answer.status, faulty ? status : 200);
            QCOMPARE(int(answer.error), faulty ? error : int(QNetworkReply::NoError));
            // An answer that is normal or merely delayed equals the whole store. A truncated one
            // must be its first 30 bytes. For the 503 text and the empty bodies the length is
            // compared.
            if (!faulty || bodyBytes < 0) {
                QCOMPARE(answer.body, whole);
            } else if (status == 200) {
                QCOMPARE(answer.body, whole.left(bodyBytes));
            } else {
                QCOMPARE(answer.body.size(), bodyBytes);
            }
            if (faulty && mode == "delay") {
                QVERIFY(answer.elapsedMs >= 400);
            }
        }
        const QJsonArray seen = sim.requests();
        // The record counts requests as they reached the simulator, repeats included: 3 entries
        // with one attempt each, 5 for "close". The last faulty entry is at index 2 * attempts -
        // 1, and the good one follows it.
        QCOMPARE(seen.size(), 2 * attempts + 1);
        QCOMPARE(seen.at(2 * attempts - 1).toObject().value("verdict").toString(), "fault:" + mode);
        QCOMPARE(seen.at(2 * attempts).toObject().value("verdict").toString(), QString("ok"));
    }

    // The five calls from --calls are part of each count: 5 + 10000 lines, or 5 + 1 where the
    // added line is 1048576 bytes long.
    void largeAnswer_data()
    {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("longest");
        QTest::newRow("many lines") << QJsonObject{{"mode", "large"}, {"lines", 10000}} << 10005 << 0;
        QTest::newRow("one long line") << QJsonObject{{"mode", "large"}, {"lineBytes", 1 << 20}} << 6 << (1 << 20);
    }

    // The extra calls join the store, so they are served again later and
    // their ids keep rising.
    void largeAnswer()
    {
        QFETCH(QJsonObject, fault);
        QFETCH(int, lines);
        QFETCH(int, longest);
        SimulatorProcess sim(QStringLiteral("127.0.0.53"), {"--no-auth", "--calls", "5", "--quiet"}, 60);
        QVERIFY(sim.start());
        QVERIFY(sim.injectFault(fault));
        // Generous time: sanitizer builds on a busy machine are slow.
        const HttpAnswer answer =
            httpSend("POST", sim.url("/rest/cdr/quarn"), v4newBody({}, {}, false, false, false), kXml, 60000);
        QCOMPARE(answer.status, 200);
        QCOMPARE(answer.body.count('\n'), lines);
        // The store is read after the answer, so equality shows that the added calls stayed in it.
        QCOMPARE(answer.body, sim.calls());
        if (longest > 0) {
            // split() adds an empty item after the final newline, so the last real line is at
            // lines - 1, and its size leaves the newline out. Ids rise by one, so 1005 follows the
            // generated calls 1000 to 1004.
            const QByteArray last = answer.body.split('\n').at(lines - 1);
            QCOMPARE(last.size(), longest);
            QCOMPARE(last.simplified().split(' ').at(1), QByteArray("1005"));
        }
        QCOMPARE(sim.requests().last().toObject().value("verdict").toString(), QString("fault:large"));
    }

    // Salt requests get a fault only when asked for; until then it waits for
    // the next CDR request.
    void saltFaults()
    {
        SimulatorProcess sim(QStringLiteral("127.0.0.54"), {"--no-auth"}, 60);
        QVERIFY(sim.start());
        QVERIFY(sim.injectFault({{"mode", "status"}, {"status", 500}}));
        QCOMPARE(httpSend("GET", sim.url("/rest/salt/default")).status, 200);
        QCOMPARE(httpSend("GET", sim.url("/rest/cdr/quarn_out/0-2026/0-1/0-1"), {}, kXml).status, 500);
        // The first fault was used up by the CDR request above. With "salt" set, this one strikes
        // at the next salt request.
        QVERIFY(sim.injectFault({{"mode", "status"}, {"status", 502}, {"salt", true}}));
        QCOMPARE(httpSend("GET", sim.url("/rest/salt/default")).status, 502);
        // An unknown mode is refused, which injectFault() reports as false.
        QVERIFY(!sim.injectFault({{"mode", "explode"}}));
    }

    // A fault can wait for some requests to pass first.
    void faultAfterRequests()
    {
        SimulatorProcess sim(QStringLiteral("127.0.0.54"), {"--no-auth"}, 60);
        QVERIFY(sim.start());
        // Requests 1 and 2 pass, request 3 gets the 500 and request 4 passes again. The store is
        // empty, and an answer without calls is still a 200.
        QVERIFY(sim.injectFault({{"mode", "status"}, {"status", 500}, {"after", 2}, {"count", 1}}));
        QList<int> statuses;
        for (int i = 0; i < 4; ++i) {
            statuses << httpSend("GET", sim.url("/rest/cdr/quarn_out/0-2026/0-1/0-1"), {}, kXml).status;
        }
        QCOMPARE(statuses, (QList<int>{200, 200, 500, 200}));
    }

    void requestRecord()
    {
        // The credential checks are on, so the header value "x" is refused. The record must hold
        // refused requests as well.
        SimulatorProcess sim(QStringLiteral("127.0.0.55"), {}, 60);
        QVERIFY(sim.start());
        // The added byte is not valid UTF-8 at the end of a text. The record turns each byte into
        // one character, so fromLatin1() yields the same string and no byte is lost.
        const QByteArray body = v4newBody("2026-03-01 10:00:00", "5", true, false, true) + "\xe8";
        httpSend("POST", sim.url("/rest/cdr/quarn"), body,
                 {{"Content-Type", "application/xml"}, {"X-authenticate", "x"}});
        // This request has no credentials either, but its path is unknown, so the verdict is
        // "not-found" and not "unauthorized".
        httpSend("GET", sim.url("/nowhere"));
        sim.calls(); // control requests stay out of the record

        const QJsonArray seen = sim.requests();
        QCOMPARE(seen.size(), 2);
        const QJsonObject first = seen.at(0).toObject();
        QCOMPARE(first.value("method").toString(), QString("POST"));
        QCOMPARE(first.value("path").toString(), QString("/rest/cdr/quarn"));
        QCOMPARE(first.value("body").toString(), QString::fromLatin1(body));
        QCOMPARE(first.value("headers").toObject().value("Content-Type").toString(), QString("application/xml"));
        QCOMPARE(first.value("headers").toObject().value("X-authenticate").toString(), QString("x"));
        QCOMPARE(first.value("verdict").toString(), QString("unauthorized"));
        QCOMPARE(first.value("status").toInt(), 401);
        QCOMPARE(seen.at(1).toObject().value("verdict").toString(), QString("not-found"));
        QVERIFY(sim.resetRequests());
        QCOMPARE(sim.requests().size(), 0);
    }

    // Generated calls: rising ids and end stamps, uneven blanks, all three
    // types, some calls without duration; the live feed keeps adding calls
    // that end now.
    void generatedCalls()
    {
        // The lines carry no time zone. The start is given in local time, and the stamps are read
        // back as local time below.
        const QString start = QDateTime::currentDateTime().addDays(-2).toString("yyyy-MM-ddTHH:mm:ss");
        SimulatorProcess sim(QStringLiteral("127.0.0.56"),
                             {"--calls", "300", "--first-id", "7000", "--rate", "20", "--start", start}, 60);
        QVERIFY(sim.start());
        // 300 calls exist from the start, so reaching 340 takes at least 40 from the live feed.
        QTRY_VERIFY_WITH_TIMEOUT(sim.calls().count('\n') >= 340, 10000);

        // One below --first-id, so the check for the next id also requires the first call to be
        // 7000.
        quint64 lastId = 6999;
        QDateTime lastEnd;
        QSet<QByteArray> types;
        int withoutDuration = 0;
        int unevenlySpaced = 0;
        for (const QByteArray &line : sim.calls().trimmed().split('\n')) {
            QVERIFY2(line.startsWith("TPBX "), line.constData());
            // The fields are then TPBX, id, date, time, type and duration, at indexes 0 to 5. At
            // least six are needed for the accesses below.
            const QList<QByteArray> f = line.simplified().split(' ');
            QVERIFY(f.size() >= 6);
            QCOMPARE(f.at(1).toULongLong(), lastId + 1);
            lastId = f.at(1).toULongLong();
            const QDateTime start =
                QDateTime::fromString(QString::fromLatin1(f.at(2) + ' ' + f.at(3)), "dd/MM/yyyy HH:mm:ss");
            QVERIFY(start.isValid());
            const QList<QByteArray> d = f.at(5).split(':');
            QCOMPARE(d.size(), 3);
            const int duration = d.at(0).toInt() * 3600 + d.at(1).toInt() * 60 + d.at(2).toInt();
            // The end is the last second of the call: 10:00:00 with 0:01:00 ends at 10:00:59. A
            // call without duration ends one second before its start.
            const QDateTime end = start.addSecs(duration - 1);
            // Calls may end in the same second. For the first call lastEnd is still invalid, so
            // there is nothing to compare.
            QVERIFY2(!lastEnd.isValid() || end >= lastEnd, line.constData());
            lastEnd = end;
            types.insert(f.at(4));
            withoutDuration += duration == 0;
            // This looks at the raw line, because simplified() has already removed the double
            // blanks from f.
            unevenlySpaced += line.contains("  ");
        }
        QCOMPARE(types, (QSet<QByteArray>{"local", "incoming", "outgoing"}));
        QVERIFY(withoutDuration > 0);
        QVERIFY(unevenlySpaced > 0);
        // Positive when the newest call ended in the past. The margin leaves time for fetching and
        // checking the lines.
        const qint64 behind = lastEnd.secsTo(QDateTime::currentDateTime());
        QVERIFY2(qAbs(behind) < 10, qPrintable(QString::number(behind)));
    }

    // A large set of calls goes in with one request, whatever content type it is sent with (the HTTP library alone
    // refuses a form of more than 8 KB).
    void largeSetOfCallsAdded()
    {
        SimulatorProcess sim(QStringLiteral("127.0.0.59"));
        QVERIFY(sim.start());
        QByteArray lines;
        // Ids of one to five digits make lines of 49 to 53 bytes, 1048894 in all. That is just 318
        // above 1 << 20, so fewer or shorter lines would fail the size check below.
        for (int id = 1; id <= 20000; ++id)
            lines += "TPBX " + QByteArray::number(id) + " 01/03/2026 10:00:00 local 0:01:00 201 202\n";
        QVERIFY(lines.size() > 1 << 20);
        // httpSend() is used directly so that the test sets the content type itself. The body is
        // not form data, and the simulator must take it as plain lines.
        const HttpAnswer added =
            httpSend("POST", sim.url("/sim/calls"), lines, {{"Content-Type", "application/x-www-form-urlencoded"}});
        QCOMPARE(added.status, 200);
        // The store was empty before, so it must now equal the sent text byte for byte.
        QCOMPARE(sim.calls(), lines);
    }

    // Stops on SIGTERM even with a request hanging, and by itself after its
    // lifetime; refuses addresses off loopback and an address in use.
    void lifeCycle()
    {
        // QProcess is used directly because the test needs the output and the exit codes. If a
        // check fails early, its destructor kills a process that is still running.
        QProcess hanging;
        hanging.start(TQC_SIM_BIN, {"--address", "127.0.0.57", "--no-auth", "--lifetime", "60"});
        // Waiting for the first output makes sure that the address is taken before the second
        // process tries it.
        QVERIFY(hanging.waitForReadyRead(10000));
        QCOMPARE(hanging.readAllStandardOutput(), QByteArray("listening on http://127.0.0.57:80\n"));

        QProcess second;
        // Should this process get the address after all, its lifetime ends it within the wait,
        // with exit code 0 as for shortLived, and the comparison with 1 fails.
        second.start(TQC_SIM_BIN, {"--address", "127.0.0.57", "--lifetime", "5"});
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitCode(), 1);

        // start() is not called on this object; it supplies URLs for the process started above.
        SimulatorProcess control(QStringLiteral("127.0.0.57"));
        QNetworkAccessManager manager;
        manager.setProxy(QNetworkProxy::NoProxy);
        QVERIFY(httpSend("POST", control.url("/sim/fault"), "{\"mode\":\"hang\"}").status == 200);
        QNetworkRequest request(control.url("/rest/cdr/quarn_out/0-2026/0-1/0-1"));
        // httpSend() would block here until its timeout. get() returns at once, and the request
        // travels while the wait below runs the event loop.
        QNetworkReply *reply = manager.get(request);
        // The signal must not arrive before the request hangs, so the record is polled until it
        // shows the fault. The polls are answered meanwhile, so a hanging request does not hold up
        // others.
        QTRY_VERIFY_WITH_TIMEOUT(httpSend("GET", control.url("/sim/requests")).body.contains("fault:hang"), 10000);
        ::kill(pid_t(hanging.processId()), SIGTERM);
        QVERIFY(hanging.waitForFinished(5000));
        // A process killed by an unhandled signal would show CrashExit. The lifetime of 60 seconds
        // is too long to explain an exit within this wait.
        QCOMPARE(hanging.exitStatus(), QProcess::NormalExit);
        QCOMPARE(hanging.exitCode(), 0);
        // The process ends without answering, so the open request finishes with an error well
        // before its caller would give up.
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 10000);
        QVERIFY(reply->error() != QNetworkReply::NoError);
        delete reply;

        QProcess shortLived;
        shortLived.start(TQC_SIM_BIN, {"--address", "127.0.0.58", "--lifetime", "1"});
        QVERIFY(shortLived.waitForFinished(10000));
        QCOMPARE(shortLived.exitCode(), 0);

        QProcess outside;
        outside.start(TQC_SIM_BIN, {"--address", "192.0.2.1", "--lifetime", "1"});
        QVERIFY(outside.waitForFinished(10000));
        // Exit code 2 tells a refused address from one in use, which gives 1. The missing
        // "listening" line shows that the process stopped before it served anything.
        QCOMPARE(outside.exitCode(), 2);
        QVERIFY(outside.readAllStandardOutput().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSimulatorService)
#include "test_simulator_service.moc"
