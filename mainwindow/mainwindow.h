#pragma once

#include "cdr/cdranswer.h"
#include "cdr/cdrrequestbuilder.h"
#include "cdr/cdrspool.h"

#include <QDate>
#include <QDateTime>
#include <QMainWindow>
#include <QList>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QTime>

#include <functional>
#include <memory>
#include <thread>

class CdrAnswerStream;
class Logger;
class QAction;
class QIcon;
class QLabel;
class QMenu;
class QHostAddress;
class QNetworkReply;
class QSslCertificate;
class QNetworkRequest;
class QTimer;
class SettingsWdg;
class Sigilbox;
class Ui_MainWindow;

// The program's one long-lived object: poll state, status panel, tray icon,
// and the slots that run one poll (request, answer, hand-over).
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    MainWindow(const QString &address, const QString &username, const QString &password, bool autostart,
               quint64 interval, QWidget *parent = nullptr);
    ~MainWindow() override;

    void updateStatusPanel();
    bool canSendApi();

    // Writes one log entry; `location` is the caller's full signature
    // (Q_FUNC_INFO), `priority` one of RKDO::LogMessagePriorityType's values.
    // Does nothing while there is no logger.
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
    void handleRestApiResponse(QNetworkReply *reply);
    void sendRestApiCommand();
    void openConfigurationPanel();
    void copyFile();
    void startRefreshTimer(quint64 sec_interval);
    void openContextMenu(const QPoint &pos);
    void trayIconActivated(QSystemTrayIcon::ActivationReason reason);

private:
    friend class MainWindowProbe; // tests

    void initLogger();
    // Copies the settings record's configuration (all but the poll position) into the members below; the
    // generation and the tenant are read from the record at every request.
    void takeSettings();

    std::unique_ptr<Ui_MainWindow> m_ui;
    QNetworkAccessManager m_networkManager;
    QString m_password;
    QString m_username;
    QString m_address;
    QString m_txtDir;
    QString m_tmpFilePath;
    QString m_privacyPassword;
    // The poll position and the line counters are one record; the six names below are its fields.
    CdrPollState m_poll;
    QDate &m_fromDate = m_poll.fromDate;
    QTime &m_fromTime = m_poll.fromTime;
    quint64 &m_lastCallId = m_poll.lastCallId;
    quint64 &m_reorderCallId = m_poll.reorderCallId;
    quint64 m_updateInterval = 0;
    quint64 &m_importedLines = m_poll.importedLines;
    quint64 m_callLimit = 0;
    quint64 &m_pendingLines = m_poll.pendingLines;
    QTimer *m_refreshTimer = nullptr;
    SettingsWdg *m_settingsWdg = nullptr;
    QSystemTrayIcon *m_trayIcon = nullptr;
    QAction *m_quitAction = nullptr;
    QAction *m_settingsAction = nullptr;
    Logger *m_logger = nullptr;
    QMenu *m_trayMenu = nullptr;
    std::unique_ptr<Sigilbox> m_authUtils; // no parent: owned here for the window's whole life
    bool m_exclLocal = false;
    bool m_exclIncoming = false;
    bool m_exclOutcoming = false;

    // --- poll cycle internals (request, answer, hand-over) ---
    // (members added by the poll-cycle code go below this line)
    static constexpr int RepollDelaySecs = 5;    // wait before asking for the rest of a full batch
    static constexpr int CopyRetryDelaySecs = 5; // wait before the next hand-over attempt
    // Test seams; the values here are the production ones.
    int m_repollDelayMs = RepollDelaySecs * 1000;
    int m_copyRetryDelayMs = CopyRetryDelaySecs * 1000;
    int m_cdrTransferTimeoutMs = 120000; // a CDR request that moves no data for this long fails
    std::function<QDateTime()> m_clock;  // local now; empty: the system clock
    HostLookup m_hostLookup;             // the exchange's name; empty: the system's resolver
    int m_hostLookupLimitMs = 30000;     // a name not resolved by then counts as one that does not resolve
    // A CDR answer that keeps trickling is never idle for m_cdrTransferTimeoutMs: it is held to a pace instead (see
    // watchAnswerPace()). From m_answerGraceMs on, the bytes received must average at least m_answerMinBytesPerSec
    // since the request was sent, and no answer may take longer than m_answerCapMs.
    qint64 m_answerGraceMs = 120000;
    qint64 m_answerMinBytesPerSec = 1024;
    qint64 m_answerCapMs = qint64(6) * 3600 * 1000;

    // Hand-overs of at least this many bytes run on a thread of their own (test seam; 0: every one).
    qint64 m_backgroundHandOverBytes = 4 << 20;

    QTimer *m_copyRetryTimer = nullptr; // the one pending hand-over retry, created on first need
    void armCopyRetry();
    std::unique_ptr<CdrSpool> m_spool; // quarnCdr.tmp and its hand-over; follows m_tmpFilePath
    // The one answer whose lines go to quarnCdr.tmp while it arrives; another one waits in its reply meanwhile.
    std::unique_ptr<CdrAnswerStream> m_answer;
    QPointer<QNetworkReply> m_answerReply;
    QList<QPointer<QNetworkReply>> m_waitingAnswers; // finished while another answer was under way

    // A large hand-over copies and syncs many megabytes: it runs on a thread of its own so that the window stays
    // responsive. Nothing else touches the spool while it runs; what follows it waits in `then`.
    struct BackgroundHandOver
    {
        std::thread thread;
        CdrSpool::Outcome outcome;
        QString failedFile; // the spool's failure, taken right after the attempt
        QString error;
        bool retry = false;
        std::function<void()> then; // what the caller does once the hand-over has ended
    };
    std::unique_ptr<BackgroundHandOver> m_handOver;
    // Waits for a hand-over under way and handles its outcome, as if it had ended just now. Whatever touches the
    // spool or the poll position calls it first.
    void settleHandOver();
    // What a hand-over attempt leads to: retries, the status, the position in tqc.ini.
    void finishHandOver(const CdrSpool::Outcome &outcome, bool retry, const QString &failedFile, const QString &error);
    // Runs `then` once the hand-over under way has ended, at once when none is.
    void afterHandOver(std::function<void()> then);

    QDateTime currentDateTime() const;
    // Arms the refresh timer for a re-poll after RepollDelaySecs (m_repollDelayMs where a test shortened it).
    void startRepollTimer();
    CdrSpool &spool();
    void prepareCdrRequest(QNetworkRequest &request, const QString &address, const QString &urlText) const;
    // Sends the request (a POST of *body, or a GET without one) and watches its answer.
    QNetworkReply *sendCdrRequest(const QNetworkRequest &request, const QString &address, const QByteArray *body);
    // V4new and V4, once the exchange's host address is known.
    void sendSignedCdrRequest(bool isNew, const QString &address, const QHostAddress &host);
    // Lets the answer of `reply` be read while it arrives.
    void watchAnswer(QNetworkReply *reply);
    void readAnswer(QNetworkReply *reply);
    // One slice of the answer under way; the next one follows once the event loop has run.
    void readAnswerSlice(QNetworkReply *reply);
    // Aborts `reply` once its answer falls behind the pace it is held to.
    void watchAnswerPace(QNetworkReply *reply);
    // The answer of `reply` fails as a failed poll, for `reason`: the reply is aborted (nothing more of it is read)
    // and its handling reports `reason` as the error. Without abortReply the reply is left to fail by itself (a
    // refused certificate ends the handshake).
    void refuseAnswer(QNetworkReply *reply, const QString &reason, bool abortReply = true);
    // What was read of a refused or failed answer is taken back, the failure reported and the timer re-armed.
    void failPoll(CdrAnswerStream *answer, const QString &errorText, int errorCode, const QString &advice = QString());
    // Runs `step` for `reply` once the event loop has run, unless the reply is gone by then.
    void later(QNetworkReply *reply, void (MainWindow::*step)(QNetworkReply *));
    // An answer that does not count is cut off quarnCdr.tmp; a failed cut is logged.
    void takeBackAnswer(CdrAnswerStream &answer);
    void logCutFailure(const QString &error);
    const CdrPollState &pollState() const { return m_poll; }
    // `advice` says in a few words what the user can do; empty where there is nothing to add to the error text.
    void showPollFailure(const QString &errorText, int errorCode, const QString &advice = QString());
    // Start-up: finishes what a killed run left in quarnCdr.tmp and its journal, before the first poll.
    void recoverPollCycle();
    // Start-up, before recoverPollCycle(): a tqc.ini that was there but gave nothing (emptied on a full disk,
    // unreadable) must not make the position 0. The journal's is taken when it knows one; otherwise no poll goes
    // out until the user has entered one. What the status line says about it, empty when all is well.
    void checkSettingsFile();
    QString m_settingsFileNote;
    CdrPosition settingsPosition() const; // the position in the settings record
    bool noteSavedPosition();             // tells the spool what tqc.ini holds; false after a failed save
    // tqc.ini gets a position only once its calls are delivered.
    void savePosition(const CdrPosition &position);
    void setPosition(const CdrPosition &position); // the poll position in memory
    CdrPosition currentPosition() const { return {m_lastCallId, m_reorderCallId, m_fromDate, m_fromTime}; }
    static QString positionText(const CdrPosition &position);
    // The temporary file lost calls that waited for delivery: the position goes back to tqc.ini's and they are
    // asked for again. False when nothing was lost.
    bool takeBackLostCalls();
    // False (and logged) for the answer to a request made before the poll position was set back: its calls start
    // past the position now in force, and writing them would skip the calls between.
    bool answersCurrentPosition(const QNetworkReply &reply);
    quint64 m_positionEpoch = 0; // counts the times the position was set back
    // A full batch whose calls were all delivered before would come back the same if asked for again: the next
    // requests ask for more (m_widenedLimit, 0: no limit) until a new call comes or a batch is not full. It holds
    // while the configured limit is still the one it was widened from.
    bool m_limitWidened = false;
    quint64 m_widenedLimit = 0;
    quint64 m_widenedFrom = 0;
    quint64 requestCallLimit() const;
    // The call limit the request of `reply` asked for, which tells whether its answer is a full batch.
    quint64 askedCallLimit(const QNetworkReply &reply) const;
    bool limitWasSent(const QNetworkReply &reply) const;
    // Follows what the settings store does after a save returned: tqc.ini written again, a secret refused.
    void watchSettingsStore();
    bool m_signing = false; // a request waits for its tenant salt: no other may start meanwhile
    // HTTPS (mainwindow_tls.cpp): the exchange's certificate is checked before anything of a request leaves.
    void guardExchangeTls(QNetworkReply *reply, const QString &address, const QByteArray &pinSha256);
    void refuseCertificate(QNetworkReply *reply, const QString &address, const QString &reason,
                           const QSslCertificate &certificate, bool abortReply);
    // Logs once per start that V3 over plain HTTP lets anyone on the path read (and replay) the password hash.
    void warnPlainV3Once();
    bool m_plainV3Warned = false;
    QString m_certificateNotified;   // the last certificate refusal notified (reason and fingerprint)
    QString m_tlsInForce;            // tlsSettingsText() of the last request sent
    QString tlsSettingsText() const; // HTTPS and the pin as the settings hold them; empty: plain HTTP

    // --- what the user is told (status line, tooltip, tray notifications) ---
    // Notification thresholds (test seams): polls failed in a row, and how long calls may wait for delivery.
    int m_alertFailedPolls = 3;
    qint64 m_alertWaitSecs = 15 * 60;
    // Shows a tray notification; empty: the tray icon's showMessage, where the tray can show messages.
    std::function<void(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon)> m_notify;
    // Whether the desktop has a tray; empty: QSystemTrayIcon::isSystemTrayAvailable().
    std::function<bool()> m_trayAvailable;

    int m_failedPolls = 0;          // polls failed in a row
    bool m_failuresAlerted = false; // the notification for them was given and has not cleared
    QDateTime m_waitingSince;       // first failed hand-over of the calls that still wait; null: none wait
    QString m_deliveryError;        // why the last hand-over attempt failed
    bool m_waitAlerted = false;     // the notification for the wait was given and has not cleared
    bool m_noTrayLogged = false;    // the missing tray was logged once

    // A signed request whose tenant salt could not be had: logged with the salt's status and the tenant, and the
    // status kept on the request, so that the exchange's refusal of it can be told apart.
    void noteSaltFailure(QNetworkRequest &request, const QString &tenant, const QHostAddress &host);
    // The short explanation of a failed poll for the user, by the class of its failure; empty for the rest.
    QString pollFailureAdvice(const QNetworkReply &reply) const;
    // The window is as high as the status line needs (one line at the least), so that no reason is cut off.
    void fitStatusLine();
    // The status line, and below it (hidden when empty) a short explanation of what to do.
    void setStatus(const QString &text, const QString &reason = QString());
    QLabel *m_reasonLabel = nullptr; // the explanation in the status bar, made on first need
    int m_formHeight = 0;            // the window's height with one status line, as the form has it
    // What to do while calls cannot be delivered.
    QString deliveryAdvice() const;
    // Status line and tooltip after an answer was processed to its end; `lines` are the lines it brought.
    void showAnswerDone(quint64 lines);
    void notePollFailed(const QString &errorText);
    void notePollSucceeded();
    void noteDeliveryFailed(const QString &errorText);
    void noteDelivered(bool byRetry);
    // After every write of tqc.ini: a failed one is told in the status line and by a notification (the log may sit
    // on the same full disk), once per run of failures, and so is the first success after them.
    void noteSettingsSaved(bool ok);
    QString settingsSaveFailureText() const;
    bool m_settingsSaveFailing = false;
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
    // A poll at once, as after Apply, unless one is under way or the configuration is not complete.
    void pollNow();
    bool pollUnderWay() const;

    // --- start ---
    int m_secretStoreWaitMs = 120000; // an unattended start waits this long for the credential store
    int m_secretStoreRetryMs = 10000; // between two questions to it
    bool readyToPoll() const;
    // Everything for a poll is there but perhaps the password, which the credential store may still give.
    bool completeButPassword() const;
    void startUnattended();
    void waitForSecretStore();
};
