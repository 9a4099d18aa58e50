#pragma once

// Reaches the window's private members for the tests and the benchmark (MainWindow names this class its friend).

#include "cdr/cdranswer.h"
#include "mainwindow/mainwindow.h"
#include "settings/settingswdg.h"

#include <QDateTime>
#include <QLabel>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtTest/QTest>

class QNetworkReply;

class MainWindowProbe
{
public:
    explicit MainWindowProbe(MainWindow *window)
        : w(window)
    {
    }

    // The window's parts.
    QSystemTrayIcon *trayIcon() const { return w->m_trayIcon; }
    QMenu *trayMenu() const { return w->m_trayMenu; }
    QAction *quitAction() const { return w->m_quitAction; }
    QAction *settingsAction() const { return w->m_settingsAction; }
    QTimer *refreshTimer() const { return w->m_refreshTimer; }
    QNetworkAccessManager &networkManager() const { return w->m_networkManager; }
    QTimer *copyRetryTimer() const { return w->m_copyRetryTimer; }
    SettingsWdg *settings() const { return w->m_settingsWdg; }
    QString status() const { return w->findChild<QLabel *>(QStringLiteral("lblStatus"))->text(); }
    // The explanation below the status line (empty while hidden).
    QString reason() const { return w->findChild<QLabel *>(QStringLiteral("lblReason"))->text(); }
    QString toolTip() const { return w->m_trayIcon ? w->m_trayIcon->toolTip() : QString(); }
    MainWindow::TrayState trayState() const { return w->m_trayState; }
    bool retryPending() const { return w->m_copyRetryTimer && w->m_copyRetryTimer->isActive(); }

    // The configuration and the poll position in memory.
    quint64 &updateInterval() { return w->m_updateInterval; }
    quint64 &reorderCallId() { return w->m_reorderCallId; }
    quint64 &lastCallId() { return w->m_lastCallId; }
    quint64 &importedLines() { return w->m_importedLines; }
    quint64 &callLimit() { return w->m_callLimit; }
    QString &address() { return w->m_address; }
    QString &username() { return w->m_username; }
    QString &password() { return w->m_password; }
    QString &privacyPassword() { return w->m_privacyPassword; }
    QString &txtDir() { return w->m_txtDir; }
    QString &tmpFilePath() { return w->m_tmpFilePath; }
    QDate &fromDate() { return w->m_fromDate; }
    CdrPollState state() const { return w->m_poll; }

    // Delays shortened for the tests, and the clock.
    int &repollDelayMs() { return w->m_repollDelayMs; }
    int &copyRetryDelayMs() { return w->m_copyRetryDelayMs; }
    int &transferTimeoutMs() { return w->m_cdrTransferTimeoutMs; }
    qint64 &answerGraceMs() { return w->m_answerGraceMs; }
    qint64 &answerMinBytesPerSec() { return w->m_answerMinBytesPerSec; }
    qint64 &answerCapMs() { return w->m_answerCapMs; }
    // Hand-overs of at least this many bytes run on a thread of their own; whether one runs now.
    qint64 &backgroundHandOverBytes() { return w->m_backgroundHandOverBytes; }
    bool handOverUnderWay() const { return w->m_handOver != nullptr; }
    // An answer is being read (possibly a slice at a time after it finished).
    bool answerUnderWay() const { return w->m_answer != nullptr; }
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
    int &alertFailedPolls() { return w->m_alertFailedPolls; }
    qint64 &alertWaitSecs() { return w->m_alertWaitSecs; }
    void bringToFront() { w->bringToFront(); }

    void setClock(const QDateTime &now)
    {
        w->m_clock = [now] {
            return now;
        };
    }

    // The slots.
    void logMessage(const QString &message, const QString &location, int priority)
    {
        w->logMessage(message, location, priority);
    }
    void sendRestApiCommand() { w->sendRestApiCommand(); }
    void startRefreshTimer(quint64 seconds) { w->startRefreshTimer(seconds); }
    void handleAnswer(QNetworkReply *reply) { w->handleRestApiResponse(reply); }
    // Lets the window read `reply` while it arrives, as it does with the replies it sends for.
    void watchAnswer(QNetworkReply *reply) { w->watchAnswer(reply); }
    HostLookup &hostLookup() { return w->m_hostLookup; }
    int &hostLookupLimitMs() { return w->m_hostLookupLimitMs; }
    void deliver() { w->copyFile(); }

    // One poll outside the timer, as the settings flow sends it.
    void poll()
    {
        w->m_refreshTimer->stop();
        w->sendRestApiCommand();
    }
    // One poll; true once its answer (or its failure) is processed and the timer is armed again.
    bool pollAndWait(int timeoutMs = 30000)
    {
        poll();
        return QTest::qWaitFor([this] { return w->m_refreshTimer->isActive(); }, timeoutMs);
    }

private:
    MainWindow *w;
};
