#include "settings/secretstore.h"
#include "settings/settingsini.h"
#include "settings/settingsstore.h"
#include "support/settingsstoreprobe.h"
#include "support/testfiles.h"

#include "privatekeyring.h"

#include <QCoreApplication>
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

QVariant field(const SettingsStore &s, const QString &name)
{
    if (name == QLatin1String("Tvers"))
        return QVariant::fromValue<quint64>(s.apiVersion());
    if (name == QLatin1String("exclLocal"))
        return s.exclLocal();
    if (name == QLatin1String("updateInterval"))
        return QVariant::fromValue<quint64>(s.updateInterval());
    if (name == QLatin1String("callLimit"))
        return QVariant::fromValue<quint64>(s.callLimit());
    if (name == QLatin1String("lastCallId"))
        return QVariant::fromValue<quint64>(s.lastCallId());
    if (name == QLatin1String("reorderCallId"))
        return QVariant::fromValue<quint64>(s.reorderCallId());
    if (name == QLatin1String("fromDate"))
        return s.fromDate();
    if (name == QLatin1String("fromTime"))
        return s.fromTime();
    if (name == QLatin1String("ttenantDomain"))
        return s.tenantDomain();
    if (name == QLatin1String("taddress"))
        return s.address();
    return QVariant();
}

QVariant u64(quint64 v)
{
    return QVariant::fromValue<quint64>(v);
}

const char *const childFunctionEnv = "TQC_TEST_CHILD_FUNCTION";

// The store's writes run on after a save returned.
bool secretsSettled(const SettingsStore &s)
{
    return QTest::qWaitFor([&s] { return !s.secretsBusy(); }, 20000);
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
        SettingsStore s;
        QCOMPARE(s.apiVersion(), std::uint32_t(V4));
        QCOMPARE(s.tenantDomain(), QStringLiteral("default"));
        QCOMPARE(s.updateInterval(), quint64(300));
        QCOMPARE(s.callLimit(), quint64(0));
        QCOMPARE(s.lastCallId(), quint64(0));
        QCOMPARE(s.reorderCallId(), quint64(0));
        QVERIFY(s.fromDate().isNull());
        QVERIFY(s.fromTime().isNull());
        QVERIFY(s.address().isEmpty() && s.username().isEmpty() && s.txtDir().isEmpty());
        QVERIFY(s.password().isEmpty() && s.privacyPassword().isEmpty());
        QVERIFY(!s.exclLocal() && !s.exclIncoming() && !s.exclOutcoming());
        QVERIFY(!QFile::exists(QStringLiteral("tqc.ini"))); // loading never creates the file
    }

    void defaultsWithEmptyGroup()
    {
        writeIni("[TQC]\n");
        SettingsStore s;
        QCOMPARE(s.apiVersion(), std::uint32_t(V3));
        QCOMPARE(s.updateInterval(), quint64(18000));
        QCOMPARE(s.fromTime(), QTime(0, 0));
        QVERIFY(s.fromDate().isNull());
        QCOMPARE(s.tenantDomain(), QStringLiteral("default"));
        QCOMPARE(s.callLimit(), quint64(0));
        QVERIFY(!s.exclLocal() && !s.exclIncoming() && !s.exclOutcoming());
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
        SettingsStore s;
        const QVariant actual = ::field(s, field);
        QCOMPARE(actual, expected);
    }

    // Everything the record holds comes back after a save and a fresh load,
    // the secrets through the credential store, never through the file.
    void roundTrip()
    {
        const QString pwd = QStringLiteral("p\u00e0ss=w;ord \"1\"");
        const QString privacy = QStringLiteral("privacy\u20ac");
        {
            SettingsStore s;
            SettingsData &d = SettingsStoreProbe::data(s);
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
            s.saveSettings();
            QVERIFY(s.lastSaveOk());
            QVERIFY(secretsSettled(s));
            QVERIFY(s.secretsInStore());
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

        SettingsStore s;
        QCOMPARE(s.address(), QStringLiteral("pbx.example.test"));
        QCOMPARE(s.username(), QStringLiteral("admin"));
        QCOMPARE(s.tenantDomain(), QStringLiteral("tenant, one"));
        QCOMPARE(s.password(), pwd);
        QCOMPARE(s.privacyPassword(), privacy);
        QCOMPARE(s.txtDir(), QStringLiteral("/srv/quarn dir"));
        QCOMPARE(s.fromDate(), QDate(2021, 3, 5));
        QCOMPARE(s.fromTime(), QTime(10, 1, 29));
        QCOMPARE(s.lastCallId(), 20210305100129ULL);
        QCOMPARE(s.reorderCallId(), 20210305000001ULL);
        QCOMPARE(s.updateInterval(), quint64(420));
        QCOMPARE(s.callLimit(), quint64(250));
        QCOMPARE(s.apiVersion(), std::uint32_t(V4new));
        QVERIFY(s.exclLocal() && !s.exclIncoming() && s.exclOutcoming());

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
            SettingsStore s;
            QVERIFY(s.fromDate().isNull());
            SettingsStoreProbe::data(s).fromTime = QTime();
            s.saveSettings();
        }
        const QByteArray text = testsupport::readFile(QStringLiteral("tqc.ini"));
        QVERIFY(text.contains("fromDate=\n"));
        QVERIFY(text.contains("fromTime=\n"));
        SettingsStore s;
        QVERIFY(s.fromDate().isNull());
        QVERIFY(s.fromTime().isNull());
    }

    // A progress write rewrites every key from the record, keeps "Tvers" of
    // 7 as it is, and leaves keys and groups of others alone.
    void saveProgressRewritesRecord()
    {
        writeIni("[General]\nother=1\n\n[TQC]\nTvers=7\ntaddress=pbx\nforeign=kept\n");
        SettingsStore s;
        s.saveProgress(42, 7, QDate(2022, 1, 2), QTime(3, 4, 5));
        QCOMPARE(s.lastCallId(), quint64(42));
        QCOMPARE(s.reorderCallId(), quint64(7));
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
        SettingsStore s;
        QCOMPARE(s.password(), QStringLiteral("old secret"));
        QCOMPARE(s.privacyPassword(), QStringLiteral("old privacy"));
        s.saveProgress(1, 0, QDate(2022, 1, 2), QTime(3, 4, 5));
        // Gone as soon as the save returns, not only once the event loop has run.
        QVERIFY(!tqcKeys().contains(QStringLiteral("pwd")));
        QVERIFY(!tqcKeys().contains(QStringLiteral("pwdPrivacy")));
        QVERIFY(secretsSettled(s));
        QVERIFY(s.secretsInStore());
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
        SettingsStore s;
        QCOMPARE(s.password(), QStringLiteral("from store"));
    }

    // Without tqc.ini the store is not asked at load, yet a save still writes the record's secrets: an emptied
    // secret must not let an older entry come back at the next start.
    void saveWithoutFileReplacesStoredSecrets()
    {
        QVERIFY(SecretStore().write(QStringLiteral("pwd"), QStringLiteral("stale")));
        QVERIFY(SecretStore().write(QStringLiteral("pwdPrivacy"), QStringLiteral("stale privacy")));
        {
            SettingsStore s;
            QVERIFY(s.password().isEmpty());
            s.saveProgress(1, 0, QDate(2022, 1, 2), QTime(3, 4, 5));
            QVERIFY(secretsSettled(s));
            QVERIFY(s.secretsInStore());
        }
        SettingsStore again;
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
        SettingsStore s;
        QStringList refused;
        connect(&s, &SettingsStore::secretRefused, this, [&refused](const QString &message) { refused << message; });
        QCOMPARE(s.password(), QStringLiteral("old secret"));
        s.saveSettings(); // unchanged secret: the store is not asked to replace its unknown content
        QVERIFY(secretsSettled(s));
        QCOMPARE(tqcValue(QStringLiteral("pwd")), QString::fromLatin1(scrambled));
        QVERIFY(refused.isEmpty());

        SettingsStoreProbe::data(s).pwd = QStringLiteral("new secret");
        SettingsStoreProbe::data(s).pwdPrivacy = QStringLiteral("new privacy");
        s.saveSettings();
        QVERIFY(s.lastSaveOk());
        QVERIFY(secretsSettled(s));
        QVERIFY(!s.secretsInStore());
        QCOMPARE(refused.size(), 2);
        QVERIFY2(refused.first().startsWith(QStringLiteral("Storing \"pwd\" in the credential store FAILED")),
                 qPrintable(refused.first()));
        QVERIFY(SettingsStoreProbe::retryPending(s));
        s.saveProgress(5, 0, QDate(2022, 1, 2), QTime(3, 4, 5));
        QVERIFY(secretsSettled(s));
        QCOMPARE(refused.size(), 2); // reported once per value, not once per save
        QVERIFY(!tqcKeys().contains(QStringLiteral("pwd")));
        QCOMPARE(tqcValue(QStringLiteral("lastCallId")), QStringLiteral("5"));
        const QByteArray text = testsupport::readFile(QStringLiteral("tqc.ini"));
        QVERIFY(!text.contains("new"));
        QVERIFY(!text.contains(SettingsIni::scramble(QStringLiteral("new secret"))));
        QVERIFY(!text.contains("pwdPrivacy"));
        QCOMPARE(s.password(), QStringLiteral("new secret")); // in force for this run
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
            SettingsStore s;
            QCOMPARE(s.password(), QStringLiteral("old secret"));
            QElapsedTimer save;
            save.start();
            SettingsStoreProbe::data(s).pwd = QStringLiteral("new secret");
            s.saveSettings();
            QVERIFY(s.lastSaveOk());
            QVERIFY(!s.secretsInStore());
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

    // A store that did not answer at load is asked again on demand: once it answers, its secrets are in force and
    // whoever shows them is told, once.
    void reloadAfterFrozenLoad()
    {
        if (!PrivateKeyring::inPrivateSession())
            QSKIP("the keyring may only be stopped in a session of this program's own");
        const qint64 pid = PrivateKeyring::keyringPid();
        QVERIFY(pid > 1);
        QVERIFY(SecretStore().write(QStringLiteral("pwd"), QStringLiteral("from store")));
        writeIni("[TQC]\ntaddress=pbx\n");
        QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
        auto resume = qScopeGuard([pid] { ::kill(pid_t(pid), SIGCONT); });
        SettingsStore s;
        QVERIFY(s.password().isEmpty());
        QVERIFY(!s.secretStoreProblem().isEmpty());
        QSignalSpy reloaded(&s, &SettingsStore::secretsReloaded);

        resume.dismiss();
        QCOMPARE(::kill(pid_t(pid), SIGCONT), 0);
        // The keyring answers the abandoned read first.
        QTRY_VERIFY_WITH_TIMEOUT(s.reloadSecrets(), 60000);
        QCOMPARE(s.password(), QStringLiteral("from store"));
        QVERIFY(s.secretStoreProblem().isEmpty());
        QCOMPARE(reloaded.size(), 1);
        QVERIFY(s.reloadSecrets()); // nothing left to ask
        QCOMPARE(reloaded.size(), 1);
    }

    // A save never waits for the store: progress recorded right after a save
    // that changed a secret is on disk at once, and the secret reaches the
    // store afterwards.
    void progressWhileSecretIsWritten()
    {
        SettingsStore s;
        SettingsStoreProbe::data(s).pwd = QStringLiteral("changed"); // the save has to ask the store
        s.saveSettings();
        QVERIFY(s.secretsBusy());
        s.saveProgress(77, 0, QDate(2022, 1, 2), QTime(1, 2, 3));
        QCOMPARE(tqcValue(QStringLiteral("lastCallId")), QStringLiteral("77"));
        QCOMPARE(tqcValue(QStringLiteral("fromTime")), QStringLiteral("01:02:03"));
        QVERIFY(secretsSettled(s));
        QVERIFY(s.secretsInStore());
        QString stored;
        QCOMPARE(SecretStore().read(QStringLiteral("pwd"), &stored), SecretStore::ReadStatus::Found);
        QCOMPARE(stored, QStringLiteral("changed"));
        QVERIFY(s.lastSaveOk());
    }

    // Every write of tqc.ini is told once, failed or not; a failed one is tried again by itself until it succeeds.
    void unwritableFileReported()
    {
        writeIni("[TQC]\nlastCallId=9\n");
        SettingsStore s;
        QSignalSpy saved(&s, &SettingsStore::saved);
        SettingsStoreProbe::iniRetry(s).setInterval(100);
        // Root writes through file permissions; a folder in the file's place
        // cannot be replaced by anyone.
        QVERIFY(QFile::remove(QStringLiteral("tqc.ini")));
        QVERIFY(QDir().mkdir(QStringLiteral("tqc.ini")));
        s.saveProgress(CdrPosition{10, 0, QDate(2022, 1, 2), QTime()});
        QVERIFY(!s.lastSaveOk());
        QVERIFY(!s.lastSaveError().isEmpty());
        QCOMPARE(s.lastCallId(), quint64(10));
        QCOMPARE(saved.size(), 1);
        QTRY_VERIFY(saved.size() >= 2); // the retry, failing again
        QVERIFY(QDir().rmdir(QStringLiteral("tqc.ini")));
        QTRY_VERIFY(s.lastSaveOk());
        const int writes = saved.size();
        for (int i = 0; i < writes; ++i)
            QCOMPARE(saved.at(i).at(0).toBool(), i == writes - 1);
        QCOMPARE(tqcValue(QStringLiteral("lastCallId")), QStringLiteral("10"));
        QTest::qWait(300);
        QCOMPARE(saved.size(), writes); // no retry after a success
        s.saveProgress(CdrPosition{11, 0, QDate(2022, 1, 2), QTime()});
        QCOMPARE(saved.size(), writes + 1);
        QCOMPARE(s.position(), (CdrPosition{11, 0, QDate(2022, 1, 2), QTime()}));
    }

    // A generation clicked in the dialog is in force at once but written only by the next save; the dialog's Apply
    // replaces the record whole and saves it, and only an entered position lifts the need for one.
    void generationAndApply()
    {
        SettingsStore s;
        QSignalSpy saved(&s, &SettingsStore::saved);
        s.setApiVersion(V3);
        QCOMPARE(s.apiVersion(), std::uint32_t(V3));
        QVERIFY(saved.isEmpty());
        QVERIFY(!QFile::exists(QStringLiteral("tqc.ini")));

        s.requirePositionEntry(true);
        SettingsData edited = s.data();
        edited.taddress = QStringLiteral("pbx");
        edited.lastCallId = 20210305100129ULL;
        s.apply(edited, {});
        QCOMPARE(saved.size(), 1);
        QCOMPARE(tqcValue(QStringLiteral("taddress")), QStringLiteral("pbx"));
        QCOMPARE(tqcValue(QStringLiteral("Tvers")), QStringLiteral("3"));
        QVERIFY(s.positionEntryRequired());
        QVERIFY(!s.lastProgressEdits().any());

        SettingsStore::ProgressEdits dateOnly;
        dateOnly.fromDate = true;
        edited.fromDate = QDate(2021, 3, 5);
        s.apply(edited, dateOnly);
        QVERIFY(!s.positionEntryRequired());
        QVERIFY(s.lastProgressEdits().fromDate && !s.lastProgressEdits().lastCallId);
        QCOMPARE(tqcValue(QStringLiteral("fromDate")), QStringLiteral("2021-03-05"));
        QCOMPARE(s.lastCallId(), 20210305100129ULL);
    }

    // The store is GUI-free: this program runs it under QCoreApplication and
    // loads neither Qt Widgets nor Qt Gui.
    void linksNoWidgets()
    {
        QVERIFY(!QCoreApplication::instance()->inherits("QGuiApplication"));
#ifdef Q_OS_LINUX
        const QByteArray maps = testsupport::readFile(QStringLiteral("/proc/self/maps"));
        QVERIFY(maps.contains("libQt5Core"));
        QVERIFY(!maps.contains("libQt5Widgets"));
        QVERIFY(!maps.contains("libQt5Gui"));
#endif
    }
};

int main(int argc, char **argv)
{
    PrivateKeyring::enter(argc, argv);
    QCoreApplication app(argc, argv);
    TestSettingsStore test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_settingsstore.moc"
