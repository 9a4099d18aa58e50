#include "mainwindow/mainwindow.h"
#include "rekordo/rekordo.h"

#include "cdr/cdrdurable.h"
#include "settings/settingswdg.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

CdrSpool &MainWindow::spool()
{
    // The spool is the hand-over thread's until it has ended.
    if (m_handOver && m_handOver->thread.joinable())
        m_handOver->thread.join();
    // The journal lives beside tqc.ini, out of reach of whatever empties the temporary folder.
    if (!m_spool || m_spool->tmpPath() != m_tmpFilePath)
        m_spool = std::make_unique<CdrSpool>(m_tmpFilePath,
                                             QDir::current().absoluteFilePath(QStringLiteral("quarnCdr.journal")));
    return *m_spool;
}

QString MainWindow::positionText(const CdrPosition &position)
{
    return QStringLiteral("last call id %1, from %2 %3, reorder call id %4")
        .arg(QString::number(position.lastCallId), position.fromDate.toString(QStringLiteral("yyyy-MM-dd")),
             position.fromTime.toString(QStringLiteral("HH:mm:ss")), QString::number(position.reorderCallId));
}

void MainWindow::setPosition(const CdrPosition &position)
{
    m_lastCallId = position.lastCallId;
    m_reorderCallId = position.reorderCallId;
    m_fromDate = position.fromDate;
    m_fromTime = position.fromTime;
}

void MainWindow::savePosition(const CdrPosition &position)
{
    m_settingsWdg->saveProgress(position.lastCallId, position.reorderCallId, position.fromDate, position.fromTime);
    if (!noteSavedPosition())
        logMessage(QStringLiteral("Saving the poll position in tqc.ini FAILED; quarnCdr.journal keeps it."),
                   QString::fromLatin1(Q_FUNC_INFO), RKDO::LOG_CRITICAL);
}

bool MainWindow::takeBackLostCalls()
{
    const qint64 gone = spool().waitingGoneBytes();
    if (gone == 0)
        return false;
    // tqc.ini holds the position of the delivered calls only: the lost ones come again from there.
    spool().forgetWaiting();
    setPosition(settingsPosition());
    ++m_positionEpoch;
    m_pendingLines = 0;
    if (m_copyRetryTimer)
        m_copyRetryTimer->stop();
    logMessage(QStringLiteral("quarnCdr.tmp lost %1 bytes of calls not yet delivered (removed from outside, e.g. the "
                              "temporary folder was emptied); asking for them again from %2.")
                   .arg(QString::number(gone), positionText(settingsPosition())),
               QString::fromLatin1(Q_FUNC_INFO), RKDO::LOG_CRITICAL);
    updateStatusPanel();
    return true;
}

bool MainWindow::answersCurrentPosition(const QNetworkReply &reply)
{
    const QVariant epoch = reply.request().attribute(QNetworkRequest::User);
    if (!epoch.isValid() || epoch.value<quint64>() == m_positionEpoch)
        return true;
    logMessage(QStringLiteral("The answer to a request made before the poll position was set back is dropped."),
               QString::fromLatin1(Q_FUNC_INFO), RKDO::LOG_WARNING);
    // The cycle goes on: this may have been the only request under way.
    if (!m_refreshTimer->isActive()) {
        startRepollTimer();
    }
    return false;
}

void MainWindow::copyFile()
{
    // A retry comes from the retry timer; any other call is a first attempt.
    const bool retry = m_copyRetryTimer && sender() == m_copyRetryTimer;
    // One hand-over at a time.
    settleHandOver();
    const QString output = m_txtDir + QLatin1String("/quarnCdr.txt");
    CdrSpool &spool = this->spool();
    const CdrJournal &journal = spool.journal();
    if (journal.tmpSize - journal.delivered >= m_backgroundHandOverBytes) {
        m_handOver = std::make_unique<BackgroundHandOver>();
        m_handOver->retry = retry;
        BackgroundHandOver *job = m_handOver.get();
        job->thread = std::thread([this, job, &spool, output] {
            job->outcome = spool.deliver(output);
            job->failedFile = spool.failedFileName();
            job->error = spool.errorString();
            // Handled on the window's thread; dropped with the window, which waits for this thread first.
            QMetaObject::invokeMethod(
                this, [this] { settleHandOver(); }, Qt::QueuedConnection);
        });
        return;
    }
    const CdrSpool::Outcome outcome = spool.deliver(output);
    finishHandOver(outcome, retry, spool.failedFileName(), spool.errorString());
}

void MainWindow::settleHandOver()
{
    if (!m_handOver)
        return;
    const std::unique_ptr<BackgroundHandOver> job = std::move(m_handOver);
    if (job->thread.joinable()) // spool() may have waited for it already
        job->thread.join();
    finishHandOver(job->outcome, job->retry, job->failedFile, job->error);
    if (job->then)
        job->then();
}

void MainWindow::afterHandOver(std::function<void()> then)
{
    if (m_handOver)
        m_handOver->then = std::move(then);
    else
        then();
}

void MainWindow::finishHandOver(const CdrSpool::Outcome &outcome, bool retry, const QString &failedFile,
                                const QString &error)
{
    // Logged where the hand-over has always been logged from.
    const QString where = QStringLiteral("void MainWindow::copyFile()");
    // What reached the file the reader took counts as delivered; the rest goes into the new file.
    if (outcome.taken && outcome.takenPartialBytes > 0)
        logMessage(QStringLiteral("The reader took a quarnCdr.txt ending in a partial line of %1 bytes; that line goes "
                                  "again whole into the new quarnCdr.txt.")
                       .arg(outcome.takenPartialBytes),
                   where, RKDO::LOG_WARNING);
    else if (outcome.taken)
        logMessage(QStringLiteral("The reader took quarnCdr.txt during an unfinished hand-over; what reached it counts "
                                  "as delivered, the rest goes into the new quarnCdr.txt."),
                   where, RKDO::LOG_WARNING);
    if (outcome.takenInDoubtBytes > 0)
        logMessage(QStringLiteral("The hand-over was interrupted before quarnCdr.txt was taken: its last %1 bytes of "
                                  "whole lines may or may not have reached the file taken; they count as delivered.")
                       .arg(outcome.takenInDoubtBytes),
                   where, RKDO::LOG_CRITICAL);
    if (outcome.stopped) {
        logMessage(QStringLiteral("Hand-over stopped at the end of the program; the rest goes at the next start."),
                   where, RKDO::LOG_INFO);
        return;
    }

    if (outcome.delivery == CdrSpool::Delivery::WaitingGone) {
        // The answer that comes next was asked for beyond the lost calls: it is taken back there, the position
        // goes back to tqc.ini's and the calls are asked for again.
        logMessage(QStringLiteral("Hand-over failed: %1: %2").arg(failedFile, error), where, RKDO::LOG_CRITICAL);
        if (m_copyRetryTimer)
            m_copyRetryTimer->stop();
        return;
    }

    // A first attempt without a temporary file fails like one that cannot read it; a retry that finds none ends the
    // chain instead (the lines went with an earlier attempt).
    const bool missingTmp = outcome.delivery == CdrSpool::Delivery::NothingToDeliver && !retry;
    if (outcome.delivery == CdrSpool::Delivery::Failed || missingTmp) {
        // The reason first, as a note to the error entry that closes the attempt.
        if (!missingTmp)
            logMessage(QStringLiteral("Hand-over failed: %1: %2").arg(failedFile, error), where, RKDO::LOG_INFO);
        logMessage(QStringLiteral("ERROR in copying quarnCdr.tmp in %1/quarnCdr.txt. Trying again in %2 secs...")
                       .arg(m_txtDir, QString::number(CopyRetryDelaySecs)),
                   where, RKDO::LOG_WARNING);
        armCopyRetry();
        noteDeliveryFailed(missingTmp ? QStringLiteral("quarnCdr.tmp missing") : error);
        return;
    }

    // Delivered, or nothing left to deliver: the retry chain ends here.
    if (m_copyRetryTimer)
        m_copyRetryTimer->stop();
    noteDelivered(retry);
    if (outcome.removed)
        logMessage(QStringLiteral("File quarnCdr.tmp succesfully removed"), where, RKDO::LOG_DEBUG);
    else if (outcome.removeFailed)
        logMessage(QStringLiteral("Deleting quarnCdr.tmp FAILED"), where, RKDO::LOG_WARNING);
    // Only now, with the calls in quarnCdr.txt, does their position reach tqc.ini.
    if (outcome.position)
        savePosition(*outcome.position);
}

void MainWindow::armCopyRetry()
{
    if (!m_copyRetryTimer) {
        m_copyRetryTimer = new QTimer(this);
        m_copyRetryTimer->setSingleShot(true);
        connect(m_copyRetryTimer, &QTimer::timeout, this, &MainWindow::copyFile);
    }
    // One retry pending at a time; it delivers whatever has gathered by then.
    if (!m_copyRetryTimer->isActive())
        m_copyRetryTimer->start(m_copyRetryDelayMs);
}

CdrPosition MainWindow::settingsPosition() const
{
    return {m_settingsWdg->lastCallId(), m_settingsWdg->reorderCallId(), m_settingsWdg->fromDate(),
            m_settingsWdg->fromTime()};
}

void MainWindow::checkSettingsFile()
{
    const QString problem = m_settingsWdg->iniProblem();
    if (problem.isEmpty())
        return;
    const QString where = QString::fromLatin1(Q_FUNC_INFO);
    const CdrJournal &journal = spool().journal();
    const std::optional<CdrPosition> proven = journal.saved ? journal.saved : journal.position;
    if (proven) {
        m_settingsWdg->setProgress(proven->lastCallId, proven->reorderCallId, proven->fromDate, proven->fromTime);
        setPosition(settingsPosition());
        logMessage(QStringLiteral("%1: the poll position is taken from %2 (%3); the other settings are asked for "
                                  "again.")
                       .arg(problem, QDir::toNativeSeparators(spool().journalPath()), positionText(*proven)),
                   where, RKDO::LOG_CRITICAL);
        m_settingsFileNote = tr("tqc.ini era vuoto o illeggibile: posizione ripresa da quarnCdr.journal (ultimo "
                                "CallId %1)")
                                 .arg(proven->lastCallId);
        return;
    }
    m_settingsWdg->requirePositionEntry(true);
    logMessage(QStringLiteral("%1 and no quarnCdr.journal knows the poll position: no poll goes out until the last "
                              "delivered call id or the date to resume from is entered in the settings dialog "
                              "(from call id 0 every call would be delivered again).")
                   .arg(problem),
               where, RKDO::LOG_CRITICAL);
    m_settingsFileNote = tr("tqc.ini era vuoto o illeggibile: nessuna richiesta finché nelle impostazioni non si "
                            "indica l'ultimo CallId consegnato o la data da cui riprendere");
}

bool MainWindow::noteSavedPosition()
{
    // After a successful save the record is what tqc.ini holds; after a failed one tqc.ini holds what it held.
    if (!m_settingsWdg->lastSaveOk())
        return false;
    spool().setSavedPosition(settingsPosition());
    return true;
}

void MainWindow::recoverPollCycle()
{
    const QString where = QString::fromLatin1(Q_FUNC_INFO);
    // tqc.ini as a killed run may have left it (written, renamed, not yet synced) is on the disk before the journal
    // builds on it.
    const QFileInfo ini(QStringLiteral("tqc.ini"));
    syncFile(ini.absoluteFilePath());
    syncDirectory(ini.absolutePath());
    const CdrSpool::Recovery recovery = spool().recover(settingsPosition());
    if (recovery.unreadableJournal)
        logMessage(QStringLiteral("Recovery: %1 cannot be read; quarnCdr.tmp is delivered whole.")
                       .arg(QDir::toNativeSeparators(spool().journalPath())),
                   where, RKDO::LOG_WARNING);
    if (recovery.settingsChanged)
        logMessage(QStringLiteral("Recovery: tqc.ini was changed since the last run; its poll position is kept."),
                   where, RKDO::LOG_WARNING);
    if (!recovery.otherTmpFile.isEmpty())
        logMessage(QStringLiteral("Recovery: %1 describes another temporary file (%2), not %3; it is not applied here.")
                       .arg(QDir::toNativeSeparators(spool().journalPath()),
                            QDir::toNativeSeparators(recovery.otherTmpFile), QDir::toNativeSeparators(m_tmpFilePath)),
                   where, RKDO::LOG_WARNING);
    if (recovery.supersededBytes > 0)
        logMessage(
            QStringLiteral("Recovery: %1 bytes of calls waiting in %2 are not delivered; they are asked for again "
                           "from %3.")
                .arg(QString::number(recovery.supersededBytes), QDir::toNativeSeparators(recovery.setAsideFrom),
                     positionText(settingsPosition())),
            where, RKDO::LOG_CRITICAL);
    if (!recovery.setAsidePath.isEmpty())
        logMessage(
            QStringLiteral("Recovery: %1 holds calls asked for again elsewhere; set aside as %2, never delivered.")
                .arg(QDir::toNativeSeparators(recovery.setAsideFrom), QDir::toNativeSeparators(recovery.setAsidePath)),
            where, RKDO::LOG_WARNING);
    else if (recovery.supersededBytes > 0 && !recovery.setAsideFrom.isEmpty())
        logMessage(QStringLiteral("Recovery: %1 cannot be set aside now; noted in %2, so that it is set aside, not "
                                  "delivered, whenever it is found.")
                       .arg(QDir::toNativeSeparators(recovery.setAsideFrom),
                            QDir::toNativeSeparators(spool().supersededNotePath())),
                   where, RKDO::LOG_WARNING);
    if (recovery.cutBytes > 0 && !recovery.cutFailed)
        logMessage(QStringLiteral("Recovery: removed %1 bytes of an unfinished answer from quarnCdr.tmp; those calls "
                                  "are asked for again.")
                       .arg(recovery.cutBytes),
                   where, RKDO::LOG_WARNING);
    if (recovery.cutFailed)
        logMessage(QStringLiteral("Recovery: %1 bytes of an unfinished answer could not be cut from quarnCdr.tmp (%2); "
                                  "they are never delivered, and those calls are asked for again.")
                       .arg(QString::number(recovery.cutBytes), spool().errorString()),
                   where, RKDO::LOG_CRITICAL);
    if (recovery.lostBytes > 0)
        logMessage(QStringLiteral("Recovery: quarnCdr.tmp lost %1 bytes of calls not yet delivered (removed from "
                                  "outside, e.g. the temporary folder was emptied); asking for them again from %2.")
                       .arg(QString::number(recovery.lostBytes), positionText(settingsPosition())),
                   where, RKDO::LOG_CRITICAL);
    if (recovery.appendFinished)
        logMessage(QStringLiteral("Recovery: the last hand-over to quarnCdr.txt was complete."), where, RKDO::LOG_INFO);
    if (recovery.position) {
        setPosition(*recovery.position);
        logMessage(QStringLiteral("Recovery: poll position restored, %1").arg(positionText(*recovery.position)), where,
                   RKDO::LOG_INFO);
        // Calls that still wait take it to tqc.ini with their hand-over; otherwise it is due now.
        if (!recovery.deliveryPending)
            savePosition(*recovery.position);
    }
    if (recovery.deliveryPending) {
        logMessage(QStringLiteral("Recovery: quarnCdr.tmp holds calls not yet delivered; handing them over."), where,
                   RKDO::LOG_INFO);
        // Without a delivery folder there is nowhere to go yet: the first completed answer delivers them. A file
        // without a journal (left by an older version, or put there by hand) goes like a hand-over retry, shortly
        // after the start: a hand-over asked for meanwhile takes it, and the retry then ends without a word.
        if (!m_txtDir.isEmpty()) {
            if (recovery.legacy)
                armCopyRetry();
            else
                copyFile();
        }
    }
}
