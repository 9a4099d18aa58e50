#include "poll/loglocations.h"
#include "poll/pollcycle.h"
#include "rekordo/rekordo.h"

#include "cdr/cdrdurable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>

#include <utility>

void PollCycle::openSpool()
{
    // The journal lives beside tqc.ini, out of reach of whatever empties the temporary folder.
    m_spool =
        std::make_unique<CdrSpool>(m_tmpFilePath, QDir::current().absoluteFilePath(QStringLiteral("quarnCdr.journal")));
}

QString PollCycle::positionText(const CdrPosition &position)
{
    return QStringLiteral("last call id %1, from %2 %3, reorder call id %4")
        .arg(QString::number(position.lastCallId), position.fromDate.toString(QStringLiteral("yyyy-MM-dd")),
             position.fromTime.toString(QStringLiteral("HH:mm:ss")), QString::number(position.reorderCallId));
}

void PollCycle::setPosition(const CdrPosition &position)
{
    m_poll.lastCallId = position.lastCallId;
    m_poll.reorderCallId = position.reorderCallId;
    m_poll.fromDate = position.fromDate;
    m_poll.fromTime = position.fromTime;
}

CdrPosition PollCycle::currentPosition() const
{
    return {m_poll.lastCallId, m_poll.reorderCallId, m_poll.fromDate, m_poll.fromTime};
}

void PollCycle::savePosition(const CdrPosition &position)
{
    // The save tells the journal what tqc.ini now holds (watchSettingsStore()), once.
    m_store.saveProgress(position);
    if (!m_store.lastSaveOk())
        logMessage(QStringLiteral("Saving the poll position in tqc.ini FAILED; quarnCdr.journal keeps it."),
                   QString::fromLatin1(LogLocation::SavePosition), RKDO::LOG_CRITICAL);
}

bool PollCycle::takeBackLostCalls()
{
    const qint64 gone = spool().waitingGoneBytes();
    if (gone == 0)
        return false;
    // tqc.ini holds the position of the delivered calls only: the lost ones come again from there.
    spool().forgetWaiting();
    m_undeliveredLines = 0; // asked for again: they count when they come
    setPosition(settingsPosition());
    ++m_positionEpoch;
    m_poll.pendingLines = 0;
    if (m_copyRetryTimer)
        m_copyRetryTimer->stop();
    logMessage(QStringLiteral("quarnCdr.tmp lost %1 bytes of calls not yet delivered (removed from outside, e.g. the "
                              "temporary folder was emptied); asking for them again from %2.")
                   .arg(QString::number(gone), positionText(settingsPosition())),
               QString::fromLatin1(LogLocation::TakeBackLostCalls), RKDO::LOG_CRITICAL);
    emit countersChanged();
    return true;
}

bool PollCycle::answersCurrentPosition(const QNetworkReply &reply) const
{
    const QVariant epoch = reply.request().attribute(QNetworkRequest::User);
    return !epoch.isValid() || epoch.value<quint64>() == m_positionEpoch;
}

void PollCycle::dropStaleAnswer()
{
    logMessage(QStringLiteral("The answer to a request made before the poll position was set back is dropped."),
               QString::fromLatin1(LogLocation::AnswersCurrentPosition), RKDO::LOG_WARNING);
    // The cycle goes on: this may have been the only request under way.
    if (!m_refreshTimer->isActive())
        startRepollTimer();
}

void PollCycle::copyFile()
{
    copyFileAttempt(false);
}

void PollCycle::copyFileAttempt(bool retry)
{
    // One hand-over at a time. A retry finds the one under way delivering whatever has gathered (should it fail, it
    // arms the next retry); a first attempt follows it.
    if (m_shutDown)
        return;
    if (m_handOver) {
        if (!retry)
            m_copyAfterHandOver = true;
        return;
    }
    const QString output = m_txtDir + QLatin1String("/quarnCdr.txt");
    CdrSpool &spool = *m_spool;
    const CdrJournal &journal = spool.journal();
    if (journal.tmpSize - journal.delivered >= m_backgroundHandOverBytes) {
        m_handOver = std::make_unique<BackgroundHandOver>();
        m_handOver->retry = retry;
        BackgroundHandOver *job = m_handOver.get();
        // The worker touches the spool and the job alone; its end, reported on this object's thread, is the one way
        // its outcome comes back (settleHandOver()).
        job->thread = QThread::create([job, &spool, output, before = m_beforeBackgroundHandOver] {
            if (before)
                before();
            job->outcome = spool.deliver(output);
            job->failure = spool.failure();
        });
        QThread *thread = job->thread;
        connect(
            thread, &QThread::finished, this,
            [this, thread] {
                if (m_handOver && m_handOver->thread == thread)
                    settleHandOver();
            },
            Qt::QueuedConnection);
        job->thread->start();
        return;
    }
    const CdrSpool::Outcome outcome = spool.deliver(output);
    finishHandOver(outcome, retry, spool.failure());
}

void PollCycle::settleHandOver()
{
    if (!m_handOver)
        return;
    const std::unique_ptr<BackgroundHandOver> job = std::move(m_handOver);
    // Its work is done (finished was told), or it is being stopped at its next piece at the program's end.
    job->thread->wait();
    delete job->thread;
    // Saves of tqc.ini made meanwhile reach the journal first, in their order, before this hand-over's own.
    if (m_savedDuringHandOver)
        m_spool->setSavedPosition(*std::exchange(m_savedDuringHandOver, std::nullopt));
    finishHandOver(job->outcome, job->retry, job->failure);
    for (const std::function<void()> &then : job->then)
        then();
    if (m_handOver || m_shutDown)
        return;
    if (m_copyAfterHandOver) {
        m_copyAfterHandOver = false;
        copyFileAttempt(false);
    }
    resumeAnswers();
}

void PollCycle::waitForHandOver()
{
    if (!m_handOver)
        return;
    settleHandOver();
}

void PollCycle::afterHandOver(std::function<void()> then)
{
    if (m_handOver)
        m_handOver->then.push_back(std::move(then));
    else
        then();
}

void PollCycle::finishHandOver(const CdrSpool::Outcome &outcome, bool retry, const CdrFileError &failure)
{
    const QString &error = failure.errorString;
    // Logged where the hand-over has always been logged from.
    const QString where = QString::fromLatin1(LogLocation::CopyFile);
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
        logMessage(QStringLiteral("Hand-over failed: %1: %2").arg(failure.fileName, error), where, RKDO::LOG_CRITICAL);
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
            logMessage(QStringLiteral("Hand-over failed: %1: %2").arg(failure.fileName, error), where, RKDO::LOG_INFO);
        logMessage(QStringLiteral("ERROR in copying quarnCdr.tmp in %1/quarnCdr.txt. Trying again in %2 secs...")
                       .arg(m_txtDir, QString::number(CopyRetryDelaySecs)),
                   where, RKDO::LOG_WARNING);
        armCopyRetry();
        noteDeliveryFailed(missingTmp ? QStringLiteral("quarnCdr.tmp missing") : error);
        emit deliveryFailed(missingTmp ? QStringLiteral("quarnCdr.tmp missing") : error);
        return;
    }

    // Delivered, or nothing left to deliver: the retry chain ends here. Every committed call is in quarnCdr.txt.
    if (m_copyRetryTimer)
        m_copyRetryTimer->stop();
    m_deliveredLines += std::exchange(m_undeliveredLines, 0);
    noteDelivered(retry);
    emit delivered(retry);
    if (outcome.removed)
        logMessage(QStringLiteral("File quarnCdr.tmp succesfully removed"), where, RKDO::LOG_DEBUG);
    else if (outcome.removeFailed)
        logMessage(QStringLiteral("Deleting quarnCdr.tmp FAILED"), where, RKDO::LOG_WARNING);
    // Only now, with the calls in quarnCdr.txt, does their position reach tqc.ini.
    if (outcome.position) {
        savePosition(*outcome.position);
        emit positionDelivered(*outcome.position);
    }
}

void PollCycle::armCopyRetry()
{
    if (!m_copyRetryTimer) {
        m_copyRetryTimer = new QTimer(this);
        m_copyRetryTimer->setSingleShot(true);
        connect(m_copyRetryTimer, &QTimer::timeout, this, [this] { copyFileAttempt(true); });
    }
    // One retry pending at a time; it delivers whatever has gathered by then.
    if (!m_copyRetryTimer->isActive())
        m_copyRetryTimer->start(m_copyRetryDelayMs);
}

CdrPosition PollCycle::settingsPosition() const
{
    return m_store.position();
}

void PollCycle::checkSettingsFile()
{
    const QString problem = m_store.iniProblem();
    if (problem.isEmpty())
        return;
    const QString where = QString::fromLatin1(LogLocation::CheckSettingsFile);
    const CdrJournal &journal = spool().journal();
    const std::optional<CdrPosition> proven = journal.saved ? journal.saved : journal.position;
    if (proven) {
        m_store.setProgress(*proven);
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
    m_store.requirePositionEntry(true);
    logMessage(QStringLiteral("%1 and no quarnCdr.journal knows the poll position: no poll goes out until the last "
                              "delivered call id or the date to resume from is entered in the settings dialog "
                              "(from call id 0 every call would be delivered again).")
                   .arg(problem),
               where, RKDO::LOG_CRITICAL);
    m_settingsFileNote = tr("tqc.ini era vuoto o illeggibile: nessuna richiesta finché nelle impostazioni non si "
                            "indica l'ultimo CallId consegnato o la data da cui riprendere");
}

bool PollCycle::noteSavedPosition()
{
    // After a successful save the record is what tqc.ini holds; after a failed one tqc.ini holds what it held.
    if (!m_store.lastSaveOk())
        return false;
    // A save can come while the hand-over thread owns the spool (Apply in the dialog, the retry of a failed save):
    // the position tqc.ini now holds is kept for the journal until that hand-over has ended.
    if (m_handOver)
        m_savedDuringHandOver = settingsPosition();
    else
        spool().setSavedPosition(settingsPosition());
    return true;
}

void PollCycle::recoverPollCycle()
{
    const QString where = QString::fromLatin1(LogLocation::RecoverPollCycle);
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
