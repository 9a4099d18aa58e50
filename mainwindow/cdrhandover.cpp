/*
 * Hands the waiting call lines to the delivery file and keeps trying until an attempt no longer
 * fails. copyFile() runs one attempt through the spool; a failure starts a single-shot timer that
 * calls copyFile() again, and any other outcome stops it.
 */
#include "mainwindow/mainwindow.h"

#include <QTimer>

CdrSpool &MainWindow::spool()
{
    // A changed temporary path replaces the spool and destroys the old one, so a reference
    // returned earlier must not be kept across such a change.
    if (!m_spool || m_spool->tmpPath() != m_tmpFilePath)
        m_spool = std::make_unique<CdrSpool>(m_tmpFilePath);
    return *m_spool;
}

void MainWindow::copyFile()
{
    const QString where = QString::fromLatin1(Q_FUNC_INFO);
    const CdrSpool::Outcome outcome = spool().deliver(m_txtDir + QLatin1String("/quarnCdr.txt"));

    if (outcome.delivery == CdrSpool::Delivery::Failed) {
        logMessage(QStringLiteral("ERROR in copying quarnCdr.tmp in %1/quarnCdr.txt. Trying again in %2 secs...")
                       .arg(m_txtDir, QString::number(5)),
                   where, 100);
        if (!m_copyRetryTimer) {
            // Created once and then reused, so the timeout is connected only once.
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
        else
            logMessage(QStringLiteral("Deleting quarnCdr.tmp FAILED"), where, 100);
    }
}
