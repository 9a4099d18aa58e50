#include "mainwindow/mainwindow.h"
#include "rekordo/rekordo.h"

#include "settings/settingswdg.h"
#include "ui_mainwindow.h"

#include <QAction>
#include <QTimer>

void MainWindow::watchSettingsStore()
{
    // tqc.ini's bytes changed: the journal must know them, or a restart takes them for an edit from outside.
    m_settingsWdg->setFileWrittenHandler([this] { noteSettingsSaved(noteSavedPosition()); });
    m_settingsWdg->setSecretRefusedHandler([this](const QString &message) {
        logMessage(message, QString::fromLatin1(Q_FUNC_INFO), RKDO::LOG_CRITICAL);
        if (m_ui->lblStatus)
            setStatus(tr("Password non salvata nel portachiavi di sistema: resta valida fino alla chiusura, nuovo "
                         "tentativo tra un minuto"));
    });
}

void MainWindow::takeSettings()
{
    m_address = m_settingsWdg->address();
    m_username = m_settingsWdg->username();
    m_password = m_settingsWdg->password();
    // A privacy password changed in the dialog must reach the next request,
    // not only the next start.
    m_privacyPassword = m_settingsWdg->privacyPassword();
    m_updateInterval = m_settingsWdg->updateInterval();
    m_callLimit = m_settingsWdg->callLimit();
    m_txtDir = m_settingsWdg->txtDir();
    m_exclLocal = m_settingsWdg->exclLocal();
    m_exclIncoming = m_settingsWdg->exclIncoming();
    m_exclOutcoming = m_settingsWdg->exclOutcoming();
}

void MainWindow::openConfigurationPanel()
{
    // One dialog at a time: a second exec() of the open dialog would return at once with -1.
    if (m_settingsWdg->isVisible())
        return;
    // The form shows the stored poll position, that of the delivered calls.
    // The position in memory is ahead of it while calls wait in quarnCdr.tmp
    // (a run of full batches, a failing hand-over), and answers handled while
    // the dialog is open move both on.
    settleHandOver();
    const CdrPosition stored = settingsPosition();

    m_settingsWdg->refreshForm();
    if (m_settingsAction)
        m_settingsAction->setEnabled(false);
    const int result = m_settingsWdg->exec();
    // A hand-over that started while the dialog was open ends before the settings move anything.
    settleHandOver();
    if (m_settingsAction)
        m_settingsAction->setEnabled(true);
    if (result != QDialog::Accepted) {
        // A running cycle is left alone; a cycle that never started (or
        // stopped) starts now when the settings allow it.
        if (canSendApi())
            sendRestApiCommand();
        return;
    }

    m_refreshTimer->stop();
    logMessage(QStringLiteral("Refresh timer stopped"), Q_FUNC_INFO, RKDO::LOG_INFO);

    takeSettings();
    // A kept-alive HTTPS connection was accepted under the pin in force when it was made: a new pin (or HTTPS
    // turned on or off) starts from new connections. A request under way then fails and is asked for again.
    if (m_tlsInForce != tlsSettingsText())
        m_networkManager.clearConnectionCache();
    // The position is one record. Edited in any field, the dialog's whole
    // position wins (a re-import), also over calls waiting for delivery,
    // which then reach tqc.ini with it. Left as shown, the newer one stays:
    // the position in memory when polls had moved it past what the form
    // showed (going back would fetch and deliver those calls again).
    const SettingsWdg::ProgressEdits edits = m_settingsWdg->lastProgressEdits();
    const bool edited = edits.lastCallId || edits.reorderCallId || edits.fromDate;
    if (edited || currentPosition() == stored)
        setPosition(settingsPosition());
    if (edited) {
        ++m_positionEpoch;
        noteSavedPosition();
        spool().restartFrom(currentPosition());
    }
    updateStatusPanel();

    const auto flag = [](bool value) {
        return value ? QStringLiteral("1") : QStringLiteral("0");
    };
    const QStringList entries = {
        QStringLiteral("Settings updated --------"),
        QStringLiteral("-> TrelviaPBX IP:") + m_address,
        QStringLiteral("-> TrelviaPBX Username: ") + m_username,
        QStringLiteral("-> Refresh rate (secs): ") + QString::number(m_updateInterval),
        QStringLiteral("-> Call limit: ") + QString::number(m_callLimit),
        QStringLiteral("-> Quarn file path: ") + m_txtDir,
        QStringLiteral("-> From date: ") + m_fromDate.toString(QStringLiteral("yyyy-MM-dd")),
        QStringLiteral("-> Last CallID: ") + QString::number(m_lastCallId),
        m_reorderCallId == 0 ? QStringLiteral("-> No reorder call id")
                             : QStringLiteral("-> Reorder call id from %1").arg(m_reorderCallId),
        QStringLiteral("-> ExclInternal: ") + flag(m_exclLocal),
        QStringLiteral("-> ExclIncoming: ") + flag(m_exclIncoming),
        QStringLiteral("-> ExclOutcoming: ") + flag(m_exclOutcoming),
    };
    for (const QString &entry : entries)
        logMessage(entry, Q_FUNC_INFO, RKDO::LOG_INFO);

    // The timer stays stopped: the answer to this poll re-arms it with the
    // new interval.
    sendRestApiCommand();
}
