/*
 * Exercises CdrJournal through its public calls: serialize and parse for the bytes, write and read
 * for the file on disk, pathFor for its name. Each run gets a fresh temporary directory from init,
 * and journalPath names the journal inside it. The round trips start from journals built in
 * memory, while the rejection rows start from raw bytes, some of them cut from the serialized form
 * of full(). Each rejected input goes through both read and parse, so the two must refuse the same
 * bytes.
 */
#include "cdr/cdrjournal.h"

#include <QFile>
#include <QScopedPointer>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>

// The journal travels through the test table as a column value, which needs it declared as a
// metatype. The macro has to stand at global scope and before the first addColumn or QFETCH that
// uses the type.
Q_DECLARE_METATYPE(CdrJournal)

// quarnCdr.journal on its own: what is written is read back field for field, and a file that is not a whole
// journal (torn by a power cut, overwritten, from another version) is reported as unreadable, never half-used.
class TestCdrJournal : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void roundTrip_data();
    void roundTrip();
    void olderVersion();
    void unreadable_data();
    void unreadable();
    void missing();
    void writeFailureLeavesNoFile();

private:
    QString journalPath() const { return m_dir->filePath(QStringLiteral("quarnCdr.journal")); }
    // Replaced by init before each run. The old directory is deleted with its object, so no
    // journal is carried from one data row into the next.
    QScopedPointer<QTemporaryDir> m_dir;
};

namespace {

// Fills the append fields as well as the plain ones, so that a field lost in the text form shows
// as a difference. The sizes must keep the format's own rules or the result could not be read
// back: delivered 40 is not above tmpSize 120, and handoverEnd 100 is not before delivered 40.
CdrJournal full()
{
    CdrJournal j;
    j.tmpSize = 120;
    j.delivered = 40;
    j.position = CdrPosition{12, 3, QDate(2021, 3, 5), QTime(10, 5, 0)};
    j.saved = CdrPosition{10, 1, QDate(2021, 3, 5), QTime(10, 0, 0)};
    // Fields on a journal line are separated by spaces and paths are percent-encoded, so a raw
    // space or a literal % would be misread if the path were written as it stands.
    j.tmpFile = QStringLiteral("/tmp/tquarn 50%/quarnCdr.tmp");
    j.tmpId = "2049:77";
    j.handover = true;
    j.handoverFile = QStringLiteral("/dati/contabilità telefonica/50% sede/quarnCdr.txt");
    j.handoverStart = 900;
    j.handoverEnd = 100;
    j.handoverId = "2049:131077";
    j.handoverPartial = 7;
    j.handoverPiece = 90;
    return j;
}

// Opens the file without text mode, so NULs, newlines and non-text bytes reach the disk unchanged.
// The file is closed when the helper returns, so the bytes are flushed before the caller reads
// them.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

} // namespace

void TestCdrJournal::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

void TestCdrJournal::roundTrip_data()
{
    QTest::addColumn<CdrJournal>("journal");

    QTest::newRow("nothing pending") << CdrJournal();
    CdrJournal positionOnly;
    positionOnly.tmpSize = 55;
    positionOnly.position = CdrPosition{7, 0, QDate(2021, 3, 1), QTime(7, 30, 0)};
    QTest::newRow("complete answers and their position") << positionOnly;
    CdrJournal nullStamp;
    nullStamp.position = CdrPosition{9, 0, QDate(), QTime()};
    QTest::newRow("position without a date and time") << nullStamp;
    // Delivered equals tmpSize here, the upper edge of what is accepted. The call position uses
    // the full unsigned 64-bit range, which a parser going through a signed type would lose.
    CdrJournal largest;
    largest.tmpSize = std::numeric_limits<qint64>::max();
    largest.delivered = std::numeric_limits<qint64>::max();
    largest.position = CdrPosition{std::numeric_limits<quint64>::max(), std::numeric_limits<quint64>::max(),
                                   QDate(9999, 12, 31), QTime(23, 59, 59)};
    QTest::newRow("largest numbers") << largest;
    QTest::newRow("an append under way to a path with spaces, % and accents") << full();
}

// Written over an older journal, read back equal: the new one replaces the old as a whole.
void TestCdrJournal::roundTrip()
{
    QFETCH(CdrJournal, journal);
    CdrFileError error;
    // Sets a saved position that most rows leave unset; if anything of the first write survived
    // the second, the comparison would find it.
    CdrJournal older;
    older.tmpSize = 999;
    older.saved = CdrPosition{1, 1, QDate(2020, 1, 1), QTime(0, 0, 0)};
    QVERIFY2(older.write(journalPath(), &error), qPrintable(error.errorString));
    QVERIFY2(journal.write(journalPath(), &error), qPrintable(error.errorString));

    CdrJournal read;
    QCOMPARE(CdrJournal::read(journalPath(), read), CdrJournal::ReadResult::Read);
    QVERIFY(read == journal);
    // Checks the text form without a file as well, so a failure here points at serialize or parse
    // and not at the disk.
    QVERIFY(CdrJournal::parse(journal.serialize()) == journal);
}

// An older version's journal: its fingerprint of tqc.ini is read and dropped (the position keys alone tell a change),
// and without the temporary file's path it describes the current one.
void TestCdrJournal::olderVersion()
{
    // The handover line has only two numbers and a path, with %2F standing for a slash. The
    // identifier and the piece count are left out and must come back empty and zero instead of
    // making the journal unreadable.
    const std::optional<CdrJournal> read = CdrJournal::parse("quarnCdr journal 1\ntmpSize 9\ndelivered 0\n"
                                                             "saved 10 0 2021-03-05 10:00:00\nsavedFile f00d\n"
                                                             "handover 5 9 %2Fout\nend\n");
    QVERIFY(read);
    QCOMPARE(read->tmpSize, qint64(9));
    QVERIFY(read->tmpFile.isEmpty());
    QVERIFY(read->handover && read->handoverId.isEmpty() && read->handoverPiece == 0);
    // Writing the journal again must not bring the dropped entry back.
    QVERIFY(!read->serialize().contains("savedFile"));
}

void TestCdrJournal::unreadable_data()
{
    QTest::addColumn<QByteArray>("bytes");

    // A valid journal to damage: the torn rows below differ from it only by the missing tail, so
    // the cut alone must cause the refusal.
    const QByteArray whole = full().serialize();
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("torn before the end line") << whole.left(whole.lastIndexOf("end\n"));
    // Only the final newline is missing. The word "end" without it is not enough to prove that the
    // last line was written out.
    QTest::newRow("torn inside the end line") << whole.left(whole.size() - 1);
    QTest::newRow("torn in the middle") << whole.left(whole.size() / 2);
    QTest::newRow("zeros of a file never written") << QByteArray(whole.size(), '\0');
    QTest::newRow("garbage") << QByteArray("\xff\xfe\x01garbage\nend\n");
    QTest::newRow("text after the end line") << whole + "tmpSize 1\n";
    QTest::newRow("another version") << QByteArray("quarnCdr journal 2\ntmpSize 9\ndelivered 0\nend\n");
    // An unknown key is refused, not skipped, unlike the savedFile entry that olderVersion expects
    // to be accepted and dropped.
    QTest::newRow("unknown entry") << QByteArray("quarnCdr journal 1\ntmpSize 9\ndelivered 0\nfuture 1\nend\n");
    QTest::newRow("negative size") << QByteArray("quarnCdr journal 1\ntmpSize -1\ndelivered 0\nend\n");
    QTest::newRow("more delivered than written") << QByteArray("quarnCdr journal 1\ntmpSize 9\ndelivered 10\nend\n");
    // The append would end at 5 although 10 bytes are already marked delivered, so the two numbers
    // contradict each other even though each is within tmpSize 20.
    QTest::newRow("append ending before the delivered head")
        << QByteArray("quarnCdr journal 1\ntmpSize 20\ndelivered 10\nhandover 0 5 %2Fout\nend\n");
    QTest::newRow("impossible date") << QByteArray("quarnCdr journal 1\ntmpSize 9\ndelivered 0\n"
                                                   "position 5 0 2021-02-30 10:00:00\nend\n");
    QTest::newRow("position with a field missing")
        << QByteArray("quarnCdr journal 1\ntmpSize 9\ndelivered 0\nposition 5 0 2021-03-01\nend\n");
}

void TestCdrJournal::unreadable()
{
    QFETCH(QByteArray, bytes);
    writeBytes(journalPath(), bytes);
    CdrJournal read;
    QCOMPARE(CdrJournal::read(journalPath(), read), CdrJournal::ReadResult::Unreadable);
    QVERIFY(!CdrJournal::parse(bytes));
}

void TestCdrJournal::missing()
{
    CdrJournal read;
    QCOMPARE(CdrJournal::read(journalPath(), read), CdrJournal::ReadResult::Missing);
    // The journal lives beside quarnCdr.tmp, under the same base name.
    QCOMPARE(CdrJournal::pathFor(m_dir->filePath(QStringLiteral("quarnCdr.tmp"))), journalPath());
}

void TestCdrJournal::writeFailureLeavesNoFile()
{
    // The directory "gone" is never created, so the file cannot be opened for writing. The error
    // must carry both a code and a text, and nothing may be left at the path.
    const QString path = m_dir->filePath(QStringLiteral("gone/quarnCdr.journal"));
    CdrFileError error;
    QVERIFY(!full().write(path, &error));
    QVERIFY(!error.errorString.isEmpty());
    QVERIFY(error.error != QFileDevice::NoError);
    QVERIFY(!QFile::exists(path));
}

QTEST_GUILESS_MAIN(TestCdrJournal)
#include "test_cdrjournal.moc"
