#pragma once

#include "cdr/cdranswer.h"
#include "cdr/cdrrequestbuilder.h"
#include "cdr/cdrspool.h"
#include "poll/enginefigures.h"
#include "settings/settingsstore.h"

#include <QDate>
#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTime>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Carried by positionDelivered, also across threads and in queued connections.
Q_DECLARE_METATYPE(CdrPosition)

class CdrAnswerStream;
class Logger;
class QHostAddress;
class QNetworkRequest;
class QSslCertificate;
class QThread;
class QTimer;
class Sigilbox;

// The poll cycle: the refresh timer fires a request to the exchange, its answer is carried into quarnCdr.tmp while
// it arrives, and the calls it brought are handed over to quarnCdr.txt in the delivery folder; their position then
// goes to tqc.ini. It owns everything on that road (network manager, timers, Sigilbox, spool, answer stream,
// journal, hand-over, position) and the program log, and tells the outside what happens by signals, with the texts
// the user reads (status line, tooltip, notifications) already made, so that the window and a run without one say
// the same. It never touches a widget.
class PollCycle : public QObject
{
    Q_OBJECT

public:
    // Loads nothing itself: `store` has loaded tqc.ini and the credential store. Opens the log, checks tqc.ini
    // against the journal and finishes what a killed run left half done, before anything else happens.
    explicit PollCycle(SettingsStore &store, QObject *parent = nullptr);
    ~PollCycle() override;

    // The command line wins for these: empty (0) means not given.
    void setCommandLine(const QString &address, const QString &username, const QString &password, quint64 interval);
    // What an unattended start lacks ("address", "user name", "password", "delivery folder", "interval"); empty when
    // the configuration is complete.
    QStringList missingConfiguration() const;
    bool readyToPoll() const;
    // A password is in force (from the settings, the command line or a service credential).
    bool hasPassword() const { return !m_password.isEmpty(); }
    // Everything for a poll is there but the password, and the credential store did not answer at load: at login it
    // may not be unlocked yet, so an unattended start asks it again for a while (waitForSecretStore()).
    bool waitsForSecretStore() const;
    // The first poll of an unattended start; the timer is armed by its answer.
    void start();
    // Asks the credential store again until it answers or the wait ends; then start(), or configurationNeeded().
    void waitForSecretStore();
    // A poll at once, as after Apply, unless one is under way or the configuration is not complete.
    void pollNow();
    bool pollUnderWay() const;
    // The end of the program: a hand-over under way stops at its next piece, with its progress recorded (the next
    // start goes on from there), and is settled; nothing new starts. Blocks until then.
    void shutDown();
    // The end of the program after the user confirmed it: a hand-over under way runs to its end and is recorded.
    // Blocks until then.
    void finishBeforeExit();

    // The settings dialog: what it is opened on, and its outcome.
    void setConfigurationOpen(bool open) { m_configurationOpen = open; }
    bool configurationOpen() const { return m_configurationOpen; }
    // The position the form shows is the stored one, that of the delivered calls.
    CdrPosition configurationOpening() const { return settingsPosition(); }
    // Accepted: the timer stops, the new values are taken and logged, and one poll goes out at once. Cancelled: a
    // cycle that never started (or stopped) starts now when the settings allow it.
    void configurationClosed(bool accepted, const CdrPosition &shown);

    void sendRestApiCommand();
    void handleRestApiResponse(QNetworkReply *reply);
    void copyFile();
    void startRefreshTimer(quint64 sec_interval);
    bool canSendApi();

    // Writes one log entry; `location` names where it comes from (LogLocation), `priority` one of
    // RKDO::LogMessagePriorityType's values. Written to tqc_log.txt while there is a logger, told as logEntry always.
    void logMessage(const QString &message, const QString &location, int priority);
    // For a start that ends before any engine exists: opens the log of the working folder and writes the start
    // entries and `message` (an error).
    static void logStartRefused(const QString &message);
    // Every entry of the program log is also handed to `mirror`, those written before an engine exists or while it
    // is built included, and also while no log could be opened (a run without a window copies them to standard
    // error); empty: none. Called on the thread that logs, the GUI thread.
    using LogMirror = std::function<void(const QString &message, const QString &location, int priority)>;
    static void setLogMirror(LogMirror mirror);

    // What the counters and the status read.
    QString address() const { return m_address; }
    QString username() const { return m_username; }
    QString txtDir() const { return m_txtDir; }
    quint64 updateInterval() const { return m_updateInterval; }
    quint64 callLimit() const { return m_callLimit; }
    const CdrPollState &pollState() const { return m_poll; }
    CdrPosition currentPosition() const;
    // What tqc.ini's loss left to say at start; empty when all is well.
    QString settingsFileNote() const { return m_settingsFileNote; }
    // The conditions the tray follows.
    bool callsWaiting() const { return m_waitingSince.isValid(); }
    int failedPolls() const { return m_failedPolls; }
    SettingsStore &store() const { return m_store; }
    // Everything the window, a view of this engine and the status query show, as it is now. `window`: whether the
    // engine runs under a window of its own.
    EngineFigures figures(bool window) const;
    // The cycle runs: a poll is under way, or the next poll or a hand-over attempt is due.
    bool polling() const;

signals:
    void logEntry(const QString &message, const QString &location, int priority);
    // The status line's text and, below it, a short explanation of what to do (empty: none).
    void statusChanged(const QString &text, const QString &reason);
    // The tray icon's tooltip.
    void toolTipChanged(const QString &text);
    // A notification for the user (critical: a problem; otherwise news that one cleared).
    void notificationRaised(const QString &message, bool critical);
    // A condition that was notified cleared (its notification, not critical, comes right before).
    void notificationCleared();
    // The counters, the address or the interval changed.
    void countersChanged();
    // Calls waiting, polls failing: what callsWaiting() and failedPolls() say changed.
    void conditionsChanged();
    // An answer was processed to its end; `lines` are the lines it brought.
    void answerDone(quint64 lines);
    // A poll failed: `errorCode` is a QNetworkReply::NetworkError, or with `fileError` a QFileDevice::FileError (the
    // temporary file or the journal failed), the code the status text shows.
    void pollFailed(const QString &errorText, int errorCode, bool fileError);
    // A hand-over attempt failed (it is tried again in 5 s); the reason.
    void deliveryFailed(const QString &errorText);
    // A hand-over attempt ended well: every committed call is in quarnCdr.txt (byRetry: the attempt was a retry).
    void delivered(bool byRetry);
    // Every committed call is in quarnCdr.txt; `position` is theirs, now on its way to tqc.ini.
    void positionDelivered(const CdrPosition &position);
    // The first poll of an unattended start went out.
    void unattendedStarted();
    // An unattended start cannot go on without the user: the settings are asked for.
    void configurationNeeded();

private:
    friend class PollCycleProbe; // tests

    void initLogger();
    // Copies the settings record's configuration (all but the poll position) into the members below; the
    // generation and the tenant are read from the record at every request.
    void takeSettings();
    bool completeButPassword() const;

    SettingsStore &m_store;
    QNetworkAccessManager m_networkManager;
    QString m_password;
    QString m_username;
    QString m_address;
    QString m_txtDir;
    QString m_tmpFilePath;
    QString m_privacyPassword;
    // The poll position and its line counters: one record.
    CdrPollState m_poll;
    quint64 m_updateInterval = 0;
    quint64 m_callLimit = 0;
    QTimer *m_refreshTimer = nullptr;
    Logger *m_logger = nullptr;
    std::unique_ptr<Sigilbox> m_authUtils;
    bool m_exclLocal = false;
    bool m_exclIncoming = false;
    bool m_exclOutcoming = false;
    bool m_configurationOpen = false;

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
    // Test seam: runs on the hand-over's thread before it delivers (a test holds it there).
    std::function<void()> m_beforeBackgroundHandOver;
    bool m_shutDown = false; // the program ends: nothing new starts

    QTimer *m_copyRetryTimer = nullptr; // the one pending hand-over retry, created on first need
    void armCopyRetry();
    void copyFileAttempt(bool retry);
    std::unique_ptr<CdrSpool> m_spool; // quarnCdr.tmp and its hand-over; follows m_tmpFilePath
    // The one answer whose lines go to quarnCdr.tmp while it arrives; another one waits in its reply meanwhile.
    std::unique_ptr<CdrAnswerStream> m_answer;
    QPointer<QNetworkReply> m_answerReply;
    QList<QPointer<QNetworkReply>> m_waitingAnswers; // finished while another answer (or a hand-over) was under way

    // A large hand-over copies and syncs many megabytes: it runs on a thread of its own (CdrSpool::deliver alone),
    // so that the event loop stays free. Nothing else touches the spool while it runs: answers wait in their replies,
    // a retry finds it under way, and what follows it waits in `then`. Its thread's end is the one way back.
    struct BackgroundHandOver
    {
        QThread *thread = nullptr;
        CdrSpool::Outcome outcome;
        CdrFileError failure; // the spool's, taken right after the attempt
        bool retry = false;
        std::vector<std::function<void()>> then; // what the callers do once the hand-over has ended
    };
    std::unique_ptr<BackgroundHandOver> m_handOver;
    bool m_copyAfterHandOver = false; // a first attempt asked for while one ran
    // What tqc.ini was saved with while a hand-over ran: the journal learns it once the spool is this thread's again.
    std::optional<CdrPosition> m_savedDuringHandOver;
    // The hand-over thread has ended: its outcome is handled, then whatever waited for it.
    void settleHandOver();
    // Blocks until the hand-over under way has ended and settles it (only where the program ends).
    void waitForHandOver();
    // What a hand-over attempt leads to: retries, the status, the position in tqc.ini.
    void finishHandOver(const CdrSpool::Outcome &outcome, bool retry, const CdrFileError &failure);
    // Runs `then` once the hand-over under way has ended, at once when none is.
    void afterHandOver(std::function<void()> then);
    // Answers that arrived or finished while the hand-over ran are taken up again.
    void resumeAnswers();
    void handleNextWaiting(QNetworkReply *done);

    QDateTime currentDateTime() const;
    // Arms the refresh timer for a re-poll after RepollDelaySecs (m_repollDelayMs where a test shortened it).
    void startRepollTimer();
    CdrSpool &spool() { return *m_spool; }
    void openSpool(); // for m_tmpFilePath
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
    void failPoll(CdrAnswerStream *answer, const QString &errorText, QNetworkReply::NetworkError errorCode,
                  const QString &advice = QString());
    // Runs `step` for `reply` once the event loop has run, unless the reply is gone by then.
    void later(QNetworkReply *reply, void (PollCycle::*step)(QNetworkReply *));
    // An answer that does not count is cut off quarnCdr.tmp; a failed cut is logged.
    void takeBackAnswer(CdrAnswerStream &answer);
    void logCutFailure(const QString &error);
    // `advice` says in a few words what the user can do; empty where there is nothing to add to the error text.
    void showPollFailure(const QString &errorText, QNetworkReply::NetworkError errorCode,
                         const QString &advice = QString());
    // A poll that failed at quarnCdr.tmp or its journal: told the same way, with the file's own error code.
    void showFileFailure(const CdrFileError &failure);
    // The status line, the tooltip and the notification condition of a failed poll; `errorCode` is the network's or
    // the file's, as `fileError` says.
    void showFailedPoll(const QString &errorText, int errorCode, bool fileError, const QString &advice);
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
    static QString positionText(const CdrPosition &position);
    // The temporary file lost calls that waited for delivery: the position goes back to tqc.ini's and they are
    // asked for again. False when nothing was lost.
    bool takeBackLostCalls();
    // Whether the answer of `reply` was asked for from the position in force: not for a request made before the
    // poll position was set back, whose calls start past the position now in force (writing them would skip the
    // calls between).
    bool answersCurrentPosition(const QNetworkReply &reply) const;
    // Such an answer is dropped: logged, and the cycle goes on.
    void dropStaleAnswer();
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
    // HTTPS (pollcycle_tls.cpp): the exchange's certificate is checked before anything of a request leaves.
    void guardExchangeTls(QNetworkReply *reply, const QString &address, const QByteArray &pinSha256);
    void refuseCertificate(QNetworkReply *reply, const QString &address, const QString &reason,
                           const QSslCertificate &certificate, bool abortReply);
    // Logs once per start that V3 over plain HTTP lets anyone on the path read (and replay) the password hash.
    void warnPlainV3Once();
    bool m_plainV3Warned = false;
    QString m_certificateNotified;   // the last certificate refusal notified (reason and fingerprint)
    QString m_tlsInForce;            // tlsSettingsText() of the last request sent
    QString tlsSettingsText() const; // HTTPS and the pin as the settings hold them; empty: plain HTTP

    // --- what the user is told (status line, tooltip, notifications) ---
    // Notification thresholds (test seams): polls failed in a row, and how long calls may wait for delivery.
    int m_alertFailedPolls = 3;
    qint64 m_alertWaitSecs = 15 * 60;

    int m_failedPolls = 0;          // polls failed in a row
    bool m_failuresAlerted = false; // the notification for them was given and has not cleared
    QDateTime m_waitingSince;       // first failed hand-over of the calls that still wait; null: none wait
    QString m_deliveryError;        // why the last hand-over attempt failed
    bool m_waitAlerted = false;     // the notification for the wait was given and has not cleared

    // A signed request whose tenant salt could not be had: logged with the salt's status and the tenant, and the
    // status kept on the request, so that the exchange's refusal of it can be told apart.
    void noteSaltFailure(QNetworkRequest &request, const QString &tenant, const QHostAddress &host);
    // The short explanation of a failed poll for the user, by the class of its failure; empty for the rest.
    QString pollFailureAdvice(const QNetworkReply &reply) const;
    void setStatus(const QString &text, const QString &reason = QString());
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
    void notify(const QString &message, bool critical);
    void setToolTip(const QString &text);
    // What the user was told last, for a view that connects later.
    QString m_statusText;
    QString m_statusReason;
    QString m_toolTip;

    // --- what monitoring reads ---
    QElapsedTimer m_running;        // since the engine was made
    QElapsedTimer m_sinceLastPoll;  // since the last poll ended; invalid: none has
    QString m_lastPollError;        // why the last poll failed; empty after a success
    quint64 m_undeliveredLines = 0; // committed to quarnCdr.tmp in this run, not yet in quarnCdr.txt
    quint64 m_deliveredLines = 0;   // put into quarnCdr.txt in this run
    QString m_commandLinePassword;  // the password of the command line (or of the service's credential)

    // --- start ---
    int m_secretStoreWaitMs = 120000; // an unattended start waits this long for the credential store
    int m_secretStoreRetryMs = 10000; // between two questions to it
};
