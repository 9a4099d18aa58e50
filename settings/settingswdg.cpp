#include "settings/settingswdg.h"

#include "mainwindow/mainwindow.h"
#include "settings/settingsini.h"
#include "ui_settingsdlg.h"

#include <QFileInfo>
#include <QSettings>

namespace {

QString iniFileName()
{
    return QStringLiteral("tqc.ini");
}

} // namespace

SettingsWdg::SettingsWdg(MainWindow *parent)
    : QDialog(static_cast<QWidget *>(parent))
    , m_ui(new Ui_SettingsDlg)
{
    m_pwdEntry.key = SettingsIni::pwdKey();
    m_pwdPrivacyEntry.key = SettingsIni::pwdPrivacyKey();
    m_ui->setupUi(this);
    onTversChanged();
    load();
}

SettingsWdg::~SettingsWdg()
{
    delete m_ui;
}

void SettingsWdg::load()
{
    if (!QFileInfo::exists(iniFileName()))
        return;
    QSettings ini(iniFileName(), QSettings::IniFormat);
    ini.beginGroup(SettingsIni::group());
    SettingsIni::read(ini, m_data);
    loadSecret(m_pwdEntry, m_data.pwd, ini.value(m_pwdEntry.key).toString());
    loadSecret(m_pwdPrivacyEntry, m_data.pwdPrivacy, ini.value(m_pwdPrivacyEntry.key).toString());
    ini.endGroup();
    refreshForm();
}

void SettingsWdg::loadSecret(SecretEntry &entry, QString &value, const QString &scrambled)
{
    QString secret;
    switch (m_secrets.read(entry.key, &secret)) {
    case SecretStore::ReadStatus::Found:
        entry.known = true;
        entry.stored = secret;
        value = secret;
        return;
    case SecretStore::ReadStatus::NotFound:
        entry.known = true;
        entry.stored.clear();
        value = SettingsIni::unscramble(scrambled);
        return;
    case SecretStore::ReadStatus::Failed:
        entry.known = false;
        value = SettingsIni::unscramble(scrambled);
        entry.loaded = value;
        return;
    }
}

void SettingsWdg::saveSettings()
{
    store(true);
}

void SettingsWdg::saveProgress(quint64 lastCallId, quint64 reorderCallId, const QDate &fromDate, const QTime &fromTime)
{
    m_data.lastCallId = lastCallId;
    m_data.reorderCallId = reorderCallId;
    m_data.fromDate = fromDate;
    m_data.fromTime = fromTime;
    store(false);
}

bool SettingsWdg::secretsInStore() const
{
    return confirmed(m_pwdEntry, m_data.pwd) && confirmed(m_pwdPrivacyEntry, m_data.pwdPrivacy);
}

bool SettingsWdg::confirmed(const SecretEntry &entry, const QString &value)
{
    return entry.known && entry.stored == value;
}

void SettingsWdg::store(bool retrySecrets)
{
    if (m_saving) {
        // Reached from a poll answer while the running save waits for the
        // credential store: the running save writes the file once more.
        m_saveAgain = true;
        m_saveAgainRetry = m_saveAgainRetry || retrySecrets;
        return;
    }
    m_saving = true;
    bool ok = true;
    do {
        m_saveAgain = false;
        ok = writeIni();
        const bool pwdNew = syncSecret(m_pwdEntry, m_data.pwd, retrySecrets);
        const bool privacyNew = syncSecret(m_pwdPrivacyEntry, m_data.pwdPrivacy, retrySecrets);
        if ((pwdNew || privacyNew) && m_scrambledLeft)
            ok = writeIni(); // drops the scrambled keys the store now replaces
        retrySecrets = m_saveAgainRetry;
        m_saveAgainRetry = false;
    } while (m_saveAgain);
    m_saving = false;
    m_lastSaveOk = ok;
}

bool SettingsWdg::writeIni()
{
    QSettings ini(iniFileName(), QSettings::IniFormat);
    ini.beginGroup(SettingsIni::group());
    SettingsIni::write(ini, m_data);
    m_scrambledLeft = false;
    const std::pair<const SecretEntry *, const QString *> secrets[] = {{&m_pwdEntry, &m_data.pwd},
                                                                       {&m_pwdPrivacyEntry, &m_data.pwdPrivacy}};
    for (const auto &[entry, value] : secrets) {
        if (!ini.contains(entry->key))
            continue;
        if (confirmed(*entry, *value))
            ini.remove(entry->key);
        else
            m_scrambledLeft = true; // the only copy a restart would find
    }
    ini.endGroup();
    ini.sync();
    return ini.status() == QSettings::NoError;
}

// Brings one secret into the store when it differs from what the store is
// known to hold. Returns true when the store newly confirmed it.
bool SettingsWdg::syncSecret(SecretEntry &entry, const QString &value, bool retry)
{
    if (confirmed(entry, value))
        return false;
    // The store did not answer at load: what it holds is unknown, so only a
    // secret the user changed may replace it.
    if (!entry.known && value == entry.loaded)
        return false;
    if (!retry && entry.writeFailed && entry.failedValue == value)
        return false;
    if (!m_secrets.write(entry.key, value)) {
        entry.writeFailed = true;
        entry.failedValue = value;
        return false;
    }
    entry.known = true;
    entry.stored = value;
    entry.writeFailed = false;
    entry.failedValue.clear();
    return true;
}

void SettingsWdg::refreshForm() {}
void SettingsWdg::changeSettings() {}
void SettingsWdg::onCancelRequested() {}
void SettingsWdg::searchTxtDirs() {}
void SettingsWdg::onTversChanged() {}
