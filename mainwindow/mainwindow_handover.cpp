#include "mainwindow/mainwindow.h"

#include "settings/settingswdg.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTimer>

CdrSpool &MainWindow::spool()
{
    if (!m_spool || m_spool->tmpPath() != m_tmpFilePath)
        m_spool = std::make_unique<CdrSpool>(m_tmpFilePath);
    return *m_spool;
}

void MainWindow::copyFile()
{
    const QString where = QString::fromLatin1(Q_FUNC_INFO);
    // A retry comes from the retry timer; any other call is a first attempt.
    const bool retry = m_copyRetryTimer && sender() == m_copyRetryTimer;
    const CdrSpool::Outcome outcome = spool().deliver(m_txtDir + QLatin1String("/quarnCdr.txt"));

    // A first attempt without a temporary file fails like one that cannot read it; a retry that finds none ends the
    // chain instead (the lines went with an earlier attempt).
    const bool missingTmp = outcome.delivery == CdrSpool::Delivery::NothingToDeliver && !retry;
    if (outcome.delivery == CdrSpool::Delivery::Failed || missingTmp) {
        // The reason first, as a note to the error entry that closes the attempt.
        if (!missingTmp)
            logMessage(QStringLiteral("Hand-over failed: %1").arg(spool().errorString()), where, 1000);
        logMessage(QStringLiteral("ERROR in copying quarnCdr.tmp in %1/quarnCdr.txt. Trying again in %2 secs...")
                       .arg(m_txtDir, QString::number(5)),
                   where, 100);
        if (!m_copyRetryTimer) {
            m_copyRetryTimer = new QTimer(this);
            m_copyRetryTimer->setSingleShot(true);
            connect(m_copyRetryTimer, &QTimer::timeout, this, &MainWindow::copyFile);
        }
        // One retry pending at a time; it delivers whatever has gathered by then.
        if (!m_copyRetryTimer->isActive())
            m_copyRetryTimer->start(m_copyRetryDelayMs);
        return;
    }

    // Delivered, or nothing left to deliver: the retry chain ends here.
    if (m_copyRetryTimer)
        m_copyRetryTimer->stop();
    if (outcome.delivery == CdrSpool::Delivery::Delivered) {
        if (outcome.removed)
            logMessage(QStringLiteral("File quarnCdr.tmp succesfully removed"), where, 10000);
        else if (!outcome.kept)
            logMessage(QStringLiteral("Deleting quarnCdr.tmp FAILED"), where, 100);
    }
}

CdrPosition MainWindow::settingsPosition() const
{
    return {m_settingsWdg->lastCallId(), m_settingsWdg->reorderCallId(), m_settingsWdg->fromDate(),
            m_settingsWdg->fromTime()};
}

QByteArray MainWindow::settingsFingerprint()
{
    QFile ini(QStringLiteral("tqc.ini"));
    if (!ini.open(QIODevice::ReadOnly))
        return QByteArray();
    return QCryptographicHash::hash(ini.readAll(), QCryptographicHash::Sha256).toHex();
}

bool MainWindow::noteSavedPosition()
{
    // After a successful save the record is what tqc.ini holds; after a failed one tqc.ini holds what it held.
    if (!m_settingsWdg->lastSaveOk())
        return false;
    spool().setSavedPosition(settingsPosition(), settingsFingerprint());
    return true;
}

void MainWindow::recoverPollCycle()
{
    const QString where = QString::fromLatin1(Q_FUNC_INFO);
    const CdrSpool::Recovery recovery = spool().recover(settingsPosition(), settingsFingerprint());
    if (recovery.unreadableJournal)
        logMessage(QStringLiteral("Recovery: %1 cannot be read; quarnCdr.tmp is delivered whole.")
                       .arg(QDir::toNativeSeparators(spool().journalPath())),
                   where, 100);
    if (recovery.settingsChanged)
        logMessage(QStringLiteral("Recovery: tqc.ini was changed since the last run; its poll position is kept."),
                   where, 100);
    if (recovery.cutBytes > 0)
        logMessage(QStringLiteral("Recovery: removed %1 bytes of an unfinished answer from quarnCdr.tmp; those calls "
                                  "are asked for again.")
                       .arg(recovery.cutBytes),
                   where, 100);
    if (recovery.lostBytes > 0)
        logMessage(QStringLiteral("Recovery: quarnCdr.tmp lost %1 bytes of undelivered calls outside the program.")
                       .arg(recovery.lostBytes),
                   where, 10);
    if (recovery.appendFinished)
        logMessage(QStringLiteral("Recovery: the last hand-over to quarnCdr.txt was complete."), where, 1000);
    if (recovery.position) {
        const CdrPosition &position = *recovery.position;
        m_lastCallId = position.lastCallId;
        m_reorderCallId = position.reorderCallId;
        m_fromDate = position.fromDate;
        m_fromTime = position.fromTime;
        logMessage(QStringLiteral("Recovery: poll position restored, last call id %1, from %2 %3, reorder call id %4")
                       .arg(QString::number(m_lastCallId), m_fromDate.toString(QStringLiteral("yyyy-MM-dd")),
                            m_fromTime.toString(QStringLiteral("HH:mm:ss")), QString::number(m_reorderCallId)),
                   where, 1000);
        m_settingsWdg->saveProgress(m_lastCallId, m_reorderCallId, m_fromDate, m_fromTime);
        noteSavedPosition();
    }
    if (recovery.deliveryPending) {
        logMessage(QStringLiteral("Recovery: quarnCdr.tmp holds calls not yet delivered; handing them over."), where,
                   1000);
        // Without a delivery folder there is nowhere to go yet: the first completed answer delivers them.
        if (!m_txtDir.isEmpty())
            copyFile();
    }
}
