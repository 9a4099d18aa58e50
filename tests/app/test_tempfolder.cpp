/*
 * Checks which folder the connector's temporary files go to, and how a leftover quarnCdr.tmp gets
 * there. The tests build their own QTemporaryDir, opened to everyone through makeShared where a
 * shared folder is needed, and hand its path to forThisUser. The returned choice is then compared
 * with what is really on disk. The takeover test uses the chosen folder as the target for the
 * leftover, so there forThisUser has to run first.
 */
#include "app/tempfolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

// The folder of the connector's temporary files: a shared temporary folder gets a private folder of this user
// inside it, and a name planted there by someone else is never used.
class TestTempFolder : public QObject
{
    Q_OBJECT

private slots:
    void privateFolderIsUsedAsItIs();
    void sharedFolderGetsOneOfTheUser_data();
    void sharedFolderGetsOneOfTheUser();
    void leftoverMovesOnce();

private:
    // A folder every user can write to, like /tmp.
    static QString makeShared(QTemporaryDir &dir)
    {
        // QTemporaryDir creates its folder with mode 700, so the rights have to be widened before
        // the folder counts as shared. The leading 1 is the sticky bit. The null string on failure
        // is what the callers test with isEmpty.
        if (!dir.isValid() || ::chmod(QFile::encodeName(dir.path()).constData(), 01777) != 0)
            return QString();
        return dir.path();
    }
    static uint mode(const QString &path)
    {
        // lstat looks at the name itself, so a symbolic link is not mistaken for the folder it
        // points to. A failed call gives 0, which cannot equal the expected 0700.
        struct stat st;
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
};

void TestTempFolder::privateFolderIsUsedAsItIs()
{
    QTemporaryDir dir; // mode 700, ours
    QVERIFY(dir.isValid());
    QVERIFY(!TempFolder::isShared(dir.path()));
    // The added slash has to be gone from the result, which is compared with the cleaned path.
    const TempFolder::Choice choice = TempFolder::forThisUser(dir.path() + QStringLiteral("/"));
    QCOMPARE(choice.folder, QDir::cleanPath(dir.path()));
    QVERIFY(choice.note.isEmpty());
    QVERIFY(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

void TestTempFolder::sharedFolderGetsOneOfTheUser_data()
{
    QTest::addColumn<QString>("planted"); // what is at the folder's name before the start
    QTest::addColumn<bool>("used");
    QTest::newRow("nothing") << QString() << true;
    QTest::newRow("our folder of an earlier run") << QStringLiteral("dir700") << true;
    QTest::newRow("a folder open to others") << QStringLiteral("dir777") << false;
    QTest::newRow("a symbolic link to a folder") << QStringLiteral("link") << false;
    QTest::newRow("a file") << QStringLiteral("file") << false;
}

void TestTempFolder::sharedFolderGetsOneOfTheUser()
{
    QFETCH(QString, planted);
    QFETCH(bool, used);
    QTemporaryDir dir;
    const QString shared = makeShared(dir);
    QVERIFY(!shared.isEmpty());
    QVERIFY(TempFolder::isShared(shared));
    const QString name = shared + QLatin1Char('/') + TempFolder::ownFolderName(::geteuid());
    // Target of the planted link: a real, empty folder, so that anything written through the link
    // would show up in it.
    QTemporaryDir elsewhere;
    if (planted == QLatin1String("dir700") || planted == QLatin1String("dir777")) {
        QVERIFY(QDir().mkdir(name));
        // mkdir is subject to the umask; chmod sets exactly 0700 or 0777 whatever the umask is.
        QVERIFY(::chmod(QFile::encodeName(name).constData(), planted == QLatin1String("dir700") ? 0700 : 0777) == 0);
    } else if (planted == QLatin1String("link")) {
        QVERIFY(QFile::link(elsewhere.path(), name));
    } else if (planted == QLatin1String("file")) {
        QFile file(name);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    const TempFolder::Choice choice = TempFolder::forThisUser(shared);
    QVERIFY2(choice.problem.isEmpty(), qPrintable(choice.problem));
    // A refused name shows in two ways, another folder and a note, but it is no problem: a usable
    // folder still comes back.
    QCOMPARE(choice.folder == name, used);
    QCOMPARE(choice.note.isEmpty(), used);
    // A replacement folder's name begins with the refused name, so this holds in both cases.
    QVERIFY(choice.folder.startsWith(name));
    QCOMPARE(mode(choice.folder), 0700u);
    QVERIFY(QFileInfo(choice.folder).isDir() && !QFileInfo(choice.folder).isSymLink());
    // The second start finds the same folder.
    if (used)
        QCOMPARE(TempFolder::forThisUser(shared).folder, name);
    // Nothing went into what was planted.
    QVERIFY(QDir(elsewhere.path()).isEmpty());
}

// quarnCdr.tmp of an older version, directly in the shared folder, goes into the user's folder once.
void TestTempFolder::leftoverMovesOnce()
{
    QTemporaryDir dir;
    const QString shared = makeShared(dir);
    QVERIFY(!shared.isEmpty());
    const QString own = TempFolder::forThisUser(shared).folder;
    const QByteArray calls = QByteArrayLiteral("TPBX 1\nTPBX 2\n");
    {
        // The inner block closes the file, so the calls are on disk before the takeover looks for
        // them.
        QFile old(shared + QStringLiteral("/quarnCdr.tmp"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(calls);
    }
    QVERIFY(TempFolder::takeOverLeftover(shared, own).startsWith(QLatin1String("Moved ")));
    QVERIFY(!QFileInfo::exists(shared + QStringLiteral("/quarnCdr.tmp")));
    QFile moved(own + QStringLiteral("/quarnCdr.tmp"));
    QVERIFY(moved.open(QIODevice::ReadOnly));
    QCOMPARE(moved.readAll(), calls);
    QVERIFY(TempFolder::takeOverLeftover(shared, own).isEmpty());

    // Both there: neither is touched.
    {
        QFile old(shared + QStringLiteral("/quarnCdr.tmp"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("TPBX 3\n");
    }
    QVERIFY(TempFolder::takeOverLeftover(shared, own).contains(QLatin1String("left where it is")));
    QVERIFY(QFileInfo::exists(shared + QStringLiteral("/quarnCdr.tmp")));
    moved.seek(0);
    QCOMPARE(moved.readAll(), calls);

    // A symbolic link there is nobody's calls.
    QVERIFY(QFile::remove(own + QStringLiteral("/quarnCdr.tmp")));
    QVERIFY(QFile::remove(shared + QStringLiteral("/quarnCdr.tmp")));
    // The target was removed just above, so this link dangles and names the very place a leftover
    // would move to.
    QVERIFY(QFile::link(moved.fileName(), shared + QStringLiteral("/quarnCdr.tmp")));
    QVERIFY(TempFolder::takeOverLeftover(shared, own).isEmpty());
    QVERIFY(!QFileInfo::exists(own + QStringLiteral("/quarnCdr.tmp")));
}

QTEST_GUILESS_MAIN(TestTempFolder)
#include "test_tempfolder.moc"
