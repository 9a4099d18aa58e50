#include "windowfixture.h"

#include <QtTest>

// What the user is told: the status line and tooltip after a delivered and an undelivered answer, the tray
// notifications for failing polls and calls waiting for delivery (through the seam that records them), and the
// window without a tray. Real HTTP against the simulator (127.0.0.100, 127.0.0.115, 127.0.0.116).
class TestStatus : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void statusAfterHandOver();
    void failureReasons_data();
    void failureReasons();
    void failedPollsNotified();
    void longWaitNotified();
    void minimisedWithoutTray();
    void trayBeforePollAndNotificationClick();

private:
    std::unique_ptr<MainWindow> startWindow(const QString &address, const QString &out);
    int count(const QString &needle) const
    {
        return int(
            std::count_if(m_notes.cbegin(), m_notes.cend(), [&](const QString &n) { return n.contains(needle); }));
    }

    std::unique_ptr<MainWindowProbe> m_probe;
    QStringList m_notes;
};

void TestStatus::init()
{
    QFile::remove(QStringLiteral("tqc.ini"));
    QDir(QStringLiteral("out")).removeRecursively();
    m_notes.clear();
}

// Autostart with a long interval: the test drives every poll; notifications are recorded.
std::unique_ptr<MainWindow> TestStatus::startWindow(const QString &address, const QString &out)
{
    writeSettings({{QStringLiteral("Tvers"), 41},
                   {QStringLiteral("taddress"), address},
                   {QStringLiteral("username"), QStringLiteral("admin")},
                   {QStringLiteral("quarnTxtPath"), out},
                   {QStringLiteral("fromDate"), QStringLiteral("2021-03-01")}});
    auto window = makeWindow(QString(), QString(), QStringLiteral("secret"), true, 3600);
    m_probe = std::make_unique<MainWindowProbe>(window.get());
    m_probe->recordNotifications(&m_notes);
    m_probe->copyRetryDelayMs() = 100;
    return window;
}

void TestStatus::statusAfterHandOver()
{
    SimulatorProcess sim(QStringLiteral("127.0.0.100"), {QStringLiteral("--calls"), QStringLiteral("4")});
    QVERIFY(sim.start());
    const QString out = QDir::current().absoluteFilePath(QStringLiteral("out"));
    auto window = startWindow(sim.address(), out); // the delivery folder does not exist yet
    QVERIFY(QTest::qWaitFor([this] { return m_probe->refreshTimer()->isActive(); }, 30000));

    const QString stamp = QStringLiteral(R"(\(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\))");
    // The exchange answered, the calls wait: nothing says "riuscito".
    const QString advice = QStringLiteral("\nLa cartella di consegna non accetta le chiamate: controllare che esista "
                                          "e che sia scrivibile, oppure sceglierne un'altra nelle impostazioni. "
                                          "Nuovo tentativo ogni 5 secondi.");
    QVERIFY2(QRegularExpression(QStringLiteral("^Ultimo agg. ") + stamp +
                                QStringLiteral(" consegna NON riuscita\n4 linee importate, in attesa di consegna: .+$"))
                 .match(m_probe->status())
                 .hasMatch(),
             qPrintable(m_probe->status()));
    QCOMPARE(QStringLiteral("\n") + m_probe->reason(), advice);
    QVERIFY2(QRegularExpression(QStringLiteral("^Ultimo agg. ") + stamp + QStringLiteral(" consegna NON riuscita") +
                                QRegularExpression::escape(advice) + QLatin1Char('$'))
                 .match(m_probe->toolTip())
                 .hasMatch(),
             qPrintable(m_probe->toolTip()));
    QCOMPARE(m_probe->trayState(), MainWindow::TrayState::CallsWaiting);
    // An answer with nothing new while they still wait says the same.
    QVERIFY(m_probe->pollAndWait());
    QVERIFY2(
        m_probe->status().contains(QLatin1String(" consegna NON riuscita\n0 linee importate, in attesa di consegna: ")),
        qPrintable(m_probe->status()));

    // The folder appears: the retry delivers, and the status line says so before the next poll.
    QVERIFY(QDir().mkpath(out));
    QTRY_VERIFY_WITH_TIMEOUT(!m_probe->retryPending(), 10000);
    QVERIFY2(QRegularExpression(QStringLiteral("^Consegna ") + stamp +
                                QStringLiteral(" riuscita: le linee in attesa sono state consegnate$"))
                 .match(m_probe->status())
                 .hasMatch(),
             qPrintable(m_probe->status()));
    QVERIFY(sim.generateCalls(2));
    QVERIFY(m_probe->pollAndWait());
    // Delivered at once: the texts stay those of a success, exactly.
    QVERIFY2(
        QRegularExpression(QStringLiteral("^Ultimo agg. ") + stamp + QStringLiteral(" riuscito: 2 linee importate$"))
            .match(m_probe->status())
            .hasMatch(),
        qPrintable(m_probe->status()));
    QVERIFY2(QRegularExpression(QStringLiteral("^Ultimo agg. ") + stamp + QStringLiteral(" riuscito$"))
                 .match(m_probe->toolTip())
                 .hasMatch(),
             qPrintable(m_probe->toolTip()));
    QCOMPARE(QFile(out + QStringLiteral("/quarnCdr.txt")).size() > 0, true);
    QCOMPARE(m_probe->trayState(), MainWindow::TrayState::AllWell);

    // "Aggiorna ora" polls at once, and not again while that poll is under way.
    const qint64 logAt = logSize();
    QAction *pollNow = m_probe->trayMenu()->actions().at(1);
    pollNow->trigger();
    pollNow->trigger();
    QVERIFY(!m_probe->refreshTimer()->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(m_probe->refreshTimer()->isActive(), 30000);
    QCOMPARE(logLines(logAt).filter(QStringLiteral("Poll asked for from the tray menu")).size(), 1);
    QCOMPARE(logLines(logAt).filter(QStringLiteral("Sending to")).size(), 1);
}

// Each common failure gets its short explanation first in the status line, the technical text and code after it,
// and the explanation in the tooltip's second line; the window grows so that the whole status line shows.
void TestStatus::failureReasons_data()
{
    QTest::addColumn<QString>("address"); // empty: the simulator's
    QTest::addColumn<int>("tvers");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("tenant");
    QTest::addColumn<bool>("hang"); // a second poll against an exchange that never answers
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("advice");
    QTest::addColumn<QString>("logged");

    const QString refused = QStringLiteral(
        "Centralino non raggiungibile: controllare l'indirizzo, la rete e che il centralino sia acceso.");
    QTest::newRow("wrong password") << QString() << 41 << "wrong"
                                    << "default" << false << 204
                                    << "Il centralino rifiuta utente o password: controllare \"Username\" e "
                                       "\"Password\" nelle impostazioni."
                                    << "REST API FAILED: Host requires authentication";
    QTest::newRow("wrong password, V3") << QString() << 3 << "wrong"
                                        << "default" << false << 204
                                        << "Il centralino rifiuta utente o password: controllare \"Username\" e "
                                           "\"Password\" nelle impostazioni."
                                        << QString();
    QTest::newRow("unknown tenant") << QString() << 41 << "secret"
                                    << "acme" << false << 204
                                    << "Il centralino non conosce il dominio tenant: controllare \"Dominio tenant\" "
                                       "nelle impostazioni."
                                    << "Tenant salt request FAILED for tenant \"acme\" at 127.0.0.117: HTTP 404, ";
    QTest::newRow("not reachable") << "127.0.0.118" << 41 << "secret"
                                   << "default" << false << 1 << refused
                                   << "Tenant salt request FAILED for tenant \"default\" at 127.0.0.118: Connection "
                                      "refused";
    QTest::newRow("name not found") << "nosuchexchange.invalid" << 3 << "secret"
                                    << "default" << false << 3
                                    << "Nome del centralino non trovato: controllare l'indirizzo nelle impostazioni e "
                                       "il DNS."
                                    << QString();
    QTest::newRow("no answer in time") << QString() << 41 << "secret"
                                       << "default" << true << 5
                                       << "Il centralino non ha risposto in tempo: controllare la rete e che il "
                                          "centralino sia in funzione."
                                       << QString();
    QTest::newRow("scheme typed") << "http://127.0.0.117" << 41 << "secret"
                                  << "default" << false << 301
                                  << "Indirizzo del centralino non valido: indicare solo il nome o l'indirizzo IP, "
                                     "senza http://, porta o percorso."
                                  << QString();
}

void TestStatus::failureReasons()
{
    QFETCH(QString, address);
    QFETCH(int, tvers);
    QFETCH(QString, password);
    QFETCH(QString, tenant);
    QFETCH(bool, hang);
    QFETCH(int, code);
    QFETCH(QString, advice);
    QFETCH(QString, logged);

    SimulatorProcess sim(QStringLiteral("127.0.0.117"));
    QVERIFY(sim.start());
    const qint64 logStart = logSize();
    writeSettings({{QStringLiteral("Tvers"), tvers},
                   {QStringLiteral("taddress"), address.isEmpty() ? sim.address() : address},
                   {QStringLiteral("ttenantDomain"), tenant},
                   {QStringLiteral("username"), QStringLiteral("admin")},
                   {QStringLiteral("quarnTxtPath"), QDir::currentPath()},
                   {QStringLiteral("fromDate"), QStringLiteral("2021-03-01")}});
    auto window = makeWindow(QString(), QString(), password, true, 3600);
    m_probe = std::make_unique<MainWindowProbe>(window.get());
    QVERIFY(QTest::qWaitFor([this] { return m_probe->refreshTimer()->isActive(); }, 60000));
    if (hang) {
        m_probe->transferTimeoutMs() = 500;
        QVERIFY(sim.injectFault({{"mode", "hang"}}));
        m_probe->poll();
    }
    QTRY_VERIFY_WITH_TIMEOUT(m_probe->status().endsWith(QStringLiteral("(errore %1)").arg(code)), 30000);

    const QString stamp = QStringLiteral(R"(\(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\))");
    const QString failed = QStringLiteral("^Ultimo agg. ") + stamp + QStringLiteral(" NON riuscito");
    // The status line and the tooltip keep their texts; the explanation stands on the line below.
    QVERIFY2(QRegularExpression(failed + QStringLiteral(":\n[^\n]+ \\(errore %1\\)$").arg(code))
                 .match(m_probe->status())
                 .hasMatch(),
             qPrintable(m_probe->status()));
    QCOMPARE(m_probe->reason(), advice);
    QVERIFY2(QRegularExpression(failed + QLatin1Char('$')).match(m_probe->toolTip()).hasMatch(),
             qPrintable(m_probe->toolTip()));
    if (!logged.isEmpty()) {
        const QStringList lines = logLines(logStart);
        QVERIFY2(!lines.filter(logged).isEmpty(), qPrintable(lines.join(QLatin1Char('\n'))));
    }

    // Three and more lines of status: the window is tall enough for all of them.
    window->showNormal();
    QLabel *status = window->findChild<QLabel *>(QStringLiteral("lblStatus"));
    QTRY_VERIFY2(
        status->height() >= status->heightForWidth(status->width()),
        qPrintable(QStringLiteral("%1 < %2").arg(status->height()).arg(status->heightForWidth(status->width()))));
    QVERIFY(window->height() > 150);
    QCOMPARE(window->minimumHeight(), window->maximumHeight());
}

// Three failed polls in a row: one notification, however many follow; one when polls succeed again; a single
// failure after that says nothing.
void TestStatus::failedPollsNotified()
{
    const QString address = QStringLiteral("127.0.0.115"); // nobody listens until the simulator starts
    const qint64 logStart = logSize();
    auto window = startWindow(address, QDir::currentPath());
    QVERIFY(QTest::qWaitFor([this] { return m_probe->refreshTimer()->isActive(); }, 30000));
    QCOMPARE(m_probe->trayState(), MainWindow::TrayState::PollsFailing);
    QVERIFY(m_probe->pollAndWait());
    QCOMPARE(m_notes.size(), 0);
    QVERIFY(m_probe->pollAndWait());
    QCOMPARE(m_notes.size(), 1);
    QVERIFY2(m_notes.at(0).startsWith(QLatin1String("Le ultime 3 richieste al centralino non sono riuscite:\n")),
             qPrintable(m_notes.at(0)));
    QVERIFY(m_probe->pollAndWait());
    QVERIFY(m_probe->pollAndWait());
    QCOMPARE(m_notes.size(), 1);

    SimulatorProcess sim(address);
    QVERIFY(sim.start());
    QVERIFY(m_probe->pollAndWait());
    QVERIFY(m_probe->pollAndWait());
    QCOMPARE(m_notes, QStringList({m_notes.at(0), QStringLiteral("Le richieste al centralino riescono di nuovo.")}));
    QCOMPARE(m_probe->trayState(), MainWindow::TrayState::AllWell);
    sim.stop();
    QVERIFY(m_probe->pollAndWait());
    QVERIFY(m_probe->pollAndWait());
    QCOMPARE(m_notes.size(), 2);

    const QString log = logLines(logStart).join(QLatin1Char('\n'));
    QCOMPARE(log.count(QLatin1String("Notification: 3 polls in a row failed")), 1);
    QCOMPARE(log.count(QLatin1String("Notification: polls succeed again after 5 failed in a row")), 1);
}

// Calls that cannot be delivered: one notification once they have waited 15 minutes, none before and no repeat;
// one when they are delivered.
void TestStatus::longWaitNotified()
{
    SimulatorProcess sim(QStringLiteral("127.0.0.116"), {QStringLiteral("--calls"), QStringLiteral("3")});
    QVERIFY(sim.start());
    const QString out = QDir::current().absoluteFilePath(QStringLiteral("out"));
    const QDateTime start(QDate(2026, 12, 14), QTime(9, 0));
    const qint64 logStart = logSize();
    auto window = startWindow(sim.address(), out);
    m_probe->setClock(start);
    QVERIFY(QTest::qWaitFor([this] { return m_probe->refreshTimer()->isActive(); }, 30000));
    QVERIFY(m_probe->retryPending());
    m_probe->setClock(start.addSecs(14 * 60 + 59));
    QTest::qWait(500); // retries
    QCOMPARE(m_notes.size(), 0);
    m_probe->setClock(start.addSecs(15 * 60));
    QTRY_COMPARE(m_notes.size(), 1);
    QVERIFY2(
        m_notes.at(0).startsWith(QStringLiteral("Chiamate in attesa di consegna da 15 minuti: %1 non le accetta.\n")
                                     .arg(QDir::toNativeSeparators(out))),
        qPrintable(m_notes.at(0)));
    m_probe->setClock(start.addSecs(40 * 60));
    QTest::qWait(500);
    QVERIFY(m_probe->pollAndWait());
    QCOMPARE(m_notes.size(), 1);

    QVERIFY(QDir().mkpath(out));
    QTRY_COMPARE(m_notes.size(), 2);
    QCOMPARE(m_notes.at(1), QStringLiteral("Le chiamate in attesa sono state consegnate."));
    QVERIFY(m_probe->pollAndWait());
    QCOMPARE(m_notes.size(), 2);
    const QString log = logLines(logStart).join(QLatin1Char('\n'));
    QCOMPARE(log.count(QLatin1String("Notification: calls have waited 15 minutes for delivery to")), 1);
    QCOMPARE(log.count(QLatin1String("Notification: the waiting calls were delivered after 40 minutes")), 1);
}

// A desktop without a tray: minimising keeps the window in the task bar (nothing could bring a hidden one back),
// and the log says why once.
void TestStatus::minimisedWithoutTray()
{
    const qint64 logStart = logSize();
    auto window = makeWindow();
    MainWindowProbe probe(window.get());
    probe.setTrayAvailable(false);
    window->show();
    for (int round = 0; round < 2; ++round) {
        window->setWindowState(Qt::WindowMinimized);
        QTest::qWait(400);
        QVERIFY(window->isVisible());
        QVERIFY(window->isMinimized());
        window->setWindowState(Qt::WindowNoState);
        QTest::qWait(200);
    }
    QCOMPARE(logLines(logStart).filter(QStringLiteral("No system tray")).size(), 1);
}

// The tray's tooltip before any poll, and a click on a notification, which brings the hidden window back.
void TestStatus::trayBeforePollAndNotificationClick()
{
    auto window = makeWindow();
    MainWindowProbe probe(window.get());
    QCOMPARE(probe.trayState(), MainWindow::TrayState::NotConnected);
    QCOMPARE(probe.toolTip(), QStringLiteral("TQuarn Connector\nNon connesso"));

    window->hide();
    QVERIFY(!window->isVisible());
    emit probe.trayIcon()->messageClicked();
    QVERIFY(window->isVisible());
    QTRY_VERIFY(window->isActiveWindow());
}

QTEST_MAIN(TestStatus)
#include "test_status.moc"
