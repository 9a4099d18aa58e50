#include "settings/secretstore.h"
#include "settings/settingsini.h"
#include "settings/settingswdg.h"
#include "support/settingswdgprobe.h"
#include "support/testfiles.h"

#include "privatekeyring.h"

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QtTest>

#include <signal.h>

#include <limits>
#include <memory>

namespace {

void writeIni(const QByteArray &text)
{
    QFile file(QStringLiteral("tqc.ini"));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

QString tqcValue(const QString &key)
{
    QSettings ini(QStringLiteral("tqc.ini"), QSettings::IniFormat);
    return ini.value(QStringLiteral("TQC/") + key).toString();
}

QStringList tqcKeys()
{
    QSettings ini(QStringLiteral("tqc.ini"), QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("TQC"));
    QStringList keys = ini.childKeys();
    keys.sort();
    return keys;
}

QVariant field(const SettingsWdg &w, const QString &name)
{
    if (name == QLatin1String("Tvers"))
        return QVariant::fromValue<quint64>(w.apiVersion());
    if (name == QLatin1String("exclLocal"))
        return w.exclLocal();
    if (name == QLatin1String("updateInterval"))
        return QVariant::fromValue<quint64>(w.updateInterval());
    if (name == QLatin1String("callLimit"))
        return QVariant::fromValue<quint64>(w.callLimit());
    if (name == QLatin1String("lastCallId"))
        return QVariant::fromValue<quint64>(w.lastCallId());
    if (name == QLatin1String("reorderCallId"))
        return QVariant::fromValue<quint64>(w.reorderCallId());
    if (name == QLatin1String("fromDate"))
        return w.fromDate();
    if (name == QLatin1String("fromTime"))
        return w.fromTime();
    if (name == QLatin1String("ttenantDomain"))
        return w.tenantDomain();
    if (name == QLatin1String("taddress"))
        return w.address();
    return QVariant();
}

QVariant u64(quint64 v)
{
    return QVariant::fromValue<quint64>(v);
}

const char *const childFunctionEnv = "TQC_TEST_CHILD_FUNCTION";

// The store's writes run on after a save returned.
bool secretsSettled(const SettingsWdg &w)
{
    return QTest::qWaitFor([&w] { return !w.secretsBusy(); }, 20000);
}

} // namespace

class TestSettingsStore : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        QFile::remove(QStringLiteral("tqc.ini"));
        if (!qEnvironmentVariableIsSet(PrivateKeyring::noStoreFlag())) {
            SecretStore store;
            QVERIFY(store.remove(QStringLiteral("pwd")));
            QVERIFY(store.remove(QStringLiteral("pwdPrivacy")));
        }
    }

    void defaultsWithoutFile()
    {
        SettingsWdg w(nullptr);
        QCOMPARE(w.apiVersion(), std::uint32_t(V4));
        QCOMPARE(w.tenantDomain(), QStringLiteral("default"));
        QCOMPARE(w.updateInterval(), quint64(300));
        QCOMPARE(w.callLimit(), quint64(0));
        QCOMPARE(w.lastCallId(), quint64(0));
        QCOMPARE(w.reorderCallId(), quint64(0));
        QVERIFY(w.fromDate().isNull());
        QVERIFY(w.fromTime().isNull());
        QVERIFY(w.address().isEmpty() && w.username().isEmpty() && w.txtDir().isEmpty());
        QVERIFY(w.password().isEmpty() && w.privacyPassword().isEmpty());
        QVERIFY(!w.exclLocal() && !w.exclIncoming() && !w.exclOutcoming());
        QVERIFY(!QFile::exists(QStringLiteral("tqc.ini"))); // loading never creates the file
    }

    void defaultsWithEmptyGroup()
    {
        writeIni("[TQC]\n");
        SettingsWdg w(nullptr);
        QCOMPARE(w.apiVersion(), std::uint32_t(V3));
        QCOMPARE(w.updateInterval(), quint64(18000));
        QCOMPARE(w.fromTime(), QTime(0, 0));
        QVERIFY(w.fromDate().isNull());
        QCOMPARE(w.tenantDomain(), QStringLiteral("default"));
        QCOMPARE(w.callLimit(), quint64(0));
        QVERIFY(!w.exclLocal() && !w.exclIncoming() && !w.exclOutcoming());
    }

    void conversions_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("expected");
        const quint64 max = std::numeric_limits<quint64>::max();
        QTest::newRow("interval 0") << QByteArray("updateInterval=0") << "updateInterval" << u64(300);
        QTest::newRow("interval 5") << QByteArray("updateInterval=5") << "updateInterval" << u64(300);
        QTest::newRow("interval 7") << QByteArray("updateInterval=7") << "updateInterval" << u64(420);
        QTest::newRow("interval negative") << QByteArray("updateInterval=-7") << "updateInterval" << u64(300);
        QTest::newRow("interval saturates")
            << QByteArray("updateInterval=18446744073709551615") << "updateInterval" << u64(max);
        QTest::newRow("interval beyond 64 bits")
            << QByteArray("updateInterval=18446744073709551616") << "updateInterval" << u64(300);
        QTest::newRow("limit clamped") << QByteArray("callLimit=100001") << "callLimit" << u64(100000);
        QTest::newRow("limit kept") << QByteArray("callLimit=100000") << "callLimit" << u64(100000);
        QTest::newRow("limit word") << QByteArray("callLimit=many") << "callLimit" << u64(0);
        QTest::newRow("flag word") << QByteArray("exclLocal=true") << "exclLocal" << QVariant(false);
        QTest::newRow("flag 2") << QByteArray("exclLocal=2") << "exclLocal" << QVariant(true);
        QTest::newRow("flag 0") << QByteArray("exclLocal=0") << "exclLocal" << QVariant(false);
        QTest::newRow("Tvers 7 kept") << QByteArray("Tvers=7") << "Tvers" << u64(7);
        QTest::newRow("Tvers 41") << QByteArray("Tvers=41") << "Tvers" << u64(41);
        QTest::newRow("Tvers negative") << QByteArray("Tvers=-1") << "Tvers" << u64(0);
        QTest::newRow("Tvers beyond 32 bits") << QByteArray("Tvers=4294967299") << "Tvers" << u64(0);
        QTest::newRow("last call id") << QByteArray("lastCallId=20210305100129") << "lastCallId"
                                      << u64(20210305100129ULL);
        QTest::newRow("last call id max") << QByteArray("lastCallId=18446744073709551615") << "lastCallId" << u64(max);
        QTest::newRow("last call id negative") << QByteArray("lastCallId=-5") << "lastCallId" << u64(0);
        QTest::newRow("reorder word") << QByteArray("reorderCallId=x12") << "reorderCallId" << u64(0);
        QTest::newRow("date") << QByteArray("fromDate=2021-03-05") << "fromDate" << QVariant(QDate(2021, 3, 5));
        QTest::newRow("date 30 February") << QByteArray("fromDate=2021-02-30") << "fromDate" << QVariant(QDate());
        QTest::newRow("date other pattern") << QByteArray("fromDate=05/03/2021") << "fromDate" << QVariant(QDate());
        QTest::newRow("time") << QByteArray("fromTime=10:01:29") << "fromTime" << QVariant(QTime(10, 1, 29));
        QTest::newRow("time empty") << QByteArray("fromTime=") << "fromTime" << QVariant(QTime());
        QTest::newRow("time invalid") << QByteArray("fromTime=25:00:00") << "fromTime" << QVariant(QTime());
        QTest::newRow("tenant empty") << QByteArray("ttenantDomain=") << "ttenantDomain" << QVariant(QString(""));
        QTest::newRow("address quoted") << QByteArray("taddress=\"pbx, main\"") << "taddress"
                                        << QVariant(QStringLiteral("pbx, main"));
    }

    void conversions()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, field);
        QFETCH(QVariant, expected);
        writeIni("[TQC]\n" + line + "\n");
        SettingsWdg w(nullptr);
        const QVariant actual = ::field(w, field);
        QCOMPARE(actual, expected);
    }

    // Everything the record holds comes back after a save and a fresh load,
    // the secrets through the credential store, never through the file.
    void roundTrip()
    {
        const QString pwd = QStringLiteral("p\u00e0ss=w;ord \"1\"");
        const QString privacy = QStringLiteral("privacy\u20ac");
        {
            SettingsWdg w(nullptr);
            SettingsData &d = SettingsWdgProbe::data(w);
            d.taddress = QStringLiteral("pbx.example.test");
            d.username = QStringLiteral("admin");
            d.ttenantDomain = QStringLiteral("tenant, one");
            d.pwd = pwd;
            d.pwdPrivacy = privacy;
            d.quarnTxtPath = QStringLiteral("/srv/quarn dir");
            d.fromDate = QDate(2021, 3, 5);
            d.fromTime = QTime(10, 1, 29);
            d.lastCallId = 20210305100129ULL;
            d.reorderCallId = 20210305000001ULL;
            d.updateInterval = 420;
            d.callLimit = 250;
            d.Tvers = V4new;
            d.exclLocal = true;
            d.exclOutcoming = true;
            w.saveSettings();
            QVERIFY(w.lastSaveOk());
            QVERIFY(secretsSettled(w));
            QVERIFY(w.secretsInStore());
        }
        const QStringList expectedKeys{"Tvers",    "callLimit",     "exclIncoming",   "exclLocal",    "exclOutcoming",
                                       "fromDate", "fromTime",      "lastCallId",     "quarnTxtPath", "reorderCallId",
                                       "taddress", "ttenantDomain", "updateInterval", "username"};
        QCOMPARE(tqcKeys(), expectedKeys);
        const QByteArray text = testsupport::readFile(QStringLiteral("tqc.ini"));
        QVERIFY(text.contains("Tvers=41"));
        QVERIFY(text.contains("updateInterval=7\n"));
        QVERIFY(text.contains("fromDate=2021-03-05"));
        QVERIFY(text.contains("fromTime=10:01:29"));
        QVERIFY(!text.contains("pwd"));
        QVERIFY(!text.contains("w;ord"));
        QVERIFY(!text.contains("privacy"));

        SettingsWdg w(nullptr);
        QCOMPARE(w.address(), QStringLiteral("pbx.example.test"));
        QCOMPARE(w.username(), QStringLiteral("admin"));
        QCOMPARE(w.tenantDomain(), QStringLiteral("tenant, one"));
        QCOMPARE(w.password(), pwd);
        QCOMPARE(w.privacyPassword(), privacy);
        QCOMPARE(w.txtDir(), QStringLiteral("/srv/quarn dir"));
        QCOMPARE(w.fromDate(), QDate(2021, 3, 5));
        QCOMPARE(w.fromTime(), QTime(10, 1, 29));
        QCOMPARE(w.lastCallId(), 20210305100129ULL);
        QCOMPARE(w.reorderCallId(), 20210305000001ULL);
        QCOMPARE(w.updateInterval(), quint64(420));
        QCOMPARE(w.callLimit(), quint64(250));
        QCOMPARE(w.apiVersion(), std::uint32_t(V4new));
        QVERIFY(w.exclLocal() && !w.exclIncoming() && w.exclOutcoming());

        QString stored;
        QCOMPARE(SecretStore().read(QStringLiteral("pwd"), &stored), SecretStore::ReadStatus::Found);
        QCOMPARE(stored, pwd);
    }

    // Null date and time are written as empty text; the present empty
    // "fromTime" then reads as null, not as midnight.
    void nullDateAndTimeStayNull()
    {
        writeIni("[TQC]\nfromDate=2021-02-30\n");
        {
            SettingsWdg w(nullptr);
            QVERIFY(w.fromDate().isNull());
            SettingsWdgProbe::data(w).fromTime = QTime();
            w.saveSettings();
        }
        const QByteArray text = testsupport::readFile(QStringLiteral("tqc.ini"));
        QVERIFY(text.contains("fromDate=\n"));
        QVERIFY(text.contains("fromTime=\n"));
        SettingsWdg w(nullptr);
        QVERIFY(w.fromDate().isNull());
        QVERIFY(w.fromTime().isNull());
    }

    // A progress write rewrites every key from the record, keeps "Tvers" of
    // 7 as it is, and leaves keys and groups of others alone.
    void saveProgressRewritesRecord()
    {
        writeIni("[General]\nother=1\n\n[TQC]\nTvers=7\ntaddress=pbx\nforeign=kept\n");
        SettingsWdg w(nullptr);
        w.saveProgress(42, 7, QDate(2022, 1, 2), QTime(3, 4, 5));
        QCOMPARE(w.lastCallId(), quint64(42));
        QCOMPARE(w.reorderCallId(), quint64(7));
        QSettings ini(QStringLiteral("tqc.ini"), QSettings::IniFormat);
        QCOMPARE(ini.value(QStringLiteral("other")).toString(), QStringLiteral("1"));
        ini.beginGroup(QStringLiteral("TQC"));
        QCOMPARE(ini.value(QStringLiteral("foreign")).toString(), QStringLiteral("kept"));
        QCOMPARE(ini.value(QStringLiteral("Tvers")).toString(), QStringLiteral("7"));
        QCOMPARE(ini.value(QStringLiteral("taddress")).toString(), QStringLiteral("pbx"));
        QCOMPARE(ini.value(QStringLiteral("updateInterval")).toString(), QStringLiteral("300"));
        QCOMPARE(ini.value(QStringLiteral("lastCallId")).toString(), QStringLiteral("42"));
        QCOMPARE(ini.value(QStringLiteral("reorderCallId")).toString(), QStringLiteral("7"));
        QCOMPARE(ini.value(QStringLiteral("fromDate")).toString(), QStringLiteral("2022-01-02"));
        QCOMPARE(ini.value(QStringLiteral("fromTime")).toString(), QStringLiteral("03:04:05"));
    }

    void unscramble_data()
    {
        QTest::addColumn<QString>("scrambled");
        QTest::addColumn<QString>("secret");
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("round trip") << QString::fromLatin1(SettingsIni::scramble(QStringLiteral("s3cr\u00e8t")))
                                    << QStringLiteral("s3cr\u00e8t");
        QString noisy = QString::fromLatin1(SettingsIni::scramble(QStringLiteral("abc")));
        noisy.insert(2, QStringLiteral(" *\u00e8"));
        QTest::newRow("foreign characters skipped") << noisy << QStringLiteral("abc");
    }

    void unscramble()
    {
        QFETCH(QString, scrambled);
        QFETCH(QString, secret);
        QCOMPARE(SettingsIni::unscramble(scrambled), secret);
    }

    // An older file's scrambled secrets are read when the store has no entry,
    // and leave the file with the next save, the store holding them.
    void scrambledSecretsMoveToStore()
    {
        writeIni("[TQC]\nTvers=4\npwd=" + SettingsIni::scramble(QStringLiteral("old secret")) +
                 "\npwdPrivacy=" + SettingsIni::scramble(QStringLiteral("old privacy")) + "\n");
        SettingsWdg w(nullptr);
        QCOMPARE(w.password(), QStringLiteral("old secret"));
        QCOMPARE(w.privacyPassword(), QStringLiteral("old privacy"));
        w.saveProgress(1, 0, QDate(2022, 1, 2), QTime(3, 4, 5));
        // Gone as soon as the save returns, not only once the event loop has run.
        QVERIFY(!tqcKeys().contains(QStringLiteral("pwd")));
        QVERIFY(!tqcKeys().contains(QStringLiteral("pwdPrivacy")));
        QVERIFY(secretsSettled(w));
        QVERIFY(w.secretsInStore());
        QString stored;
        QCOMPARE(SecretStore().read(QStringLiteral("pwd"), &stored), SecretStore::ReadStatus::Found);
        QCOMPARE(stored, QStringLiteral("old secret"));
        QCOMPARE(SecretStore().read(QStringLiteral("pwdPrivacy"), &stored), SecretStore::ReadStatus::Found);
        QCOMPARE(stored, QStringLiteral("old privacy"));
    }

    void storeEntryWinsOverScrambled()
    {
        QVERIFY(SecretStore().write(QStringLiteral("pwd"), QStringLiteral("from store")));
        writeIni("[TQC]\npwd=" + SettingsIni::scramble(QStringLiteral("from file")) + "\n");
        SettingsWdg w(nullptr);
        QCOMPARE(w.password(), QStringLiteral("from store"));
    }

    // Without tqc.ini the store is not asked at load, yet a save still writes the record's secrets: an emptied
    // secret must not let an older entry come back at the next start.
    void saveWithoutFileReplacesStoredSecrets()
    {
        QVERIFY(SecretStore().write(QStringLiteral("pwd"), QStringLiteral("stale")));
        QVERIFY(SecretStore().write(QStringLiteral("pwdPrivacy"), QStringLiteral("stale privacy")));
        {
            SettingsWdg w(nullptr);
            QVERIFY(w.password().isEmpty());
            w.saveProgress(1, 0, QDate(2022, 1, 2), QTime(3, 4, 5));
            QVERIFY(secretsSettled(w));
            QVERIFY(w.secretsInStore());
        }
        SettingsWdg again(nullptr);
        QCOMPARE(again.password(), QString());
        QCOMPARE(again.privacyPassword(), QString());
    }

    // Without a credential store the scrambled key is the only copy of the
    // secret in force: it stays in the file while that secret is unchanged. A
    // secret the user changed is reported as refused, tried again later, and
    // the older scrambled one goes (it would come back at the next start);
    // neither a clear nor a newly scrambled secret is ever written.
    void failedStoreKeepsScrambledKey()
    {
        if (!qEnvironmentVariableIsSet(PrivateKeyring::noStoreFlag())) {
            QProcess child;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
            env.remove(QStringLiteral("DISPLAY"));
            env.insert(QString::fromLatin1(PrivateKeyring::noStoreFlag()), QStringLiteral("1"));
            child.setProcessEnvironment(env);
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("failedStoreKeepsScrambledKey")});
            QVERIFY(child.waitForFinished(60000));
            QCOMPARE(child.exitStatus(), QProcess::NormalExit);
            QCOMPARE(child.exitCode(), 0);
            return;
        }
        const QByteArray scrambled = SettingsIni::scramble(QStringLiteral("old secret"));
        writeIni("[TQC]\nTvers=4\npwd=" + scrambled + "\n");
        SettingsWdg w(nullptr);
        QStringList refused;
        w.setSecretRefusedHandler([&refused](const QString &message) { refused << message; });
        QCOMPARE(w.password(), QStringLiteral("old secret"));
        w.saveSettings(); // unchanged secret: the store is not asked to replace its unknown content
        QVERIFY(secretsSettled(w));
        QCOMPARE(tqcValue(QStringLiteral("pwd")), QString::fromLatin1(scrambled));
        QVERIFY(refused.isEmpty());

        SettingsWdgProbe::data(w).pwd = QStringLiteral("new secret");
        SettingsWdgProbe::data(w).pwdPrivacy = QStringLiteral("new privacy");
        w.saveSettings();
        QVERIFY(w.lastSaveOk());
        QVERIFY(secretsSettled(w));
        QVERIFY(!w.secretsInStore());
        QCOMPARE(refused.size(), 2);
        QVERIFY2(refused.first().startsWith(QStringLiteral("Storing \"pwd\" in the credential store FAILED")),
                 qPrintable(refused.first()));
        QVERIFY(SettingsWdgProbe::retryPending(w));
        w.saveProgress(5, 0, QDate(2022, 1, 2), QTime(3, 4, 5));
        QVERIFY(secretsSettled(w));
        QCOMPARE(refused.size(), 2); // reported once per value, not once per save
        QVERIFY(!tqcKeys().contains(QStringLiteral("pwd")));
        QCOMPARE(tqcValue(QStringLiteral("lastCallId")), QStringLiteral("5"));
        const QByteArray text = testsupport::readFile(QStringLiteral("tqc.ini"));
        QVERIFY(!text.contains("new"));
        QVERIFY(!text.contains(SettingsIni::scramble(QStringLiteral("new secret"))));
        QVERIFY(!text.contains("pwdPrivacy"));
        QCOMPARE(w.password(), QStringLiteral("new secret")); // in force for this run
    }

    // A keyring that stops answering costs start-up and a save one bounded
    // wait each, not the long D-Bus time-out of the keyring's client; once it
    // runs again it answers the abandoned jobs, which then go away cleanly.
    void frozenStoreIsBounded()
    {
        if (!PrivateKeyring::inPrivateSession())
            QSKIP("the keyring may only be stopped in a session of this program's own");
        const qint64 pid = PrivateKeyring::keyringPid();
        QVERIFY(pid > 1);

        const QByteArray scrambled = SettingsIni::scramble(QStringLiteral("old secret"));
        writeIni("[TQC]\npwd=" + scrambled + "\n");
        QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
        auto resume = qScopeGuard([pid] { ::kill(pid_t(pid), SIGCONT); });
        QElapsedTimer clock;
        clock.start();
        {
            SettingsWdg w(nullptr);
            QCOMPARE(w.password(), QStringLiteral("old secret"));
            QElapsedTimer save;
            save.start();
            SettingsWdgProbe::data(w).pwd = QStringLiteral("new secret");
            w.saveSettings();
            QVERIFY(w.lastSaveOk());
            QVERIFY(!w.secretsInStore());
            QVERIFY2(save.elapsed() < 2000, qPrintable(QString::number(save.elapsed()))); // the save does not wait
        }
        // One wait of 5 s at load; the keyring client alone would wait 25 s or more.
        QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
        // The older scrambled secret went: another one is in force.
        QVERIFY(!tqcKeys().contains(QStringLiteral("pwd")));
        QCOMPARE(tqcValue(QStringLiteral("lastCallId")), QStringLiteral("0"));

        resume.dismiss();
        QCOMPARE(::kill(pid_t(pid), SIGCONT), 0);
        QString stored; // queued behind the abandoned jobs, so answered after them
        QVERIFY(SecretStore(QStringLiteral("TQC"), 60000).read(QStringLiteral("pwd"), &stored) !=
                SecretStore::ReadStatus::Failed);
    }

    // A save never waits for the store: progress recorded right after a save
    // that changed a secret is on disk at once, and the secret reaches the
    // store afterwards.
    void progressWhileSecretIsWritten()
    {
        SettingsWdg w(nullptr);
        SettingsWdgProbe::data(w).pwd = QStringLiteral("changed"); // the save has to ask the store
        w.saveSettings();
        QVERIFY(w.secretsBusy());
        w.saveProgress(77, 0, QDate(2022, 1, 2), QTime(1, 2, 3));
        QCOMPARE(tqcValue(QStringLiteral("lastCallId")), QStringLiteral("77"));
        QCOMPARE(tqcValue(QStringLiteral("fromTime")), QStringLiteral("01:02:03"));
        QVERIFY(secretsSettled(w));
        QVERIFY(w.secretsInStore());
        QString stored;
        QCOMPARE(SecretStore().read(QStringLiteral("pwd"), &stored), SecretStore::ReadStatus::Found);
        QCOMPARE(stored, QStringLiteral("changed"));
        QVERIFY(w.lastSaveOk());
    }

    void unwritableFileReported()
    {
        writeIni("[TQC]\nlastCallId=9\n");
        SettingsWdg w(nullptr);
        // Root writes through file permissions; a folder in the file's place
        // cannot be replaced by anyone.
        QVERIFY(QFile::remove(QStringLiteral("tqc.ini")));
        QVERIFY(QDir().mkdir(QStringLiteral("tqc.ini")));
        w.saveProgress(10, 0, QDate(2022, 1, 2), QTime());
        QVERIFY(!w.lastSaveOk());
        QCOMPARE(w.lastCallId(), quint64(10));
        QVERIFY(QDir().rmdir(QStringLiteral("tqc.ini")));
    }
};

int main(int argc, char **argv)
{
    PrivateKeyring::enter(argc, argv);
    QApplication app(argc, argv);
    TestSettingsStore test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_settingsstore.moc"
