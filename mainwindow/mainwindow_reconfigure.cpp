#include "mainwindow/mainwindow.h"

#include "poll/pollcycle.h"
#include "settings/settingswdg.h"

#include <QAction>

void MainWindow::openConfigurationPanel()
{
    if (m_remote)
        return openRemoteConfiguration();
    // One dialog at a time: a second exec() of the open dialog would return at once with -1.
    if (m_settingsWdg->isVisible())
        return;
    // The form shows the stored poll position, that of the delivered calls. The position in memory is ahead of it
    // while calls wait in quarnCdr.tmp (a run of full batches, a failing hand-over), and answers handled while the
    // dialog is open move both on.
    const CdrPosition shown = m_engine->configurationOpening();
    m_settingsWdg->refreshForm();
    if (m_settingsAction)
        m_settingsAction->setEnabled(false);
    m_engine->setConfigurationOpen(true);
    const int result = m_settingsWdg->exec();
    m_engine->setConfigurationOpen(false);
    if (m_settingsAction)
        m_settingsAction->setEnabled(true);
    // Accepted: the engine stops its timer, takes the values, logs them and polls once.
    m_engine->configurationClosed(result == QDialog::Accepted, shown);
}
