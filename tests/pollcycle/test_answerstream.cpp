#include "pollcyclefixture.h"
#include "support/fakereply.h"

#include <QtTest>

using namespace fixture;

// Answers read while they arrive: in pieces of any size they give what the whole answer gives, a failure part way
// leaves nothing behind, and one answer at a time reaches quarnCdr.tmp.
class TestAnswerStream : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void piecesGiveWhatTheWholeAnswerGives_data();
    void piecesGiveWhatTheWholeAnswerGives();
    void failurePartWayLeavesNothing_data();
    void failurePartWayLeavesNothing();
    void callLimitReachedInTheLastPiece_data();
    void callLimitReachedInTheLastPiece();
    void answersArrivingTogetherDeliverEveryCallOnce();
    void largeAnswerTakenInSlices();
};

namespace {

// Nothing listens here: the poll a window sends when it starts fails at once.
const QString kNobody = QStringLiteral("127.0.0.98");
const QString kHandler = QStringLiteral("void MainWindow::handleRestApiResponse(QNetworkReply*)");
const QDateTime kNow(QDate(2024, 2, 3), QTime(4, 5, 6));

// A reply whose body arrives piece by piece, as the network delivers it.
using PieceReply = testsupport::FakeReply;

QByteArray call(quint64 id, const QByteArray &rest = "05/03/2021 10:00:00 out 0:01:30 x")
{
    return "TPBX " + QByteArray::number(id) + ' ' + rest;
}

// A window whose first poll has failed, at last call id 3, renumbering from 100, with the refresh timer stopped.
struct Window
{
    explicit Window(const QString &name, quint64 callLimit = 0)
    {
        enterCaseFolder(name);
        writeSettings(kNobody, 3);
        window = startWindow();
        probe = std::make_unique<MainWindowProbe>(window.get());
        probe->setClock(kNow);
        ready = QTest::qWaitFor([this] { return probe->refreshTimer()->isActive(); }, 20000);
        probe->refreshTimer()->stop();
        probe->lastCallId() = 3;
        probe->reorderCallId() = 100;
        probe->callLimit() = callLimit;
        probe->fromDate() = QDate(2021, 3, 1);
        logged = logOf(kHandler).size();
    }
    // A reply the window reads while it arrives.
    PieceReply *reply()
    {
        auto *r = new PieceReply;
        probe->watchAnswer(r);
        return r;
    }
    // The handler's log entries since the last call.
    QStringList log()
    {
        const QStringList all = logOf(kHandler);
        const QStringList since = all.mid(logged);
        logged = all.size();
        return since;
    }
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowProbe> probe;
    bool ready = false;
    int logged = 0;
};

QString stateText(const CdrPollState &s)
{
    return QStringLiteral("%1/%2/%3T%4/%5/%6")
        .arg(s.lastCallId)
        .arg(s.reorderCallId)
        .arg(s.fromDate.toString(Qt::ISODate), s.fromTime.toString(Qt::ISODate))
        .arg(s.importedLines)
        .arg(s.pendingLines);
}

} // namespace

void TestAnswerStream::initTestCase()
{
    qputenv("TZ", "Europe/Rome");
    tzset();
}

void TestAnswerStream::piecesGiveWhatTheWholeAnswerGives_data()
{
    QTest::addColumn<int>("piece");
    for (const int piece : {1, 2, 3, 7, 64, 4096})
        QTest::addRow("%d-byte pieces", piece) << piece;
}

void TestAnswerStream::piecesGiveWhatTheWholeAnswerGives()
{
    QFETCH(int, piece);
    // A byte-order mark, line ends of both kinds, a skipped call, junk, a renumbered call, a month change, a last
    // line without a line end.
    const QByteArray answer =
        "\xEF\xBB\xBF" + call(2) + "\r\njunk\n" + call(4, "05/03/2021 10:00:00 out 0:01:30 x 4 y") + "\r\nTPBX 5\n" +
        call(6, " 05/03/2021   10:05:00 out 0:00:05 z") + '\n' + call(7, "01/04/2021 00:00:10 in 0:00:20 w") + '\n' +
        call(8, "01/04/2021 00:10:00 in 1:00:00 no-line-end");

    Window whole(QStringLiteral("whole-%1").arg(piece));
    PieceReply *one = whole.reply();
    one->arrive(answer);
    one->end();
    whole.probe->handleAnswer(one);
    const QByteArray delivered = readFile(QStringLiteral("out/quarnCdr.txt"));
    QCOMPARE(delivered, call(4, "05/03/2021 10:00:00 out 0:01:30 x 101 y").replace("TPBX 4", "TPBX 101") + '\n' +
                            call(102, " 05/03/2021   10:05:00 out 0:00:05 z") + '\n' +
                            call(7, "01/04/2021 00:00:10 in 0:00:20 w") + '\n' +
                            call(8, "01/04/2021 00:10:00 in 1:00:00 no-line-end") + '\n');
    const QString state = stateText(whole.probe->state());
    const QStringList log = whole.log();
    const QString status = whole.probe->status();

    Window pieces(QStringLiteral("pieces-%1").arg(piece));
    PieceReply *reply = pieces.reply();
    for (int at = 0; at < answer.size(); at += piece) {
        reply->arrive(answer.mid(at, piece));
        // Read as it arrives: nothing gathers in the reply.
        QCOMPARE(reply->bytesAvailable(), qint64(0));
    }
    reply->end();
    pieces.probe->handleAnswer(reply);
    QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")), delivered);
    QCOMPARE(stateText(pieces.probe->state()), state);
    QCOMPARE(pieces.log(), log);
    QCOMPARE(pieces.probe->status(), status);
    QVERIFY(status.endsWith(QLatin1String(": 4 linee importate")));
}

void TestAnswerStream::failurePartWayLeavesNothing_data()
{
    QTest::addColumn<bool>("earlierBatch");
    QTest::addColumn<bool>("lineWithoutEnd"); // else the connection is closed
    QTest::addColumn<bool>("readWhileArriving");
    QTest::addColumn<QStringList>("logged");
    const QString closed = QStringLiteral("REST API FAILED: Connection closed");
    const QString tooLong = QStringLiteral("REST API FAILED: CDR answer line longer than 65536 bytes: answer refused");
    QTest::newRow("closed, no lines waiting") << false << false << true << QStringList{closed};
    QTest::newRow("closed, a full batch waiting in quarnCdr.tmp") << true << false << true << QStringList{closed};
    QTest::newRow("line without end") << false << true << true << QStringList{tooLong};
    QTest::newRow("line without end, a full batch waiting") << true << true << true << QStringList{tooLong};
    // Found only once the answer has finished: the handler reads it all then.
    QTest::newRow("line without end, read when finished")
        << true << true << false
        << QStringList{QStringLiteral("API response is correct"),
                       QStringLiteral("quarnCdr.tmp successfully opened in write mode."), tooLong};
}

// The exchange closes the connection part way, or sends a line without end: the lines that came are taken back,
// the position stays, the log tells the failure only; the next answer brings every call once.
void TestAnswerStream::failurePartWayLeavesNothing()
{
    QFETCH(bool, earlierBatch);
    QFETCH(bool, lineWithoutEnd);
    QFETCH(bool, readWhileArriving);
    QFETCH(QStringList, logged);
    Window w(QStringLiteral("failure-%1").arg(QTest::currentDataTag()).replace(' ', '-'), earlierBatch ? 2 : 0);
    QVERIFY(w.ready);
    if (earlierBatch) {
        PieceReply *batch = w.reply();
        batch->arrive(call(4) + '\n' + call(5) + '\n');
        batch->end();
        w.probe->handleAnswer(batch);
        QCOMPARE(w.probe->refreshTimer()->interval(), 5000);
        w.probe->callLimit() = 0;
    }
    const QByteArray tmpBefore = readFile(w.probe->tmpFilePath());
    const QString stateBefore = stateText(w.probe->state());
    w.log();

    QByteArray lines;
    for (quint64 id = 6; id < 3000; ++id)
        lines += call(id) + '\n';
    PieceReply *cut = readWhileArriving ? w.reply() : new PieceReply;
    cut->arriveInPieces(lines + "TPBX 3000 05/03" + (lineWithoutEnd ? QByteArray(70000, 'x') : QByteArray()), 1000);
    cut->end(lineWithoutEnd ? QNetworkReply::NoError : QNetworkReply::RemoteHostClosedError);
    w.probe->handleAnswer(cut);
    QCOMPARE(readFile(w.probe->tmpFilePath()), tmpBefore);
    QCOMPARE(stateText(w.probe->state()), stateBefore);
    QCOMPARE(w.log(), logged);
    QVERIFY2(w.probe->status().contains(QStringLiteral("NON riuscito:\n") + logged.last().mid(17)),
             qPrintable(w.probe->status()));
    QVERIFY(!QFile::exists(QStringLiteral("out/quarnCdr.txt")));

    PieceReply *again = w.reply();
    again->arriveInPieces(lines, 1000);
    again->end();
    w.probe->handleAnswer(again);
    // Every call once, renumbered without a gap: the failed answer used up no number either.
    QByteArray expected;
    for (quint64 n = 101; n < 101 + (earlierBatch ? 2 : 0) + 2994; ++n)
        expected += call(n) + '\n';
    QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")), expected);
    QVERIFY(!QFile::exists(w.probe->tmpFilePath()));
}

void TestAnswerStream::callLimitReachedInTheLastPiece_data()
{
    QTest::addColumn<QByteArray>("lastPiece");
    QTest::newRow("the limit's line end") << QByteArray("\n");
    QTest::newRow("the limit's line, then junk") << QByteArray(" 0:00:09 x\njunk\n");
    QTest::newRow("the limit's line without a line end") << QByteArray(" 0:00:09 x");
}

void TestAnswerStream::callLimitReachedInTheLastPiece()
{
    QFETCH(QByteArray, lastPiece);
    Window w(QStringLiteral("limit-%1").arg(QTest::currentDataTag()), 3);
    const QString statusBefore = w.probe->status();
    PieceReply *batch = w.reply();
    batch->arrive(call(4) + '\n' + call(5) + "\njunk\n" + call(6, "05/03/2021 10:00:00 out"));
    if (lastPiece == "\n")
        batch->arrive(" 0:00:09 x");
    batch->arrive(lastPiece);
    batch->end();
    w.probe->handleAnswer(batch);
    QCOMPARE(w.probe->refreshTimer()->interval(), 5000);
    QCOMPARE(w.probe->state().pendingLines, quint64(3));
    QVERIFY(!QFile::exists(QStringLiteral("out/quarnCdr.txt")));
    QCOMPARE(w.probe->status(), statusBefore);

    PieceReply *rest = w.reply();
    rest->arrive(call(7));
    rest->end();
    w.probe->handleAnswer(rest);
    QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")).count('\n'), 4);
    QVERIFY(w.probe->status().endsWith(QLatin1String(": 4 linee importate")));
    QCOMPARE(w.probe->refreshTimer()->interval(), 3600000);
}

// Two answers with the same calls arrive at the same time: the second waits until the first is handled, then
// finds its calls delivered.
void TestAnswerStream::answersArrivingTogetherDeliverEveryCallOnce()
{
    Window w(QStringLiteral("together"));
    w.probe->reorderCallId() = 0;
    const QByteArray answer = call(4) + '\n' + call(5) + '\n' + call(6) + '\n';
    PieceReply *first = w.reply();
    PieceReply *second = w.reply();
    first->arrive(answer.left(20));
    second->arrive(answer.left(30));
    second->arrive(answer.mid(30));
    second->end();
    w.probe->handleAnswer(second);
    first->arrive(answer.mid(20));
    first->end();
    w.probe->handleAnswer(first);
    QVERIFY(QTest::qWaitFor([&w] { return w.log().contains(QStringLiteral("No new lines to write.")); }, 5000));
    QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")), answer);
}

// An answer that gathered unread (the network layer read ahead) is taken a slice at a time, the event loop running
// in between, whether it is still arriving or has finished: every call arrives once, in order.
void TestAnswerStream::largeAnswerTakenInSlices()
{
    QByteArray answer;
    for (quint64 id = 4; id < 100004; ++id)
        answer += call(id) + '\n';
    QVERIFY(answer.size() > 3 * (1 << 20));

    Window w(QStringLiteral("slices"));
    w.probe->reorderCallId() = 0;
    PieceReply *reply = w.reply();
    reply->arrive(answer.left(answer.size() / 2));
    // Not all of it at once: the rest waits for the event loop.
    QVERIFY(reply->bytesAvailable() > 0);
    reply->arrive(answer.mid(answer.size() / 2));
    reply->end();
    w.probe->handleAnswer(reply);
    QTRY_VERIFY_WITH_TIMEOUT(w.probe->status().endsWith(QLatin1String(" riuscito: 100000 linee importate")), 20000);
    QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")), answer);
    QCOMPARE(w.probe->state().lastCallId, quint64(100003));
}

QTEST_MAIN(TestAnswerStream)
#include "test_answerstream.moc"
