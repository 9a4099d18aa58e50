#pragma once

#include "settings/settingsdata.h"

#include <QDialog>

class MainWindow;
class Ui_SettingsDlg;

// The settings dialog, and the settings store behind it: loads tqc.ini and the
// credential store once when constructed, saves on Apply and on progress.
class SettingsWdg : public QDialog
{
    Q_OBJECT

public:
    explicit SettingsWdg(MainWindow *parent);
    ~SettingsWdg() override;

    std::uint32_t apiVersion() const { return m_data.Tvers; }
    bool exclLocal() const { return m_data.exclLocal; }
    bool exclIncoming() const { return m_data.exclIncoming; }
    bool exclOutcoming() const { return m_data.exclOutcoming; }
    QString address() const { return m_data.taddress; }
    QString username() const { return m_data.username; }
    QString tenantDomain() const { return m_data.ttenantDomain; }
    QString password() const { return m_data.pwd; }
    QString privacyPassword() const { return m_data.pwdPrivacy; }
    QString txtDir() const { return m_data.quarnTxtPath; }
    quint64 updateInterval() const { return m_data.updateInterval; }
    quint64 callLimit() const { return m_data.callLimit; }
    quint64 lastCallId() const { return m_data.lastCallId; }
    quint64 reorderCallId() const { return m_data.reorderCallId; }
    QDate fromDate() const { return m_data.fromDate; }
    QTime fromTime() const { return m_data.fromTime; }

    void saveSettings();
    void saveProgress(quint64 lastCallId, quint64 reorderCallId, const QDate &fromDate, const QTime &fromTime);
    void refreshForm();

private slots:
    void changeSettings();
    void onCancelRequested();
    void searchTxtDirs();
    void onTversChanged();

private:
    friend class SettingsWdgProbe; // tests
    void load();

    Ui_SettingsDlg *m_ui = nullptr;
    SettingsData m_data;
};
