#include "cdr/cdrjournal.h"
#include "support/settingsstoreprobe.h"
#include "windowfixture.h"

#include <QLineEdit>
#include <QScopeGuard>
#include <QtTest>

#include <sys/mount.h>
#include <unistd.h>

// tqc.ini is the only record of the delivered position between runs. A save on a full disk leaves the file as it
// was and is told in the status line and by a notification (the log may be on the same disk), then tried again; a
// start that finds tqc.ini emptied never starts from call id 0. Polls go to 127.0.0.118, where nobody listens.
class TestSettingsFile : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void fullWorkingFolder();
    void emptiedFileAtStart_data();
    void emptiedFileAtStart();

private:
    QStringList m_notes;
};

namespace {

using testsupport::readFile;

const QString iniText = QStringLiteral("[TQC]\nTvers=41\ntaddress=127.0.0.1\nusername=admin\nquarnTxtPath=/nowhere\n"
                                       "lastCallId=20210301000004\nfromDate=2021-03-01\nfromTime=10:00:00\n");

// Writes until the file system is full; the bytes written.
qint64 fill(const QString &path)
{
    QFile filler(path);
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return -1;
    const QByteArray block(4096, 'x');
    qint64 written = 0;
    while (filler.write(block) == block.size())
        written += block.size();
    return written;
}

} // namespace

void TestSettingsFile::init()
{
    m_notes.clear();
}

void TestSettingsFile::fullWorkingFolder()
{
    if (::geteuid() != 0)
        QSKIP("mounting a small file system needs root");
    const QString home = QDir::currentPath();
    const QString folder = home + QStringLiteral("/full");
    QVERIFY(QDir().mkpath(folder));
    QVERIFY2(::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, "size=64k,mode=0755") == 0,
             strerror(errno));
    auto unmount = qScopeGuard([&] {
        QDir::setCurrent(home);
        ::umount2(QFile::encodeName(folder).constData(), MNT_DETACH);
    });
    QVERIFY(QDir::setCurrent(folder));
    QVERIFY(testsupport::writeFile(QStringLiteral("tqc.ini"), iniText.toUtf8()));

    auto window = makeWindow(); // the password is missing: the start's dialog is cancelled
    MainWindowProbe probe(window.get());
    probe.recordNotifications(&m_notes);
    SettingsWdg &store = *probe.settings();
    SettingsStoreProbe::iniRetry(*store.store()).setInterval(200);
    QCOMPARE(store.lastCallId(), quint64(20210301000004));
    const QByteArray before = readFile(QStringLiteral("tqc.ini"));

    QVERIFY(fill(QStringLiteral("filler")) >= 0);
    for (quint64 id : {quint64(20210301000006), quint64(20210301000009)}) {
        store.saveProgress(id, 0, QDate(2021, 3, 1), QTime(11, 0));
        QVERIFY(!store.lastSaveOk());
        // Neither emptied nor cut: the last position that was saved is still there.
        QCOMPARE(readFile(QStringLiteral("tqc.ini")), before);
        QVERIFY2(probe.status().startsWith(QLatin1String("Impostazioni NON salvate in tqc.ini (")),
                 qPrintable(probe.status()));
    }
    QCOMPARE(m_notes.size(), 1); // once per run of failures
    QVERIFY2(m_notes.at(0).startsWith(QLatin1String("Impostazioni NON salvate in tqc.ini (")),
             qPrintable(m_notes.at(0)));
    QCOMPARE(store.lastCallId(), quint64(20210301000009)); // in force for this run

    // Space again: the retry saves without any other save, and says so.
    QVERIFY(QFile::remove(QStringLiteral("filler")));
    QTRY_VERIFY_WITH_TIMEOUT(store.lastSaveOk(), 5000);
    QCOMPARE(m_notes.size(), 2);
    QCOMPARE(m_notes.at(1), QStringLiteral("Impostazioni di nuovo salvate in tqc.ini."));
    QSettings ini(QStringLiteral("tqc.ini"), QSettings::IniFormat);
    QCOMPARE(ini.value(QStringLiteral("TQC/lastCallId")).toString(), QStringLiteral("20210301000009"));
    QCOMPARE(ini.value(QStringLiteral("TQC/taddress")).toString(), QStringLiteral("127.0.0.1"));
    QVERIFY(QDir().entryList({QStringLiteral("tqc.ini.*")}, QDir::Files | QDir::Hidden).isEmpty());
}

void TestSettingsFile::emptiedFileAtStart_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("journal");
    QTest::newRow("empty, journal") << QByteArray() << true;
    QTest::newRow("zero bytes of a power cut, journal") << QByteArray(300, '\0') << true;
    QTest::newRow("empty, no journal") << QByteArray() << false;
}

// The journal knows the position tqc.ini held: it is kept. Nothing knows it: no poll goes out, and the dialog takes
// no Apply that leaves the position as it is.
void TestSettingsFile::emptiedFileAtStart()
{
    QFETCH(QByteArray, ini);
    QFETCH(bool, journal);
    testsupport::enterCaseFolder(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), '-'));
    QVERIFY(testsupport::writeFile(QStringLiteral("tqc.ini"), ini));
    const CdrPosition saved{20210301000007, 0, QDate(2021, 3, 1), QTime(10, 30)};
    if (journal) {
        CdrJournal record;
        record.saved = saved;
        QVERIFY(record.write(QDir::current().absoluteFilePath(QStringLiteral("quarnCdr.journal"))));
    }

    const qint64 logStart = logSize();
    auto window = makeWindow(QString(), QStringLiteral("admin"), QStringLiteral("secret"), true, 300);
    MainWindowProbe probe(window.get());
    const QString log = logLines(logStart).join(QLatin1Char('\n'));
    if (journal) {
        QCOMPARE(probe.state().lastCallId, saved.lastCallId);
        QCOMPARE(probe.settings()->lastCallId(), saved.lastCallId);
        QCOMPARE(probe.settings()->fromTime(), saved.fromTime);
        QVERIFY2(log.contains(QLatin1String("the poll position is taken from")), qPrintable(log));
        QVERIFY(!probe.settings()->positionEntryRequired());
        return;
    }
    QCOMPARE(probe.state().lastCallId, quint64(0));
    QVERIFY(probe.settings()->positionEntryRequired());
    QVERIFY2(log.contains(QLatin1String("no quarnCdr.journal knows the poll position")), qPrintable(log));
    probe.poll();
    QVERIFY(
        logLines(logStart).join(QLatin1Char('\n')).contains(QLatin1String("No poll: the poll position is not known")));
    QVERIFY(!logLines(logStart).join(QLatin1Char('\n')).contains(QLatin1String("Sending to")));
    QVERIFY2(probe.status().startsWith(QLatin1String("tqc.ini era vuoto o illeggibile")), qPrintable(probe.status()));
    // The file stays empty until the user has said where to resume: an Apply that leaves the position as shown is
    // refused with a warning, one with a last call id goes through.
    for (const bool entered : {false, true}) {
        QString warning;
        ModalDriver dialog([&](QWidget *d) {
            for (const auto &[name, text] :
                 {std::pair<const char *, QString>{"txtTAddress", QStringLiteral("127.0.0.118")},
                  {"txtUsername", QStringLiteral("admin")},
                  {"txtPwd", QStringLiteral("secret")},
                  {"txtLastCallId", entered ? QStringLiteral("20210301000007") : QString()}}) {
                if (text.isEmpty())
                    continue;
                if (auto *field = d->findChild<QLineEdit *>(QLatin1String(name)))
                    field->setText(text);
            }
            d->findChild<QLabel *>(QStringLiteral("txtPath"))->setText(QDir::currentPath()); // what "..." fills
            ModalDriver box([&](QWidget *b) {
                warning = qobject_cast<QMessageBox *>(b) ? qobject_cast<QMessageBox *>(b)->text() : QString();
                answer(b, QMessageBox::Ok);
            });
            clickNamed(d, "pbSave");
            if (d->isVisible())
                clickNamed(d, "pbCancel");
        });
        probe.settingsAction()->trigger();
        QCOMPARE(dialog.seenClass(), QStringLiteral("SettingsWdg"));
        if (!entered) {
            QVERIFY2(warning.startsWith(QLatin1String("tqc.ini era vuoto o illeggibile")), qPrintable(warning));
            QCOMPARE(readFile(QStringLiteral("tqc.ini")), ini);
            QVERIFY(probe.settings()->positionEntryRequired());
        } else {
            QVERIFY2(warning.isEmpty(), qPrintable(warning));
            QVERIFY(!probe.settings()->positionEntryRequired());
            QCOMPARE(probe.settings()->lastCallId(), quint64(20210301000007));
            QSettings saved(QStringLiteral("tqc.ini"), QSettings::IniFormat);
            QCOMPARE(saved.value(QStringLiteral("TQC/lastCallId")).toString(), QStringLiteral("20210301000007"));
        }
    }
}

QTEST_MAIN(TestSettingsFile)
#include "test_settingsfile.moc"
