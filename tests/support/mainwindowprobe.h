#pragma once

// Reaches the window's private members for the tests and the benchmark (MainWindow names this class its friend).
// What the window does (status, tray, dialog) is its own; the poll cycle is reached through the window's engine.

#include "mainwindow/mainwindow.h"
#include "settings/settingswdg.h"
#include "pollcycleprobe.h"

#include <QLabel>
#include <QSystemTrayIcon>

class MainWindowProbe : public PollCycleProbe
{
public:
    explicit MainWindowProbe(MainWindow *window)
        : PollCycleProbe(window->m_engine.get())
        , w(window)
    {
    }

    // The window's parts.
    QSystemTrayIcon *trayIcon() const { return w->m_trayIcon; }
    QMenu *trayMenu() const { return w->m_trayMenu; }
    QAction *quitAction() const { return w->m_quitAction; }
    QAction *settingsAction() const { return w->m_settingsAction; }
    SettingsWdg *settings() const { return w->m_settingsWdg; }
    QString status() const { return w->findChild<QLabel *>(QStringLiteral("lblStatus"))->text(); }
    // The explanation below the status line (empty while hidden).
    QString reason() const { return w->findChild<QLabel *>(QStringLiteral("lblReason"))->text(); }
    QString toolTip() const { return w->m_trayIcon ? w->m_trayIcon->toolTip() : QString(); }
    MainWindow::TrayState trayState() const { return w->m_trayState; }

    // The tray (offscreen has none) and its notifications.
    void setTrayAvailable(bool available)
    {
        w->m_trayAvailable = [available] {
            return available;
        };
    }
    void recordNotifications(QStringList *messages)
    {
        w->m_notify = [messages](const QString &, const QString &message, QSystemTrayIcon::MessageIcon) {
            messages->append(message);
        };
    }
    void bringToFront() { w->bringToFront(); }
    // The window's own log entry point, which writes into the engine's log.
    void logMessage(const QString &message, const QString &location, int priority)
    {
        w->logMessage(message, location, priority);
    }

private:
    MainWindow *w;
};
