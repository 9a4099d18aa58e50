#include "cdr/cdranswerstream.h"
#include "mainwindow/mainwindow.h"
#include "rekordo/rekordo.h"
#include "settings/settingswdg.h"
#include "ui_mainwindow.h"

#include <QFile>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QScopedPointer>
#include <QTimer>

namespace {
// Set on a reply whose answer could not be read while it arrived: it is read once it has finished.
const char *const kReadWhenFinished = "tqcReadWhenFinished";
// How much of an answer the network layer holds before it waits for the lines to be written.
constexpr qint64 AnswerReadBuffer = 1 << 20;
// How much of an answer is taken at one go; the event loop runs before the next slice. The network layer may have
// read far ahead before it took the limit above.
constexpr qint64 AnswerSlice = 1 << 20;

QString statusStamp(const QDateTime &now)
{
    return now.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}
} // namespace

void MainWindow::showPollFailure(const QString &errorText, int errorCode, const QString &advice)
{
    const QString now = statusStamp(currentDateTime());
    // The advice comes first, the technical text and its code after it; the tooltip has room for the advice alone.
    const QString reason = advice.isEmpty() ? errorText : advice;
    if (m_trayIcon)
        m_trayIcon->setToolTip(tr("Ultimo agg. (%1) NON riuscito").arg(now) + QLatin1Char('\n') + reason);
    m_ui->lblStatus->setText(tr("Ultimo agg. (%1) NON riuscito:\n%2 (errore %3)")
                                 .arg(now, advice.isEmpty() ? errorText : advice + QLatin1Char('\n') + errorText,
                                      QString::number(errorCode)));
    notePollFailed(errorText);
}

void MainWindow::watchAnswer(QNetworkReply *reply)
{
    // The exchange is read no faster than the lines are written: the network layer holds this much, then waits.
    reply->setReadBufferSize(AnswerReadBuffer);
    // The network layer takes the limit only once it has started the request, which for a request with a body
    // happens later: set before that, the limit is lost and the whole answer can pile up unread. It is told
    // again when the exchange's headers arrive, before the body.
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply] { reply->setReadBufferSize(AnswerReadBuffer); });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { readAnswer(reply); });
}

// The answer's lines go to quarnCdr.tmp as they arrive, so that no answer is ever held whole in memory. They count
// only when the answer has finished well (handleRestApiResponse); until then nothing but the temporary file moves.
void MainWindow::readAnswer(QNetworkReply *reply)
{
    settleHandOver();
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
    noteSavedPosition();
    auto answer = std::make_unique<CdrAnswerStream>(pollState());
    if (!answer->open(spool())) {
        // Told when the answer has finished, as the handling of a finished answer tells it.
        reply->setProperty(kReadWhenFinished, true);
        return;
    }
    m_answer = std::move(answer);
    m_answerReply = reply;
    readAnswerSlice(reply);
}

void MainWindow::readAnswerSlice(QNetworkReply *reply)
{
    // A slice asked for earlier finds the answer handled meanwhile: nothing is left to read.
    if (!m_answer || m_answerReply != reply)
        return;
    m_answer->read(*reply, AnswerSlice);
    if (reply->bytesAvailable() > 0)
        later(reply, &MainWindow::readAnswerSlice);
}

void MainWindow::later(QNetworkReply *reply, void (MainWindow::*step)(QNetworkReply *))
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

void MainWindow::takeBackAnswer(CdrAnswerStream &answer)
{
    if (!answer.rollBack(spool()))
        logCutFailure(answer.rollBackError());
}

void MainWindow::logCutFailure(const QString &error)
{
    logMessage(QStringLiteral("Cutting the answer off quarnCdr.tmp FAILED: %1; it is never delivered and is cut "
                              "before the next answer.")
                   .arg(error),
               QStringLiteral("void MainWindow::handleRestApiResponse(QNetworkReply*)"), RKDO::LOG_CRITICAL);
}

void MainWindow::handleRestApiResponse(QNetworkReply *reply)
{
    const QString where = QString::fromLatin1(Q_FUNC_INFO);
    // The answer before this one is done with first: its hand-over, its status, its timer.
    settleHandOver();
    if (m_answer && m_answerReply != reply) {
        m_waitingAnswers.append(reply);
        return;
    }
    if (m_answer && reply->error() == QNetworkReply::NoError && reply->bytesAvailable() > AnswerSlice) {
        // Much of the answer is still unread: it is taken a slice at a time, the event loop running in between,
        // and the answer is handled once the rest is small.
        m_answer->read(*reply, AnswerSlice);
        later(reply, &MainWindow::handleRestApiResponse);
        return;
    }
    // The reply belongs to the manager; it is not needed once read.
    const QScopedPointer<QNetworkReply, QScopedPointerDeleteLater> release(reply);
    std::unique_ptr<CdrAnswerStream> answer = std::move(m_answer);
    m_answerReply = nullptr;
    // Answers that finished meanwhile are handled next, one by one, each from the position this one leaves.
    // An answer still arriving meanwhile waits with a full read buffer, and no new data tells it: it is read next.
    const auto handleWaiting = qScopeGuard([this, reply] {
        while (!m_waitingAnswers.isEmpty()) {
            const QPointer<QNetworkReply> next = m_waitingAnswers.takeFirst();
            if (next) {
                later(next, &MainWindow::handleRestApiResponse);
                return;
            }
        }
        const QList<QNetworkReply *> replies = m_networkManager.findChildren<QNetworkReply *>();
        for (QNetworkReply *other : replies) {
            if (other != reply && !other->isFinished() && other->bytesAvailable() > 0) {
                later(other, &MainWindow::readAnswer);
                return;
            }
        }
    });

    if (reply->error() != QNetworkReply::NoError) {
        // A failed or cut answer leaves nothing: the lines it brought so far are taken back.
        if (answer)
            takeBackAnswer(*answer);
        logMessage(QStringLiteral("REST API FAILED: %1").arg(reply->errorString()), where, RKDO::LOG_CRITICAL);
        showPollFailure(reply->errorString(), int(reply->error()), pollFailureAdvice(*reply));
        startRefreshTimer(m_updateInterval);
        return;
    }
    logMessage(QStringLiteral("API response is correct"), where, RKDO::LOG_INFO);
    if (!answersCurrentPosition(*reply)) {
        if (answer)
            takeBackAnswer(*answer);
        return;
    }

    if (!answer) {
        noteSavedPosition();
        answer = std::make_unique<CdrAnswerStream>(pollState());
        if (!answer->open(spool())) {
            if (takeBackLostCalls()) {
                // This answer was asked for beyond the lost calls: it goes, and they are asked for again at once.
                startRepollTimer();
                return;
            }
            logMessage(QStringLiteral("Opening %1 in write mode FAILED: %2")
                           .arg(answer->failedFileName(), answer->errorString()),
                       where, RKDO::LOG_CRITICAL);
            showPollFailure(answer->errorString(), answer->error());
            // Re-armed like every other outcome: a poll sent while the timer was stopped must not be the last one.
            startRefreshTimer(m_updateInterval);
            return;
        }
    }
    logMessage(QStringLiteral("quarnCdr.tmp successfully opened in write mode."), where, RKDO::LOG_DEBUG);

    const CdrPollState &start = answer->start();
    if (CdrPosition{start.lastCallId, start.reorderCallId, start.fromDate, start.fromTime} !=
        CdrPosition{m_lastCallId, m_reorderCallId, m_fromDate, m_fromTime}) {
        // The settings moved the position while the answer arrived: its lines were chosen against the old one.
        // The poll the settings sent asks from the new one.
        takeBackAnswer(*answer);
        logMessage(QStringLiteral("The poll position was changed while the answer arrived; the answer is dropped."),
                   where, RKDO::LOG_WARNING);
        startRefreshTimer(m_updateInterval);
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
        showPollFailure(answer->errorString(), answer->error());
        startRefreshTimer(m_updateInterval);
        return;
    }
    logMessage(QStringLiteral("QuarnCdr.tmp closed."), where, RKDO::LOG_DEBUG);

    const CdrPollState &state = answer->state();
    const bool wroteLines = state.importedLines != m_importedLines;
    m_poll = state;
    // The panel follows written lines only; once per answer is enough.
    if (wroteLines)
        updateStatusPanel();

    if (m_callLimit != 0 && answer->parsedLines() == m_callLimit) {
        // A full batch: more calls may be waiting.
        notePollSucceeded();
        startRepollTimer();
        return;
    }

    if (m_pendingLines > 0) {
        logMessage(QStringLiteral("%1 lines successfully written. Let's copy the temporary file in the targer folder.")
                       .arg(m_pendingLines),
                   where, RKDO::LOG_INFO);
        // The position reaches tqc.ini with the delivery (copyFile), never ahead of it.
        copyFile();
    } else {
        logMessage(QStringLiteral("No new lines to write."), where, RKDO::LOG_INFO);
    }

    // Told once the lines are in quarnCdr.txt (or the hand-over failed and retries).
    afterHandOver([this] {
        showAnswerDone(m_pendingLines);
        m_pendingLines = 0;
        startRefreshTimer(m_updateInterval);
    });
}
