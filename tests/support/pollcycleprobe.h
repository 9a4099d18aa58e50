#pragma once

// Reaches the poll engine's private members for the tests and the benchmark (PollCycle names this class its friend).

#include "cdr/cdranswer.h"
#include "poll/pollcycle.h"

#include <QDateTime>
#include <QTimer>
#include <QtTest/QTest>

class QNetworkReply;

class PollCycleProbe
{
public:
    explicit PollCycleProbe(PollCycle *engine)
        : e(engine)
    {
    }

    PollCycle &engine() const { return *e; }
    QTimer *refreshTimer() const { return e->m_refreshTimer; }
    QNetworkAccessManager &networkManager() const { return e->m_networkManager; }
    QTimer *copyRetryTimer() const { return e->m_copyRetryTimer; }
    bool retryPending() const { return e->m_copyRetryTimer && e->m_copyRetryTimer->isActive(); }

    // The configuration and the poll position in memory.
    quint64 &updateInterval() { return e->m_updateInterval; }
    quint64 &reorderCallId() { return e->m_poll.reorderCallId; }
    quint64 &lastCallId() { return e->m_poll.lastCallId; }
    quint64 &importedLines() { return e->m_poll.importedLines; }
    quint64 &callLimit() { return e->m_callLimit; }
    QString &address() { return e->m_address; }
    QString &username() { return e->m_username; }
    QString &password() { return e->m_password; }
    QString &privacyPassword() { return e->m_privacyPassword; }
    QString &txtDir() { return e->m_txtDir; }
    QDate &fromDate() { return e->m_poll.fromDate; }
    CdrPollState state() const { return e->m_poll; }
    QString tmpFilePath() const { return e->m_tmpFilePath; }
    // Another temporary file: the spool follows it.
    void setTmpFilePath(const QString &path)
    {
        e->m_tmpFilePath = path;
        e->openSpool();
    }

    // Delays shortened for the tests, and the clock.
    int &repollDelayMs() { return e->m_repollDelayMs; }
    int &copyRetryDelayMs() { return e->m_copyRetryDelayMs; }
    int &transferTimeoutMs() { return e->m_cdrTransferTimeoutMs; }
    qint64 &answerGraceMs() { return e->m_answerGraceMs; }
    qint64 &answerMinBytesPerSec() { return e->m_answerMinBytesPerSec; }
    qint64 &answerCapMs() { return e->m_answerCapMs; }
    // Hand-overs of at least this many bytes run on a thread of their own; whether one runs now.
    qint64 &backgroundHandOverBytes() { return e->m_backgroundHandOverBytes; }
    bool handOverUnderWay() const { return e->m_handOver != nullptr; }
    // Runs on the hand-over's thread before it delivers.
    std::function<void()> &beforeBackgroundHandOver() { return e->m_beforeBackgroundHandOver; }
    // An answer is being read (possibly a slice at a time after it finished).
    bool answerUnderWay() const { return e->m_answer != nullptr; }
    int &alertFailedPolls() { return e->m_alertFailedPolls; }
    qint64 &alertWaitSecs() { return e->m_alertWaitSecs; }

    void setClock(const QDateTime &now)
    {
        e->m_clock = [now] {
            return now;
        };
    }

    // The slots.
    void logMessage(const QString &message, const QString &location, int priority)
    {
        e->logMessage(message, location, priority);
    }
    void sendRestApiCommand() { e->sendRestApiCommand(); }
    void startRefreshTimer(quint64 seconds) { e->startRefreshTimer(seconds); }
    void handleAnswer(QNetworkReply *reply) { e->handleRestApiResponse(reply); }
    // Lets the engine read `reply` while it arrives, as it does with the replies it sends for.
    void watchAnswer(QNetworkReply *reply) { e->watchAnswer(reply); }
    HostLookup &hostLookup() { return e->m_hostLookup; }
    int &hostLookupLimitMs() { return e->m_hostLookupLimitMs; }
    void deliver() { e->copyFile(); }

    // One poll outside the timer, as the settings flow sends it.
    void poll()
    {
        e->m_refreshTimer->stop();
        e->sendRestApiCommand();
    }
    // One poll; true once its answer (or its failure) is processed and the timer is armed again.
    bool pollAndWait(int timeoutMs = 30000)
    {
        poll();
        return QTest::qWaitFor([this] { return e->m_refreshTimer->isActive(); }, timeoutMs);
    }

private:
    PollCycle *e;
};
