/*
 * Checks a file logger by sending entries through its stream operators and reading the files back
 * from disk: line layout, escaping, filtering, flushing, appending, rotation, threads and refused
 * files. A test gets its logger from newLogger, writes with log or the operators directly, and
 * compares what readLines returns. Reading straight after writing works because connectorConfig
 * flushes after each entry. File names are relative and existing files are appended to, so the
 * exact line counts need a working folder without files from an earlier run.
 */
#include "rekordo/rekordo.h"

#include <QtTest>

#include <thread>
#include <vector>

namespace {

WriterConfig connectorConfig()
{
    WriterConfig config;
    config.maxFileSizeKiB = 10000;
    config.flushEveryEntries = 1;
    config.keptFiles = 5;
    // Counts the fields after the time stamp: with 2, priority and location are encased and the
    // message stays bare, as in "[stamp] [1000] [where] what".
    config.encasedFields = 2;
    return config;
}

// A logger on a file of its own; loggers live until the process ends, so
// every test takes a new file.
Logger *newLogger(const QString &fileName, const WriterConfig &config = connectorConfig(),
                  const QString &instance = QStringLiteral("Default Rekordo"))
{
    // The same name gives the same instance again, so characters that a test set on it beforehand
    // apply to the logger created here.
    Rekordo *rekordo = Rekordo::instance(instance, 0);
    RKDO::Status status;
    Logger *logger = rekordo->createFileLogger(QStringLiteral("TQC"), fileName, config, status);
    // On failure the reason goes to the test output and the caller gets null, so tests verify the
    // pointer before the first write.
    if (!logger)
        qWarning() << status.text();
    return logger;
}

// Sends one complete entry; the closing manipulator finishes it, and without it the line would not
// be due in the file. The priority is a plain number, so tests can also use values such as 101
// that lie just beside a limit.
void log(Logger *logger, std::uint32_t priority, const QString &location, const QString &message)
{
    *logger << RKDO::LogMessagePriorityType(priority) << QVariant(location) << QVariant(message)
            << RKDO::LogStreamManipType(0);
}

// The file's lines; every line must be complete (end with a line feed).
QStringList readLines(const QString &fileName)
{
    QFile file(fileName);
    // A missing file and an empty one both give no lines; flushEveryEntries counts on that before
    // its first group is complete.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    if (bytes.isEmpty())
        return {};
    // An unfinished last line replaces the whole result with a single marker, which matches no
    // expected text.
    if (!bytes.endsWith('\n'))
        return {QStringLiteral("<incomplete last line>")};
    // The final line feed is cut off first, since splitting "a\nb\n" as it stands would give a
    // third, empty line.
    QStringList lines = QString::fromUtf8(bytes.left(bytes.size() - 1)).split(QLatin1Char('\n'));
    return lines;
}

// Holds one capture group, the stamp without its brackets, so groups in a pattern appended to this
// one are numbered from 2. It has no anchor of its own.
const QString stampPattern = QStringLiteral(R"(\[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})\])");

} // namespace

class TestRekordo : public QObject
{
    Q_OBJECT
private slots:
    void entryShape();
    void outsideTextStaysOnItsLine_data();
    void outsideTextStaysOnItsLine();
    void layout_data();
    void layout();
    void verbosityFilter();
    void flushEveryEntries();
    void appendsAndSharesAFile();
    void rotationBoundsTheDisk_data();
    void rotationBoundsTheDisk();
    void threadsWriteWholeLines();
    void unopenableFile_data();
    void unopenableFile();
};

void TestRekordo::entryShape()
{
    Logger *logger = newLogger(QStringLiteral("tqc_log.txt"));
    QVERIFY(logger);
    logger->setVerbosityAcceptedLevel(10000);
    logger->setTimeStampFormat(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    // The bounds are a millisecond wider on each side than the time of writing, and the comparison
    // below includes them.
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
    // Q_FUNC_INFO is spelled differently by different compilers; the pattern below expects the GCC
    // and Clang form, without a calling convention or "(void)".
    log(logger, 1000, QString::fromLatin1(Q_FUNC_INFO), QStringLiteral("Logger Started"));
    log(logger, 10, QStringLiteral("void MainWindow::copyFile()"), QStringLiteral("Città: 5 € – ok ✓ 𝄞"));
    const QDateTime after = QDateTime::currentDateTime().addMSecs(1);

    const QStringList lines = readLines(QStringLiteral("tqc_log.txt"));
    QCOMPARE(lines.size(), 2);
    const QRegularExpression first(QLatin1Char('^') + stampPattern +
                                   QStringLiteral(R"( \[1000\] \[void TestRekordo::entryShape\(\)\] Logger Started$)"));
    const QRegularExpressionMatch match = first.match(lines.at(0));
    QVERIFY2(match.hasMatch(), qPrintable(lines.at(0)));
    const QDateTime stamp = QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    QVERIFY2(stamp >= before && stamp <= after, qPrintable(match.captured(1)));
    // UTF-8, also beyond the basic plane.
    QVERIFY2(lines.at(1).endsWith(QStringLiteral(" [10] [void MainWindow::copyFile()] Città: 5 € – ok ✓ 𝄞")),
             qPrintable(lines.at(1)));
}

void TestRekordo::outsideTextStaysOnItsLine_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("written");
    // Written unescaped, this message would put a second line in the file that looks like an entry
    // of its own.
    QTest::newRow("line feed") << QStringLiteral("error\n[2026-01-01 00:00:00.000] [10] [x] forged")
                               << QStringLiteral(R"(error\n[2026-01-01 00:00:00.000] [10] [x] forged)");
    QTest::newRow("CR LF") << QStringLiteral("a\r\nb") << QStringLiteral(R"(a\r\nb)");
    QTest::newRow("lone CR") << QStringLiteral("a\rb") << QStringLiteral(R"(a\rb)");
    QTest::newRow("other controls") << QStringLiteral("a\x1b[2Jb\x0b\x0c\x7f")
                                    << QStringLiteral(R"(a\x1b[2Jb\x0b\x0c\x7f)");
    QTest::newRow("unicode line breaks") << QStringLiteral("a\u2028b\u2029c\u0085d")
                                         << QStringLiteral(R"(a\u2028b\u2029c\u0085d)");
    QTest::newRow("NUL") << QString(QStringLiteral("a%1b")).arg(QChar(0)) << QStringLiteral(R"(a\x00b)");
    QTest::newRow("tab and backslash kept") << QStringLiteral("C:\\temp\tx") << QStringLiteral("C:\\temp\tx");
    // Half a surrogate pair has no valid UTF-8 form, so it reads back as the replacement character
    // U+FFFD.
    QTest::newRow("lone surrogate") << (QStringLiteral("a") + QChar(0xd800) + QStringLiteral("b"))
                                    << QStringLiteral("a\ufffdb");
}

void TestRekordo::outsideTextStaysOnItsLine()
{
    QFETCH(QString, message);
    QFETCH(QString, written);
    // The row's tag makes the file name unique: "line feed" gives escape-line_feed.txt.
    const QString fileName =
        QStringLiteral("escape-%1.txt").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_'));
    Logger *logger = newLogger(fileName);
    QVERIFY(logger);
    // The location carries a line feed too, so every row also checks that this field is escaped
    // and not just the message.
    log(logger, 100, QStringLiteral("loc\nation"), message);
    const QStringList lines = readLines(fileName);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.at(0).endsWith(QStringLiteral(" [100] [loc\\nation] ") + written), qPrintable(lines.at(0)));
}

// The values must have exactly the column's type, hence the u suffix on the counts. The expected
// text starts right after the stamp, which is encased even when the count is 0; a count of 9
// simply encases all four fields there are.
void TestRekordo::layout_data()
{
    QTest::addColumn<QString>("instance");
    QTest::addColumn<char>("open");
    QTest::addColumn<char>("close");
    QTest::addColumn<char>("spacing");
    QTest::addColumn<uint>("encasedFields");
    QTest::addColumn<QString>("afterStamp");

    QTest::newRow("connector") << "layout 1" << '[' << ']' << ' ' << 2u << " [1000] [where] what more";
    QTest::newRow("nothing encased") << "layout 2" << '[' << ']' << ' ' << 0u << " 1000 where what more";
    QTest::newRow("priority only") << "layout 3" << '[' << ']' << ' ' << 1u << " [1000] where what more";
    QTest::newRow("all, more than there are")
        << "layout 4" << '[' << ']' << ' ' << 9u << " [1000] [where] [what] [more]";
    QTest::newRow("other characters") << "layout 5" << '<' << '>' << '|' << 2u << "|<1000>|<where>|what|more";
}

void TestRekordo::layout()
{
    QFETCH(QString, instance);
    QFETCH(char, open);
    QFETCH(char, close);
    QFETCH(char, spacing);
    QFETCH(uint, encasedFields);
    QFETCH(QString, afterStamp);

    // The characters are set through the instance, so each row takes an instance name of its own,
    // and sets them before the logger is created.
    Rekordo *rekordo = Rekordo::instance(instance, 0);
    QCOMPARE(Rekordo::instance(instance, 0), rekordo);
    rekordo->setEncasingChars(open, close);
    rekordo->setSpacingChar(spacing);
    WriterConfig config = connectorConfig();
    config.encasedFields = encasedFields;
    const QString fileName = instance + QStringLiteral(".txt");
    Logger *logger = newLogger(fileName, config, instance);
    QVERIFY(logger);
    // A five-character stamp fixes the positions checked below: index 0 is the opening character,
    // 1 to 5 the time, 6 the closing character, and the other fields start at 7.
    logger->setTimeStampFormat(QStringLiteral("hh:mm"));
    *logger << RKDO::LOG_INFO << QVariant(QStringLiteral("where")) << QVariant(QStringLiteral("what"))
            << QVariant(QStringList{QStringLiteral("more")}) << RKDO::END_OF_MESSAGE;

    const QStringList lines = readLines(fileName);
    QCOMPARE(lines.size(), 1);
    const QString line = lines.at(0);
    QCOMPARE(line.at(0), QLatin1Char(open));
    QVERIFY2(QRegularExpression(QStringLiteral("^.\\d\\d:\\d\\d")).match(line).hasMatch(), qPrintable(line));
    QCOMPARE(line.at(6), QLatin1Char(close));
    QCOMPARE(line.mid(7), afterStamp);
}

void TestRekordo::verbosityFilter()
{
    Logger *logger = newLogger(QStringLiteral("verbosity.txt"));
    QVERIFY(logger);
    // Tags the entries with the current round, so one file shows which priorities passed at each
    // level.
    const auto logAll = [logger](const QString &round) {
        for (std::uint32_t priority : {10u, 100u, 101u, 1000u, 10000u, 0xffffffffu})
            log(logger, priority, round, QString::number(priority));
    };
    logAll(QStringLiteral("initial"));
    // The limit is inclusive: 100 still passes and 101 does not. Before any level is set even
    // 4294967295 passes, and at 10000 it is dropped, so it must be compared as an unsigned number.
    logger->setVerbosityAcceptedLevel(100);
    logAll(QStringLiteral("at 100"));
    logger->setVerbosityAcceptedLevel(10000);
    logAll(QStringLiteral("at 10000"));

    QStringList kept;
    // Cuts the line at each opening bracket and keeps the text from the third one on: "[stamp]
    // [10] [initial] 10" leaves "initial] 10", then "initial 10".
    for (const QString &line : readLines(QStringLiteral("verbosity.txt")))
        kept << line.section(QLatin1Char('['), 3).remove(QLatin1Char(']'));
    QCOMPARE(kept, (QStringList{"initial 10", "initial 100", "initial 101", "initial 1000", "initial 10000",
                                "initial 4294967295", "at 100 10", "at 100 100", "at 10000 10", "at 10000 100",
                                "at 10000 101", "at 10000 1000", "at 10000 10000"}));
}

void TestRekordo::flushEveryEntries()
{
    WriterConfig config = connectorConfig();
    config.flushEveryEntries = 3;
    Logger *logger = newLogger(QStringLiteral("flush.txt"), config);
    QVERIFY(logger);
    // Integer division rounds down to whole groups: after entries 1 and 2 the file shows 0 lines,
    // after 3 to 5 it shows 3, and after 6 and 7 it shows 6.
    for (int i = 1; i <= 7; ++i) {
        log(logger, 1000, QStringLiteral("here"), QString::number(i));
        // Whole groups of three are in the file as soon as the last is finished.
        QCOMPARE(readLines(QStringLiteral("flush.txt")).size(), i / 3 * 3);
    }
}

void TestRekordo::appendsAndSharesAFile()
{
    {
        // The inner scope closes the file, which puts its line on disk before the logger opens it.
        QFile old(QStringLiteral("append.txt"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("an older line\n");
    }
    Logger *logger = newLogger(QStringLiteral("append.txt"));
    QVERIFY(logger);
    // Another name for the same file gives the same writer.
    QCOMPARE(newLogger(QDir::currentPath() + QStringLiteral("/./append.txt")), logger);
    log(logger, 1000, QStringLiteral("here"), QStringLiteral("new"));
    const QStringList lines = readLines(QStringLiteral("append.txt"));
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.at(0), QStringLiteral("an older line"));
    QVERIFY(lines.at(1).endsWith(QStringLiteral("[here] new")));
}

void TestRekordo::rotationBoundsTheDisk_data()
{
    QTest::addColumn<uint>("keptFiles");
    QTest::newRow("two kept") << 2u;
    QTest::newRow("none kept") << 0u;
}

void TestRekordo::rotationBoundsTheDisk()
{
    QFETCH(uint, keptFiles);
    const QString dir = QStringLiteral("rotation-%1").arg(keptFiles);
    QVERIFY(QDir().mkpath(dir));
    WriterConfig config = connectorConfig();
    config.maxFileSizeKiB = 1;
    config.keptFiles = keptFiles;
    Logger *logger = newLogger(dir + QStringLiteral("/tqc_log.txt"), config);
    QVERIFY(logger);

    // About 100 bytes an entry: 300 entries fill some thirty files.
    const int entries = 300;
    // The zero-padded number keeps all entries equally long: 100 bytes with the line feed, so ten
    // fit into 1024 bytes and an eleventh does not.
    for (int i = 0; i < entries; ++i)
        log(logger, 1000, QStringLiteral("void Test::rotation()"),
            QStringLiteral("entry %1 ").arg(i, 5, 10, QLatin1Char('0')) + QString(30, QLatin1Char('x')));

    QStringList expectedFiles{QStringLiteral("tqc_log.txt")};
    for (uint k = 1; k <= keptFiles; ++k)
        expectedFiles << QStringLiteral("tqc_log.%1.txt").arg(k);
    QStringList files = QDir(dir).entryList(QDir::Files, QDir::Name);
    // By name "tqc_log.1.txt" comes before "tqc_log.txt", so the expected list needs sorting as
    // well. Comparing whole lists also catches a file too many.
    std::sort(expectedFiles.begin(), expectedFiles.end());
    QCOMPARE(files, expectedFiles);

    // Oldest first: tqc_log.N.txt ... tqc_log.1.txt, tqc_log.txt. The entries
    // kept are the newest ones, whole and without a gap.
    QStringList lines;
    // Counts down to 1 and stops at 0, so the unsigned counter never wraps; with no kept files the
    // body is skipped.
    for (uint k = keptFiles; k >= 1; --k) {
        const QString name = QStringLiteral("%1/tqc_log.%2.txt").arg(dir).arg(k);
        QVERIFY(QFileInfo(name).size() <= 1024);
        // A file is full when the next 100-byte entry no longer fits, which leaves under 100 bytes
        // free; 120 gives a little slack.
        QVERIFY(QFileInfo(name).size() > 1024 - 120); // rotated only when full
        lines += readLines(name);
    }
    QVERIFY(QFileInfo(dir + QStringLiteral("/tqc_log.txt")).size() <= 1024);
    lines += readLines(dir + QStringLiteral("/tqc_log.txt"));
    QVERIFY(lines.size() > int(keptFiles) * 9);
    const QRegularExpression shape(QLatin1Char('^') + stampPattern +
                                   QStringLiteral(R"( \[1000\] \[void Test::rotation\(\)\] entry (\d{5}) x{30}$)"));
    // The last entry written must be the last one found, so the count gives the first number: 30
    // lines left of 300 must start at entry 270.
    int expected = entries - lines.size();
    for (const QString &line : qAsConst(lines)) {
        const QRegularExpressionMatch m = shape.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line));
        QCOMPARE(m.captured(2).toInt(), expected++);
    }
}

void TestRekordo::threadsWriteWholeLines()
{
    Logger *logger = newLogger(QStringLiteral("threads.txt"));
    QVERIFY(logger);
    // The pattern below reads the thread number as one digit, so more than ten threads would need
    // a wider pattern.
    const int threads = 6;
    // The lambda uses this without capturing it, which compiles only while it is a constant. The
    // 18000 entries of about 75 bytes come to some 1.3 MB, well below the 10000 KiB at which the
    // file would rotate and lines would leave it.
    const int perThread = 3000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([logger, t] {
            const QString location = QStringLiteral("void Worker::run() [thread %1]").arg(t);
            for (int i = 0; i < perThread; ++i) {
                // Built piecewise, the pieces of different threads cross.
                *logger << RKDO::LOG_DEBUG << QVariant(location);
                *logger << QVariant(QStringLiteral("t%1 n%2").arg(t).arg(i)) << RKDO::END_OF_MESSAGE;
            }
        });
    }
    // Joined before any check, because a failing check returns from the function, and destroying a
    // std::thread that is still joinable ends the process.
    for (std::thread &worker : workers)
        worker.join();
    const QRegularExpression shape(
        QLatin1Char('^') + stampPattern +
        QStringLiteral(R"( \[10000\] \[void Worker::run\(\) \[thread (\d)\]\] t(\d) n(\d+)$)"));
    std::vector<int> next(threads, 0);
    int count = 0;
    for (const QString &line : readLines(QStringLiteral("threads.txt"))) {
        const QRegularExpressionMatch m = shape.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line));
        const int t = m.captured(2).toInt();
        // The thread number stands in both location and message, which are sent in separate
        // statements; a difference means that pieces of two threads were mixed.
        QCOMPARE(m.captured(3).toInt(), t);
        QCOMPARE(m.captured(4).toInt(), next[t]++); // each thread's entries in its order
        ++count;
    }
    // Together with the running numbers this shows that no entry was lost or written twice.
    QCOMPARE(count, threads * perThread);
}

void TestRekordo::unopenableFile_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::newRow("a folder of that name") << QStringLiteral("folder.txt");
    QTest::newRow("missing folder") << QStringLiteral("no/such/folder/tqc_log.txt");
    QTest::newRow("no name") << QString();
}

// Calls createFileLogger directly because newLogger keeps the status to itself. A refusal must
// give a null logger, a failed status and a text saying why.
void TestRekordo::unopenableFile()
{
    QFETCH(QString, fileName);
    // Puts a folder where the first row wants its file; the call also succeeds for later rows,
    // when the folder already exists.
    QVERIFY(QDir().mkpath(QStringLiteral("folder.txt")));
    RKDO::Status status;
    Logger *logger = Rekordo::instance(QStringLiteral("Default Rekordo"), 0)
                         ->createFileLogger(QStringLiteral("TQC"), fileName, connectorConfig(), status);
    QVERIFY(!logger);
    QVERIFY(!status.ok());
    QVERIFY(!status.text().isEmpty());
}

// Supplies main with a QCoreApplication, so no display is needed. The moc output is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestRekordo)
#include "test_rekordo.moc"
