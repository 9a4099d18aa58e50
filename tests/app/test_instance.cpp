#include "connectorstart.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

// The real program started twice: a second start for the same working folder brings the first one's window to
// the front and ends with status 0; a connector from another working folder that shares the temporary folder is
// refused before it touches anything; locks of a killed connector are taken over.
namespace {

using namespace connectorstart;

// Nobody listens here: polls fail at once, and nothing in the temporary folder changes.
const QString deadAddress = QStringLiteral("127.0.0.117");

std::unique_ptr<QProcess> start(const QString &folder, const QString &tmp)
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return connectorstart::start(folder, tmp, deadAddress, env);
}

// Started and polling: its first failed poll re-armed the timer.
bool polling(const QString &folder)
{
    return QTest::qWaitFor([&] { return logOf(folder).contains(QLatin1String("Refresh timer started")); }, 30000);
}

bool endsWithin(QProcess &process, int ms)
{
    if (process.waitForFinished(ms))
        return true;
    process.kill();
    process.waitForFinished();
    return false;
}

// Every file of a folder with its bytes.
QMap<QString, QByteArray> snapshot(const QString &folder)
{
    QMap<QString, QByteArray> files;
    for (const QFileInfo &info : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden))
        files.insert(info.fileName(), readFile(info.absoluteFilePath()));
    return files;
}

// The owner and permission bits of `path` (itself, links not followed); -1 when it is not there.
int modeOf(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Another local user: a user id of its own, no entry in the user database needed, so nothing is left behind.
struct OtherUser
{
    uint uid = 0;
    QStringList wrap(const QStringList &command) const
    {
        return QStringList{QStringLiteral("--reuid"),        QString::number(uid),
                           QStringLiteral("--regid"),        QString::number(uid),
                           QStringLiteral("--clear-groups"), QStringLiteral("--")} +
               command;
    }
    // Runs `command` as this user; its exit status.
    int run(const QStringList &command) const { return QProcess::execute(QStringLiteral("setpriv"), wrap(command)); }
};

// A folder the other user can reach (the test's own folder is private to root), removed at the end.
std::unique_ptr<QTemporaryDir> reachableRoot()
{
    auto root = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/tqc-users-XXXXXX"));
    if (!root->isValid() || ::chmod(QFile::encodeName(root->path()).constData(), 0755) != 0)
        return nullptr;
    return root;
}

// The connector of `user` in `folder` (which the user owns), temporary folder `tmp`.
std::unique_ptr<QProcess> startAs(const OtherUser &user, const QString &folder, const QString &tmp)
{
    testsupport::ConnectorLaunch launch;
    launch.args = testsupport::unattendedArgs(deadAddress);
    launch.folder = folder;
    launch.tmp = tmp;
    launch.env.insert(QStringLiteral("HOME"), folder);
    launch.env.insert(QStringLiteral("USER"), QStringLiteral("tqc-other"));
    launch.env.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder + QStringLiteral("/run"));
    launch.env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")); // the test's session is not that user's
    launch.wrapper = QStringList{QStringLiteral("setpriv")} + user.wrap({});
    return testsupport::startConnector(launch);
}

} // namespace

class TestInstance : public QObject
{
    Q_OBJECT
private slots:
    void secondStartForTheSameFolder_data();
    void secondStartForTheSameFolder();
    void secondConnectorOnTheSameTemporaryFolder();
    void emptyLockFilesLeftBehind();
    void twoUsersOnASharedTemporaryFolder();
    void deadLockOfAnotherUser();
    void stopSignalEndsCleanly_data();
    void stopSignalEndsCleanly();
};

void TestInstance::secondStartForTheSameFolder_data()
{
    QTest::addColumn<bool>("sameTmp");
    QTest::newRow("same temporary folder") << true;
    QTest::newRow("another temporary folder") << false;
}

void TestInstance::secondStartForTheSameFolder()
{
    QFETCH(bool, sameTmp);
    const QString folder = makeFolder(QStringLiteral("same"));
    const QString tmp = QDir::current().absoluteFilePath(QStringLiteral("tmp-same"));
    const QString otherTmp = QDir::current().absoluteFilePath(QStringLiteral("tmp-other"));
    QDir().mkpath(tmp);
    QDir().mkpath(otherTmp);
    auto first = start(folder, tmp);
    QVERIFY(polling(folder));

    auto second = start(folder, sameTmp ? tmp : otherTmp);
    QVERIFY2(endsWithin(*second, 30000), "the second start did not end");
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(logOf(folder).contains(QLatin1String("window brought to the front")), 10000);
    // The second start opened neither the log nor anything of the temporary folders.
    QCOMPARE(logOf(folder).count(QLatin1String("Logger Started")), 1);
    QVERIFY(snapshot(otherTmp).isEmpty());
    QCOMPARE(first->state(), QProcess::Running);

    // Killed, the first one leaves its lock files and socket behind: the next start takes them over and runs.
    first->kill();
    first->waitForFinished();
    auto third = start(folder, tmp);
    QTRY_COMPARE_WITH_TIMEOUT(logOf(folder).count(QLatin1String("Logger Started")), 2, 30000);
    QTest::qWait(1500);
    QCOMPARE(third->state(), QProcess::Running);
    auto fourth = start(folder, tmp);
    QVERIFY(endsWithin(*fourth, 30000));
    QCOMPARE(fourth->exitCode(), 0);
    third->kill();
    third->waitForFinished();
}

// Two working folders, one temporary folder: the second would hand over the first one's calls. It ends with a
// non-zero status, says why in its own log, and leaves the first one's files as they were.
void TestInstance::secondConnectorOnTheSameTemporaryFolder()
{
    const QString folderA = makeFolder(QStringLiteral("a"));
    const QString folderB = makeFolder(QStringLiteral("b"));
    const QString tmp = QDir::current().absoluteFilePath(QStringLiteral("tmp-shared"));
    QDir().mkpath(tmp);
    auto first = start(folderA, tmp);
    QVERIFY(polling(folderA));
    const QMap<QString, QByteArray> tmpBefore = snapshot(tmp);
    const QByteArray iniA = readFile(folderA + QStringLiteral("/tqc.ini"));
    const QByteArray iniB = readFile(folderB + QStringLiteral("/tqc.ini"));

    auto second = start(folderB, tmp);
    QVERIFY2(endsWithin(*second, 30000), "the refused connector did not end");
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 1);
    QVERIFY(second->readAllStandardError().contains("cartella temporanea"));
    const QString logB = logOf(folderB);
    QVERIFY2(logB.contains(QStringLiteral("] Another connector (process %1").arg(first->processId())),
             qPrintable(logB));
    QVERIFY(logB.contains(QLatin1String("TQuarn Connector 1.")));
    QVERIFY(!logB.contains(QLatin1String("Sending to")));
    QVERIFY(!logB.contains(QLatin1String("Recovery")));
    QCOMPARE(snapshot(tmp), tmpBefore);
    QCOMPARE(readFile(folderA + QStringLiteral("/tqc.ini")), iniA);
    QCOMPARE(readFile(folderB + QStringLiteral("/tqc.ini")), iniB);
    QVERIFY(!logOf(folderA).contains(QLatin1String("Another connector")));
    QVERIFY(readFile(folderB + QStringLiteral("/out/quarnCdr.txt")).isEmpty());
    QCOMPARE(first->state(), QProcess::Running);

    // Once the first one has died, the temporary folder's lock is taken over.
    first->kill();
    first->waitForFinished();
    auto third = start(folderB, tmp);
    QVERIFY(polling(folderB));
    QCOMPARE(third->state(), QProcess::Running);
    third->kill();
    third->waitForFinished();
}

// A power cut between creating a lock file and writing its holder leaves it empty: it names no live connector and
// must not keep the next one from starting.
void TestInstance::emptyLockFilesLeftBehind()
{
    const QString folder = makeFolder(QStringLiteral("empty"));
    const QString tmp = QDir::current().absoluteFilePath(QStringLiteral("tmp-empty"));
    QDir().mkpath(tmp);
    for (const QString &path : {folder + QStringLiteral("/tqc.lock"), tmp + QStringLiteral("/quarnCdr.lock")}) {
        QFile lock(path);
        QVERIFY(lock.open(QIODevice::WriteOnly));
    }
    auto connector = start(folder, tmp);
    QVERIFY(polling(folder));
    QCOMPARE(connector->state(), QProcess::Running);
    connector->kill();
    connector->waitForFinished();
}

// /tmp is every user's: each user's connector keeps its files in a folder of its own there, which no other user
// can read, and no connector of one user, running or ended, keeps another user's from starting. An older
// version's quarnCdr.tmp directly in the shared folder is delivered, not forgotten.
void TestInstance::twoUsersOnASharedTemporaryFolder()
{
    if (::geteuid() != 0)
        QSKIP("a second local user needs root");
    const auto rootDir = reachableRoot();
    QVERIFY(rootDir);
    const QTemporaryDir &root = *rootDir;
    const QString shared = root.filePath(QStringLiteral("shared"));
    QVERIFY(QDir().mkpath(shared));
    QVERIFY(::chmod(QFile::encodeName(shared).constData(), 01777) == 0);
    const OtherUser other{60000 + uint(::getpid() % 5000)};

    const QString folderA = makeFolder(QStringLiteral("user-a"));
    const QString folderB = root.filePath(QStringLiteral("user-b"));
    QVERIFY(QDir().mkpath(folderB + QStringLiteral("/out")));
    QVERIFY(QDir().mkpath(folderB + QStringLiteral("/run")));
    testsupport::writeIni({{QStringLiteral("Tvers"), 41},
                           {QStringLiteral("quarnTxtPath"), folderB + QStringLiteral("/out")},
                           {QStringLiteral("lastCallId"), 41}},
                          folderB + QStringLiteral("/tqc.ini"));
    QCOMPARE(QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-R"), QString::number(other.uid), folderB}),
             0);
    QVERIFY(::chmod(QFile::encodeName(folderB + QStringLiteral("/run")).constData(), 0700) == 0);

    // What an older version left waiting there, with no journal: delivered whole by the first start.
    const QByteArray waiting = QByteArrayLiteral("TPBX 20210401000001 waiting call\n");
    QVERIFY(testsupport::writeFile(shared + QStringLiteral("/quarnCdr.tmp"), waiting));

    auto first = start(folderA, shared);
    QVERIFY(polling(folderA));
    const QString ownA = shared + QStringLiteral("/tquarn-connector-0");
    QCOMPARE(modeOf(ownA), 0700);
    QVERIFY(QFileInfo::exists(ownA + QStringLiteral("/quarnCdr.lock")));
    QCOMPARE(modeOf(shared + QStringLiteral("/quarnCdr.lock")), -1);
    QCOMPARE(modeOf(shared + QStringLiteral("/quarnCdr.tmp")), -1);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(folderA + QStringLiteral("/out/quarnCdr.txt")), waiting, 10000);
    QVERIFY(logOf(folderA).contains(QStringLiteral("Moved %1/quarnCdr.tmp").arg(shared)));

    // The other user starts and polls while the first one runs, and cannot look into the first one's folder.
    auto second = startAs(other, folderB, shared);
    QVERIFY2(polling(folderB), qPrintable(logOf(folderB) + QString::fromLocal8Bit(second->readAllStandardError())));
    QCOMPARE(second->state(), QProcess::Running);
    QVERIFY(other.run({QStringLiteral("cat"), ownA + QStringLiteral("/quarnCdr.lock")}) != 0);
    QVERIFY(other.run({QStringLiteral("ls"), ownA}) != 0);
    QCOMPARE(modeOf(shared + QStringLiteral("/tquarn-connector-%1").arg(other.uid)), 0700);
    second->kill();
    second->waitForFinished();

    // Killed, the first one leaves its lock behind: the other user's next start does not care, and its own next
    // start takes it over.
    first->kill();
    first->waitForFinished();
    QVERIFY(QFileInfo::exists(ownA + QStringLiteral("/quarnCdr.lock")));
    second = startAs(other, folderB, shared);
    QTRY_COMPARE_WITH_TIMEOUT(logOf(folderB).count(QLatin1String("Refresh timer started")) >= 2, true, 30000);
    first = start(folderA, shared);
    QTRY_COMPARE_WITH_TIMEOUT(logOf(folderA).count(QLatin1String("Logger Started")), 2, 30000);
    QTest::qWait(1500);
    QCOMPARE(first->state(), QProcess::Running);
    QCOMPARE(second->state(), QProcess::Running);
    for (QProcess *connector : {first.get(), second.get()}) {
        connector->terminate();
        QVERIFY(connector->waitForFinished(10000));
        QCOMPARE(connector->exitStatus(), QProcess::NormalExit);
        QCOMPARE(connector->exitCode(), 0);
    }
    QCOMPARE(modeOf(ownA + QStringLiteral("/quarnCdr.lock")), -1);
    // Nothing came twice.
    QCOMPARE(readFile(folderA + QStringLiteral("/out/quarnCdr.txt")), waiting);
}

// A working folder two users share (writable by both, no sticky bit): the lock a killed connector of one leaves
// there is taken over by the other's, whose process cannot open it for writing.
void TestInstance::deadLockOfAnotherUser()
{
    if (::geteuid() != 0)
        QSKIP("a second local user needs root");
    const auto rootDir = reachableRoot();
    QVERIFY(rootDir);
    const QTemporaryDir &root = *rootDir;
    const OtherUser other{60000 + uint(::getpid() % 5000)};
    const QString folder = root.filePath(QStringLiteral("shared-folder"));
    const QString tmpA = root.filePath(QStringLiteral("tmp-a"));
    const QString tmpB = folder + QStringLiteral("/tmp-b");
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/out")) && QDir().mkpath(tmpA) && QDir().mkpath(tmpB) &&
            QDir().mkpath(folder + QStringLiteral("/run")));
    testsupport::writeIni({{QStringLiteral("Tvers"), 41},
                           {QStringLiteral("quarnTxtPath"), folder + QStringLiteral("/out")},
                           {QStringLiteral("lastCallId"), 41}},
                          folder + QStringLiteral("/tqc.ini"));
    QVERIFY(testsupport::writeFile(folder + QStringLiteral("/tqc_log.txt"), QByteArray()));
    for (const QString &path : {folder + QStringLiteral("/tqc.ini"), folder + QStringLiteral("/tqc_log.txt")})
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0666) == 0);
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
    for (const QString &path : {tmpB, folder + QStringLiteral("/run")})
        QVERIFY(::chown(QFile::encodeName(path).constData(), other.uid, other.uid) == 0 &&
                ::chmod(QFile::encodeName(path).constData(), 0700) == 0);

    auto first = start(folder, tmpA);
    QVERIFY(polling(folder));
    first->kill();
    first->waitForFinished();
    QCOMPARE(modeOf(folder + QStringLiteral("/tqc.lock")), 0644);

    auto second = startAs(other, folder, tmpB);
    QTRY_COMPARE_WITH_TIMEOUT(logOf(folder).count(QLatin1String("Logger Started")), 2, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(logOf(folder).count(QLatin1String("Refresh timer started")) >= 2, true, 30000);
    QCOMPARE(second->state(), QProcess::Running);
    second->terminate();
    QVERIFY(endsWithin(*second, 10000));
    QCOMPARE(second->exitCode(), 0);
    QCOMPARE(modeOf(folder + QStringLiteral("/tqc.lock")), -1);
}

void TestInstance::stopSignalEndsCleanly_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

// A stop by signal ends the event loop: status 0, and neither lock is left behind.
void TestInstance::stopSignalEndsCleanly()
{
    QFETCH(int, signal);
    const QString folder = makeFolder(QStringLiteral("signal"));
    const QString tmp = QDir::current().absoluteFilePath(QStringLiteral("tmp-signal"));
    QDir().mkpath(tmp);
    auto connector = start(folder, tmp);
    QVERIFY(polling(folder));
    QVERIFY(QFileInfo::exists(tmp + QStringLiteral("/quarnCdr.lock")));
    QVERIFY(QFileInfo::exists(folder + QStringLiteral("/tqc.lock")));
    QCOMPARE(::kill(pid_t(connector->processId()), signal), 0);
    QVERIFY(endsWithin(*connector, 10000));
    QCOMPARE(connector->exitStatus(), QProcess::NormalExit);
    QCOMPARE(connector->exitCode(), 0);
    QVERIFY(!QFileInfo::exists(tmp + QStringLiteral("/quarnCdr.lock")));
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/tqc.lock")));
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/tqc.sock")));
}

QTEST_GUILESS_MAIN(TestInstance)
#include "test_instance.moc"
