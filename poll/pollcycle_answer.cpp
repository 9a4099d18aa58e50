#include "cdr/cdranswerstream.h"
#include "poll/pollcycle.h"
#include "poll/loglocations.h"
#include "rekordo/rekordo.h"
#include "settings/settingsini.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QScopedPointer>
#include <QTimer>

#include <memory>

namespace {
// Set on a reply whose answer could not be read while it arrived: it is read once it has finished.
const char *const kReadWhenFinished = "tqcReadWhenFinished";
// Set on a reply whose answer was refused (too slow, a line too long): why, told as the poll's error.
const char *const kRefusal = "tqcRefusal";
// How often an unfinished answer's pace is looked at.
constexpr int PaceCheckMs = 250;
// How much of an answer the network layer holds before it waits for the lines to be written.
constexpr qint64 AnswerReadBuffer = 1 << 20;
// How much of an answer is taken at one go; the event loop runs before the next slice. The network layer may have
// read far ahead before it took the limit above.
constexpr qint64 AnswerSlice = 1 << 20;

QString lineTooLongText()
{
    return QStringLiteral("CDR answer line longer than %1 bytes: answer refused").arg(CdrAnswerProcessor::MaxLineBytes);
}

QString statusStamp(const QDateTime &now)
{
    return now.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}
} // namespace

void PollCycle::showPollFailure(const QString &errorText, QNetworkReply::NetworkError errorCode, const QString &advice)
{
    showFailedPoll(errorText, int(errorCode), false, advice);
}

void PollCycle::showFileFailure(const CdrFileError &failure)
{
    showFailedPoll(failure.errorString, int(failure.error), true, QString());
}

void PollCycle::showFailedPoll(const QString &errorText, int errorCode, bool fileError, const QString &advice)
{
    m_sinceLastPoll.start();
    m_lastPollError = errorText;
    const QString now = statusStamp(currentDateTime());
    // The status line and the tooltip say what they always said (monitoring and people read them as they are);
    // the explanation goes on the line below the status.
    setToolTip(tr("Ultimo agg. (%1) NON riuscito").arg(now));
    setStatus(tr("Ultimo agg. (%1) NON riuscito:\n%2 (errore %3)").arg(now, errorText, QString::number(errorCode)),
              advice);
    notePollFailed(errorText);
    emit pollFailed(errorText, errorCode, fileError);
}

void PollCycle::watchAnswer(QNetworkReply *reply)
{
    // The exchange is read no faster than the lines are written: the network layer holds this much, then waits.
    reply->setReadBufferSize(AnswerReadBuffer);
    // The network layer takes the limit only once it has started the request, which for a request with a body
    // happens later: set before that, the limit is lost and the whole answer can pile up unread. It is told
    // again when the exchange's headers arrive, before the body.
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply] { reply->setReadBufferSize(AnswerReadBuffer); });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { readAnswer(reply); });
    watchAnswerPace(reply);
}

// Answers are handled one at a time, so an answer that never ends would hold back every later one for good, and
// on the first poll (the timer is armed only once an answer is handled) stop polling altogether. A fixed time
// limit would have to allow the largest backlog over the slowest link, hours, and let a trickle block delivery
// that long; a shorter one would refuse a large real answer at every poll, for ever. So the answer is held to an
// average rate instead, which catches a trickle within minutes whatever the answer's size, while a real answer
// passes over any usable link; and a cap of hours bounds a sender that paces itself just above the floor. An answer
// waiting unread behind another one holds a full read buffer meanwhile, which keeps it above the floor for a quarter
// of an hour; should it wait longer it fails like any failed poll and is asked for again. The seams are read at
// every check, so a test may shorten them after the request was sent.
void PollCycle::watchAnswerPace(QNetworkReply *reply)
{
    struct Pace
    {
        QElapsedTimer sent;
        qint64 received = 0;
    };
    const auto pace = std::make_shared<Pace>();
    pace->sent.start();
    connect(reply, &QNetworkReply::downloadProgress, reply,
            [pace](qint64 received, qint64) { pace->received = received; });
    auto *check = new QTimer(reply);
    connect(reply, &QNetworkReply::finished, check, &QTimer::stop);
    connect(check, &QTimer::timeout, this, [this, reply, pace] {
        if (reply->isFinished())
            return;
        const qint64 elapsedMs = pace->sent.elapsed();
        if (elapsedMs >= m_answerCapMs) {
            refuseAnswer(
                reply,
                QStringLiteral("CDR answer not finished within %1 s: request aborted").arg(m_answerCapMs / 1000));
        } else if (elapsedMs >= m_answerGraceMs && pace->received * 1000 < m_answerMinBytesPerSec * elapsedMs) {
            refuseAnswer(reply, QStringLiteral("CDR answer too slow: %1 bytes in %2 s, less than %3 bytes/s: "
                                               "request aborted")
                                    .arg(pace->received)
                                    .arg(elapsedMs / 1000)
                                    .arg(m_answerMinBytesPerSec));
        }
    });
    check->start(PaceCheckMs);
}

void PollCycle::refuseAnswer(QNetworkReply *reply, const QString &reason, bool abortReply)
{
    if (!reply->property(kRefusal).toString().isEmpty())
        return;
    reply->setProperty(kRefusal, reason);
    // Finishes the reply with an error at once; its handling (a queued call) reads the reason. A finished reply
    // is already on its way there.
    if (abortReply && !reply->isFinished())
        reply->abort();
}

// The answer's lines go to quarnCdr.tmp as they arrive, so that no answer is ever held whole in memory. They count
// only when the answer has finished well (handleRestApiResponse); until then nothing but the temporary file moves.
void PollCycle::readAnswer(QNetworkReply *reply)
{
    // The spool is the hand-over's while it runs: the answer waits in its reply, and is read once it has ended.
    if (m_handOver || m_shutDown)
        return;
    if (m_answer) {
        // One answer at a time: another one waits in its reply until this one is handled.
        if (m_answerReply == reply)
            readAnswerSlice(reply);
        return;
    }
    // An error status ends as a failed reply: the exchange's error page is never read as lines.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status >= 400 || reply->property(kReadWhenFinished).toBool())
        return;
    auto answer = std::make_unique<CdrAnswerStream>(m_poll);
    if (!answer->open(spool())) {
        // Told when the answer has finished, as the handling of a finished answer tells it.
        reply->setProperty(kReadWhenFinished, true);
        return;
    }
    m_answer = std::move(answer);
    m_answerReply = reply;
    readAnswerSlice(reply);
}

void PollCycle::readAnswerSlice(QNetworkReply *reply)
{
    // A slice asked for earlier finds the answer handled meanwhile: nothing is left to read.
    if (!m_answer || m_answerReply != reply || m_handOver)
        return;
    m_answer->read(*reply, AnswerSlice);
    if (m_answer->lineTooLong()) {
        // The rest is not read, nor left to pile up in the reply.
        refuseAnswer(reply, lineTooLongText());
        return;
    }
    if (reply->bytesAvailable() > 0)
        later(reply, &PollCycle::readAnswerSlice);
}

void PollCycle::later(QNetworkReply *reply, void (PollCycle::*step)(QNetworkReply *))
{
    const QPointer<QNetworkReply> guarded = reply;
    QMetaObject::invokeMethod(
        this,
        [this, guarded, step] {
            if (guarded)
                (this->*step)(guarded);
        },
        Qt::QueuedConnection);
}

void PollCycle::takeBackAnswer(CdrAnswerStream &answer)
{
    if (!answer.rollBack(spool()))
        logCutFailure(answer.rollBackError());
}

void PollCycle::logCutFailure(const QString &error)
{
    logMessage(QStringLiteral("Cutting the answer off quarnCdr.tmp FAILED: %1; it is never delivered and is cut "
                              "before the next answer.")
                   .arg(error),
               QString::fromLatin1(LogLocation::HandleRestApiResponse), RKDO::LOG_CRITICAL);
}

void PollCycle::failPoll(CdrAnswerStream *answer, const QString &errorText, QNetworkReply::NetworkError errorCode,
                         const QString &advice)
{
    // A failed or cut answer leaves nothing: the lines it brought so far are taken back.
    if (answer)
        takeBackAnswer(*answer);
    logMessage(QStringLiteral("REST API FAILED: %1").arg(errorText),
               QString::fromLatin1(LogLocation::HandleRestApiResponse), RKDO::LOG_CRITICAL);
    showPollFailure(errorText, errorCode, advice);
    startRefreshTimer(m_updateInterval);
}

// After `done` was handled: answers that finished meanwhile are handled next, one by one, each from the position the
// one before leaves. An answer still arriving meanwhile waits with a full read buffer, and no new data tells it: it is
// read next.
void PollCycle::handleNextWaiting(QNetworkReply *done)
{
    while (!m_waitingAnswers.isEmpty()) {
        const QPointer<QNetworkReply> next = m_waitingAnswers.takeFirst();
        if (next) {
            later(next, &PollCycle::handleRestApiResponse);
            return;
        }
    }
    const QList<QNetworkReply *> replies = m_networkManager.findChildren<QNetworkReply *>();
    for (QNetworkReply *other : replies) {
        if (other != done && !other->isFinished() && other->bytesAvailable() > 0) {
            later(other, &PollCycle::readAnswer);
            return;
        }
    }
}

void PollCycle::resumeAnswers()
{
    if (!m_answer) {
        handleNextWaiting(nullptr);
        return;
    }
    // The answer under way goes on first: handled if it finished meanwhile, else read on; the others wait for it.
    const int finished = m_waitingAnswers.indexOf(m_answerReply);
    if (finished >= 0)
        later(m_waitingAnswers.takeAt(finished), &PollCycle::handleRestApiResponse);
    else if (m_answerReply && m_answerReply->bytesAvailable() > 0)
        later(m_answerReply, &PollCycle::readAnswerSlice);
}

void PollCycle::handleRestApiResponse(QNetworkReply *reply)
{
    const QString where = QString::fromLatin1(LogLocation::HandleRestApiResponse);
    // The answer before this one is done with first: its hand-over, its status, its timer. Meanwhile this one waits.
    if (m_shutDown)
        return;
    if (m_handOver || (m_answer && m_answerReply != reply)) {
        m_waitingAnswers.append(reply);
        return;
    }
    if (m_answer && reply->error() == QNetworkReply::NoError && !m_answer->lineTooLong() &&
        reply->bytesAvailable() > AnswerSlice) {
        // Much of the answer is still unread: it is taken a slice at a time, the event loop running in between,
        // and the answer is handled once the rest is small.
        m_answer->read(*reply, AnswerSlice);
        if (!m_answer->lineTooLong()) {
            later(reply, &PollCycle::handleRestApiResponse);
            return;
        }
    }
    // The reply belongs to the manager; it is not needed once read.
    const QScopedPointer<QNetworkReply, QScopedPointerDeleteLater> release(reply);
    std::unique_ptr<CdrAnswerStream> answer = std::move(m_answer);
    m_answerReply = nullptr;
    // Answers that finished meanwhile are handled next, one by one, each from the position this one leaves.
    // An answer still arriving meanwhile waits with a full read buffer, and no new data tells it: it is read next.
    const auto handleWaiting = qScopeGuard([this, reply] { handleNextWaiting(reply); });

    // A refused answer is told by why it was refused, not by the abort that ended it.
    QString refusal = reply->property(kRefusal).toString();
    if (refusal.isEmpty() && answer && answer->lineTooLong())
        refusal = lineTooLongText();
    if (reply->error() != QNetworkReply::NoError || !refusal.isEmpty()) {
        failPoll(answer.get(), refusal.isEmpty() ? reply->errorString() : refusal,
                 reply->error() != QNetworkReply::NoError ? reply->error() : QNetworkReply::OperationCanceledError,
                 refusal.isEmpty() ? pollFailureAdvice(*reply) : QString());
        return;
    }
    logMessage(QStringLiteral("API response is correct"), where, RKDO::LOG_INFO);
    if (!answersCurrentPosition(*reply)) {
        dropStaleAnswer();
        if (answer)
            takeBackAnswer(*answer);
        return;
    }

    if (!answer) {
        answer = std::make_unique<CdrAnswerStream>(m_poll);
        if (!answer->open(spool())) {
            if (takeBackLostCalls()) {
                // This answer was asked for beyond the lost calls: it goes, and they are asked for again at once.
                startRepollTimer();
                return;
            }
            logMessage(QStringLiteral("Opening %1 in write mode FAILED: %2")
                           .arg(answer->failedFileName(), answer->errorString()),
                       where, RKDO::LOG_CRITICAL);
            showFileFailure(answer->failure());
            // Re-armed like every other outcome: a poll sent while the timer was stopped must not be the last one.
            startRefreshTimer(m_updateInterval);
            return;
        }
    }
    logMessage(QStringLiteral("quarnCdr.tmp successfully opened in write mode."), where, RKDO::LOG_DEBUG);

    const CdrPollState &start = answer->start();
    if (CdrPosition{start.lastCallId, start.reorderCallId, start.fromDate, start.fromTime} != currentPosition()) {
        // The settings moved the position while the answer arrived: its lines were chosen against the old one.
        // The poll the settings sent asks from the new one.
        takeBackAnswer(*answer);
        logMessage(QStringLiteral("The poll position was changed while the answer arrived; the answer is dropped."),
                   where, RKDO::LOG_WARNING);
        startRefreshTimer(m_updateInterval);
        return;
    }

    answer->read(*reply);
    if (answer->lineTooLong()) {
        failPoll(answer.get(), lineTooLongText(), QNetworkReply::OperationCanceledError);
        return;
    }
    // The answer counts once its lines are on disk and the journal holds the position they reach.
    const bool committed = answer->commit(spool(), *reply);
    answer->releaseLog([this, &where](const QString &message, int priority) { logMessage(message, where, priority); });
    if (!committed) {
        // Lines the file did not take would be lost behind an advanced position: the whole answer was taken back,
        // to be asked for again at the next poll.
        logMessage(QStringLiteral("Writing %1 FAILED: %2").arg(answer->failedFileName(), answer->errorString()), where,
                   RKDO::LOG_CRITICAL);
        if (answer->rollBackFailed())
            logCutFailure(answer->rollBackError());
        showFileFailure(answer->failure());
        startRefreshTimer(m_updateInterval);
        return;
    }
    logMessage(QStringLiteral("QuarnCdr.tmp closed."), where, RKDO::LOG_DEBUG);

    const CdrPollState &state = answer->state();
    const bool wroteLines = state.importedLines != m_poll.importedLines;
    // Committed to quarnCdr.tmp: they count as delivered once a hand-over has put them into quarnCdr.txt.
    m_undeliveredLines += state.importedLines - m_poll.importedLines;
    m_poll = state;
    // The panel follows written lines only; once per answer is enough.
    if (wroteLines)
        emit countersChanged();

    const quint64 asked = askedCallLimit(*reply);
    // A V3 or V4 request carries no limit: the exchange sent every call it has from that day, so a batch of repeats
    // only would come back the same however it is asked for. It ends the poll instead of re-polling for ever.
    if (asked != 0 && answer->parsedLines() == asked && (wroteLines || limitWasSent(*reply))) {
        // A full batch: more calls may be waiting.
        if (wroteLines) {
            m_limitWidened = false;
        } else {
            // All of them came before (they share the last call's end second): asked the same, the exchange
            // would send them again. The next request asks for more.
            m_limitWidened = true;
            m_widenedLimit = widenedCallLimit(asked, SettingsIni::maxCallLimit);
            m_widenedFrom = m_callLimit;
            logMessage(QStringLiteral("Every call of a full batch of %1 was delivered before; asking for %2.")
                           .arg(QString::number(asked), m_widenedLimit == 0
                                                            ? QStringLiteral("every call without a limit")
                                                            : QStringLiteral("%1 calls").arg(m_widenedLimit)),
                       where, RKDO::LOG_WARNING);
        }
        notePollSucceeded();
        startRepollTimer();
        return;
    }
    m_limitWidened = false;

    if (m_poll.pendingLines > 0) {
        logMessage(QStringLiteral("%1 lines successfully written. Let's copy the temporary file in the targer folder.")
                       .arg(m_poll.pendingLines),
                   where, RKDO::LOG_INFO);
        // The position reaches tqc.ini with the delivery (copyFile), never ahead of it.
        copyFile();
    } else {
        logMessage(QStringLiteral("No new lines to write."), where, RKDO::LOG_INFO);
    }

    // Told once the lines are in quarnCdr.txt (or the hand-over failed and retries).
    afterHandOver([this] {
        const quint64 lines = m_poll.pendingLines;
        showAnswerDone(lines);
        m_poll.pendingLines = 0;
        startRefreshTimer(m_updateInterval);
        emit answerDone(lines);
    });
}
