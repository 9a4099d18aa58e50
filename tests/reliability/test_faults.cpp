#include "connectorrun.h"
#include "support/mainwindowprobe.h"

#include "mainwindow/mainwindow.h"
#include "settings/settingswdg.h"

#include <QJsonObject>
#include <QLabel>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <sys/mount.h>

using namespace reliability;

// Every fault the exchange, the disks or the desktop can throw at a running connector: each is met while polling
// goes on, the log and the status line say what happened, and once it is over quarnCdr.txt holds every call of the
// exchange exactly once, in order, byte for byte.
class TestFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { m_root = QDir::currentPath(); }
    void cleanupTestCase();
    void exchangeFaults_data();
    void exchangeFaults();
    void unusualContent_data();
    void unusualContent();
    void byteOrderMark();
    void deliveryFolderFaults_data();
    void deliveryFolderFaults();
    void fullFileSystem_data();
    void fullFileSystem();
    void settingsNotWritable();
    void temporaryFolderNotWritable();
    void temporaryFolderEmptiedWhileRunning();
    void temporaryFolderEmptiedWhileDown_data();
    void temporaryFolderEmptiedWhileDown();
    void journalNotCreatable();
    void waitingCallsAcrossRuns_data();
    void waitingCallsAcrossRuns();
    void credentialStoreMissing();
    void credentialStoreLocked();

private:
    // A case: its folder, the simulator on an address of its own, and the window polling it.
    bool begin(const QString &name, const QStringList &simArgs = {QStringLiteral("--calls"), QStringLiteral("50")});
    void end();
    // A case for the real program: its folder and the simulator with 30 calls waiting; no window.
    bool beginProcessCase(const QString &name);
    qint64 deliveredCount() const { return readFile(m_folder.delivered()).count('\n'); }
    // The delivery file against the exchange's store; fails the test on any loss, repetition or change.
    void checkDelivered(const QString &what, bool faultOver = true);
    QString logText() const { return QString::fromUtf8(readFile(m_folder.log())); }

    QString m_root;
    CaseFolder m_folder;
    std::unique_ptr<SimulatorProcess> m_sim;
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<MainWindowProbe> m_probe;
    int m_nextAddress = 130;
    int m_tried = 0; // cases begun
    int m_survived = 0;
};

bool TestFaults::begin(const QString &name, const QStringList &simArgs)
{
    end();
    ++m_tried;
    m_folder = makeCaseFolder(name);
    QDir::setCurrent(m_folder.root);
    qputenv("TMPDIR", m_folder.tmp().toLocal8Bit());
    const QString address = QStringLiteral("127.0.0.%1").arg(m_nextAddress++);
    m_sim = std::make_unique<SimulatorProcess>(address, simArgs + QStringList{QStringLiteral("--quiet")}, 300);
    if (!m_sim->start()) {
        qWarning("the simulator did not start on %s", qPrintable(address));
        return false;
    }
    writeIni(m_folder, address, 0, QDate(2021, 3, 1));
    // Autostart with a long interval: the test drives every poll.
    m_window = std::make_unique<MainWindow>(QString(), QString(), QStringLiteral("secret"), true, 3600);
    m_probe = std::make_unique<MainWindowProbe>(m_window.get());
    m_probe->copyRetryDelayMs() = 200;
    if (QTest::qWaitFor([this] { return m_probe->refreshTimer()->isActive(); }, 30000))
        return true;
    qWarning("the first poll was not answered; status: %s", qPrintable(m_probe->status()));
    return false;
}

bool TestFaults::beginProcessCase(const QString &name)
{
    end();
    ++m_tried;
    m_folder = makeCaseFolder(name);
    const QString address = QStringLiteral("127.0.0.%1").arg(m_nextAddress++);
    m_sim = std::make_unique<SimulatorProcess>(
        address, QStringList{QStringLiteral("--calls"), QStringLiteral("30"), QStringLiteral("--quiet")}, 300);
    writeIni(m_folder, address, 0, QDate(2021, 3, 1));
    return m_sim->start();
}

void TestFaults::end()
{
    m_probe.reset();
    m_window.reset();
    m_sim.reset();
    QDir::setCurrent(m_root);
}

void TestFaults::cleanupTestCase()
{
    end();
    qInfo("faults tried: %d, survived (nothing lost, nothing twice, polling on): %d", m_tried, m_survived);
}

void TestFaults::checkDelivered(const QString &what, bool faultOver)
{
    const Tally t = tally(readFile(m_folder.delivered()), m_sim->calls());
    const qint64 stored = m_sim->calls().count('\n');
    qInfo("%s: %lld calls stored, %s", qPrintable(what), stored, qPrintable(t.summary()));
    QVERIFY2(t.everyCallOnce(stored), qPrintable(t.summary()));
    if (faultOver)
        ++m_survived;
}

// A failed poll: reported, re-armed, nothing written; the next one brings everything.
void TestFaults::exchangeFaults_data()
{
    QTest::addColumn<QJsonObject>("fault"); // empty: nobody listens at the address
    QTest::addColumn<int>("code");          // QNetworkReply::NetworkError; 0: the poll succeeds
    QTest::newRow("refusing connections") << QJsonObject() << 1;
    QTest::newRow("never answering") << QJsonObject{{"mode", "hang"}} << 5;
    QTest::newRow("answering slowly") << QJsonObject{{"mode", "delay"}, {"delayMs", 1500}} << 0;
    QTest::newRow("401") << QJsonObject{{"mode", "status"}, {"status", 401}} << 204;
    QTest::newRow("404") << QJsonObject{{"mode", "status"}, {"status", 404}} << 203;
    QTest::newRow("500") << QJsonObject{{"mode", "status"}, {"status", 500}} << 401;
    QTest::newRow("body cut off mid-line") << QJsonObject{{"mode", "truncate"}} << 2;
    QTest::newRow("connection closed") << QJsonObject{{"mode", "close"}, {"count", 2}} << 2;
}

void TestFaults::exchangeFaults()
{
    QFETCH(QJsonObject, fault);
    QFETCH(int, code);
    QVERIFY(begin(QStringLiteral("exchange-%1").arg(QTest::currentDataTag()).replace(' ', '-')));
    checkDelivered(QStringLiteral("before"), false);
    m_probe->transferTimeoutMs() = 3000;

    QVERIFY(m_sim->generateCalls(40));
    const QString address = m_probe->address();
    if (fault.isEmpty())
        m_probe->address() = QStringLiteral("127.0.0.169");
    else
        QVERIFY(m_sim->injectFault(fault));
    QVERIFY(m_probe->pollAndWait());
    m_probe->address() = address;
    QVERIFY(m_probe->refreshTimer()->isActive());
    if (code == 0) {
        QVERIFY2(m_probe->status().contains(QStringLiteral(" riuscito: 40 linee importate")),
                 qPrintable(m_probe->status()));
        checkDelivered(QString::fromLatin1(QTest::currentDataTag()));
        return;
    }
    QVERIFY2(m_probe->status().contains(QStringLiteral(") NON riuscito:\n")) &&
                 m_probe->status().endsWith(QStringLiteral("(errore %1)").arg(code)),
             qPrintable(m_probe->status()));
    QVERIFY(logText().contains(QStringLiteral("REST API FAILED: ")));
    QVERIFY(QFile::exists(m_folder.delivered()));

    QVERIFY(m_probe->pollAndWait());
    QVERIFY2(m_probe->status().contains(QStringLiteral(" riuscito: 40 linee importate")),
             qPrintable(m_probe->status()));
    checkDelivered(QString::fromLatin1(QTest::currentDataTag()));
}

// Calls are passed on as the exchange sent them, whatever their size or bytes.
void TestFaults::unusualContent_data()
{
    QTest::addColumn<QJsonObject>("fault");
    QTest::addColumn<QByteArray>("lines"); // added to the exchange's store
    // The longest line an answer may hold (longer ones refuse the answer: test_longanswer).
    QTest::newRow("a single 64 KiB line") << QJsonObject{{"mode", "large"}, {"lineBytes", 64 * 1024}} << QByteArray();
    // Dated tomorrow, after the calls delivered before.
    const QByteArray day = QDate::currentDate().addDays(1).toString(QStringLiteral("dd/MM/yyyy")).toLatin1();
    const QByteArray odd = "TPBX 5000 " + day + " 10:00:00 outgoing 0:01:00 201 \xff\xfe\x80\xc3\x28 trunk\x01 \xe8\n" +
                           "TPBX 5001 " + day + " 10:02:00 incoming 0:00:30 \xc0\xaf 202 trunk 0.10\n";
    QTest::newRow("bytes that are not text") << QJsonObject() << odd;
}

void TestFaults::unusualContent()
{
    QFETCH(QJsonObject, fault);
    QFETCH(QByteArray, lines);
    QVERIFY(begin(QStringLiteral("content-%1").arg(QTest::currentDataTag()).replace(' ', '-')));
    if (!fault.isEmpty())
        QVERIFY(m_sim->injectFault(fault));
    if (!lines.isEmpty())
        QVERIFY(m_sim->addCalls(lines));
    QVERIFY(m_sim->generateCalls(5));
    QVERIFY(m_probe->pollAndWait());
    QVERIFY2(m_probe->status().contains(QStringLiteral(" riuscito: ")), qPrintable(m_probe->status()));
    checkDelivered(QString::fromLatin1(QTest::currentDataTag()));
}

// An answer that starts with a UTF-8 byte-order mark: the mark is not part of the first call.
void TestFaults::byteOrderMark()
{
    const QByteArray first = "TPBX 10 05/03/2021 10:00:00 outgoing 0:01:00 201 0612345 trunk 0.20";
    QVERIFY(begin(QStringLiteral("bom"), {QStringLiteral("--calls"), QStringLiteral("0")}));
    QVERIFY(m_sim->addCalls("\xEF\xBB\xBF" + first + '\n'));
    QVERIFY(m_sim->generateCalls(3));
    QVERIFY(m_probe->pollAndWait());
    const QByteArray delivered = readFile(m_folder.delivered());
    QVERIFY2(delivered.startsWith(first + '\n'), delivered.left(80).constData());
    QCOMPARE(delivered.count('\n'), 4);
    ++m_survived;
}

// The delivery folder cannot take the file: the lines wait in quarnCdr.tmp, polling goes on, and once the folder
// is back everything arrives once.
void TestFaults::deliveryFolderFaults_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("missing") << "missing";
    QTest::newRow("a file in place of the folder") << "file";
    QTest::newRow("read-only") << "read-only";
}

void TestFaults::deliveryFolderFaults()
{
    QFETCH(QString, how);
    QVERIFY(begin(QStringLiteral("folder-%1").arg(how)));
    checkDelivered(QStringLiteral("before"), false);
    const QByteArray before = readFile(m_folder.delivered());
    const QString out = m_folder.out();
    const QByteArray dir = out.toLocal8Bit();
    bool mounted = false;
    // A failed check must not leave the mount behind.
    const auto unmount = qScopeGuard([&] {
        if (mounted)
            umount2(dir.constData(), MNT_DETACH);
    });
    if (how == QLatin1String("read-only")) {
        if (mount(dir.constData(), dir.constData(), nullptr, MS_BIND, nullptr) != 0)
            QSKIP("mounting is not permitted here (needs root with CAP_SYS_ADMIN)");
        mounted = true;
        QVERIFY(mount(nullptr, dir.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0);
    } else {
        QVERIFY(QDir(out).removeRecursively());
        if (how == QLatin1String("file"))
            QVERIFY(QFile(out).open(QIODevice::WriteOnly));
    }

    for (int i = 0; i < 3; ++i) {
        QVERIFY(m_sim->generateCalls(10));
        QVERIFY(m_probe->pollAndWait());
        // The exchange answered, the calls wait: the status says so, not "riuscito".
        QVERIFY2(m_probe->status().contains(
                     QStringLiteral(" consegna NON riuscita\n10 linee importate, in attesa di consegna: ")),
                 qPrintable(m_probe->status()));
        QVERIFY(m_probe->retryPending());
    }
    QVERIFY(logText().contains(
        QStringLiteral("ERROR in copying quarnCdr.tmp in %1/quarnCdr.txt. Trying again in 5 secs...").arg(out)));
    QVERIFY(logText().contains(QStringLiteral("Hand-over failed: ")));

    if (how == QLatin1String("read-only")) {
        QCOMPARE(umount(dir.constData()), 0);
        mounted = false;
    } else {
        QFile::remove(out);
        QVERIFY(QDir().mkpath(out));
        QFile file(m_folder.delivered());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(before), qint64(before.size()));
    }
    QVERIFY(QTest::qWaitFor([this] { return !m_probe->retryPending(); }, 10000));
    checkDelivered(QStringLiteral("folder %1").arg(how));
}

void TestFaults::fullFileSystem_data()
{
    QTest::addColumn<bool>("taken"); // the reader takes quarnCdr.txt (moves it away) while the append is cut
    QTest::newRow("file left in place") << false;
    QTest::newRow("file taken by the reader") << true;
}

// A delivery file system that fills up half way through an append: the part that got in stays (quarnCdr.txt is
// only ever appended to) and the rest follows once there is room, so the cut line is completed, not repeated. When
// the reader takes the file meanwhile, what reached it counts as delivered and its partial last line goes again
// whole into the new file.
void TestFaults::fullFileSystem()
{
    QFETCH(bool, taken);
    QVERIFY(begin(taken ? QStringLiteral("full-taken") : QStringLiteral("full"),
                  {QStringLiteral("--calls"), QStringLiteral("0")}));
    const QByteArray dir = m_folder.out().toLocal8Bit();
    if (mount("tmpfs", dir.constData(), "tmpfs", 0, "size=64k") != 0)
        QSKIP("mounting a tmpfs is not permitted here (needs root with CAP_SYS_ADMIN)");
    const auto unmount = qScopeGuard([&dir] { umount2(dir.constData(), MNT_DETACH); });

    // About 1 MB of calls for a 64 kB file system.
    QVERIFY(m_sim->generateCalls(12000));
    QVERIFY(m_probe->pollAndWait());
    QVERIFY(m_probe->retryPending());
    QVERIFY(logText().contains(QStringLiteral("Hand-over failed: ")));
    const qint64 cut = QFileInfo(m_folder.delivered()).size();
    QVERIFY2(cut > 0, "the append did not begin");

    QByteArray reached;
    if (taken) {
        reached = readFile(m_folder.delivered());
        QVERIFY(QFile::rename(m_folder.delivered(), m_folder.out() + QStringLiteral("/taken.txt")));
    }
    QVERIFY(m_sim->generateCalls(50));
    QVERIFY(m_probe->pollAndWait());
    QCOMPARE(mount("tmpfs", dir.constData(), "tmpfs", MS_REMOUNT, "size=8m"), 0);
    QVERIFY(QTest::qWaitFor([this] { return !m_probe->retryPending(); }, 10000));
    qInfo("full file system: the append stopped after %lld bytes and was completed later", cut);
    if (!taken) {
        checkDelivered(QStringLiteral("full file system"));
        return;
    }
    const int partial = int(reached.size() - reached.lastIndexOf('\n') - 1);
    QVERIFY2(logText().contains(
                 QStringLiteral("The reader took a quarnCdr.txt ending in a partial line of %1 bytes").arg(partial)),
             qPrintable(logText().right(2000)));
    // The whole lines of the file taken and the new file: every call once.
    const QByteArray both = reached.left(reached.size() - partial) + readFile(m_folder.delivered());
    const Tally t = tally(both, m_sim->calls());
    qInfo("file taken: %s", qPrintable(t.summary()));
    QVERIFY2(t.everyCallOnce(m_sim->calls().count('\n')), qPrintable(t.summary()));
    ++m_survived;
}

// tqc.ini cannot be written: polling and delivery go on, the log says so, and the next start goes on from the
// position the journal kept instead of fetching the delivered calls again. The real program, so that the restart
// reads tqc.ini afresh.
void TestFaults::settingsNotWritable()
{
    QVERIFY(beginProcessCase(QStringLiteral("ini")));
    auto connector = startConnector(m_folder, m_sim->address());
    QVERIFY(QTest::qWaitFor([this] { return deliveredCount() >= 30; }, 30000));
    // The file as the connector saved it after the delivery (it is written after the hand-over).
    const QString lastId = QString::number(callIdOf(m_sim->calls().trimmed().split('\n').last()));
    QVERIFY(QTest::qWaitFor(
        [&] {
            return QSettings(m_folder.ini(), QSettings::IniFormat).value(QStringLiteral("TQC/lastCallId")).toString() ==
                   lastId;
        },
        10000));
    const QByteArray ini = readFile(m_folder.ini());
    // A folder in place of the file: the atomic rename of a save fails, whoever we are. The connector polls every
    // second and may save tqc.ini again between the removal and the mkdir, so both are tried until the folder wins.
    QVERIFY(QTest::qWaitFor(
        [this] {
            QFile::remove(m_folder.ini());
            return QDir().mkdir(m_folder.ini());
        },
        10000));
    QVERIFY(m_sim->generateCalls(20));
    QVERIFY(QTest::qWaitFor([this] { return deliveredCount() >= 50; }, 30000));
    QVERIFY(QTest::qWaitFor(
        [this] {
            return logText().contains(
                QStringLiteral("Saving the poll position in tqc.ini FAILED; quarnCdr.journal keeps it."));
        },
        10000));
    killConnector(*connector);

    // tqc.ini is back as it was: it still holds the position before the 20 calls.
    QVERIFY(QDir(m_folder.ini()).removeRecursively());
    QFile file(m_folder.ini());
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(ini), qint64(ini.size()));
    file.close();
    QVERIFY(m_sim->generateCalls(5));
    connector = startConnector(m_folder, m_sim->address());
    QVERIFY(QTest::qWaitFor([this] { return deliveredCount() >= 55; }, 30000));
    QTest::qWait(2500); // two more polls, which must bring nothing
    killConnector(*connector);
    QVERIFY(logText().contains(QStringLiteral("Recovery: poll position restored")));
    checkDelivered(QStringLiteral("tqc.ini not writable, then a restart"));
}

// The temporary folder cannot take quarnCdr.tmp: the poll is reported failed and nothing advances; once the folder
// is back the calls come again and are delivered once.
void TestFaults::temporaryFolderNotWritable()
{
    QVERIFY(begin(QStringLiteral("tmpdir")));
    checkDelivered(QStringLiteral("before"), false);
    QVERIFY(QDir(m_folder.tmp()).removeRecursively());
    QVERIFY(QFile(m_folder.tmp()).open(QIODevice::WriteOnly)); // a file where the folder was

    QVERIFY(m_sim->generateCalls(20));
    QVERIFY(m_probe->pollAndWait());
    QVERIFY(m_probe->refreshTimer()->isActive());
    QVERIFY2(m_probe->status().contains(QStringLiteral(") NON riuscito:\n")), qPrintable(m_probe->status()));
    QVERIFY(logText().contains(QStringLiteral("Opening quarnCdr.tmp in write mode FAILED: ")));

    QVERIFY(QFile::remove(m_folder.tmp()));
    QVERIFY(QDir().mkpath(m_folder.tmp()));
    QVERIFY(m_probe->pollAndWait());
    QVERIFY2(m_probe->status().contains(QStringLiteral(" riuscito: 20 linee importate")),
             qPrintable(m_probe->status()));
    checkDelivered(QStringLiteral("temporary folder not writable"));
}

// The temporary folder is emptied (a clean-up tool) while calls wait there for a delivery folder that is missing:
// the loss is logged, the position goes back to the last delivered call, and every call arrives once.
void TestFaults::temporaryFolderEmptiedWhileRunning()
{
    QVERIFY(begin(QStringLiteral("tmp-emptied")));
    checkDelivered(QStringLiteral("before"), false);
    const quint64 lastBefore = m_probe->lastCallId();
    const QString away = m_folder.root + QStringLiteral("/away");
    QVERIFY(QDir().rename(m_folder.out(), away)); // the delivery folder is gone for a while
    for (int i = 0; i < 2; ++i) {
        QVERIFY(m_sim->generateCalls(10));
        QVERIFY(m_probe->pollAndWait());
    }
    QVERIFY(QDir(m_folder.tmp()).removeRecursively());
    QVERIFY(QDir().mkpath(m_folder.tmp()));
    QVERIFY(QTest::qWaitFor([this] { return !m_probe->retryPending(); }, 5000)); // the retry finds the loss
    QVERIFY(logText().contains(QStringLiteral("bytes of calls waiting for delivery are missing")));

    QVERIFY(QDir().rename(away, m_folder.out()));
    QVERIFY(m_sim->generateCalls(5));
    QVERIFY(m_probe->pollAndWait()); // asked beyond the lost calls: taken back
    const QStringList found = logText().split(QLatin1Char('\n')).filter(QStringLiteral("quarnCdr.tmp lost "));
    QCOMPARE(found.size(), 1);
    QVERIFY2(found.first().contains(QStringLiteral("asking for them again from last call id %1").arg(lastBefore)),
             qPrintable(found.first()));
    QVERIFY(m_probe->pollAndWait());
    checkDelivered(QStringLiteral("temporary folder emptied while running"));
}

// Calls wait in the temporary folder for a delivery folder that is missing; the program stops (clean stop, kill)
// and the temporary folder is emptied before it starts again, as a reboot does: the start says so and every call
// arrives once.
void TestFaults::temporaryFolderEmptiedWhileDown_data()
{
    QTest::addColumn<bool>("kill");
    QTest::newRow("stopped") << false;
    QTest::newRow("killed") << true;
}

void TestFaults::temporaryFolderEmptiedWhileDown()
{
    QFETCH(bool, kill);
    QVERIFY(beginProcessCase(kill ? QStringLiteral("tmp-emptied-kill") : QStringLiteral("tmp-emptied-stop")));
    QVERIFY(QDir(m_folder.out()).removeRecursively());
    auto connector = startConnector(m_folder, m_sim->address());
    const QString tmp = m_folder.tmp() + QStringLiteral("/quarnCdr.tmp");
    QVERIFY(QTest::qWaitFor([&] { return readFile(tmp).count('\n') >= 30; }, 30000));
    QVERIFY(m_sim->generateCalls(12));
    QVERIFY(QTest::qWaitFor([&] { return readFile(tmp).count('\n') >= 42; }, 30000));
    if (kill) {
        killConnector(*connector);
    } else {
        connector->terminate();
        QVERIFY(connector->waitForFinished(10000));
    }
    QVERIFY(QDir(m_folder.tmp()).removeRecursively());
    QVERIFY(QDir().mkpath(m_folder.tmp()));
    QVERIFY(QDir().mkpath(m_folder.out()));

    connector = startConnector(m_folder, m_sim->address());
    QVERIFY(QTest::qWaitFor([this] { return deliveredCount() >= 42; }, 30000));
    QTest::qWait(2500); // two more polls, which must bring nothing
    killConnector(*connector);
    const QStringList found = logText().split(QLatin1Char('\n')).filter(QStringLiteral("Recovery: quarnCdr.tmp lost"));
    QCOMPARE(found.size(), 1);
    QVERIFY2(found.first().contains(QStringLiteral("asking for them again from last call id 0")),
             qPrintable(found.first()));
    checkDelivered(QString::fromLatin1(QTest::currentDataTag()));
}

// Calls wait for a delivery that fails; the program stops, and before it starts again tqc.ini's delivery folder is
// corrected by hand (its other bytes and its position untouched), or the program runs with another temporary folder
// and then with the first one again: every call arrives once.
void TestFaults::waitingCallsAcrossRuns_data()
{
    QTest::addColumn<bool>("otherTmp");
    QTest::newRow("quarnTxtPath corrected by hand") << false;
    QTest::newRow("temporary folder A, B, A") << true;
}

void TestFaults::waitingCallsAcrossRuns()
{
    QFETCH(bool, otherTmp);
    QVERIFY(beginProcessCase(otherTmp ? QStringLiteral("tmp-a-b-a") : QStringLiteral("ini-hand-edit")));
    const QString wrong = m_folder.root + QStringLiteral("/not-yet");
    QByteArray ini = readFile(m_folder.ini());
    if (otherTmp)
        QVERIFY(QDir(m_folder.out()).removeRecursively());
    else
        QVERIFY(
            testsupport::writeFile(m_folder.ini(), QByteArray(ini).replace(m_folder.out().toUtf8(), wrong.toUtf8())));
    const auto waitingFailed = [this] {
        return logText().contains(QStringLiteral("ERROR in copying quarnCdr.tmp"));
    };
    auto connector = startConnector(m_folder, m_sim->address());
    QVERIFY(QTest::qWaitFor(waitingFailed, 30000));
    connector->terminate();
    QVERIFY(connector->waitForFinished(10000));

    const QString tmpB = m_folder.root + QStringLiteral("/tmp-b");
    if (otherTmp) {
        QVERIFY(QDir().mkpath(m_folder.out()));
        QVERIFY(QDir().mkpath(tmpB));
    } else {
        ini = readFile(m_folder.ini());
        QVERIFY(ini.contains(wrong.toUtf8()));
        QVERIFY(testsupport::writeFile(m_folder.ini(), ini.replace(wrong.toUtf8(), m_folder.out().toUtf8())));
    }
    connector = startConnector(m_folder, m_sim->address(), QProcessEnvironment::systemEnvironment(),
                               otherTmp ? tmpB : QString());
    QVERIFY(QTest::qWaitFor([this] { return deliveredCount() >= 30; }, 30000));
    QTest::qWait(2500); // two more polls, which must bring nothing
    connector->terminate();
    QVERIFY(connector->waitForFinished(10000));
    if (otherTmp) {
        // Longer than the 5 s after which a start hands over a quarnCdr.tmp found without its journal.
        connector = startConnector(m_folder, m_sim->address());
        QTest::qWait(7000);
        killConnector(*connector);
    }
    checkDelivered(QString::fromLatin1(QTest::currentDataTag()));
    QCOMPARE(logText().contains(QStringLiteral("describes another temporary file")), otherTmp);
}

// The journal cannot be created: the log names it (not quarnCdr.tmp), nothing is lost and polling goes on.
void TestFaults::journalNotCreatable()
{
    QVERIFY(begin(QStringLiteral("journal")));
    checkDelivered(QStringLiteral("before"), false);
    const QString journal = m_folder.root + QStringLiteral("/quarnCdr.journal");
    QVERIFY(QDir().mkpath(journal + QStringLiteral("/blocked"))); // a folder in its place: no rename replaces it
    QVERIFY(m_sim->generateCalls(20));
    QVERIFY(m_probe->pollAndWait());
    QVERIFY(m_probe->refreshTimer()->isActive());
    QVERIFY2(m_probe->status().contains(QStringLiteral(") NON riuscito:\n")), qPrintable(m_probe->status()));
    QVERIFY(logText().contains(QStringLiteral("Opening quarnCdr.journal in write mode FAILED: ")));
    QVERIFY(!logText().contains(QStringLiteral("Opening quarnCdr.tmp in write mode FAILED")));

    QVERIFY(QDir(journal).removeRecursively());
    QVERIFY(m_probe->pollAndWait());
    QVERIFY2(m_probe->status().contains(QStringLiteral(" riuscito: 20 linee importate")),
             qPrintable(m_probe->status()));
    checkDelivered(QStringLiteral("journal not creatable"));
}

// Without a credential store (no D-Bus session) the password from the command line is enough: the real program
// polls and delivers.
void TestFaults::credentialStoreMissing()
{
    QVERIFY(beginProcessCase(QStringLiteral("nostore")));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    auto connector = startConnector(m_folder, m_sim->address(), env);
    QVERIFY(QTest::qWaitFor([this] { return deliveredCount() >= 30; }, 60000));
    QVERIFY(m_sim->generateCalls(10));
    QVERIFY(QTest::qWaitFor([this] { return deliveredCount() >= 40; }, 30000));
    QVERIFY(connector->state() == QProcess::Running);
    killConnector(*connector);
    checkDelivered(QStringLiteral("no credential store"));
}

// A locked credential store (a keyring of the test's own, in a D-Bus session of its own, locked before the program
// starts): the password from the command line is enough, and the program does not wait on the store for good.
void TestFaults::credentialStoreLocked()
{
    QVERIFY(beginProcessCase(QStringLiteral("lockedstore")));
    const QString script =
        QStringLiteral(". '" TQC_SOURCE_DIR "/scripts/session-helpers.sh'; unlock_throwaway_keyring; "
                       "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                       "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login "
                       ">/dev/null || exit 3; "
                       "\"$0\" \"$@\" & echo $! > connector.pid; wait");
    testsupport::ConnectorLaunch launch;
    launch.args = testsupport::unattendedArgs(m_sim->address());
    launch.folder = m_folder.root;
    launch.tmp = m_folder.tmp();
    launch.env = QProcessEnvironment::systemEnvironment();
    launch.env.insert(QStringLiteral("HOME"), m_folder.root);
    launch.wrapper = QStringList{QStringLiteral("dbus-run-session"), QStringLiteral("--"), QStringLiteral("sh"),
                                 QStringLiteral("-c"), script};
    const std::unique_ptr<QProcess> session = testsupport::startConnector(launch);
    QVERIFY(session->state() == QProcess::Running);
    const bool delivered = QTest::qWaitFor([this] { return deliveredCount() >= 30; }, 60000);
    QVERIFY(m_sim->generateCalls(10));
    const bool more = delivered && QTest::qWaitFor([this] { return deliveredCount() >= 40; }, 30000);
    const qint64 pid = readFile(m_folder.root + QStringLiteral("/connector.pid")).trimmed().toLongLong();
    if (pid > 0)
        ::kill(pid_t(pid), SIGKILL);
    QVERIFY(session->waitForFinished(20000));
    QVERIFY2(pid > 0, session->readAll().constData());
    QVERIFY(delivered && more);
    checkDelivered(QStringLiteral("locked credential store"));
}

QTEST_MAIN(TestFaults)
#include "test_faults.moc"
