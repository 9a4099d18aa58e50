#pragma once

#include "poll/enginefigures.h"
#include "settings/settingscheck.h"

#include <QMainWindow>
#include <QString>
#include <QSystemTrayIcon>
#include <QVector>

#include <functional>
#include <memory>

class PollCycle;
class QAction;
class QIcon;
class QLabel;
class QMenu;
class QNetworkReply;
class RemoteEngine;
class SettingsStore;
class SettingsWdg;
class Ui_MainWindow;

// The window: the form with the counters and the status line, the tray icon and its menu, the settings dialog and
// the close question. It is a view of the poll cycle (PollCycle), which it makes, shows and hands the user's
// requests to; or of an engine that runs elsewhere (RemoteEngine), which it follows the same way.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    MainWindow(const QString &address, const QString &username, const QString &password, bool autostart,
               quint64 interval, QWidget *parent = nullptr);
    // The window as a view of an engine that runs without a window of its own (a connector started --headless for
    // the same working folder, the system service): it shows what `remote` tells, its settings dialog edits the
    // engine's settings and the engine applies them, and closing it leaves the engine running. `remote` outlives it.
    explicit MainWindow(RemoteEngine *remote, QWidget *parent = nullptr);
    ~MainWindow() override;

    // Told of the engine right after the window has made it, before anything else happens (the entry point lets
    // its control socket answer for it).
    static void setEngineHandler(std::function<void(PollCycle &)> handler);

    void updateStatusPanel();
    bool canSendApi();

    // Writes one log entry into the engine's log; `location` names where it comes from, `priority` one of
    // RKDO::LogMessagePriorityType's values.
    void logMessage(const QString &message, const QString &location, int priority);
    // For a start that ends before any window exists: opens the log of the
    // working folder and writes the start entries and `message` (an error).
    static void logStartRefused(const QString &message);

    // A later start of the program for this working folder asked for the
    // window: shown, raised and activated, also from the tray.
    void bringToFront();

    // Run by a confirmed close right before the process ends (the entry point gives up its locks there).
    static void setBeforeExit(std::function<void()> beforeExit);

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    // Follows the form's layout, so that the window keeps the whole status line in sight.
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    // The slots of one poll, as they have always been named; the engine runs them.
    void handleRestApiResponse(QNetworkReply *reply);
    void sendRestApiCommand();
    void openConfigurationPanel();
    void copyFile();
    void startRefreshTimer(quint64 sec_interval);
    void openContextMenu(const QPoint &pos);
    void trayIconActivated(QSystemTrayIcon::ActivationReason reason);

private:
    friend class MainWindowProbe; // tests

    std::unique_ptr<Ui_MainWindow> m_ui;
    // The settings: tqc.ini and the credential store, and the dialog that edits them.
    std::unique_ptr<SettingsStore> m_store;
    SettingsWdg *m_settingsWdg = nullptr;
    // The poll cycle; the window shows what it tells and hands it what the user asks for. A view has none: it
    // follows m_remote instead.
    std::unique_ptr<PollCycle> m_engine;
    RemoteEngine *m_remote = nullptr;
    QSystemTrayIcon *m_trayIcon = nullptr;
    QAction *m_quitAction = nullptr;
    QAction *m_settingsAction = nullptr;
    QMenu *m_trayMenu = nullptr;

    // --- what the user is told (status line, tooltip, tray notifications) ---
    // Shows a tray notification; empty: the tray icon's showMessage, where the tray can show messages.
    std::function<void(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon)> m_notify;
    // Whether the desktop has a tray; empty: QSystemTrayIcon::isSystemTrayAvailable().
    std::function<bool()> m_trayAvailable;
    bool m_noTrayLogged = false; // the missing tray was logged once

    // The window is as high as the status line needs (one line at the least), so that no reason is cut off.
    void fitStatusLine();
    // The status line, and below it (hidden when empty) a short explanation of what to do.
    void setStatus(const QString &text, const QString &reason = QString());
    void setToolTip(const QString &text);
    QLabel *m_reasonLabel = nullptr; // the explanation in the status bar, made on first need
    int m_formHeight = 0;            // the window's height with one status line, as the form has it
    void notify(const QString &message, QSystemTrayIcon::MessageIcon icon);
    bool trayAvailable() const;
    // False (and logged once) where no tray can hold the window: minimising then keeps it in the task bar.
    bool trayHoldsWindow();

    // --- the tray's state and menu ---
public:
    // What the tray icon shows: nothing known yet, the last poll delivered, calls wait for delivery, polls fail.
    enum class TrayState { NotConnected, AllWell, CallsWaiting, PollsFailing };

private:
    TrayState m_trayState = TrayState::NotConnected;
    QAction *m_showAction = nullptr;
    QAction *m_pollNowAction = nullptr;
    QAction *m_openFolderAction = nullptr;
    QAction *m_openLogAction = nullptr;
    // Follows the poll cycle's state: waiting calls first (they are the money at stake), then failing polls.
    void updateTrayState();
    static QIcon trayIconFor(TrayState state);
    void buildTrayMenu();
    // Shown, raised and activated, also from the tray.
    void showWindow();
    // The form, the actions, the tray icon and its menu: what the window is, whichever engine it shows.
    void setUpWindow();
    // Shows what the engine (PollCycle or RemoteEngine) tells.
    template <typename Engine> void watch(Engine *engine);
    // What the window shows, from whichever engine it views.
    EngineFigures figures() const;

    // --- a view of an engine that runs elsewhere (mainwindow_remote.cpp) ---
    void watchRemote();
    void openRemoteConfiguration();
    QVector<SettingsCheck::Problem> applyRemotely(const SettingsData &edited, const SettingsStore::ProgressEdits &edits,
                                                  const CdrPosition &shown);
};
