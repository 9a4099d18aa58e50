#include "windowfixture.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QLineEdit>
#include <QRadioButton>
#include <QtTest>

#include "settings/privatekeyring.h"
#include "settings/secretstore.h"

#include <csignal>

namespace {

const QString kUser = QStringLiteral("admin");
const QString kPassword = QStringLiteral("secret");

QString outFolder()
{
    const QString folder = QDir::current().absoluteFilePath(QStringLiteral("out"));
    QDir().mkpath(folder);
    return folder;
}

// A complete configuration but for the password, which the tests give on the
// command line (the credential store is shared by the whole suite).
QVariantMap completeSettings(const QString &address, int tvers = 4)
{
    return {{QStringLiteral("Tvers"), tvers},      {QStringLiteral("taddress"), address},
            {QStringLiteral("username"), kUser},   {QStringLiteral("quarnTxtPath"), outFolder()},
            {QStringLiteral("updateInterval"), 5}, {QStringLiteral("fromDate"), QStringLiteral("2024-03-01")}};
}

void setField(QWidget *dialog, const char *name, const QString &text)
{
    if (auto *field = dialog->findChild<QLineEdit *>(QLatin1String(name)))
        field->setText(text);
}

template <typename T> T *child(QWidget *dialog, const char *name)
{
    return dialog->findChild<T *>(QLatin1String(name));
}

// The messages that openConfigurationPanel wrote to the log after `offset`.
QStringList panelMessages(qint64 offset)
{
    const QString location = QStringLiteral("[void MainWindow::openConfigurationPanel()] ");
    QStringList messages;
    for (const QString &line : logLines(offset)) {
        const int at = line.indexOf(location);
        if (at >= 0)
            messages << line.mid(at + location.size());
    }
    return messages;
}

// Waits until the window has processed an answer and re-armed its timer.
bool pollingRuns(MainWindowProbe &probe)
{
    QElapsedTimer clock;
    clock.start();
    while (!probe.refreshTimer()->isActive() && clock.elapsed() < 15000)
        QTest::qWait(20);
    return probe.refreshTimer()->isActive();
}

QStringList deliveredIds()
{
    QFile delivered(outFolder() + QStringLiteral("/quarnCdr.txt"));
    QStringList ids;
    if (!delivered.open(QIODevice::ReadOnly))
        return ids;
    for (const QByteArray &line : delivered.readAll().split('\n')) {
        if (!line.trimmed().isEmpty())
            ids << QString::fromLatin1(line.simplified().split(' ').value(1));
    }
    return ids;
}

// Five calls from 1000 at `address` and a call limit of 3, once the first, full batch (1000 to 1002) was processed
// and waits in quarnCdr.tmp. Earlier cases of this program deliver into the same folders: they start empty.
struct FullBatchRun
{
    explicit FullBatchRun(const QString &address)
        : sim(address, {QStringLiteral("--user"), kUser, QStringLiteral("--password"), kPassword,
                        QStringLiteral("--calls"), QStringLiteral("5"), QStringLiteral("--first-id"),
                        QStringLiteral("1000"), QStringLiteral("--start"), QStringLiteral("2024-03-01T08:00:00")})
    {
    }
    bool start()
    {
        QFile::remove(outFolder() + QStringLiteral("/quarnCdr.txt"));
        QFile::remove(QDir::tempPath() + QStringLiteral("/quarnCdr.tmp"));
        QFile::remove(QStringLiteral("quarnCdr.journal"));
        if (!sim.start())
            return false;
        QVariantMap settings = completeSettings(sim.address(), 41);
        settings.insert(QStringLiteral("callLimit"), 3);
        writeSettings(settings);
        window = makeWindow(QString(), QString(), kPassword, true, 0);
        probe = std::make_unique<MainWindowProbe>(window.get());
        return pollingRuns(*probe) && probe->lastCallId() == 1002;
    }

    SimulatorProcess sim;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowProbe> probe;
};

// A window that polls the simulator at `address` (automatic start, complete
// settings), once its first answer has been processed; the simulator's
// request record is emptied then.
struct PollingWindow
{
    explicit PollingWindow(const QString &address, int tvers = 4, const QStringList &simArgs = {})
        : sim(address, QStringList{QStringLiteral("--user"), kUser, QStringLiteral("--password"), kPassword} + simArgs)
        , tvers(tvers)
    {
    }
    bool start()
    {
        if (!sim.start())
            return false;
        writeSettings(completeSettings(sim.address(), tvers));
        window = makeWindow(QString(), QString(), kPassword, true, 0);
        probe = std::make_unique<MainWindowProbe>(window.get());
        return pollingRuns(*probe) && sim.resetRequests();
    }

    SimulatorProcess sim;
    int tvers;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowProbe> probe;
};

} // namespace

class TestReconfiguration : public QObject
{
    Q_OBJECT
private slots:
    void init() { QFile::remove(QStringLiteral("tqc.ini")); }

    void accepted_data()
    {
        QTest::addColumn<bool>("renumber");
        QTest::addColumn<QString>("reorderLog");
        QTest::addColumn<quint64>("reorder");
        QTest::addColumn<QString>("reorderPanel");
        QTest::newRow("renumbering off") << false << "-> No reorder call id" << quint64(0) << "non attivo";
        QTest::newRow("renumbering on") << true << "-> Reorder call id from 20240301000100" << quint64(20240301000100)
                                        << "attivo: 20240301000101";
    }
    void accepted()
    {
        QFETCH(bool, renumber);
        QFETCH(QString, reorderLog);
        QFETCH(quint64, reorder);
        QFETCH(QString, reorderPanel);
        const QString address = QStringLiteral("127.0.0.105");
        PollingWindow polling(address);
        QVERIFY(polling.start());
        MainWindowProbe &probe = *polling.probe;
        const qint64 logStart = logSize();

        ModalDriver dialog([&](QWidget *d) {
            child<QRadioButton>(d, "rbV4new")->click();
            setField(d, "txtPwd", kPassword);
            setField(d, "txtInterval", QStringLiteral("7"));
            setField(d, "txtLastCallId", QStringLiteral("20240301000042"));
            child<QDateEdit>(d, "cdrDateFrom")->setDate(QDate(2024, 3, 2));
            child<QCheckBox>(d, "chkExclIncoming")->setChecked(true);
            child<QCheckBox>(d, "chkReorderFrom")->setChecked(renumber);
            setField(d, "txtReorderFrom", QStringLiteral("20240301000100"));
            clickNamed(d, "pbSave");
        });
        probe.settingsAction()->trigger();
        QCOMPARE(dialog.seenClass(), QStringLiteral("SettingsWdg"));
        QVERIFY(!probe.refreshTimer()->isActive());

        const QStringList expected = {
            QStringLiteral("Refresh timer stopped"),
            QStringLiteral("Settings updated --------"),
            QStringLiteral("-> TrelviaPBX IP:") + address,
            QStringLiteral("-> TrelviaPBX Username: admin"),
            QStringLiteral("-> Refresh rate (secs): 420"),
            QStringLiteral("-> Call limit: 0"),
            QStringLiteral("-> Quarn file path: ") + outFolder(),
            QStringLiteral("-> From date: 2024-03-02"),
            QStringLiteral("-> Last CallID: 20240301000042"),
            reorderLog,
            QStringLiteral("-> ExclInternal: 0"),
            QStringLiteral("-> ExclIncoming: 1"),
            QStringLiteral("-> ExclOutcoming: 0"),
        };
        QCOMPARE(panelMessages(logStart), expected);
        QCOMPARE(probe.reorderCallId(), reorder);
        QCOMPARE(probe.lastCallId(), quint64(20240301000042));
        QCOMPARE(labelText(polling.window.get(), "lblReorderCallIDFrom"), reorderPanel);
        QCOMPARE(labelText(polling.window.get(), "lbl_interval"), QStringLiteral("7"));
        QCOMPARE(labelText(polling.window.get(), "lblLastCallID"), QStringLiteral("20240301000042"));

        // One poll at once, with the new settings; its answer re-arms the
        // timer with the new interval.
        QVERIFY(pollingRuns(probe));
        QCOMPARE(probe.refreshTimer()->interval(), 420 * 1000);
        const QList<QJsonObject> requests = cdrRequests(polling.sim);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.at(0).value(QStringLiteral("path")).toString(), QStringLiteral("/rest/cdr/quarn"));
        QCOMPARE(requests.at(0).value(QStringLiteral("verdict")).toString(), QStringLiteral("ok"));
    }

    // A privacy password changed in the dialog is used by the very next
    // request, not only after a restart.
    void privacyPasswordReachesNextRequest()
    {
        PollingWindow polling(QStringLiteral("127.0.0.106"), 3,
                              {QStringLiteral("--privacy-password"), QStringLiteral("nuova")});
        QVERIFY(polling.start());
        MainWindowProbe &probe = *polling.probe;

        ModalDriver dialog([&](QWidget *d) {
            setField(d, "txtPwd", kPassword);
            setField(d, "txtPwdPrivacy", QStringLiteral("nuova"));
            clickNamed(d, "pbSave");
        });
        probe.settingsAction()->trigger();
        QCOMPARE(probe.privacyPassword(), QStringLiteral("nuova"));
        QTRY_COMPARE_WITH_TIMEOUT(cdrRequests(polling.sim).size(), 1, 10000);
        const QJsonObject request = cdrRequests(polling.sim).at(0);
        QCOMPARE(request.value(QStringLiteral("path")).toString(), QStringLiteral("/rest/cdr/quarn/out"));
        QVERIFY2(request.value(QStringLiteral("verdict")).toString() == QLatin1String("ok"),
                 qPrintable(request.value(QStringLiteral("reason")).toString()));
    }

    void cancelledWhilePolling()
    {
        PollingWindow polling(QStringLiteral("127.0.0.107"));
        QVERIFY(polling.start());
        MainWindowProbe &probe = *polling.probe;
        const qint64 logStart = logSize();
        const int period = probe.refreshTimer()->interval();

        ModalDriver dialog([](QWidget *d) { clickNamed(d, "pbCancel"); });
        probe.settingsAction()->trigger();
        QCOMPARE(dialog.seenClass(), QStringLiteral("SettingsWdg"));
        QVERIFY(probe.refreshTimer()->isActive());
        QCOMPARE(probe.refreshTimer()->interval(), period);
        QTest::qWait(500);
        QCOMPARE(logLines(logStart), QStringList());
        QCOMPARE(cdrRequests(polling.sim).size(), 0);
    }

    void cancelledAtStart_data()
    {
        QTest::addColumn<bool>("complete");
        QTest::newRow("complete settings: one poll") << true;
        QTest::newRow("no address: no poll") << false;
    }
    void cancelledAtStart()
    {
        QFETCH(bool, complete);
        const QString address = QStringLiteral("127.0.0.108");
        SimulatorProcess sim(address, {QStringLiteral("--user"), kUser, QStringLiteral("--password"), kPassword});
        QVERIFY(sim.start());
        QVariantMap settings = completeSettings(address);
        if (!complete)
            settings.remove(QStringLiteral("taddress"));
        writeSettings(settings);

        QString seen;
        auto window = makeWindow(QString(), QString(), kPassword, false, 0, &seen);
        MainWindowProbe probe(window.get());
        QCOMPARE(seen, QStringLiteral("SettingsWdg"));
        if (complete) {
            QVERIFY(pollingRuns(probe));
            QCOMPARE(cdrRequests(sim).size(), 1);
        } else {
            QTest::qWait(500);
            QVERIFY(!probe.refreshTimer()->isActive());
            QCOMPARE(cdrRequests(sim).size(), 0);
        }
    }

    // Answers processed while the dialog is open advance the poll position;
    // accepting the dialog unchanged must not put it back, or the calls
    // delivered meanwhile would be delivered again.
    void progressKeptAcrossOpenDialog()
    {
        PollingWindow polling(QStringLiteral("127.0.0.109"), 4,
                              {QStringLiteral("--calls"), QStringLiteral("5"), QStringLiteral("--first-id"),
                               QStringLiteral("1000"), QStringLiteral("--start"),
                               QStringLiteral("2024-03-01T08:00:00")});
        QVERIFY(polling.start());
        MainWindowProbe &probe = *polling.probe;
        QCOMPARE(probe.lastCallId(), quint64(1004));

        ModalDriver dialog([&](QWidget *d) {
            polling.sim.generateCalls(3);
            probe.sendRestApiCommand();
            QElapsedTimer clock;
            clock.start();
            while (probe.lastCallId() < 1007 && clock.elapsed() < 15000)
                QTest::qWait(20);
            setField(d, "txtPwd", kPassword);
            clickNamed(d, "pbSave");
        });
        probe.settingsAction()->trigger();
        QCOMPARE(probe.lastCallId(), quint64(1007));
        QVERIFY(pollingRuns(probe));

        QFile delivered(outFolder() + QStringLiteral("/quarnCdr.txt"));
        QVERIFY(delivered.open(QIODevice::ReadOnly));
        QStringList ids;
        for (const QByteArray &line : delivered.readAll().split('\n')) {
            if (!line.trimmed().isEmpty())
                ids << QString::fromLatin1(line.simplified().split(' ').value(1));
        }
        QCOMPARE(ids, (QStringList{"1000", "1001", "1002", "1003", "1004", "1005", "1006", "1007"}));
    }

    // During a run of full batches the position in memory is ahead of the
    // stored one (the batches wait in quarnCdr.tmp). Accepting the dialog
    // without touching the position must not put it back to the stored one.
    void acceptedDuringFullBatches()
    {
        FullBatchRun run(QStringLiteral("127.0.0.110"));
        QVERIFY(run.start());
        MainWindowProbe &probe = *run.probe;

        ModalDriver dialog([&](QWidget *d) {
            setField(d, "txtPwd", kPassword);
            clickNamed(d, "pbSave");
        });
        probe.settingsAction()->trigger();
        QCOMPARE(probe.lastCallId(), quint64(1002));

        // The rest comes in further batches; the hand-over follows the last.
        QTRY_VERIFY_WITH_TIMEOUT(!deliveredIds().isEmpty(), 30000);
        QTest::qWait(500);
        QCOMPARE(deliveredIds(), (QStringList{"1000", "1001", "1002", "1003", "1004"}));
    }

    // The settings action while the dialog is open: disabled, so the open
    // dialog is not run a second time (whose exec() would return -1 at once,
    // which is no acceptance).
    void dialogNotOpenedTwice()
    {
        PollingWindow polling(QStringLiteral("127.0.0.111"));
        QVERIFY(polling.start());
        MainWindowProbe &probe = *polling.probe;
        const qint64 logStart = logSize();
        bool enabledWhileOpen = true;
        ModalDriver dialog([&](QWidget *d) {
            enabledWhileOpen = probe.settingsAction()->isEnabled();
            setField(d, "txtTAddress", QString()); // a second, nested run would apply this stale edit
            probe.settingsAction()->trigger();
            clickNamed(d, "pbCancel");
        });
        probe.settingsAction()->trigger();
        QCOMPARE(dialog.seenClass(), QStringLiteral("SettingsWdg"));
        QVERIFY(!enabledWhileOpen);
        QVERIFY(probe.settingsAction()->isEnabled());
        QCOMPARE(panelMessages(logStart), QStringList());
        QCOMPARE(probe.address(), polling.sim.address());
    }

    // A run of full batches: the dialog, opened after the first, shows the
    // stored position. Lowering only the last call id re-imports from there:
    // the date and time go back with it, so the calls between are asked for.
    void reimportDuringFullBatches()
    {
        FullBatchRun run(QStringLiteral("127.0.0.112"));
        QVERIFY(run.start());
        MainWindowProbe &probe = *run.probe;

        ModalDriver dialog([&](QWidget *d) {
            QCOMPARE(child<QLineEdit>(d, "txtLastCallId")->text(), QStringLiteral("0"));
            setField(d, "txtPwd", kPassword);
            setField(d, "txtLastCallId", QStringLiteral("1000"));
            clickNamed(d, "pbSave");
        });
        probe.settingsAction()->trigger();
        QCOMPARE(probe.lastCallId(), quint64(1000));

        QTRY_COMPARE_WITH_TIMEOUT(deliveredIds().size(), 7, 30000);
        QTest::qWait(500);
        // The batch that waited, then the re-import from 1000 on.
        QCOMPARE(deliveredIds(), (QStringList{"1000", "1001", "1002", "1001", "1002", "1003", "1004"}));
        QTRY_COMPARE_WITH_TIMEOUT(run.window->findChild<SettingsWdg *>()->lastCallId(), quint64(1004), 10000);
    }

    // The position is set back in the dialog while a request from the old
    // position is under way: its answer is dropped, so that it does not move
    // the position past the calls to be imported again.
    void answerFromBeforeResetDropped()
    {
        QFile::remove(outFolder() + QStringLiteral("/quarnCdr.txt"));
        PollingWindow polling(QStringLiteral("127.0.0.114"), 41,
                              {QStringLiteral("--calls"), QStringLiteral("3"), QStringLiteral("--first-id"),
                               QStringLiteral("2000"), QStringLiteral("--start"),
                               QStringLiteral("2024-03-01T08:00:00")});
        QVERIFY(polling.start());
        MainWindowProbe &probe = *polling.probe;
        QCOMPARE(deliveredIds(), (QStringList{"2000", "2001", "2002"}));
        QVERIFY(polling.sim.generateCalls(2));
        QVERIFY(polling.sim.injectFault({{"mode", "delay"}, {"delayMs", 1500}}));
        probe.poll(); // answered only after the dialog below was applied

        ModalDriver dialog([&](QWidget *d) {
            setField(d, "txtPwd", kPassword);
            // A re-import from the day before: every call after 2000 comes again.
            setField(d, "txtLastCallId", QStringLiteral("2000"));
            child<QDateEdit>(d, "cdrDateFrom")->setDate(QDate(2024, 2, 29));
            clickNamed(d, "pbSave");
        });
        probe.settingsAction()->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(deliveredIds().size(), 7, 20000);
        QTest::qWait(2000); // the delayed answer has come and gone
        QCOMPARE(deliveredIds(), (QStringList{"2000", "2001", "2002", "2001", "2002", "2003", "2004"}));
        QVERIFY(logLines().filter(QStringLiteral("before the poll position was set back is dropped")).size() == 1);
    }

    // Apply with a changed password while the credential store does not
    // answer: no event loop runs inside the save, polls and the delivery go
    // on with the right position, and the secret reaches the store once it
    // answers again.
    void applyWhileStoreFrozen()
    {
        QVERIFY(SecretStore().write(QStringLiteral("pwd"), QStringLiteral("older")));
        PollingWindow polling(QStringLiteral("127.0.0.113"), 41, {QStringLiteral("--calls"), QStringLiteral("4")});
        QVERIFY(polling.start());
        MainWindowProbe &probe = *polling.probe;
        const quint64 before = probe.lastCallId();
        const quint64 imported = probe.importedLines();
        const qint64 pid = PrivateKeyring::keyringPid();
        QVERIFY(pid > 1);
        QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
        auto resume = qScopeGuard([pid] { ::kill(pid_t(pid), SIGCONT); });

        QVERIFY(polling.sim.generateCalls(3)); // for the poll that Apply sends
        bool loopRanInsideSave = true;
        ModalDriver dialog([&](QWidget *d) {
            setField(d, "txtPwd", kPassword);
            bool fired = false;
            QTimer::singleShot(0, [&fired] { fired = true; });
            clickNamed(d, "pbSave");
            loopRanInsideSave = fired;
        });
        probe.settingsAction()->trigger();
        QVERIFY(!loopRanInsideSave);
        QCOMPARE(probe.password(), kPassword);
        QVERIFY(pollingRuns(probe));
        QCOMPARE(probe.importedLines(), imported + 3);
        QCOMPARE(probe.lastCallId(), before + 3);
        SettingsWdg *settings = probe.settings();
        QCOMPARE(settings->lastCallId(), before + 3);
        QVERIFY(!QFile::exists(QStringLiteral("quarnCdr.journal")));

        resume.dismiss();
        QCOMPARE(::kill(pid_t(pid), SIGCONT), 0);
        QTRY_VERIFY_WITH_TIMEOUT(settings->secretsInStore(), 90000);
        QString stored;
        QCOMPARE(SecretStore().read(QStringLiteral("pwd"), &stored), SecretStore::ReadStatus::Found);
        QCOMPARE(stored, kPassword);
    }

    // With the window hidden in the tray, closing the settings dialog must
    // not end the event loop.
    void hiddenWindowOutlivesDialog()
    {
        // The framework's default, which the window keeps.
        QApplication::setQuitOnLastWindowClosed(true);
        auto window = makeWindow();
        MainWindowProbe hidden(window.get());
        window->show();
        window->hide();
        ModalDriver dialog([](QWidget *d) { clickNamed(d, "pbCancel"); });
        QTimer::singleShot(0, [&] {
            hidden.settingsAction()->trigger();
            QTimer::singleShot(500, [] { QApplication::exit(42); });
        });
        QCOMPARE(QApplication::exec(), 42);
        QCOMPARE(dialog.seenClass(), QStringLiteral("SettingsWdg"));
        QVERIFY(!window->isVisible());
    }
};

QTEST_MAIN(TestReconfiguration)
#include "test_reconfiguration.moc"
