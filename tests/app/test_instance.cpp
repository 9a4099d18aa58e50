#include "connectorstart.h"

#include <QtTest>

#include <memory>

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

} // namespace

class TestInstance : public QObject
{
    Q_OBJECT
private slots:
    void secondStartForTheSameFolder_data();
    void secondStartForTheSameFolder();
    void secondConnectorOnTheSameTemporaryFolder();
    void emptyLockFilesLeftBehind();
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

QTEST_GUILESS_MAIN(TestInstance)
#include "test_instance.moc"
