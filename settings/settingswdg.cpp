#include "settings/settingswdg.h"

#include "mainwindow/mainwindow.h"
#include "ui_settingsdlg.h"

// Placeholder implementation; the real store and dialog replace it.

SettingsWdg::SettingsWdg(MainWindow *parent)
    : QDialog(static_cast<QWidget *>(parent))
    , m_ui(new Ui_SettingsDlg)
{
    m_ui->setupUi(this);
}

SettingsWdg::~SettingsWdg() { delete m_ui; }

void SettingsWdg::saveSettings() {}
void SettingsWdg::saveProgress(quint64 lastCallId, quint64 reorderCallId, const QDate &fromDate, const QTime &fromTime)
{
    m_data.lastCallId = lastCallId;
    m_data.reorderCallId = reorderCallId;
    m_data.fromDate = fromDate;
    m_data.fromTime = fromTime;
    saveSettings();
}
void SettingsWdg::refreshForm() {}
void SettingsWdg::changeSettings() {}
void SettingsWdg::onCancelRequested() {}
void SettingsWdg::searchTxtDirs() {}
void SettingsWdg::onTversChanged() {}
void SettingsWdg::load() {}
