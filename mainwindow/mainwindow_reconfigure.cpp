#include "mainwindow/mainwindow.h"

#include "settings/settingswdg.h"

#include <QTimer>

void MainWindow::openConfigurationPanel()
{
    // The form shows the stored poll position. During a run of full batches
    // the position in memory is ahead of it (the batches wait in
    // quarnCdr.tmp), and answers handled while the dialog is open move it on.
    const quint64 shownLastCallId = m_settingsWdg->lastCallId();
    const quint64 shownReorderCallId = m_settingsWdg->reorderCallId();
    const QDate shownFromDate = m_settingsWdg->fromDate();

    m_settingsWdg->refreshForm();
    if (m_settingsWdg->exec() == QDialog::Rejected) {
        // A running cycle is left alone; a cycle that never started (or
        // stopped) starts now when the settings allow it.
        if (canSendApi())
            sendRestApiCommand();
        return;
    }

    m_refreshTimer->stop();
    logMessage(QStringLiteral("Refresh timer stopped"), Q_FUNC_INFO, 1000);

    m_address = m_settingsWdg->address();
    m_username = m_settingsWdg->username();
    m_password = m_settingsWdg->password();
    // A privacy password changed in the dialog must reach the next request,
    // not only the next start.
    m_privacyPassword = m_settingsWdg->privacyPassword();
    m_updateInterval = m_settingsWdg->updateInterval();
    m_callLimit = m_settingsWdg->callLimit();
    m_txtDir = m_settingsWdg->txtDir();
    // A position field the user left as shown keeps the position in memory
    // when polls had moved it past what the form showed: going back would
    // fetch and deliver those calls a second time.
    const SettingsWdg::ProgressEdits edits = m_settingsWdg->lastProgressEdits();
    if (edits.fromDate || m_fromDate == shownFromDate)
        m_fromDate = m_settingsWdg->fromDate();
    if (edits.lastCallId || m_lastCallId == shownLastCallId)
        m_lastCallId = m_settingsWdg->lastCallId();
    if (edits.reorderCallId || m_reorderCallId == shownReorderCallId)
        m_reorderCallId = m_settingsWdg->reorderCallId();
    m_exclLocal = m_settingsWdg->exclLocal();
    m_exclIncoming = m_settingsWdg->exclIncoming();
    m_exclOutcoming = m_settingsWdg->exclOutcoming();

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
        logMessage(entry, Q_FUNC_INFO, 1000);

    // The timer stays stopped: the answer to this poll re-arms it with the
    // new interval.
    sendRestApiCommand();
}
