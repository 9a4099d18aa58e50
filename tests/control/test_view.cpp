#include "mainwindow/windowfixture.h"
#include "poll/controlclient.h"
#include "headlesscase.h"

#include <QLineEdit>
#include <QtTest>

using namespace controltest;

// The window as a view of a connector that runs without one: it follows the engine through the control socket
// (counters, status line, the tray's state), its settings dialog changes the engine's settings, which the engine
// checks with its own rights and applies at once, and it notices the engine going away and coming back. A desktop
// start for a folder that such an engine holds is that view, not a second engine.
class TestView : public QObject
{
    Q_OBJECT
private slots:
    void followsAndApplies();
    void desktopStartViewsRunningEngine();
};

namespace {

QString label(MainWindow &window, const char *name)
{
    return window.findChild<QLabel *>(QLatin1String(name))->text();
}

void setField(QWidget *dialog, const char *name, const QString &text)
{
    dialog->findChild<QLineEdit *>(QLatin1String(name))->setText(text);
}

int count(const QByteArray &haystack, const char *needle)
{
    return haystack.count(needle);
}

} // namespace

void TestView::followsAndApplies()
{
    const QString address = QStringLiteral("127.0.0.243");
    HeadlessCase connector(QStringLiteral("follow"), address, 25);
    QVERIFY(connector.start());
    const CaseFolder &folder = connector.folder;
    SimulatorProcess &sim = connector.sim;
    QTRY_COMPARE_WITH_TIMEOUT(testsupport::readFile(folder.delivered()).count('\n'), 25, 30000);

    RemoteEngine remote(connector.socket());
    remote.setRetryInterval(200);
    MainWindow view(&remote);
    MainWindowProbe probe(&view);
    QStringList notifications;
    probe.recordNotifications(&notifications);
    remote.start();
    QTRY_COMPARE_WITH_TIMEOUT(label(view, "lbl_LinesCount"), QStringLiteral("25"), 10000);
    QCOMPARE(label(view, "lbl_Taddress"), address);
    QVERIFY2(probe.status().contains(QLatin1String("riuscito")), qPrintable(probe.status()));
    QCOMPARE(probe.trayState(), MainWindow::TrayState::AllWell);
    QVERIFY(view.windowTitle().contains(QDir::toNativeSeparators(QDir(folder.root).canonicalPath())));

    // Live: calls the exchange gets now reach the view's counters as the engine fetches them.
    QVERIFY(sim.generateCalls(5));
    QTRY_COMPARE_WITH_TIMEOUT(label(view, "lbl_LinesCount"), QStringLiteral("30"), 10000);

    // Apply in the view's dialog: the engine takes the new interval, saves it and polls at once, keeping the
    // password it has (the dialog never sees it, and its field left empty keeps it).
    const int answersBefore = count(testsupport::readFile(folder.log()), "API response is correct");
    QString passwordShown = QStringLiteral("?");
    ModalDriver dialog([&](QWidget *d) {
        passwordShown = d->findChild<QLineEdit *>(QStringLiteral("txtPwd"))->text();
        setField(d, "txtInterval", QStringLiteral("7"));
        clickNamed(d, "pbSave");
    });
    probe.settingsAction()->trigger();
    QCOMPARE(dialog.seenClass(), QStringLiteral("SettingsWdg"));
    QCOMPARE(passwordShown, QString());
    QTRY_VERIFY_WITH_TIMEOUT(testsupport::readFile(folder.ini()).contains("updateInterval=7"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(label(view, "lbl_interval"), QStringLiteral("7"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(count(testsupport::readFile(folder.log()), "API response is correct") > answersBefore,
                             10000);
    QByteArray log = testsupport::readFile(folder.log());
    QVERIFY(log.contains("Settings applied through the control socket by uid "));
    QVERIFY(log.contains("-> Refresh rate (secs): 420"));
    QVERIFY(!log.contains("REST API FAILED"));
    QVERIFY(!log.contains(kPassword.toUtf8()));

    // A delivery folder the engine cannot write into is refused by the engine, with the dialog's words; the dialog
    // stays open and nothing changes.
    QString refusal;
    ModalDriver refused([&](QWidget *d) {
        // A file, not a folder (the form's path is a label that the folder chooser fills).
        d->findChild<QLabel *>(QStringLiteral("txtPath"))->setText(folder.ini());
        ModalDriver box([&](QWidget *m) {
            refusal = qobject_cast<QMessageBox *>(m) ? qobject_cast<QMessageBox *>(m)->text() : QString();
            answer(m, QMessageBox::Ok);
        });
        clickNamed(d, "pbSave");
        QVERIFY(d->isVisible());
        clickNamed(d, "pbCancel");
    });
    probe.settingsAction()->trigger();
    QVERIFY2(refusal.contains(QStringLiteral("non è una cartella")), qPrintable(refusal));
    QVERIFY(testsupport::readFile(folder.ini()).contains(folder.out().toUtf8()));

    // Another exchange would get the engine's password: whoever sends it there must know it.
    refusal.clear();
    ModalDriver elsewhere([&](QWidget *d) {
        setField(d, "txtTAddress", QStringLiteral("127.0.0.245"));
        ModalDriver box([&](QWidget *m) {
            refusal = qobject_cast<QMessageBox *>(m) ? qobject_cast<QMessageBox *>(m)->text() : QString();
            answer(m, QMessageBox::Ok);
        });
        clickNamed(d, "pbSave");
        clickNamed(d, "pbCancel");
    });
    probe.settingsAction()->trigger();
    QVERIFY2(refusal.contains(QLatin1String("password")), qPrintable(refusal));
    QVERIFY(testsupport::readFile(folder.ini()).contains(address.toUtf8()));

    // The engine stops: the view says so and shows no figures as if they were current; it follows the next one.
    QVERIFY2(connector.stop(), qPrintable(connector.stopped));
    QTRY_COMPARE_WITH_TIMEOUT(probe.trayState(), MainWindow::TrayState::NotConnected, 10000);
    QVERIFY2(probe.status().contains(QLatin1String("non risponde")), qPrintable(probe.status()));
    QVERIFY(connector.start());
    QTRY_VERIFY_WITH_TIMEOUT(remote.connected(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(probe.trayState(), MainWindow::TrayState::AllWell, 30000);
    QCOMPARE(label(view, "lbl_Taddress"), address);

    // Every call reached quarnCdr.txt once, through all of it.
    const Tally t = tally(testsupport::readFile(folder.delivered()), sim.calls());
    QVERIFY2(t.everyCallOnce(30), qPrintable(t.summary()));
    QVERIFY2(connector.stop(), qPrintable(connector.stopped));
}

void TestView::desktopStartViewsRunningEngine()
{
    HeadlessCase connector(QStringLiteral("desktop"), QStringLiteral("127.0.0.244"), 5);
    QVERIFY(connector.start());
    const CaseFolder &folder = connector.folder;
    QTRY_COMPARE_WITH_TIMEOUT(testsupport::readFile(folder.delivered()).count('\n'), 5, 30000);
    const int startsBefore = count(testsupport::readFile(folder.log()), "TQuarn Connector 1.0.0");

    // The menu entry clicked while the engine runs without a window: the window opens and stays, and no second
    // engine starts for the folder (its log would tell of a start; a second engine would deliver twice).
    testsupport::ConnectorLaunch launch;
    launch.folder = folder.root;
    launch.tmp = folder.tmp();
    const std::unique_ptr<QProcess> desktop = testsupport::startConnector(launch);
    QVERIFY(!desktop->waitForFinished(3000));
    QCOMPARE(count(testsupport::readFile(folder.log()), "TQuarn Connector 1.0.0"), startsBefore);
    QVERIFY(testsupport::stopCleanly(*desktop));
    QCOMPARE(connector.engine->state(), QProcess::Running);
    QVERIFY2(connector.stop(), qPrintable(connector.stopped));
    QCOMPARE(testsupport::readFile(folder.delivered()).count('\n'), 5);
}

QTEST_MAIN(TestView)
#include "test_view.moc"
