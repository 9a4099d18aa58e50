#include "cdr/cdrdurable.h"
#include "cdr/cdrspool.h"
#include "support/testfiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <optional>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#endif

// The hand-over of quarnCdr.tmp to quarnCdr.txt: every line once, whatever fails on the way.
class TestCdrSpool : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void appendsAndRemoves();
    void missingFolderKeepsTheLinesForLater();
    void nothingToDeliver();
    void failedWriteDeliversNothing();
    void shortWriteTakenBack();
    void undeletableTemporaryFileNotDeliveredTwice_data();
    void undeletableTemporaryFileNotDeliveredTwice();
    void answerRolledBack();
    void failedCutNeverDelivered();
    void handOverDuringAnAppend_data();
    void handOverDuringAnAppend();
    void journalWriteFailure_data();
    void journalWriteFailure();
    void readerTakesFileAfterCutAppend_data();
    void readerTakesFileAfterCutAppend();
    void readerTakesFileAfterKilledHandOver_data();
    void readerTakesFileAfterKilledHandOver();
    void temporaryFolderChanges_data();
    void temporaryFolderChanges();

private:
    QString m_tmp;
    QString m_out;
    QScopedPointer<QTemporaryDir> m_dir;
};

namespace {

#ifdef Q_OS_WIN
constexpr char textLineEnd[] = "\r\n";
#else
constexpr char textLineEnd[] = "\n";
#endif

// Lines as the spool's text-mode files hold them on this system.
QByteArray asText(QByteArray lines)
{
    return lines.replace("\n", textLineEnd);
}

using testsupport::kMissing;
using testsupport::readFile;

void writeFile(const QString &path, const QByteArray &bytes, QIODevice::OpenMode mode = QIODevice::WriteOnly)
{
    QVERIFY(testsupport::writeFile(path, bytes, mode.testFlag(QIODevice::Append)));
}

#ifdef Q_OS_UNIX
// No file may grow beyond `bytes` while it lives (root included): a write past it fails instead of ending the test.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_previous);
        m_previousSignal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = m_previous;
        small.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_previousSignal);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit m_previous{};
    void (*m_previousSignal)(int) = nullptr;
};
#endif

// A temporary file that cannot be removed, and, when asked, not emptied either.
class StuckSpool : public CdrSpool
{
public:
    StuckSpool(const QString &tmpPath, bool truncatable)
        : CdrSpool(tmpPath)
        , m_truncatable(truncatable)
    {
    }

protected:
    bool removeTmpFile() override { return false; }
    bool truncateTmpFile() override { return m_truncatable && CdrSpool::truncateTmpFile(); }

private:
    bool m_truncatable;
};

// Records the files as a kill would leave them at a step of the hand-over: just before or just after the
// `step`th piece's write. The hand-over itself goes on to the end.
class KilledSpool : public CdrSpool
{
public:
    KilledSpool(const QString &tmpPath, int step, bool written, std::function<void()> kill)
        : CdrSpool(tmpPath)
        , m_step(step)
        , m_written(written)
        , m_kill(std::move(kill))
    {
    }
    qint64 inFlight() const { return m_inFlight; }

protected:
    void pieceStep(qint64 from, qint64 to, bool written) override
    {
        if (!written)
            ++m_pieces;
        if (m_pieces == m_step && written == m_written) {
            m_inFlight = to - from;
            m_kill();
        }
    }

private:
    int m_step;
    bool m_written;
    std::function<void()> m_kill;
    int m_pieces = 0;
    qint64 m_inFlight = 0;
};

// `count` call lines of about `width` bytes each, ids from `first` up.
QByteArray callLines(int first, int count, int width = 30)
{
    QByteArray lines;
    for (int id = first; id < first + count; ++id) {
        const QByteArray head = "TPBX " + QByteArray::number(id) + " 05/03/2021 10:00:00 ";
        lines += head + QByteArray(qMax(1, width - head.size() - 1), char('a' + id % 26)) + '\n';
    }
    return lines;
}

// Every line of `delivered` (files joined in order) whole, each of `expected` at most once; the lines of `expected`
// that are missing.
QList<QByteArray> missingLines(const QByteArray &delivered, const QByteArray &expected)
{
    QList<QByteArray> got = delivered.split('\n');
    got.removeLast();
    QList<QByteArray> want = expected.split('\n');
    want.removeLast();
    QList<QByteArray> missing;
    int at = 0;
    for (const QByteArray &line : want) {
        if (at < got.size() && got[at] == line)
            ++at;
        else
            missing << line;
    }
    if (at != got.size())
        qWarning("delivered lines out of order, twice or damaged: %d of %d matched", at, int(got.size()));
    return at == got.size() ? missing : QList<QByteArray>{"<damaged>"};
}

} // namespace

void TestCdrSpool::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_tmp = m_dir->filePath("quarnCdr.tmp");
    m_out = m_dir->filePath("out/quarnCdr.txt");
    QVERIFY(QDir(m_dir->path()).mkpath("out"));
}

void TestCdrSpool::appendsAndRemoves()
{
    const QByteArray earlier = "TPBX 1 earlier\r\n";
    const QByteArray lines = QByteArray("TPBX 2 \xff\x00 x\r\nTPBX 3 y\n", 23);
    writeFile(m_out, earlier);
    writeFile(m_tmp, lines);
    CdrSpool spool(m_tmp);
    const CdrSpool::Outcome outcome = spool.deliver(m_out);
    QCOMPARE(outcome.delivery, CdrSpool::Delivery::Delivered);
    QVERIFY(outcome.removed);
    QCOMPARE(readFile(m_out, kMissing), earlier + lines);
    QVERIFY(!QFile::exists(m_tmp));
}

void TestCdrSpool::missingFolderKeepsTheLinesForLater()
{
    const QString out = m_dir->filePath("later/quarnCdr.txt");
    writeFile(m_tmp, "TPBX 1 a\n");
    CdrSpool spool(m_tmp);
    QCOMPARE(spool.deliver(out).delivery, CdrSpool::Delivery::Failed);
    writeFile(m_tmp, "TPBX 2 b\n", QIODevice::Append);
    QCOMPARE(spool.deliver(out).delivery, CdrSpool::Delivery::Failed);
    QCOMPARE(readFile(m_tmp, kMissing), QByteArray("TPBX 1 a\nTPBX 2 b\n"));

    QVERIFY(QDir(m_dir->path()).mkpath("later"));
    QCOMPARE(spool.deliver(out).delivery, CdrSpool::Delivery::Delivered);
    QCOMPARE(readFile(out, kMissing), QByteArray("TPBX 1 a\nTPBX 2 b\n"));
    QVERIFY(!QFile::exists(m_tmp));
}

void TestCdrSpool::nothingToDeliver()
{
    writeFile(m_out, "TPBX 1 a\n");
    CdrSpool spool(m_tmp);
    QCOMPARE(spool.deliver(m_out).delivery, CdrSpool::Delivery::NothingToDeliver);
    QCOMPARE(readFile(m_out, kMissing), QByteArray("TPBX 1 a\n"));
    // Even with the delivery folder gone there is nothing to retry.
    QCOMPARE(spool.deliver(m_dir->filePath("gone/quarnCdr.txt")).delivery, CdrSpool::Delivery::NothingToDeliver);
}

void TestCdrSpool::failedWriteDeliversNothing()
{
#ifndef Q_OS_UNIX
    QSKIP("needs /dev/full");
#else
    writeFile(m_tmp, "TPBX 1 a\n");
    CdrSpool spool(m_tmp);
    QCOMPARE(spool.deliver(QStringLiteral("/dev/full")).delivery, CdrSpool::Delivery::Failed);
    QCOMPARE(readFile(m_tmp, kMissing), QByteArray("TPBX 1 a\n"));
#endif
}

// A file-size limit cuts the append half way: the next attempt delivers the lines once, nothing lost, nothing
// twice.
void TestCdrSpool::shortWriteTakenBack()
{
#ifndef Q_OS_UNIX
    QSKIP("needs a file-size limit (setrlimit)");
#else
    const QByteArray earlier(100, 'e');
    QByteArray lines;
    for (int i = 0; i < 200; ++i)
        lines += "TPBX " + QByteArray::number(i) + " 05/03/2021 10:00:00 x\n";
    writeFile(m_out, earlier);
    writeFile(m_tmp, lines);
    CdrSpool spool(m_tmp);

    std::optional<FileSizeLimit> limit(std::in_place, 1000);
    const CdrSpool::Outcome cut = spool.deliver(m_out);
    limit.reset();

    QCOMPARE(cut.delivery, CdrSpool::Delivery::Failed);
    QVERIFY((earlier + lines).startsWith(readFile(m_out, kMissing)));
    QCOMPARE(readFile(m_tmp, kMissing), lines);
    QCOMPARE(spool.deliver(m_out).delivery, CdrSpool::Delivery::Delivered);
    QCOMPARE(readFile(m_out, kMissing), earlier + lines);
#endif
}

void TestCdrSpool::undeletableTemporaryFileNotDeliveredTwice_data()
{
    QTest::addColumn<bool>("truncatable");
    QTest::newRow("emptied instead") << true;
    QTest::newRow("neither removed nor emptied") << false;
}

void TestCdrSpool::undeletableTemporaryFileNotDeliveredTwice()
{
    QFETCH(bool, truncatable);
    StuckSpool spool(m_tmp, truncatable);
    writeFile(m_tmp, "TPBX 1 a\n");
    CdrSpool::Outcome outcome = spool.deliver(m_out);
    QCOMPARE(outcome.delivery, CdrSpool::Delivery::Delivered);
    QVERIFY(!outcome.removed);

    // The next answer appends to the same file, in text mode (CR LF on Windows); only its lines go out.
    QFile next;
    QVERIFY(spool.openForAppend(next));
    next.write("TPBX 2 b\n");
    QVERIFY(spool.commitAppend(next, CdrPosition{2, 0, QDate(2021, 3, 5), QTime(10, 0, 0)}));
    next.close();
    outcome = spool.deliver(m_out);
    QCOMPARE(outcome.delivery, CdrSpool::Delivery::Delivered);
    const QByteArray expected = QByteArray("TPBX 1 a\nTPBX 2 b") + textLineEnd;
    QCOMPARE(readFile(m_out, kMissing), expected);
    QCOMPARE(spool.deliver(m_out).delivery, CdrSpool::Delivery::Delivered);
    QCOMPARE(readFile(m_out, kMissing), expected);
}

void TestCdrSpool::answerRolledBack()
{
    writeFile(m_tmp, "TPBX 1 kept\n");
    CdrSpool spool(m_tmp);
    QFile file;
    QVERIFY(spool.openForAppend(file));
    file.write("TPBX 2 part of a failed answer\nTPBX 3 cut");
    QVERIFY(spool.rollBackAppend(file));
    QCOMPARE(readFile(m_tmp, kMissing), QByteArray("TPBX 1 kept\n"));

    // An answer that found no file leaves none, and no journal.
    QVERIFY(spool.deliver(m_out).removed);
    QVERIFY(spool.openForAppend(file));
    file.write("TPBX 4 part of a failed answer\n");
    QVERIFY(spool.rollBackAppend(file));
    QVERIFY(!QFile::exists(m_tmp));
    QVERIFY(!QFile::exists(spool.journalPath()));
}

void TestCdrSpool::handOverDuringAnAppend_data()
{
    QTest::addColumn<bool>("answerCounts");
    QTest::newRow("the answer then commits") << true;
    QTest::newRow("the answer then fails") << false;
}

// A hand-over retry that comes while an answer arrives delivers only completed answers and leaves the file.
void TestCdrSpool::handOverDuringAnAppend()
{
    QFETCH(bool, answerCounts);
    CdrSpool spool(m_tmp);
    QFile first;
    QVERIFY(spool.openForAppend(first));
    first.write("TPBX 1 a\n");
    QVERIFY(spool.commitAppend(first, {1, 0, QDate(2021, 3, 5), QTime(10, 0, 0)}));
    first.close();

    QFile second;
    QVERIFY(spool.openForAppend(second));
    second.write("TPBX 2 b\nTPBX 3");
    QVERIFY(second.flush());
    const CdrSpool::Outcome during = spool.deliver(m_out);
    QCOMPARE(during.delivery, CdrSpool::Delivery::Delivered);
    QVERIFY(!during.removed && !during.removeFailed);
    QCOMPARE(readFile(m_out, kMissing), asText(QByteArray("TPBX 1 a\n")));

    second.write(" c\n");
    if (answerCounts)
        QVERIFY(spool.commitAppend(second, {3, 0, QDate(2021, 3, 5), QTime(10, 0, 0)}));
    else
        QVERIFY(spool.rollBackAppend(second));
    second.close();
    const CdrSpool::Outcome after = spool.deliver(m_out);
    QCOMPARE(after.delivery, CdrSpool::Delivery::Delivered);
    QVERIFY(after.removed);
    QCOMPARE(readFile(m_out, kMissing),
             asText(answerCounts ? QByteArray("TPBX 1 a\nTPBX 2 b\nTPBX 3 c\n") : QByteArray("TPBX 1 a\n")));
}

// A taken-back answer whose cut fails: its bytes never go out, and they are cut before the next answer is added.
void TestCdrSpool::failedCutNeverDelivered()
{
    class UncuttableSpool : public CdrSpool
    {
    public:
        using CdrSpool::CdrSpool;
        bool cuttable = false;

    protected:
        bool cutTmpFile(qint64 size) override { return cuttable && CdrSpool::cutTmpFile(size); }
    };
    const CdrPosition first{1, 0, QDate(2021, 3, 5), QTime(10, 0, 0)};
    UncuttableSpool spool(m_tmp);
    QFile file;
    QVERIFY(spool.openForAppend(file));
    file.write("TPBX 1 kept\n");
    QVERIFY(spool.commitAppend(file, first));
    file.close();
    QVERIFY(spool.openForAppend(file));
    file.write("TPBX 2 taken back\n");
    QVERIFY(!spool.rollBackAppend(file));

    const CdrSpool::Outcome outcome = spool.deliver(m_out);
    QCOMPARE(outcome.delivery, CdrSpool::Delivery::Delivered);
    QVERIFY(!outcome.removed && !outcome.removeFailed); // the taken-back bytes keep the file
    QCOMPARE(outcome.position, std::optional<CdrPosition>(first));
    QCOMPARE(readFile(m_out, kMissing), asText(QByteArray("TPBX 1 kept\n")));
    QVERIFY(!spool.openForAppend(file)); // not on top of them
    QCOMPARE(spool.failedFileName(), QStringLiteral("quarnCdr.tmp"));

    spool.cuttable = true;
    QVERIFY(spool.openForAppend(file));
    file.write("TPBX 2 again\n");
    QVERIFY(spool.commitAppend(file, {2, 0, QDate(2021, 3, 5), QTime(10, 1, 0)}));
    file.close();
    QCOMPARE(spool.deliver(m_out).delivery, CdrSpool::Delivery::Delivered);
    QCOMPARE(readFile(m_out, kMissing), asText(QByteArray("TPBX 1 kept\nTPBX 2 again\n")));
}

// A journal that cannot be written is told as the spool tells its other files: the file's name, the reason and the
// code. The journal in place stays as it was.
void TestCdrSpool::journalWriteFailure_data()
{
    QTest::addColumn<bool>("sizeLimit");
    QTest::addColumn<int>("code");
    QTest::newRow("folder missing") << false << int(QFileDevice::OpenError);
#ifdef Q_OS_UNIX
    QTest::newRow("file-size limit") << true << int(QFileDevice::WriteError);
#endif
}

void TestCdrSpool::journalWriteFailure()
{
    QFETCH(bool, sizeLimit);
    QFETCH(int, code);
    // Not beside quarnCdr.tmp, where the spool would take it over as an older version's.
    const QString path = m_dir->filePath(sizeLimit ? "older.journal" : "missing/older.journal");
    const QByteArray older = CdrJournal().serialize();
    if (sizeLimit)
        writeFile(path, older);
    CdrJournal journal;
    journal.tmpSize = 12;
    journal.position = CdrPosition{7, 0, QDate(2021, 3, 5), QTime(10, 0, 0)};

    CdrFileError error;
    bool written = true;
    CdrSpool spool(m_tmp, m_dir->filePath(sizeLimit ? "spool.journal" : "missing/spool.journal"));
    QFile file;
    bool opened = true;
    {
#ifdef Q_OS_UNIX
        std::optional<FileSizeLimit> limit;
        if (sizeLimit)
            limit.emplace(10);
#endif
        written = journal.write(path, &error);
        opened = spool.openForAppend(file);
    }
    QVERIFY(!written);
    QCOMPARE(error.fileName, QStringLiteral("older.journal"));
    QCOMPARE(int(error.error), code);
    QVERIFY(!error.errorString.isEmpty());
    QCOMPARE(readFile(path, kMissing), sizeLimit ? older : QByteArray(kMissing));

    // The spool hands the journal's failure on, under the journal's own name.
    QVERIFY(!opened);
    QCOMPARE(spool.failedFileName(), QStringLiteral("spool.journal"));
    QCOMPARE(int(spool.error()), code);
    QCOMPARE(spool.errorString(), error.errorString);
}

#ifdef Q_OS_UNIX
void TestCdrSpool::readerTakesFileAfterCutAppend_data()
{
    QTest::addColumn<QString>("take");
    QTest::newRow("moved away") << "move";
    QTest::newRow("emptied") << "empty";
    QTest::newRow("replaced by a new file") << "replace";
}
#else
void TestCdrSpool::readerTakesFileAfterCutAppend_data() {}
#endif

// A full disk cuts the append part way, then the reader takes quarnCdr.txt: what reached it counts as delivered, its
// partial last line goes again whole into the new file, and no complete line arrives twice.
void TestCdrSpool::readerTakesFileAfterCutAppend()
{
#ifndef Q_OS_UNIX
    QSKIP("needs a file-size limit (setrlimit)");
#else
    QFETCH(QString, take);
    const QByteArray earlier = "TPBX 1 earlier\n";
    const QByteArray lines = callLines(2, 200);
    writeFile(m_out, earlier);
    writeFile(m_tmp, lines);
    CdrSpool spool(m_tmp);
    {
        const FileSizeLimit limit(1000);
        QCOMPARE(spool.deliver(m_out).delivery, CdrSpool::Delivery::Failed);
    }
    const QByteArray reached = readFile(m_out, kMissing);
    QVERIFY(reached.size() > earlier.size() && !reached.endsWith('\n'));
    const qint64 partial = reached.size() - reached.lastIndexOf('\n') - 1;

    const QString taken = m_dir->filePath("out/taken.txt");
    if (take == "move" || take == "replace")
        QVERIFY(QFile::rename(m_out, taken));
    if (take == "replace")
        writeFile(m_out, QByteArray());
    if (take == "empty")
        QVERIFY(QFile::resize(m_out, 0));

    const CdrSpool::Outcome outcome = spool.deliver(m_out);
    QCOMPARE(outcome.delivery, CdrSpool::Delivery::Delivered);
    QVERIFY(outcome.taken);
    QCOMPARE(outcome.takenPartialBytes, partial);
    const QByteArray rest = readFile(m_out, kMissing);
    QCOMPARE(reached.left(reached.size() - int(partial)) + rest, earlier + lines);
    QVERIFY(!QFile::exists(m_tmp));
#endif
}

void TestCdrSpool::readerTakesFileAfterKilledHandOver_data()
{
    QTest::addColumn<int>("step");          // the piece at whose step the program ends; 0: stopped between pieces
    QTest::addColumn<bool>("pieceWritten"); // killed just after that piece's write, or just before it
    QTest::addColumn<bool>("taken");
    QTest::newRow("stopped between pieces, not taken") << 0 << false << false;
    QTest::newRow("stopped between pieces, taken") << 0 << false << true;
    QTest::newRow("killed after the first piece's write, taken") << 1 << true << true;
    QTest::newRow("killed after a later piece's write, taken") << 2 << true << true;
    QTest::newRow("killed after a later piece's write, not taken") << 2 << true << false;
    QTest::newRow("killed before a later piece's write, taken") << 2 << false << true;
    QTest::newRow("killed before a later piece's write, not taken") << 2 << false << false;
}

// A large hand-over stopped between two pieces (the end of the program), or killed with a piece in flight (the
// files as the kill leaves them, taken at that step), and the reader takes quarnCdr.txt before the next start: no
// complete line arrives twice, and what a kill leaves in doubt is at most the piece in flight, which counts as
// delivered.
void TestCdrSpool::readerTakesFileAfterKilledHandOver()
{
    QFETCH(int, step);
    QFETCH(bool, pieceWritten);
    QFETCH(bool, taken);
    const QByteArray lines = callLines(1, 40000, 100); // about 4 MB: four pieces
    writeFile(m_tmp, lines);
    const QStringList files = {m_tmp, CdrJournal::pathFor(m_tmp), m_dir->filePath("quarnCdr.progress"), m_out};
    QList<QByteArray> killed;
    qint64 inFlight = 0;
    {
        KilledSpool spool(m_tmp, step, pieceWritten, [&] {
            for (const QString &file : files)
                killed << readFile(file, kMissing);
        });
        if (step == 0)
            spool.requestStop();
        const CdrSpool::Outcome outcome = spool.deliver(m_out);
        QCOMPARE(outcome.stopped, step == 0);
        inFlight = spool.inFlight();
    }
    if (step > 0) {
        QCOMPARE(killed.size(), files.size());
        // Written back in place: a file that was there at the kill keeps its identity (a new file could get
        // another inode number, and the delivery file would look taken).
        for (int i = 0; i < files.size(); ++i) {
            if (killed[i] == kMissing)
                QFile::remove(files[i]);
            else
                writeFile(files[i], killed[i]);
        }
    }
    const QByteArray before = readFile(m_out, kMissing);
    QVERIFY(before.size() > 0 && before.size() < lines.size());
    if (taken)
        QVERIFY(QFile::rename(m_out, m_dir->filePath("out/taken.txt")));

    CdrSpool spool(m_tmp);
    const CdrSpool::Recovery recovery = spool.recover(CdrPosition{});
    QVERIFY(recovery.deliveryPending);
    const CdrSpool::Outcome outcome = spool.deliver(m_out);
    QCOMPARE(outcome.delivery, CdrSpool::Delivery::Delivered);
    QCOMPARE(outcome.taken, taken);
    QCOMPARE(outcome.takenInDoubtBytes, taken && step > 0 ? inFlight : 0);
    const QByteArray after = readFile(m_out, kMissing);
    const QList<QByteArray> missing = missingLines((taken ? before : QByteArray()) + after, lines);
    if (pieceWritten || !taken || step == 0) {
        QCOMPARE(missing.size(), 0);
    } else {
        // The bound: only lines of the piece in flight, and never one twice.
        QVERIFY(!missing.isEmpty() && missing.first() != "<damaged>");
        QVERIFY(qint64(missing.join('\n').size()) < inFlight);
        QVERIFY(inFlight <= CdrSpool::PieceBytes);
    }
}

void TestCdrSpool::temporaryFolderChanges_data()
{
    QTest::addColumn<bool>("reachable"); // the first temporary folder is there when the second one is used
    QTest::addColumn<bool>("moved");     // its quarnCdr.tmp was moved to the second one (an upgrade's move)
    QTest::newRow("first folder reachable") << true << false;
    QTest::newRow("first folder out of reach for a while") << false << false;
    QTest::newRow("file moved to the second folder") << true << true;
}

// A run with temporary folder A whose delivery fails, one with B, one with A again: the journal (beside tqc.ini)
// describes A's file, so B does not apply it: A's calls are asked for again and delivered from B, and A's file is
// set aside, at once or whenever it is found again, never delivered. A file moved from A to B is still the one the
// journal describes: its calls go out from B.
void TestCdrSpool::temporaryFolderChanges()
{
    QFETCH(bool, reachable);
    QFETCH(bool, moved);
    const CdrPosition saved{10, 0, QDate(2021, 3, 5), QTime(10, 0, 0)};
    const CdrPosition reached{12, 0, QDate(2021, 3, 5), QTime(10, 5, 0)};
    const QString journal = m_dir->filePath("quarnCdr.journal");
    QVERIFY(QDir(m_dir->path()).mkpath("a") && QDir(m_dir->path()).mkpath("b"));
    const QString a = m_dir->filePath("a/quarnCdr.tmp");
    const QString b = m_dir->filePath("b/quarnCdr.tmp");
    const QByteArray calls = callLines(11, 2);
    const auto poll = [&](CdrSpool &spool) {
        QFile file;
        QVERIFY(spool.openForAppend(file));
        file.write(calls);
        QVERIFY(spool.commitAppend(file, reached));
        file.close();
    };
    {
        CdrSpool first(a, journal);
        first.recover(saved);
        poll(first);
        QCOMPARE(first.deliver(m_dir->filePath("missing/quarnCdr.txt")).delivery, CdrSpool::Delivery::Failed);
    }
    if (!reachable)
        QVERIFY(QDir(m_dir->path()).rename("a", "a-away"));
    if (moved)
        QVERIFY(QFile::rename(a, b));
    if (moved) {
        CdrSpool second(b, journal);
        const CdrSpool::Recovery recovery = second.recover(saved);
        QVERIFY(recovery.otherTmpFile.isEmpty() && recovery.deliveryPending);
        QVERIFY(recovery.position && *recovery.position == reached);
        QCOMPARE(second.deliver(m_out).delivery, CdrSpool::Delivery::Delivered);
        second.setSavedPosition(reached);
    } else {
        CdrSpool second(b, journal);
        const CdrSpool::Recovery recovery = second.recover(saved);
        QCOMPARE(recovery.otherTmpFile, a);
        QCOMPARE(recovery.supersededBytes, qint64(asText(calls).size()));
        QVERIFY(!recovery.position && !recovery.deliveryPending);
        QCOMPARE(recovery.setAsidePath.isEmpty(), !reachable);
        QVERIFY(!QFile::exists(a));
        poll(second); // asked for again from tqc.ini's position
        const CdrSpool::Outcome outcome = second.deliver(m_out);
        QCOMPARE(outcome.delivery, CdrSpool::Delivery::Delivered);
        QVERIFY(outcome.position && *outcome.position == reached);
        second.setSavedPosition(reached);
    }
    if (!reachable)
        QVERIFY(QDir(m_dir->path()).rename("a-away", "a"));
    CdrSpool third(a, journal);
    const CdrSpool::Recovery recovery = third.recover(reached);
    QVERIFY(!recovery.deliveryPending && !recovery.legacy);
    QCOMPARE(recovery.setAsidePath.isEmpty(), reachable || moved);
    QVERIFY(!QFile::exists(a));
    QCOMPARE(third.deliver(m_out).delivery, CdrSpool::Delivery::NothingToDeliver);
    QCOMPARE(readFile(m_out, kMissing), asText(calls));
    QVERIFY(!QFile::exists(third.supersededNotePath()));
}

QTEST_GUILESS_MAIN(TestCdrSpool)
#include "test_cdrspool.moc"
