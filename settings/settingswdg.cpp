#include "settings/settingswdg.h"

#include "mainwindow/mainwindow.h"
#include "settings/settingsini.h"
#include "ui_settingsdlg.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QIntValidator>
#include <QMessageBox>
#include <QRegExpValidator>
#include <QSettings>

namespace {

QString iniFileName()
{
    return QStringLiteral("tqc.ini");
}

QString decimal(quint64 value)
{
    return QString::number(value, 10);
}

QString storeProblem(const SecretStore &store)
{
    return store.lastError().isEmpty() ? QStringLiteral("the store did not answer") : store.lastError();
}

} // namespace

SettingsWdg::SettingsWdg(MainWindow *parent)
    : QDialog(static_cast<QWidget *>(parent))
    , m_ui(new Ui_SettingsDlg)
{
    m_pwdEntry.key = SettingsIni::pwdKey();
    m_pwdPrivacyEntry.key = SettingsIni::pwdPrivacyKey();
    m_ui->setupUi(this);
    // Opened from the tray while the main window is hidden (or at start, before
    // it is shown), the dialog is the last visible window: closing it must not
    // end the program.
    setAttribute(Qt::WA_QuitOnClose, false);
    const QRegExp callId(QStringLiteral("\\d{14}"));
    m_ui->txtInterval->setValidator(new QIntValidator(5, 5000, m_ui->txtInterval));
    m_ui->txtLastCallId->setValidator(new QRegExpValidator(callId, m_ui->txtLastCallId));
    m_ui->txtReorderFrom->setValidator(new QRegExpValidator(callId, m_ui->txtReorderFrom));
    m_ui->cdrDateFrom->setDate(QDate(2018, 1, 1));
    connect(m_ui->pbSave, &QPushButton::clicked, this, &SettingsWdg::changeSettings);
    connect(m_ui->pbCancel, &QPushButton::clicked, this, &SettingsWdg::onCancelRequested);
    connect(m_ui->pbBrowse, &QPushButton::clicked, this, &SettingsWdg::searchTxtDirs);
    for (QRadioButton *rb : {m_ui->rbV3, m_ui->rbV4, m_ui->rbV4new})
        connect(rb, &QRadioButton::clicked, this, &SettingsWdg::onTversChanged);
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
    bool storeDown = false;
    loadSecret(m_pwdEntry, m_data.pwd, ini.value(m_pwdEntry.key).toString(), storeDown);
    loadSecret(m_pwdPrivacyEntry, m_data.pwdPrivacy, ini.value(m_pwdPrivacyEntry.key).toString(), storeDown);
    ini.endGroup();
    if (storeDown)
        m_storeProblem = storeProblem(m_secrets);
    refreshForm();
}

bool SettingsWdg::reloadSecrets()
{
    if (m_storeProblem.isEmpty())
        return true;
    QSettings ini(iniFileName(), QSettings::IniFormat);
    ini.beginGroup(SettingsIni::group());
    bool storeDown = false;
    for (const auto &[entry, value] : {std::pair<SecretEntry *, QString *>{&m_pwdEntry, &m_data.pwd},
                                       std::pair<SecretEntry *, QString *>{&m_pwdPrivacyEntry, &m_data.pwdPrivacy}}) {
        if (entry->readFailed && !storeDown)
            loadSecret(*entry, *value, ini.value(entry->key).toString(), storeDown);
    }
    ini.endGroup();
    if (storeDown) {
        m_storeProblem = storeProblem(m_secrets);
        return false;
    }
    m_storeProblem.clear();
    refreshForm();
    return true;
}

// A store that failed once is not asked again in the same step: a store that
// timed out would make start-up wait once more for nothing.
void SettingsWdg::loadSecret(SecretEntry &entry, QString &value, const QString &scrambled, bool &storeDown)
{
    QString secret;
    const SecretStore::ReadStatus status =
        storeDown ? SecretStore::ReadStatus::Failed : m_secrets.read(entry.key, &secret);
    switch (status) {
    case SecretStore::ReadStatus::Found:
        entry.readFailed = false;
        entry.known = true;
        entry.stored = secret;
        value = secret;
        return;
    case SecretStore::ReadStatus::NotFound:
        entry.readFailed = false;
        entry.known = true;
        entry.stored.clear();
        value = SettingsIni::unscramble(scrambled);
        return;
    case SecretStore::ReadStatus::Failed:
        storeDown = true;
        entry.known = false;
        entry.readFailed = true;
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
        bool storeDown = false;
        const bool pwdNew = syncSecret(m_pwdEntry, m_data.pwd, retrySecrets, storeDown);
        const bool privacyNew = syncSecret(m_pwdPrivacyEntry, m_data.pwdPrivacy, retrySecrets, storeDown);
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
bool SettingsWdg::syncSecret(SecretEntry &entry, const QString &value, bool retry, bool &storeDown)
{
    if (confirmed(entry, value))
        return false;
    // The store did not answer at load: what it holds is unknown, so only a
    // secret the user changed may replace it. Without tqc.ini nothing was
    // asked, and the record's secret is written like any other.
    if (!entry.known && entry.readFailed && value == entry.loaded)
        return false;
    if (!retry && entry.writeFailed && entry.failedValue == value)
        return false;
    if (storeDown || !m_secrets.write(entry.key, value)) {
        storeDown = true;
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

void SettingsWdg::refreshForm()
{
    Ui_SettingsDlg &ui = *m_ui;
    const QList<QCheckBox *> exclusions{ui.chkExclLocal, ui.chkExclIncoming, ui.chkExclOutcoming};
    if (m_data.Tvers == V3) {
        ui.rbV3->setChecked(true);
        ui.lblTenantDomain->hide();
        ui.txtTenantDomain->hide();
        ui.txtTenantDomain->setEnabled(false);
        for (QCheckBox *box : exclusions)
            box->setEnabled(false);
        ui.lblPwdPrivacy->show();
        ui.txtPwdPrivacy->show();
        ui.txtPwdPrivacy->setEnabled(true);
    } else if (m_data.Tvers == V4) {
        ui.rbV4->setChecked(true);
        for (QCheckBox *box : exclusions)
            box->setEnabled(false);
    } else {
        ui.rbV4new->setChecked(true);
        for (QCheckBox *box : exclusions)
            box->setEnabled(true);
    }
    ui.chkExclLocal->setChecked(m_data.exclLocal);
    ui.chkExclIncoming->setChecked(m_data.exclIncoming);
    ui.chkExclOutcoming->setChecked(m_data.exclOutcoming);

    ui.txtTAddress->setText(m_data.taddress);
    ui.txtUsername->setText(m_data.username);
    ui.txtTenantDomain->setText(m_data.ttenantDomain);
    ui.txtPwdPrivacy->setText(m_data.pwdPrivacy);
    ui.txtPwd->setText(m_data.pwd);
    ui.txtInterval->setText(decimal(m_data.updateInterval / 60));
    ui.txtLimit->setText(decimal(m_data.callLimit));
    ui.txtPath->setText(m_data.quarnTxtPath);
    ui.txtLastCallId->setText(decimal(m_data.lastCallId));
    ui.cdrDateFrom->setDate(m_data.fromDate); // a null date leaves the shown one
    ui.chkReorderFrom->setChecked(m_data.reorderCallId != 0);
    ui.txtReorderFrom->setText(decimal(m_data.reorderCallId));

    m_shown.lastCallId = m_data.lastCallId;
    m_shown.reorderCallId = m_data.reorderCallId;
    m_shown.fromDate = m_data.fromDate;
    m_shown.lastCallIdText = ui.txtLastCallId->text();
    m_shown.reorderText = ui.txtReorderFrom->text();
    m_shown.reorderChecked = ui.chkReorderFrom->isChecked();
    m_shown.dateShown = ui.cdrDateFrom->date();
}

void SettingsWdg::changeSettings()
{
    if (!validateForm())
        return;
    applyForm();
    saveSettings();
    refreshForm();
    accept();
}

bool SettingsWdg::validateForm()
{
    const Ui_SettingsDlg &ui = *m_ui;
    const QString missing = tr("Informazione mancante");
    const QString wrong = tr("Informazione non corretta");
    QString title;
    QString text;
    if (ui.txtPath->text().isEmpty()) {
        title = missing;
        text = tr("Il campo \"Path di salvataggio log\" è obbligatorio");
    } else if (ui.txtUsername->text().isEmpty()) {
        title = missing;
        text = tr("Il campo \"Username\" è obbligatorio");
    } else if (ui.txtPwd->text().isEmpty()) {
        title = missing;
        text = tr("Il campo \"Password\" è obbligatorio");
    } else if (ui.txtTAddress->text().isEmpty()) {
        title = missing;
        text = tr("L'indirizzo IP del TrelviaPBX non è valido");
    } else if (ui.chkReorderFrom->isChecked() && ui.txtReorderFrom->text().length() != 14) {
        title = wrong;
        text = tr("Il campo \"Riordina CallId da\" deve essere un CallId valido");
    } else if (ui.chkExclLocal->isChecked() && ui.chkExclIncoming->isChecked() && ui.chkExclOutcoming->isChecked()) {
        title = wrong;
        text = tr("Non possono essere escluse tutte le tipologie di chiamata!");
    } else {
        return true;
    }
    QMessageBox::warning(this, title, text);
    return false;
}

void SettingsWdg::applyForm()
{
    Ui_SettingsDlg &ui = *m_ui;
    m_data.taddress = ui.txtTAddress->text();
    m_data.Tvers = ui.rbV3->isChecked() ? V3 : ui.rbV4->isChecked() ? V4 : V4new;
    m_data.exclLocal = ui.chkExclLocal->isChecked();
    m_data.exclIncoming = ui.chkExclIncoming->isChecked();
    m_data.exclOutcoming = ui.chkExclOutcoming->isChecked();
    m_data.ttenantDomain = ui.txtTenantDomain->text();
    m_data.username = ui.txtUsername->text();
    m_data.pwd = ui.txtPwd->text();
    if (!ui.txtPwdPrivacy->text().isEmpty())
        m_data.pwdPrivacy = ui.txtPwdPrivacy->text();

    quint64 minutes = SettingsIni::toUnsigned(ui.txtInterval->text());
    if (SettingsIni::minutesToSeconds(minutes) < SettingsIni::minUpdateInterval) {
        ui.txtInterval->setText(QStringLiteral("5"));
        minutes = SettingsIni::toUnsigned(ui.txtInterval->text());
    }
    m_data.updateInterval = SettingsIni::minutesToSeconds(minutes);

    quint64 limit = SettingsIni::toUnsigned(ui.txtLimit->text());
    if (limit > SettingsIni::maxCallLimit) {
        ui.txtLimit->setText(decimal(SettingsIni::maxCallLimit));
        limit = SettingsIni::toUnsigned(ui.txtLimit->text());
    }
    m_data.callLimit = limit;
    m_data.quarnTxtPath = ui.txtPath->text();

    // Polls may have advanced the poll position since the form was filled. A
    // field the user left as shown keeps the newer position, so calls
    // delivered meanwhile are not asked for and delivered again; a field the
    // user edited takes the user's value.
    const bool lastCallIdEdited = ui.txtLastCallId->text() != m_shown.lastCallIdText;
    if (lastCallIdEdited || m_data.lastCallId == m_shown.lastCallId)
        m_data.lastCallId = SettingsIni::toUnsigned(ui.txtLastCallId->text());

    const bool reorderEdited =
        ui.chkReorderFrom->isChecked() != m_shown.reorderChecked || ui.txtReorderFrom->text() != m_shown.reorderText;
    if (reorderEdited || m_data.reorderCallId == m_shown.reorderCallId)
        m_data.reorderCallId = ui.chkReorderFrom->isChecked() ? SettingsIni::toUnsigned(ui.txtReorderFrom->text()) : 0;

    const bool dateEdited = ui.cdrDateFrom->date() != m_shown.dateShown;
    if (dateEdited || m_data.fromDate == m_shown.fromDate)
        m_data.fromDate = ui.cdrDateFrom->date();

    m_progressEdits = {lastCallIdEdited, reorderEdited, dateEdited};
}

void SettingsWdg::onCancelRequested()
{
    refreshForm();
    reject();
}

void SettingsWdg::searchTxtDirs()
{
    const QString dir =
        QFileDialog::getExistingDirectory(this, tr("Open Directory"), QDir::homePath(), QFileDialog::ShowDirsOnly);
    if (!dir.isEmpty())
        m_ui->txtPath->setText(dir);
}

void SettingsWdg::onTversChanged()
{
    m_data.Tvers = m_ui->rbV3->isChecked() ? V3 : m_ui->rbV4->isChecked() ? V4 : V4new;
    setLayoutFor(m_data.Tvers);
}

void SettingsWdg::setLayoutFor(std::uint32_t tvers)
{
    Ui_SettingsDlg &ui = *m_ui;
    const bool v3 = tvers == V3;
    ui.lblTenantDomain->setVisible(!v3);
    ui.txtTenantDomain->setVisible(!v3);
    ui.txtTenantDomain->setEnabled(!v3);
    if (v3)
        ui.txtTenantDomain->setText(QStringLiteral("default"));
    ui.lblPwdPrivacy->setVisible(v3);
    ui.txtPwdPrivacy->setVisible(v3);
    ui.txtPwdPrivacy->setEnabled(v3);
    const bool exclusions = tvers == V4new;
    for (QCheckBox *box : {ui.chkExclLocal, ui.chkExclIncoming, ui.chkExclOutcoming}) {
        box->setEnabled(exclusions);
        if (!exclusions)
            box->setChecked(false);
    }
}
