#include "cdr/cdrspool.h"
#include "support/testfiles.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QtTest>

Q_DECLARE_METATYPE(CdrPosition)

// quarnCdr.tmp, its journal and quarnCdr.txt after a kill: the states a kill can leave, each finished by the next
// start, and a writer process killed at random moments, whose delivery file must end up holding every call once.
class TestSpoolRecovery : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void killedStates_data();
    void killedStates();
    void settingsChangedWhileDown_data();
    void settingsChangedWhileDown();
    void settingsChangedAfterCutAppend();
    void cutAppendThenOtherFolder();
    void writerKilledAtRandom();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    QScopedPointer<QTemporaryDir> m_dir;
};

namespace {

const CdrPosition Saved{10, 0, QDate(2021, 3, 5), QTime(10, 0, 0)};
const CdrPosition Reached{12, 0, QDate(2021, 3, 5), QTime(10, 5, 0)};

using testsupport::kMissing;
using testsupport::readFile;

void writeFile(const QString &path, const QByteArray &bytes)
{
    QVERIFY(testsupport::writeFile(path, bytes));
}

// --- the writer: a poll cycle without network, killed by the test ---

// "tqc.ini": the saved last call id, replaced atomically like the settings file.
quint64 readSavedId(const QString &dir)
{
    return readFile(dir + QStringLiteral("/saved"), kMissing).toULongLong();
}

void writeSavedId(const QString &dir, quint64 id)
{
    QSaveFile file(dir + QStringLiteral("/saved"));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QByteArray::number(id));
        file.commit();
    }
}

// A call line whose tail is derived from its id, so that a damaged line shows.
QByteArray callLine(quint64 id)
{
    const int padding = int(id * 7919 % 300);
    return "TPBX " + QByteArray::number(id) + " 05/03/2021 10:00:00 outgoing 0:00:10 " +
           QByteArray(padding, char('a' + id % 26)) + " end" + QByteArray::number(id) + '\n';
}

CdrPosition positionAt(quint64 id)
{
    return {id, 0, QDate(2021, 3, 5), QTime(10, 0, 9)};
}

// Answers of random size into quarnCdr.tmp, some kept for a re-poll, the rest handed over, the position saved
// after each hand-over: the order of the real cycle. Runs until killed, or in `finish` mode only recovers.
int runWriter(const QString &dir, bool finish)
{
    CdrSpool spool(dir + QStringLiteral("/tmp/quarnCdr.tmp"));
    const QString out = dir + QStringLiteral("/out/quarnCdr.txt");
    quint64 savedId = readSavedId(dir);
    const CdrSpool::Recovery recovery = spool.recover(positionAt(savedId));
    // What this start found, for the figures: c = cut an unfinished answer, m = an append cut mid-way,
    // f = an append found complete, r = position restored.
    QFile found(dir + QStringLiteral("/found"));
    if (found.open(QIODevice::Append)) {
        found.write(QByteArray(recovery.cutBytes > 0 ? "c" : "") + (spool.journal().handover ? "m" : "") +
                    (recovery.appendFinished ? "f" : "") + (recovery.position ? "r" : "") + "\n");
        found.close();
    }
    quint64 id = recovery.position ? recovery.position->lastCallId : savedId;
    if (recovery.position) {
        writeSavedId(dir, id);
        spool.setSavedPosition(positionAt(id));
    }
    if (recovery.deliveryPending && spool.deliver(out).delivery == CdrSpool::Delivery::Failed)
        return 2;
    if (finish)
        return 0;
    QRandomGenerator random(quint32(QDateTime::currentMSecsSinceEpoch()));
    for (;;) {
        QFile tmp;
        if (!spool.openForAppend(tmp))
            return 3;
        const int lines = random.bounded(random.bounded(8) == 0 ? 3000 : 300);
        quint64 next = id;
        for (int i = 0; i < lines; ++i)
            tmp.write(callLine(++next));
        if (!spool.commitAppend(tmp, positionAt(next)))
            return 4;
        tmp.close();
        id = next;
        if (random.bounded(3) == 0)
            continue; // a full batch: the next answer goes to the same file
        if (spool.deliver(out).delivery == CdrSpool::Delivery::Failed)
            return 5;
        writeSavedId(dir, id);
        spool.setSavedPosition(positionAt(id));
    }
}

} // namespace

void TestSpoolRecovery::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

// A kill leaves the journal in one of a few states; the next start (recover, then hand-over) must leave the
// delivery file with every line once. Journal texts use OUT for the delivery file's path.
void TestSpoolRecovery::killedStates_data()
{
    QTest::addColumn<QByteArray>("journal"); // empty: none
    QTest::addColumn<QByteArray>("tmp");     // "<missing>": none
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("expectedOut");
    QTest::addColumn<bool>("restored"); // the journal's position 12 is taken over

    const QByteArray head = "quarnCdr journal 1\n";
    const QByteArray at12 = "position 12 0 2021-03-05 10:05:00\nsaved 10 0 2021-03-05 10:00:00\n";
    const QByteArray committed = head + "tmpSize 18\ndelivered 0\n" + at12 + "end\n";
    const QByteArray appending = head + "tmpSize 18\ndelivered 0\n" + at12 + "handover 9 18 OUT\nend\n";
    const QByteArray a = "TPBX 11 \n"; // 9 bytes each
    const QByteArray b = "TPBX 12 \n";
    const QByteArray x = "TPBX 10 \n";

    QTest::newRow("older version's file, no journal") << QByteArray() << a + b << x << x + a + b << false;
    QTest::newRow("journal cut short") << head + "tmpSize 18\ndeliv" << a + b << x << x + a + b << false;
    QTest::newRow("killed before an answer's commit") << head + "tmpSize 0\ndelivered 0\nend\n"
                                                      << a + b.left(4) << x << x << false;
    QTest::newRow("killed after a commit, with an unfinished answer behind it")
        << committed << a + b + "TPBX 13" << x << x + a + b << true;
    QTest::newRow("killed before the append") << appending << a + b << x << x + a + b << true;
    QTest::newRow("killed mid-line of the append") << appending << a + b << x + a + "TPB" << x + a + b << true;
    QTest::newRow("killed before removing quarnCdr.tmp") << appending << a + b << x + a + b << x + a + b << true;
    QTest::newRow("killed after removing quarnCdr.tmp")
        << appending << QByteArray("<missing>") << x + a + b << x + a + b << true;
    QTest::newRow("killed before tqc.ini took the position")
        << head + "tmpSize 0\ndelivered 0\n" + at12 + "end\n"
        << QByteArray("<missing>") << x + a + b << x + a + b << true;
    // The reader emptied quarnCdr.txt while the connector was down, after a kill recorded by an older version's
    // journal (no progress, no piece in flight): nothing is known to have reached the file, so all of it goes again.
    QTest::newRow("delivery file emptied while down") << appending << a + b << QByteArray() << a + b << true;
    QTest::newRow("undeletable file, delivered head") << head + "tmpSize 18\ndelivered 9\n" + at12 + "end\n"
                                                      << a + b << x + a << x + a + b << true;
}

void TestSpoolRecovery::killedStates()
{
    QFETCH(QByteArray, journal);
    QFETCH(QByteArray, tmp);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, expectedOut);
    QFETCH(bool, restored);

    const QString tmpPath = path(QStringLiteral("quarnCdr.tmp"));
    const QString outPath = path(QStringLiteral("quarnCdr.txt"));
    if (!journal.isEmpty())
        writeFile(CdrJournal::pathFor(tmpPath), journal.replace("OUT", QUrl::toPercentEncoding(outPath)));
    if (tmp != "<missing>")
        writeFile(tmpPath, tmp);
    writeFile(outPath, out);

    CdrSpool spool(tmpPath);
    const CdrSpool::Recovery recovery = spool.recover(Saved);
    QCOMPARE(bool(recovery.position), restored);
    if (restored)
        QCOMPARE(*recovery.position, Reached);
    if (recovery.deliveryPending)
        QCOMPARE(spool.deliver(outPath).delivery, CdrSpool::Delivery::Delivered);
    QCOMPARE(readFile(outPath, kMissing), expectedOut);
    QVERIFY(!QFile::exists(tmpPath));

    // Once tqc.ini holds the position, the journal holds nothing a later start would act on.
    spool.setSavedPosition(restored ? Reached : Saved);
    CdrSpool again(tmpPath);
    const CdrSpool::Recovery second = again.recover(restored ? Reached : Saved);
    QVERIFY(!second.position && !second.deliveryPending);
    QVERIFY(!QFile::exists(spool.journalPath()));
}

// A tqc.ini whose position keys were edited while the connector was down wins over the journal, and the calls that
// waited are set aside, not delivered: delivery goes on from the edited position alone, so they are never both
// delivered and asked for again. An edit of other keys (the same position) changes nothing: they go out once.
void TestSpoolRecovery::settingsChangedWhileDown_data()
{
    QTest::addColumn<CdrPosition>("iniPosition");
    QTest::addColumn<bool>("changed");
    QTest::newRow("another position") << CdrPosition{500, 0, QDate(2022, 1, 1), QTime(0, 0)} << true;
    QTest::newRow("an earlier position") << CdrPosition{3, 0, QDate(2021, 3, 1), QTime(0, 0)} << true;
    QTest::newRow("same position, other keys edited") << Saved << false;
}

void TestSpoolRecovery::settingsChangedWhileDown()
{
    QFETCH(CdrPosition, iniPosition);
    QFETCH(bool, changed);
    const QString tmpPath = path(QStringLiteral("quarnCdr.tmp"));
    const QString outPath = path(QStringLiteral("quarnCdr.txt"));
    writeFile(tmpPath, "TPBX 11 \n");
    // Written by an older version, with a fingerprint of the whole tqc.ini, which no longer counts.
    writeFile(CdrJournal::pathFor(tmpPath), "quarnCdr journal 1\ntmpSize 9\ndelivered 0\n"
                                            "position 11 0 2021-03-05 10:05:00\n"
                                            "saved 10 0 2021-03-05 10:00:00\nsavedFile f00d\nend\n");
    CdrSpool spool(tmpPath);
    const CdrSpool::Recovery recovery = spool.recover(iniPosition);
    QCOMPARE(recovery.settingsChanged, changed);
    QCOMPARE(bool(recovery.position), !changed);
    QCOMPARE(recovery.deliveryPending, !changed);
    QCOMPARE(recovery.supersededBytes, changed ? qint64(9) : qint64(0));
    if (recovery.deliveryPending)
        QCOMPARE(spool.deliver(outPath).delivery, CdrSpool::Delivery::Delivered);
    QCOMPARE(readFile(outPath, kMissing), changed ? kMissing : QByteArray("TPBX 11 \n"));
    QVERIFY(!QFile::exists(tmpPath));
    QCOMPARE(recovery.setAsidePath.isEmpty(), !changed);
    if (changed)
        QCOMPARE(readFile(recovery.setAsidePath, kMissing), QByteArray("TPBX 11 \n"));
}

// The position keys edited by hand while a cut append waits: the waiting calls are set aside, and the line the cut
// left in the delivery file is completed first, so that no fragment merges with the next line delivered.
void TestSpoolRecovery::settingsChangedAfterCutAppend()
{
    const QString tmpPath = path(QStringLiteral("quarnCdr.tmp"));
    const QString outPath = path(QStringLiteral("quarnCdr.txt"));
    writeFile(tmpPath, "TPBX 11 a\nTPBX 12 b\nTPBX 13 c\n");
    writeFile(outPath, "TPBX 10 x\nTPBX 11 a\nTPB");
    writeFile(CdrJournal::pathFor(tmpPath), "quarnCdr journal 1\ntmpSize 30\ndelivered 0\n"
                                            "position 13 0 2021-03-05 10:05:00\nsaved 10 0 2021-03-05 10:00:00\n"
                                            "handover 10 30 " +
                                                QUrl::toPercentEncoding(outPath) + "\nend\n");
    CdrSpool spool(tmpPath);
    const CdrSpool::Recovery recovery = spool.recover(CdrPosition{500, 0, QDate(2022, 1, 1), QTime(0, 0)});
    QVERIFY(recovery.settingsChanged && !recovery.deliveryPending && !recovery.position);
    QCOMPARE(recovery.supersededBytes, qint64(10));
    QCOMPARE(readFile(outPath, kMissing), QByteArray("TPBX 10 x\nTPBX 11 a\nTPBX 12 b\n"));
    QVERIFY(!QFile::exists(tmpPath));
}

// An append cut by a full disk stays in the delivery file, and the next attempt completes it there; when the user
// picks another folder instead, the cut line goes whole to the new file.
void TestSpoolRecovery::cutAppendThenOtherFolder()
{
    const QString tmpPath = path(QStringLiteral("quarnCdr.tmp"));
    const QString oldOut = path(QStringLiteral("quarnCdr.txt"));
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("new")));
    const QString newOut = path(QStringLiteral("new/quarnCdr.txt"));
    writeFile(tmpPath, "TPBX 11 a\nTPBX 12 b\n");
    writeFile(oldOut, "TPBX 10 x\nTPBX 11 a\nTPB");
    writeFile(CdrJournal::pathFor(tmpPath), "quarnCdr journal 1\ntmpSize 20\ndelivered 0\nhandover 10 20 " +
                                                QUrl::toPercentEncoding(oldOut) + "\nend\n");
    CdrSpool spool(tmpPath);
    QCOMPARE(spool.deliver(newOut).delivery, CdrSpool::Delivery::Delivered);
    QCOMPARE(readFile(oldOut, kMissing), QByteArray("TPBX 10 x\nTPBX 11 a\nTPB"));
    QCOMPARE(readFile(newOut, kMissing), QByteArray("TPBX 12 b\n"));
}

// The writer process is killed (SIGKILL) at random moments, tens of times, and started again each time; at the
// end the delivery file holds every call id from 1 up, once, in order, every line whole.
void TestSpoolRecovery::writerKilledAtRandom()
{
    const QString dir = m_dir->path();
    QVERIFY(QDir(dir).mkpath(QStringLiteral("tmp")));
    QVERIFY(QDir(dir).mkpath(QStringLiteral("out")));
    const auto run = [&dir](bool finish) {
        auto writer = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TQC_SPOOL_WRITER"), finish ? QStringLiteral("finish") : QStringLiteral("run"));
        env.insert(QStringLiteral("TQC_SPOOL_DIR"), dir);
        writer->setProcessEnvironment(env);
        writer->setProcessChannelMode(QProcess::ForwardedChannels);
        writer->start(QCoreApplication::applicationFilePath(), QStringList());
        return writer;
    };

    int kills = 0;
    QElapsedTimer clock;
    clock.start();
    while (kills < 150 && clock.elapsed() < 60000) {
        auto writer = run(false);
        QVERIFY(writer->waitForStarted());
        // From before the first answer to deep into a run of hand-overs.
        QTest::qSleep(int(QRandomGenerator::global()->bounded(5, 200)));
        QVERIFY2(writer->state() == QProcess::Running, "the writer stopped by itself");
        writer->kill();
        QVERIFY(writer->waitForFinished());
        ++kills;
    }
    auto finisher = run(true);
    QVERIFY(finisher->waitForFinished(30000));
    QCOMPARE(finisher->exitCode(), 0);

    const QByteArray delivered = readFile(dir + QStringLiteral("/out/quarnCdr.txt"), kMissing);
    QVERIFY(delivered.isEmpty() || delivered.endsWith('\n'));
    QList<QByteArray> lines = delivered.split('\n');
    lines.removeLast();
    quint64 expected = 1;
    quint64 lost = 0;
    quint64 twice = 0;
    bool damaged = false;
    for (const QByteArray &line : lines) {
        const quint64 id = line.split(' ').value(1).toULongLong();
        damaged = damaged || line + '\n' != callLine(id);
        if (id < expected)
            ++twice;
        else
            lost += id - expected;
        expected = qMax(expected, id + 1);
    }
    const QByteArray found = readFile(dir + QStringLiteral("/found"), kMissing);
    qInfo("writer kills: %d, calls delivered: %lld, ids lost: %llu, ids twice: %llu; restarts that cut an unfinished "
          "answer: %d, finished an append cut mid-way: %d, found an append complete: %d, restored the position: %d",
          kills, qint64(lines.size()), lost, twice, int(found.count('c')), int(found.count('m')), int(found.count('f')),
          int(found.count('r')));
    QVERIFY(!damaged);
    QCOMPARE(lost, quint64(0));
    QCOMPARE(twice, quint64(0));
    QVERIFY(lines.size() > 100);
    QCOMPARE(readSavedId(dir), quint64(lines.size()));
}

int main(int argc, char **argv)
{
    const QByteArray mode = qgetenv("TQC_SPOOL_WRITER");
    if (!mode.isEmpty()) {
        QCoreApplication app(argc, argv);
        return runWriter(qEnvironmentVariable("TQC_SPOOL_DIR"), mode == "finish");
    }
    QCoreApplication app(argc, argv);
    TestSpoolRecovery test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_spoolrecovery.moc"
