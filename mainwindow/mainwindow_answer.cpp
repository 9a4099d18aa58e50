#include "cdr/cdranswer.h"
#include "mainwindow/mainwindow.h"
#include "settings/settingswdg.h"
#include "ui_mainwindow.h"

#include <QFile>
#include <QNetworkReply>
#include <QScopedPointer>
#include <QTimer>

namespace {
QString statusStamp(const QDateTime &now)
{
    return now.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}
} // namespace

void MainWindow::showPollFailure(const QString &errorText, int errorCode)
{
    const QString now = statusStamp(currentDateTime());
    if (m_trayIcon)
        m_trayIcon->setToolTip(tr("Ultimo agg. (%1) NON riuscito").arg(now));
    m_ui->lblStatus->setText(
        tr("Ultimo agg. (%1) NON riuscito:\n%2 (errore %3)").arg(now, errorText, QString::number(errorCode)));
    notePollFailed(errorText);
}

void MainWindow::handleRestApiResponse(QNetworkReply *reply)
{
    const QString where = QString::fromLatin1(Q_FUNC_INFO);
    // The reply belongs to the manager; it is not needed once read.
    const QScopedPointer<QNetworkReply, QScopedPointerDeleteLater> release(reply);

    if (reply->error() != QNetworkReply::NoError) {
        logMessage(QStringLiteral("REST API FAILED: %1").arg(reply->errorString()), where, 10);
        showPollFailure(reply->errorString(), int(reply->error()));
        startRefreshTimer(m_updateInterval);
        return;
    }
    logMessage(QStringLiteral("API response is correct"), where, 1000);
    if (!answersCurrentPosition(*reply))
        return;

    noteSavedPosition();
    QFile tmp;
    if (!spool().openForAppend(tmp)) {
        if (takeBackLostCalls()) {
            // This answer was asked for beyond the lost calls: it goes, and they are asked for again at once.
            startRefreshTimer(5);
            if (m_repollDelayMs != 5000)
                m_refreshTimer->start(m_repollDelayMs);
            return;
        }
        logMessage(
            QStringLiteral("Opening %1 in write mode FAILED: %2").arg(spool().failedFileName(), spool().errorString()),
            where, 10);
        showPollFailure(spool().errorString(), int(spool().error()));
        // Re-armed like every other outcome: a poll sent while the timer was stopped must not be the last one.
        startRefreshTimer(m_updateInterval);
        return;
    }
    logMessage(QStringLiteral("quarnCdr.tmp successfully opened in write mode."), where, 10000);

    CdrPollState state{m_lastCallId, m_reorderCallId, m_fromDate, m_fromTime, m_importedLines, m_pendingLines};
    CdrAnswerProcessor answer(
        state, [this, &where](const QString &message, int priority) { logMessage(message, where, priority); });
    // The answer counts once its lines are on disk and the journal holds the position they reach.
    const bool written = answer.process(*reply, tmp);
    if (!written ||
        !spool().commitAppend(tmp, {state.lastCallId, state.reorderCallId, state.fromDate, state.fromTime})) {
        // Lines the file did not take would be lost behind an advanced position: take the whole answer back and
        // ask for it again at the next poll.
        const QString error = written ? spool().errorString() : tmp.errorString();
        const int code = written ? int(spool().error()) : int(tmp.error());
        const QString file = written ? spool().failedFileName() : QStringLiteral("quarnCdr.tmp");
        logMessage(QStringLiteral("Writing %1 FAILED: %2").arg(file, error), where, 10);
        if (!spool().rollBackAppend(tmp))
            logMessage(
                QStringLiteral("Cutting the answer off quarnCdr.tmp FAILED: %1; it is never delivered and is cut "
                               "before the next answer.")
                    .arg(spool().errorString()),
                where, 10);
        showPollFailure(error, code);
        startRefreshTimer(m_updateInterval);
        return;
    }
    tmp.close();
    logMessage(QStringLiteral("QuarnCdr.tmp closed."), where, 10000);

    const bool wroteLines = state.importedLines != m_importedLines;
    m_lastCallId = state.lastCallId;
    m_reorderCallId = state.reorderCallId;
    m_fromDate = state.fromDate;
    m_fromTime = state.fromTime;
    m_importedLines = state.importedLines;
    m_pendingLines = state.pendingLines;
    // The panel follows written lines only; once per answer is enough, nothing can paint while it is read.
    if (wroteLines)
        updateStatusPanel();

    if (m_callLimit != 0 && answer.parsedLines() == m_callLimit) {
        // A full batch: more calls may be waiting.
        notePollSucceeded();
        startRefreshTimer(5);
        if (m_repollDelayMs != 5000)
            m_refreshTimer->start(m_repollDelayMs);
        return;
    }

    if (m_pendingLines > 0) {
        logMessage(QStringLiteral("%1 lines successfully written. Let's copy the temporary file in the targer folder.")
                       .arg(m_pendingLines),
                   where, 1000);
        // The position reaches tqc.ini with the delivery (copyFile), never ahead of it.
        copyFile();
    } else {
        logMessage(QStringLiteral("No new lines to write."), where, 1000);
    }

    showAnswerDone(m_pendingLines);
    m_pendingLines = 0;
    startRefreshTimer(m_updateInterval);
}
