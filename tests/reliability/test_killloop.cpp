#include "connectorrun.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QtTest>

using namespace reliability;

// The real connector, killed (SIGKILL) at random moments of a long live feed and started again each time, must end
// up with every call of the exchange in quarnCdr.txt exactly once, in order, each line whole.
class TestKillLoop : public QObject
{
    Q_OBJECT

private slots:
    void killedAtRandomMoments();
};

namespace {

// Something of the poll cycle moved on disk: an answer was written or a hand-over began.
struct DiskState
{
    qint64 tmp = -1;
    qint64 delivered = -1;
    QDateTime journal;

    static DiskState of(const CaseFolder &folder)
    {
        const QFileInfo tmp(folder.tmp() + QStringLiteral("/quarnCdr.tmp"));
        const QFileInfo out(folder.delivered());
        const QFileInfo journal(folder.root + QStringLiteral("/quarnCdr.journal"));
        return {tmp.exists() ? tmp.size() : -1, out.exists() ? out.size() : -1, journal.lastModified()};
    }
    bool operator!=(const DiskState &o) const
    {
        return tmp != o.tmp || delivered != o.delivered || journal != o.journal;
    }
};

// Waits until the cycle writes something (at most `limitMs`).
void waitForActivity(const CaseFolder &folder, int limitMs)
{
    const DiskState before = DiskState::of(folder);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limitMs && !(DiskState::of(folder) != before))
        QThread::usleep(300);
}

bool journalShowsAppend(const CaseFolder &folder)
{
    return readFile(folder.root + QStringLiteral("/quarnCdr.journal")).contains("\nhandover ");
}

} // namespace

void TestKillLoop::killedAtRandomMoments()
{
    const QString address = QStringLiteral("127.0.0.121");
    // A live feed of 20 calls a second, on top of 3000 waiting calls; bursts added below make big answers.
    SimulatorProcess sim(address,
                         {QStringLiteral("--calls"), QStringLiteral("3000"), QStringLiteral("--rate"),
                          QStringLiteral("20"), QStringLiteral("--quiet")},
                         600);
    QVERIFY(sim.start());
    const CaseFolder folder = makeCaseFolder(QStringLiteral("killloop"));
    // A call limit, so that full batches make the connector ask again into the same temporary file.
    writeIni(folder, address, 2500, QDate::currentDate().addDays(-1));

    QRandomGenerator *random = QRandomGenerator::global();
    int kills = 0;
    int activityKills = 0;
    QElapsedTimer clock;
    clock.start();
    while (kills < 40 && clock.elapsed() < 150000) {
        if (random->bounded(3) == 0)
            QVERIFY(sim.generateCalls(int(random->bounded(500, 6000))));
        auto connector = startConnector(folder, address);
        if (random->bounded(2) == 0) {
            // Right into an answer or a hand-over: the cycle moved something on disk, then a little later.
            waitForActivity(folder, 8000);
            QThread::usleep(random->bounded(0, 30000));
            ++activityKills;
        } else {
            QThread::msleep(random->bounded(20, 2500));
        }
        QVERIFY2(connector->state() == QProcess::Running, connector->readAll().constData());
        killConnector(*connector);
        ++kills;
    }

    // The last run catches up with everything the exchange had when it started, and is stopped while idle.
    const QByteArray snapshot = sim.calls();
    const quint64 target = callIdOf(snapshot.trimmed().split('\n').last());
    bool caughtUp = false;
    for (int attempt = 0; attempt < 5 && !caughtUp; ++attempt) {
        auto connector = startConnector(folder, address);
        QElapsedTimer wait;
        wait.start();
        while (wait.elapsed() < 90000) {
            QTest::qWait(200);
            const QByteArray delivered = readFile(folder.delivered());
            const QList<QByteArray> lines = delivered.trimmed().split('\n');
            if (!lines.isEmpty() && callIdOf(lines.last()) >= target && !journalShowsAppend(folder))
                break;
        }
        killConnector(*connector);
        caughtUp = readFile(folder.delivered()).endsWith('\n') && !journalShowsAppend(folder);
    }
    QVERIFY(caughtUp);

    // What the restarts found to repair, from the log (rotated parts included).
    QByteArray log;
    for (const QFileInfo &part : QDir(folder.root).entryInfoList({QStringLiteral("tqc_log*")}, QDir::Files))
        log += readFile(part.filePath());
    qInfo("restarts that cut an unfinished answer: %d, restored the position: %d, found an append complete: %d, "
          "had calls to hand over: %d",
          int(log.count("Recovery: removed ")), int(log.count("Recovery: poll position restored")),
          int(log.count("Recovery: the last hand-over to quarnCdr.txt was complete.")),
          int(log.count("Recovery: quarnCdr.tmp holds calls not yet delivered")));

    const Tally t = tally(readFile(folder.delivered()), sim.calls());
    qInfo("kills: %d (%d right after disk activity), %s", kills, activityKills, qPrintable(t.summary()));
    QVERIFY2(t.everyCallOnce(snapshot.count('\n')), qPrintable(t.summary()));
}

QTEST_GUILESS_MAIN(TestKillLoop)
#include "test_killloop.moc"
