/*
 * Follows an installed program's start: forProgramIn picks the user's folder, enter creates it and
 * makes it the working directory, takeOverFrom looks for an older tqc.ini and takeOver copies it
 * with the journal. The tests call these one at a time on temporary folders. Locations come in as
 * arguments, so the user's real folders stay out of it. The working directory belongs to the whole
 * process, so a test that changes it puts it back.
 */
#include "app/userfolder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// The folder an installed program works in: chosen by the marker beside the program, never by the shortcut.
class TestUserFolder : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs a slot ending in _data first and then the slot of the same name once per row.
    void forProgramIn_data();
    void forProgramIn();
    void enterCreatesTheFolder();
    void enterFailsWithoutMovingAway();
    void takeOverFrom_data();
    void takeOverFrom();
    void takeOverCopiesWithJournal();
};

void TestUserFolder::forProgramIn_data()
{
    QTest::addColumn<bool>("marker");
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("localAppData");
    QTest::addColumn<QString>("expected");

    // The program's own folder name is appended to the local data folder, but not to TQC_HOME in
    // the next row, which is taken as it stands, less its final slash.
    QTest::newRow("installed") << true << QString() << "C:/Users/anna/AppData/Local"
                               << "C:/Users/anna/AppData/Local/TQuarn Connector";
    QTest::newRow("installed, TQC_HOME wins") << true << "D:/tqc/anna/"
                                              << "C:/Users/anna/AppData/Local"
                                              << "D:/tqc/anna";
    // With neither location known the result is empty even though the marker is there.
    QTest::newRow("installed, no folder known") << true << QString() << QString() << QString();
    // Without the marker TQC_HOME does not count either; the empty result leaves the working
    // directory as it is.
    QTest::newRow("not installed: the working directory") << false << "D:/tqc"
                                                          << "C:/Users/anna/AppData/Local" << QString();
}

void TestUserFolder::forProgramIn()
{
    QFETCH(bool, marker);
    QFETCH(QString, home);
    QFETCH(QString, localAppData);
    QFETCH(QString, expected);

    QTemporaryDir programDir;
    QVERIFY(programDir.isValid());
    if (marker) {
        // An empty file is enough: the marker counts by being there, not by its content.
        QFile file(programDir.filePath(QLatin1String(UserFolder::markerName)));
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else {
        // A folder of that name is no marker.
        QVERIFY(QDir(programDir.path()).mkdir(QLatin1String(UserFolder::markerName)));
    }
    // The drive-letter paths are handled as text only, so these rows need no such folders on the
    // machine.
    QCOMPARE(UserFolder::forProgramIn(programDir.path(), home, localAppData), expected);
}

void TestUserFolder::enterCreatesTheFolder()
{
    const QString before = QDir::currentPath();
    QTemporaryDir base;
    QVERIFY(base.isValid());
    // The parent folder Local does not exist either, so two levels have to be created.
    const QString folder = base.filePath(QStringLiteral("Local/TQuarn Connector"));
    QVERIFY(UserFolder::enter(folder));
    const QString now = QDir::currentPath();
    // Go back before comparing: a failed QCOMPARE returns from the test and would leave later
    // tests in a folder that is about to be deleted.
    QVERIFY(QDir::setCurrent(before));
    // The temporary folder may itself be reached through a symbolic link, so both paths are
    // resolved before they are compared.
    QCOMPARE(QFileInfo(now).canonicalFilePath(), QFileInfo(folder).canonicalFilePath());
}

void TestUserFolder::enterFailsWithoutMovingAway()
{
    const QString before = QDir::currentPath();
    QTemporaryDir base;
    QVERIFY(base.isValid());
    // A regular file holds the name, so no folder can be created there.
    QFile file(base.filePath(QStringLiteral("taken")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(!UserFolder::enter(base.filePath(QStringLiteral("taken"))));
    QVERIFY(!UserFolder::enter(QString()));
    QCOMPARE(QDir::currentPath(), before);
}

void TestUserFolder::takeOverFrom_data()
{
    QTest::addColumn<QStringList>("withIni"); // of "user", "start", "program"
    QTest::addColumn<QString>("expected");
    QTest::newRow("the folder it was started from") << QStringList{QStringLiteral("start")} << "start";
    QTest::newRow("the installation folder") << QStringList{QStringLiteral("program")} << "program";
    QTest::newRow("both: the starting folder")
        << QStringList{QStringLiteral("start"), QStringLiteral("program")} << "start";
    QTest::newRow("the user folder has one: nothing")
        << QStringList{QStringLiteral("user"), QStringLiteral("start"), QStringLiteral("program")} << QString();
    QTest::newRow("none anywhere: a fresh start") << QStringList{} << QString();
}

void TestUserFolder::takeOverFrom()
{
    QFETCH(QStringList, withIni);
    QFETCH(QString, expected);
    QTemporaryDir base;
    QVERIFY(base.isValid());
    // All three folders exist in each row; only the presence of tqc.ini differs, so that alone
    // decides the result.
    for (const QString &name : {QStringLiteral("user"), QStringLiteral("start"), QStringLiteral("program")}) {
        QVERIFY(QDir(base.path()).mkdir(name));
        if (withIni.contains(name)) {
            QFile ini(base.filePath(name + QStringLiteral("/tqc.ini")));
            QVERIFY(ini.open(QIODevice::WriteOnly));
        }
    }
    const QString found =
        UserFolder::takeOverFrom(base.filePath(QStringLiteral("user")), base.filePath(QStringLiteral("start")),
                                 base.filePath(QStringLiteral("program")));
    // filePath of an empty name would give the base folder, so "nothing found" is compared with an
    // empty string instead.
    QCOMPARE(found, expected.isEmpty() ? QString() : QDir::cleanPath(base.filePath(expected)));
    // Started from the user folder itself: nothing to take.
    QVERIFY(UserFolder::takeOverFrom(base.filePath(QStringLiteral("user")), base.filePath(QStringLiteral("user")),
                                     QString())
                .isEmpty());
}

void TestUserFolder::takeOverCopiesWithJournal()
{
    QTemporaryDir base;
    QVERIFY(base.isValid());
    const QString from = base.filePath(QStringLiteral("start"));
    // Neither this folder nor its parent exists yet; takeOver has to create both.
    const QString user = base.filePath(QStringLiteral("Local/TQuarn Connector"));
    QVERIFY(QDir().mkpath(from));
    const QByteArray ini = QByteArrayLiteral("[TQC]\nlastCallId=20210301000004\n");
    const QByteArray journal = QByteArrayLiteral("journal bytes\n");
    for (const auto &[name, bytes] : {std::pair<QString, QByteArray>{QStringLiteral("tqc.ini"), ini},
                                      std::pair<QString, QByteArray>{QStringLiteral("quarnCdr.journal"), journal}}) {
        QFile file(from + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    QString error;
    QVERIFY2(UserFolder::takeOver(from, user, &error), qPrintable(error));
    // Both folders are read back: the files are copied, so the old place keeps its own with the
    // same bytes.
    for (const QString &folder : {from, user}) {
        QFile copied(folder + QStringLiteral("/tqc.ini"));
        QVERIFY(copied.open(QIODevice::ReadOnly));
        QCOMPARE(copied.readAll(), ini);
        QFile copiedJournal(folder + QStringLiteral("/quarnCdr.journal"));
        QVERIFY(copiedJournal.open(QIODevice::ReadOnly));
        QCOMPARE(copiedJournal.readAll(), journal);
    }
    // Exactly the two files arrive; a temporary file left behind by the copy would make the count
    // wrong.
    QCOMPARE(QDir(user).entryList(QDir::Files).size(), 2);
    // Taken over once: the next start finds the user folder's own.
    QVERIFY(UserFolder::takeOverFrom(user, from, QString()).isEmpty());
}

QTEST_GUILESS_MAIN(TestUserFolder)
#include "test_userfolder.moc"
