/*
 * Drives the real main window and compares its widgets, tray icon, timer, log file and stored
 * settings with fixed expectations. Qt Test runs init before each test row, which clears the
 * settings file, so a test that needs stored values writes them first and builds its window
 * afterwards. Values without a public accessor are reached through a MainWindowProbe wrapped
 * around the window. Tests that involve polling start a simulator process before the window,
 * because building the window can already send a request. Modal questions block their caller, so
 * they are answered by a ModalDriver set up beforehand, and the close that ends the process runs
 * in a helper program.
 */
#include "windowfixture.h"

#include <QAction>
#include <QFormLayout>
#include <QLabel>
#include <QProcess>
#include <QRegularExpression>
#include <QSpacerItem>
#include <QtTest>

// QTest::addColumn and QFETCH store values in the test table by meta-type, so trayActivation
// cannot use this enum as a column without the declaration.
Q_DECLARE_METATYPE(QSystemTrayIcon::ActivationReason)

class TestMainWindow : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        // The path is relative, so this acts on the current directory, the same place where the
        // tests open tqc.ini. The result is ignored because the file is often absent.
        QFile::remove(QStringLiteral("tqc.ini"));
        // The framework's default, which the window keeps (a test that
        // changes it must not hide that from the others).
        QApplication::setQuitOnLastWindowClosed(true);
    }

    void form()
    {
        auto window = makeWindow(QStringLiteral("pbx.example"));
        MainWindow *w = window.get();
        QCOMPARE(w->objectName(), QStringLiteral("MainWindow"));
        QCOMPARE(w->windowTitle(), QStringLiteral("TQuarn Connector"));
        QVERIFY(QApplication::quitOnLastWindowClosed()); // left at the framework's default
        // The size is read before the window is ever shown, so it is the one set during
        // construction and not one chosen by a window manager.
        QCOMPARE(w->size(), QSize(400, 150));
        QCOMPARE(w->minimumSize(), QSize(400, 150));
        // Minimum and maximum height are both 150, which fixes the height, while 16777215 is Qt's
        // QWIDGETSIZE_MAX and leaves the width free to grow.
        QCOMPARE(w->maximumSize(), QSize(16777215, 150));
        QCOMPARE(w->sizePolicy(), QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred));
        QCOMPARE(w->contextMenuPolicy(), Qt::CustomContextMenu);
        QCOMPARE(w->centralWidget()->objectName(), QStringLiteral("centralWidget"));

        auto *form = qobject_cast<QFormLayout *>(w->centralWidget()->layout());
        QVERIFY(form);
        QCOMPARE(form->objectName(), QStringLiteral("formLayout"));
        QCOMPARE(form->spacing(), 6);
        QCOMPARE(form->contentsMargins(), QMargins(11, 11, 11, 11));
        QCOMPARE(form->rowCount(), 8);

        struct Cell
        {
            int row;
            QFormLayout::ItemRole role;
            const char *name;
            bool bold;
            QString text;
        };
        // Rows 5 and 6 are left out on purpose: they hold the spacer and the separator line, which
        // are checked after the loop. Together with these cells they account for the eight rows
        // counted above.
        const QList<Cell> cells = {
            {0, QFormLayout::LabelRole, "label", false, QStringLiteral("Indirizzo TrelviaPBX:")},
            {0, QFormLayout::FieldRole, "lbl_Taddress", true, QStringLiteral("pbx.example")},
            {1, QFormLayout::LabelRole, "label_3", false, QStringLiteral("Intervallo di aggiornamento (min):")},
            {1, QFormLayout::FieldRole, "lbl_interval", true, QStringLiteral("5")},
            {2, QFormLayout::LabelRole, "label_5", false, QStringLiteral("Linee importate:")},
            {2, QFormLayout::FieldRole, "lbl_LinesCount", true, QStringLiteral("0")},
            {3, QFormLayout::LabelRole, "label_2", false, QStringLiteral("Ultimo CallID importato:")},
            {3, QFormLayout::FieldRole, "lblLastCallID", true, QStringLiteral("0")},
            {4, QFormLayout::LabelRole, "label_4", false, QStringLiteral("Riordino CallID:")},
            {4, QFormLayout::FieldRole, "lblReorderCallIDFrom", true, QStringLiteral("non attivo")},
            {7, QFormLayout::SpanningRole, "lblStatus", false, QStringLiteral("Non connesso")},
        };
        for (const Cell &cell : cells) {
            QLayoutItem *item = form->itemAt(cell.row, cell.role);
            // The cell name is the failure message, since the line number alone would not tell
            // which table entry failed. Checking the item before its widget also covers an empty
            // cell, for which itemAt returns null.
            QVERIFY2(item && item->widget(), cell.name);
            auto *label = qobject_cast<QLabel *>(item->widget());
            QVERIFY2(label, cell.name);
            QCOMPARE(label->objectName(), QLatin1String(cell.name));
            QCOMPARE(label->parentWidget(), w->centralWidget());
            QCOMPARE(label->font().family(), QStringLiteral("Helvetica"));
            QCOMPARE(label->font().pointSize(), 9);
            // The cast gives both branches the type int, which is what weight() returns; QCOMPARE
            // does not accept two different types.
            QCOMPARE(label->font().weight(), cell.bold ? 75 : int(QFont::Normal));
            QCOMPARE(label->text(), cell.text);
        }
        QVERIFY(w->findChild<QLabel *>(QStringLiteral("lblStatus"))->wordWrap());

        QSpacerItem *spacer = form->itemAt(5, QFormLayout::LabelRole)->spacerItem();
        QVERIFY(spacer);
        QCOMPARE(spacer->sizeHint(), QSize(20, 200));
        QCOMPARE(spacer->sizePolicy(), QSizePolicy(QSizePolicy::Minimum, QSizePolicy::Expanding));

        auto *separator = qobject_cast<QLabel *>(form->itemAt(6, QFormLayout::SpanningRole)->widget());
        QVERIFY(separator);
        QCOMPARE(separator->objectName(), QStringLiteral("lblSeparator"));
        QCOMPARE(separator->text(), QString());
        QCOMPARE(separator->sizePolicy(), QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed));
        QCOMPARE(separator->maximumSize(), QSize(16777215, 1));
        QCOMPARE(separator->styleSheet(), QStringLiteral("border-top: 1px solid #aaaaaa;"));

        // The tray: icon from the compiled-in image, shown, the menu as its
        // context menu.
        MainWindowProbe probe(w);
        QVERIFY(probe.trayIcon()->isVisible());
        // QIcon has no equality operator, so the icons are compared by the pixmap sizes they
        // offer.
        QCOMPARE(probe.trayIcon()->icon().availableSizes(),
                 QIcon(QStringLiteral(":/images/money.png")).availableSizes());
        // Two icons that failed to load would also agree, both with an empty size list, so the
        // comparison above only counts together with this check.
        QVERIFY(!probe.trayIcon()->icon().isNull());
        QCOMPARE(probe.trayIcon()->contextMenu(), probe.trayMenu());
        QVERIFY(!probe.refreshTimer()->isActive());
        QVERIFY(!probe.refreshTimer()->isSingleShot());
    }

    void resources()
    {
        // Registers the compiled-in resources explicitly. When they are linked from a static
        // library their own initialiser can be dropped, and the image path would then not resolve.
        Q_INIT_RESOURCE(resources);
        QImage tray(QStringLiteral(":/images/money.png"));
        QCOMPARE(tray.size(), QSize(360, 360));
        QFile ico(QStringLiteral(TQC_SOURCE_DIR "/resources/TQC.ico"));
        QVERIFY(ico.open(QIODevice::ReadOnly));
        const QByteArray head = ico.read(6);
        // ICONDIR: reserved 0, type 1 (icon), image count.
        QCOMPARE(head.left(4), QByteArray("\0\0\1\0", 4));
        // The count is stored low byte first. The shift binds tighter than the bitwise or, so
        // bytes 9 and 0 give 9 | (0 << 8) = 9.
        QCOMPARE(quint8(head.at(4)) | quint8(head.at(5)) << 8, 9);
        QList<int> widths;
        for (int i = 0; i < 9; ++i) {
            // Directory entries of 16 bytes follow the 6-byte header directly, and the first two
            // bytes of each are width and height. Reading on from the current position is
            // therefore enough, as long as nothing else is read in between.
            const QByteArray entry = ico.read(16);
            // One byte cannot hold 256, so the format writes it as 0. The quint8 cast matters for
            // 128, which would be negative where char is signed.
            widths << (quint8(entry.at(0)) == 0 ? 256 : quint8(entry.at(0)));
            QCOMPARE(entry.at(0), entry.at(1));
        }
        // The order of the images inside the file is not part of the check, only the set of sizes.
        std::sort(widths.begin(), widths.end());
        QCOMPARE(widths, (QList<int>{16, 20, 24, 32, 40, 48, 64, 128, 256}));
    }

    // The interval is given in seconds and shown in whole minutes, rounded down: 59 gives 0, 300
    // gives 5 and 2147483 gives 35791. A renumbering value of 0 means off; any other is shown plus
    // one, so 41 reads as 42. The last row uses the maximum minus one because that is the largest
    // value whose successor still fits in 64 bits.
    void statusPanel_data()
    {
        QTest::addColumn<quint64>("interval");
        QTest::addColumn<quint64>("reorder");
        QTest::addColumn<QString>("intervalText");
        QTest::addColumn<QString>("reorderText");
        QTest::newRow("59 s, no renumbering") << quint64(59) << quint64(0) << "0"
                                              << "non attivo";
        QTest::newRow("300 s, renumbering from 41") << quint64(300) << quint64(41) << "5"
                                                    << "attivo: 42";
        QTest::newRow("10 s, renumbering at the top") << quint64(10) << quint64(99999999999999) << "0"
                                                      << "attivo: 100000000000000";
        QTest::newRow("largest numbers") << quint64(2147483) << std::numeric_limits<quint64>::max() - 1 << "35791"
                                         << "attivo: 18446744073709551615";
    }
    void statusPanel()
    {
        QFETCH(quint64, interval);
        QFETCH(quint64, reorder);
        QFETCH(QString, intervalText);
        QFETCH(QString, reorderText);
        auto window = makeWindow();
        MainWindowProbe probe(window.get());
        // The accessors are assigned to, so these lines change the window's own values. Nothing on
        // the form is compared until updateStatusPanel has copied them into the labels.
        probe.updateInterval() = interval;
        probe.reorderCallId() = reorder;
        probe.address() = QStringLiteral("10.1.2.3");
        probe.importedLines() = 1234;
        // The largest unsigned value shows that the label is formatted as unsigned; through a
        // signed 64-bit type it would read -1.
        probe.lastCallId() = std::numeric_limits<quint64>::max();
        window->updateStatusPanel();
        QCOMPARE(labelText(window.get(), "lbl_interval"), intervalText);
        QCOMPARE(labelText(window.get(), "lblReorderCallIDFrom"), reorderText);
        QCOMPARE(labelText(window.get(), "lbl_Taddress"), QStringLiteral("10.1.2.3"));
        QCOMPARE(labelText(window.get(), "lbl_LinesCount"), QStringLiteral("1234"));
        QCOMPARE(labelText(window.get(), "lblLastCallID"), QStringLiteral("18446744073709551615"));
    }

    // The command line wins for this run only; the store keeps its values.
    void commandLineOverStore_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<quint64>("interval");
        QTest::addColumn<QString>("intervalText");
        QTest::newRow("command line") << "127.0.0.104"
                                      << "cli-user"
                                      << "cli-password" << quint64(10) << "0";
        QTest::newRow("store") << QString() << QString() << QString() << quint64(0) << "7";
    }
    // An empty string or an interval of 0 stands for an option that was not given, and the stored
    // value must then show through. The stored interval is in minutes and the one in memory in
    // seconds, so 7 becomes 420, while the command line's 10 is already in seconds and shows as 0
    // minutes.
    void commandLineOverStore()
    {
        QFETCH(QString, address);
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(quint64, interval);
        QFETCH(QString, intervalText);
        // No output folder: the start-up dialog is cancelled without a poll.
        writeSettings({{QStringLiteral("Tvers"), 4},
                       {QStringLiteral("taddress"), QStringLiteral("127.0.0.103")},
                       {QStringLiteral("username"), QStringLiteral("stored-user")},
                       {QStringLiteral("updateInterval"), 7}});
        auto window = makeWindow(address, username, password, false, interval);
        MainWindowProbe probe(window.get());
        QCOMPARE(probe.address(), address.isEmpty() ? QStringLiteral("127.0.0.103") : address);
        QCOMPARE(probe.username(), username.isEmpty() ? QStringLiteral("stored-user") : username);
        // The store row writes no password to the settings file, so there is no expected value to
        // compare in that case.
        if (!password.isEmpty())
            QCOMPARE(probe.password(), password);
        QCOMPARE(probe.updateInterval(), interval ? interval : quint64(420));
        QCOMPARE(labelText(window.get(), "lbl_interval"), intervalText);
        QCOMPARE(labelText(window.get(), "lbl_Taddress"), probe.address());

        // Checked on both levels: the settings object must not have taken over the command line's
        // values, and the file, opened afresh below, must not have been rewritten with them.
        QCOMPARE(probe.settings()->address(), QStringLiteral("127.0.0.103"));
        QCOMPARE(probe.settings()->username(), QStringLiteral("stored-user"));
        QCOMPARE(probe.settings()->updateInterval(), quint64(420));
        QSettings ini(QStringLiteral("tqc.ini"), QSettings::IniFormat);
        QCOMPARE(ini.value(QStringLiteral("TQC/taddress")).toString(), QStringLiteral("127.0.0.103"));
        QCOMPARE(ini.value(QStringLiteral("TQC/updateInterval")).toInt(), 7);
    }

    void startDecision_data()
    {
        QTest::addColumn<QVariantMap>("ini");
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("autostart");
        QTest::addColumn<bool>("dialog");
        QTest::addColumn<int>("polls");
        // Complete apart from the address, which reaches the window as a constructor argument.
        // That is why the row without an address can use this same map.
        const QVariantMap complete{{QStringLiteral("Tvers"), 4},
                                   {QStringLiteral("quarnTxtPath"), QDir::currentPath()},
                                   {QStringLiteral("updateInterval"), 5}};
        QVariantMap noFolder = complete;
        noFolder.remove(QStringLiteral("quarnTxtPath"));
        const QString address = QStringLiteral("127.0.0.101");
        // The dialog is cancelled, which sends a poll when the settings are
        // complete.
        QTest::newRow("autostart, complete") << complete << address << true << false << 1;
        QTest::newRow("autostart, no output folder") << noFolder << address << true << true << 0;
        QTest::newRow("autostart, no address") << complete << QString() << true << true << 0;
        QTest::newRow("no autostart, complete") << complete << address << false << true << 1;
    }
    // The dialog must appear when autostart is off or something is missing, and a poll must go out
    // whenever the settings are complete, whether the dialog was cancelled or never opened.
    void startDecision()
    {
        QFETCH(QVariantMap, ini);
        QFETCH(QString, address);
        QFETCH(bool, autostart);
        QFETCH(bool, dialog);
        QFETCH(int, polls);
        // Has to be listening before makeWindow, since the poll can be sent while the window is
        // being built.
        SimulatorProcess sim(QStringLiteral("127.0.0.101"));
        QVERIFY(sim.start());
        writeSettings(ini);

        QString seen;
        auto window = makeWindow(address, QStringLiteral("admin"), QStringLiteral("secret"), autostart, 0, &seen);
        QCOMPARE(seen, dialog ? QStringLiteral("SettingsWdg") : QString());
        if (polls > 0)
            QTRY_COMPARE_WITH_TIMEOUT(cdrRequests(sim).size(), polls, 15000);
        // The wait above ends as soon as the expected count is reached. This pause gives a surplus
        // request time to arrive, and for the rows expecting 0 it is the only time in which a
        // wrong poll could show up.
        QTest::qWait(200);
        QCOMPARE(cdrRequests(sim).size(), polls);
        if (dialog)
            return;
        // Straight into the tray: shown by the entry point, minimised after
        // half a second, then hidden.
        window->show();
        QVERIFY(window->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 15000);
        QVERIFY(window->isMinimized());
    }

    // The first request of a run fetches the tenant's salt and waits for it;
    // a slow exchange must not keep the window out of the tray.
    void autostartWithSlowExchange()
    {
        SimulatorProcess sim(QStringLiteral("127.0.0.102"));
        QVERIFY(sim.start());
        // The delay of 1500 ms is longer than the half second after which the window minimises
        // itself, so the two overlap. It is set before the window exists because the salt is
        // fetched by the first request.
        QVERIFY(sim.injectFault({{QStringLiteral("mode"), QStringLiteral("delay")},
                                 {QStringLiteral("delayMs"), 1500},
                                 {QStringLiteral("salt"), true}}));
        writeSettings({{QStringLiteral("Tvers"), 4}, {QStringLiteral("quarnTxtPath"), QDir::currentPath()}});
        auto window = makeWindow(sim.address(), QStringLiteral("admin"), QStringLiteral("secret"), true, 0);
        window->show();
        QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 15000);
        // Compared without a retry: by the time the window has gone to the tray, the delayed
        // exchange must be over and its one request recorded.
        QCOMPARE(cdrRequests(sim).size(), 1);
    }

    void logEntry()
    {
        auto window = makeWindow();
        MainWindowProbe probe(window.get());
        // Date, time and milliseconds, as in 2024-01-31 08:05:09.123. It is kept apart because
        // both patterns below are built around it.
        const QString stamp = QStringLiteral(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})");
        const QRegularExpression started(
            QStringLiteral("^\\W*") + stamp +
            QStringLiteral(R"(\W.*\b1000\b.*void MainWindow::initLogger\(\).*Logger Started)"));
        QStringList lines = logLines();
        QVERIFY2(
            std::any_of(lines.cbegin(), lines.cend(), [&](const QString &l) { return started.match(l).hasMatch(); }),
            qPrintable(lines.join(QLatin1Char('\n'))));

        // All four priorities pass the accepted level; each call is one entry.
        const QString location = QStringLiteral("void Probe::where(int)");
        for (int priority : {10, 100, 1000, 10000})
            probe.logMessage(QStringLiteral("entry at %1").arg(priority), location, priority);
        lines = logLines();
        for (int priority : {10, 100, 1000, 10000}) {
            // The word boundaries and the end anchor keep the priorities apart: the pattern for 10
            // must not match the entry of 100, whose text ends in "entry at 100". The location is
            // escaped because its parentheses would otherwise form a group. Each arg call applies
            // only to its own literal, before the pieces are joined.
            const QRegularExpression entry(
                QStringLiteral("^\\W*") + stamp + QStringLiteral(R"(\W.*\b%1\b.*)").arg(priority) +
                QRegularExpression::escape(location) + QStringLiteral(".*entry at %1$").arg(priority));
            const auto count = std::count_if(lines.cbegin(), lines.cend(),
                                             [&](const QString &l) { return entry.match(l).hasMatch(); });
            // Exactly one match is required, so an entry that was written twice fails as well as
            // one that was dropped.
            QVERIFY2(count == 1, qPrintable(lines.join(QLatin1Char('\n'))));
        }
    }

    void trayActivation_data()
    {
        QTest::addColumn<QSystemTrayIcon::ActivationReason>("reason");
        QTest::addColumn<bool>("restores");
        QTest::newRow("click") << QSystemTrayIcon::Trigger << true;
        QTest::newRow("double click") << QSystemTrayIcon::DoubleClick << false;
        QTest::newRow("context request") << QSystemTrayIcon::Context << false;
        QTest::newRow("middle click") << QSystemTrayIcon::MiddleClick << false;
        QTest::newRow("unknown") << QSystemTrayIcon::Unknown << false;
    }
    void trayActivation()
    {
        QFETCH(QSystemTrayIcon::ActivationReason, reason);
        QFETCH(bool, restores);
        auto window = makeWindow();
        MainWindowProbe probe(window.get());
        window->show();
        window->showMinimized();
        // The window hides itself from a timer, so the test waits until it is really in the tray;
        // activating earlier could race with that pending hide.
        QTRY_VERIFY(!window->isVisible());
        // Some other window has the focus meanwhile.
        QWidget other;
        other.show();
        QTRY_VERIFY(other.isActiveWindow());

        // Emitting the signal by hand stands in for a click on the tray icon, which a test cannot
        // produce portably.
        emit probe.trayIcon()->activated(reason);
        if (restores) {
            // Visibility is expected as soon as the emit returns, as the slot runs directly.
            // Becoming the active window needs an answer from the window system, so only that
            // check is retried.
            QVERIFY(window->isVisible());
            QVERIFY(!window->isMinimized());
            QTRY_VERIFY(window->isActiveWindow());
        }
        // Nothing scheduled by the activation may change the outcome later.
        QTest::qWait(300);
        QCOMPARE(window->isVisible(), restores);
        QCOMPARE(other.isActiveWindow(), !restores);
    }

    void minimiseToTray()
    {
        auto window = makeWindow();
        window->show();
        window->setWindowState(Qt::WindowMinimized);
        // Hidden by a timer, not inside the event.
        QVERIFY(window->isVisible());
        QTRY_VERIFY(!window->isVisible());
        QVERIFY(window->isMinimized());
        QVERIFY(MainWindowProbe(window.get()).trayIcon()->isVisible());
    }

    void contextMenu()
    {
        auto window = makeWindow();
        MainWindowProbe probe(window.get());
        window->show();
        QWidget *popup = nullptr;
        QStringList texts;
        QTimer poll;
        // The menu runs its own event loop, in which this timer keeps firing. It polls until the
        // popup is there, collects its entries and closes it, which lets the blocked emit below
        // return. The timer is stopped first so that the entries are not collected twice.
        connect(&poll, &QTimer::timeout, [&] {
            popup = QApplication::activePopupWidget();
            if (!popup)
                return;
            poll.stop();
            for (QAction *action : popup->actions())
                texts << (action->isSeparator() ? QStringLiteral("|") : action->text());
            popup->close();
        });
        poll.start(10);
        // Blocks until the menu closes.
        emit window->customContextMenuRequested(QPoint(10, 10));
        QCOMPARE(popup, probe.trayMenu());
        QCOMPARE(texts, (QStringList{"&Mostra", "&Aggiorna ora", "Apri &cartella di consegna", "Apri &log", "|",
                                     "&Impostazioni", "|", "&Esci"}));
        // Separators count as actions, so the settings entry is at index 5: four entries and one
        // separator come before it.
        QCOMPARE(probe.trayMenu()->actions().at(5), probe.settingsAction());
        QCOMPARE(probe.trayMenu()->actions().constLast(), probe.quitAction());
    }

    // No keeps everything as it was, also for a window hidden in the tray:
    // the event loop goes on and so does the polling.
    void closeAnsweredNo_data()
    {
        QTest::addColumn<bool>("hidden");
        QTest::newRow("window shown, close button") << false;
        QTest::newRow("hidden in the tray, menu entry") << true;
    }
    void closeAnsweredNo()
    {
        QFETCH(bool, hidden);
        auto window = makeWindow();
        MainWindowProbe probe(window.get());
        window->show();
        if (hidden)
            window->hide();
        // An hour is far longer than the test, so the timer is active without ever firing. Finding
        // it still active at the end shows that a refused close does not stop the polling.
        probe.refreshTimer()->start(3600 * 1000);

        QString title;
        QString text;
        QMessageBox::StandardButtons buttons;
        // Starts as true, the value the check below rejects, so the test cannot pass on this point
        // if no message box was seen.
        bool defaultButtonSet = true;
        ModalDriver question([&](QWidget *modal) {
            title = modal->windowTitle();
            if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                text = box->text();
                buttons = box->standardButtons();
                defaultButtonSet = box->defaultButton() != nullptr;
            }
            answer(modal, QMessageBox::No);
        });
        // Queued so that the close happens inside the running event loop. The question blocks this
        // function, so the timer for exit code 42 only starts once No has been answered.
        QTimer::singleShot(0, [&] {
            if (hidden)
                probe.quitAction()->trigger();
            else
                window->close();
            QTimer::singleShot(500, [] { QApplication::exit(42); });
        });
        // A quit triggered by Qt, for instance because the last visible window was closed, would
        // return 0. Getting 42 proves that the loop was still running half a second after the
        // answer.
        QCOMPARE(QApplication::exec(), 42);
        QCOMPARE(question.seenClass(), QStringLiteral("QMessageBox"));
        QCOMPARE(title, QStringLiteral("Conferma la chiusura dell'applicazione"));
        QCOMPARE(text, QStringLiteral("Si è sicuri di chiudere l'applicazione?"));
        QCOMPARE(buttons, QMessageBox::Yes | QMessageBox::No);
        QVERIFY(!defaultButtonSet);
        QCOMPARE(window->isVisible(), !hidden);
        QVERIFY(probe.refreshTimer()->isActive());
    }

    // Yes ends the process at once with status 0: the event loop never
    // returns.
    void closeAnsweredYes_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("window shown, close button") << "window";
        QTest::newRow("hidden in the tray, menu entry") << "menu";
    }
    // Runs in a separate program because answering Yes ends the whole process, which would take
    // the test runner with it.
    void closeAnsweredYes()
    {
        QFETCH(QString, mode);
        // One folder per mode, used as the helper's working directory, keeps the log and marker
        // files of the two rows apart.
        const QString folder = QDir::current().absoluteFilePath(QStringLiteral("close-") + mode);
        QVERIFY(QDir().mkpath(folder));
        QProcess helper;
        helper.setWorkingDirectory(folder);
        // Standard output must stay empty, so warnings on standard error must not be merged into
        // it.
        helper.setProcessChannelMode(QProcess::SeparateChannels);
        helper.start(QStringLiteral(TQC_CLOSEHELPER_BIN), {mode});
        QVERIFY(helper.waitForFinished(60000));
        const QByteArray out = helper.readAllStandardOutput();
        QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
        // The helper prints only if the close call or the event loop returned. Checking this
        // before the exit code puts that text into the failure message.
        QVERIFY2(out.isEmpty(), out.constData());
        QCOMPARE(helper.exitCode(), 0);
        // The locks were given up on the way out.
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/released")));
        // The entries finished before the close are on disk.
        QFile log(folder + QStringLiteral("/tqc_log.txt"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray written = log.readAll();
        // The helper logs "about to close" right before closing, so finding it as the last line
        // shows both that the entry was not lost in the abrupt exit and that nothing was logged
        // after it.
        QVERIFY2(written.contains("Logger Started") && written.endsWith("about to close\n"), written.constData());
    }
};

// Creates a full QApplication, which the widgets, the tray icon and the nested event loops need.
QTEST_MAIN(TestMainWindow)
#include "test_mainwindow.moc"
