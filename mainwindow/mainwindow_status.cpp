#include "mainwindow/mainwindow.h"
#include "rekordo/rekordo.h"

#include "settings/settingswdg.h"
#include "ui_mainwindow.h"

#include <QDir>

// What the user is told about the poll cycle: the status line and the tooltip
// after each answer, and tray notifications when polls keep failing or calls
// keep waiting for delivery. A billing feed that fails quietly is found out
// only when the bill is wrong.

namespace {
QString statusStamp(const QDateTime &now)
{
    return now.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}
} // namespace

void MainWindow::showAnswerDone(quint64 lines)
{
    notePollSucceeded();
    const QString now = statusStamp(currentDateTime());
    // A failed save of tqc.ini stays in view until a save succeeds.
    const QString saveNote = m_settingsSaveFailing ? QLatin1Char('\n') + settingsSaveFailureText() : QString();
    if (m_waitingSince.isValid()) {
        // The exchange answered, but the calls are not in quarnCdr.txt yet: that is not a success. The first line
        // says so on its own (the window is one status line high).
        if (m_trayIcon)
            m_trayIcon->setToolTip(tr("Ultimo agg. (%1) consegna NON riuscita").arg(now));
        m_ui->lblStatus->setText(
            tr("Ultimo agg. (%1) consegna NON riuscita\n%2 linee importate, in attesa di consegna: %3")
                .arg(now, QString::number(lines), m_deliveryError) +
            saveNote);
        return;
    }
    if (m_trayIcon)
        m_trayIcon->setToolTip(tr("Ultimo agg. (%1) riuscito").arg(now));
    m_ui->lblStatus->setText(tr("Ultimo agg. (%1) riuscito: %2 linee importate").arg(now, QString::number(lines)) +
                             saveNote);
}

void MainWindow::notePollFailed(const QString &errorText)
{
    const QString where = QString::fromLatin1(Q_FUNC_INFO);
    ++m_failedPolls;
    if (m_failuresAlerted || m_failedPolls < m_alertFailedPolls)
        return;
    m_failuresAlerted = true;
    logMessage(
        QStringLiteral("Notification: %1 polls in a row failed; the last one: %2").arg(m_failedPolls).arg(errorText),
        where, RKDO::LOG_CRITICAL);
    notify(tr("Le ultime %1 richieste al centralino non sono riuscite:\n%2").arg(m_failedPolls).arg(errorText),
           QSystemTrayIcon::Critical);
}

void MainWindow::notePollSucceeded()
{
    const QString where = QString::fromLatin1(Q_FUNC_INFO);
    const int failed = m_failedPolls;
    m_failedPolls = 0;
    if (!m_failuresAlerted)
        return;
    m_failuresAlerted = false;
    logMessage(QStringLiteral("Notification: polls succeed again after %1 failed in a row").arg(failed), where,
               RKDO::LOG_INFO);
    notify(tr("Le richieste al centralino riescono di nuovo."), QSystemTrayIcon::Information);
}

void MainWindow::noteDeliveryFailed(const QString &errorText)
{
    const QString where = QString::fromLatin1(Q_FUNC_INFO);
    const QDateTime now = currentDateTime();
    m_deliveryError = errorText;
    if (!m_waitingSince.isValid())
        m_waitingSince = now;
    // Checked at every attempt, and the attempts come every few seconds while calls wait.
    if (m_waitAlerted || m_waitingSince.secsTo(now) < m_alertWaitSecs)
        return;
    m_waitAlerted = true;
    const QString folder = QDir::toNativeSeparators(m_txtDir);
    const qint64 minutes = m_waitingSince.secsTo(now) / 60;
    logMessage(QStringLiteral("Notification: calls have waited %1 minutes for delivery to %2: %3")
                   .arg(QString::number(minutes), folder, errorText),
               where, RKDO::LOG_CRITICAL);
    notify(tr("Chiamate in attesa di consegna da %1 minuti: %2 non le accetta.\n%3")
               .arg(QString::number(minutes), folder, errorText),
           QSystemTrayIcon::Critical);
}

void MainWindow::noteDelivered(bool byRetry)
{
    const QString where = QString::fromLatin1(Q_FUNC_INFO);
    if (!m_waitingSince.isValid())
        return;
    const qint64 minutes = m_waitingSince.secsTo(currentDateTime()) / 60;
    m_waitingSince = QDateTime();
    m_deliveryError.clear();
    // A retry that delivered comes between answers: the status line still says the calls wait.
    if (byRetry && m_ui->lblStatus) {
        const QString now = statusStamp(currentDateTime());
        if (m_trayIcon)
            m_trayIcon->setToolTip(tr("Consegna (%1) riuscita").arg(now));
        m_ui->lblStatus->setText(tr("Consegna (%1) riuscita: le linee in attesa sono state consegnate").arg(now));
    }
    if (!m_waitAlerted)
        return;
    m_waitAlerted = false;
    logMessage(QStringLiteral("Notification: the waiting calls were delivered after %1 minutes").arg(minutes), where,
               RKDO::LOG_INFO);
    notify(tr("Le chiamate in attesa sono state consegnate."), QSystemTrayIcon::Information);
}

QString MainWindow::settingsSaveFailureText() const
{
    return tr("Impostazioni NON salvate in tqc.ini (%1): restano in vigore, nuovo tentativo tra un minuto")
        .arg(m_settingsWdg->lastSaveError());
}

void MainWindow::noteSettingsSaved(bool ok)
{
    const QString where = QString::fromLatin1(Q_FUNC_INFO);
    if (!ok) {
        if (m_ui->lblStatus)
            m_ui->lblStatus->setText(settingsSaveFailureText());
        if (m_settingsSaveFailing)
            return;
        m_settingsSaveFailing = true;
        logMessage(QStringLiteral("Saving tqc.ini FAILED (%1): the settings stay in force for this run, the poll "
                                  "position of calls not yet saved also in quarnCdr.journal; trying again in a minute.")
                       .arg(m_settingsWdg->lastSaveError()),
                   where, RKDO::LOG_CRITICAL);
        notify(settingsSaveFailureText(), QSystemTrayIcon::Critical);
        return;
    }
    if (!m_settingsSaveFailing)
        return;
    m_settingsSaveFailing = false;
    logMessage(QStringLiteral("tqc.ini saved again after failed saves"), where, RKDO::LOG_INFO);
    notify(tr("Impostazioni di nuovo salvate in tqc.ini."), QSystemTrayIcon::Information);
}

void MainWindow::notify(const QString &message, QSystemTrayIcon::MessageIcon icon)
{
    const QString title = QStringLiteral("TQuarn Connector");
    if (m_notify) {
        m_notify(title, message, icon);
        return;
    }
    // Where the tray cannot show messages the log line said it all.
    if (m_trayIcon && trayAvailable() && QSystemTrayIcon::supportsMessages())
        m_trayIcon->showMessage(title, message, icon);
}

bool MainWindow::trayAvailable() const
{
    return m_trayAvailable ? m_trayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
}

bool MainWindow::trayHoldsWindow()
{
    if (trayAvailable())
        return true;
    if (!m_noTrayLogged) {
        m_noTrayLogged = true;
        logMessage(QStringLiteral("No system tray on this desktop: a minimised window stays in the task bar, since "
                                  "nothing could bring a hidden one back"),
                   QString::fromLatin1(Q_FUNC_INFO), RKDO::LOG_WARNING);
    }
    return false;
}

void MainWindow::bringToFront()
{
    logMessage(QStringLiteral("The program was started again for this working folder: window brought to the front"),
               QString::fromLatin1(Q_FUNC_INFO), RKDO::LOG_INFO);
    showNormal();
    raise();
    activateWindow();
}
