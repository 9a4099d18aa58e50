#include "settings/settingswdg.h"

#include "cdr/cdrdurable.h"
#include "mainwindow/mainwindow.h" // the owner as a QWidget; see CMakeLists.txt
#include "settings/loginstart.h"
#include "settings/settingsini.h"
#include "ui_settingsdlg.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHostAddress>
#include <QIntValidator>
#include <QMessageBox>
#include <QRegExpValidator>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QVector>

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
    , m_ui(std::make_unique<Ui_SettingsDlg>())
{
    m_pwdEntry.key = SettingsIni::pwdKey();
    m_pwdEntry.field = &SettingsData::pwd;
    m_pwdPrivacyEntry.key = SettingsIni::pwdPrivacyKey();
    m_pwdPrivacyEntry.field = &SettingsData::pwdPrivacy;
    m_secretRetry.setSingleShot(true);
    m_secretRetry.setInterval(60000);
    connect(&m_secretRetry, &QTimer::timeout, this, [this] { writeSecrets(true); });
    m_iniRetry.setSingleShot(true);
    m_iniRetry.setInterval(60000);
    connect(&m_iniRetry, &QTimer::timeout, this, [this] { iniWritten(writeIni()); });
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
    setUpHttps();
    onTversChanged();
    load();
}

SettingsWdg::~SettingsWdg() = default;

void SettingsWdg::load()
{
    if (!QFileInfo::exists(iniFileName()))
        return;
    // A file that is there but holds nothing is not a fresh start: a disk that filled up or a power cut took its
    // content. The defaults are read all the same; the caller decides what may be trusted.
    QFile file(iniFileName());
    if (!file.open(QIODevice::ReadOnly)) {
        m_iniProblem = QStringLiteral("tqc.ini cannot be read: %1").arg(file.errorString());
    } else {
        const QByteArray bytes = file.readAll();
        if (SettingsIni::isBlank(bytes))
            m_iniProblem = QStringLiteral("tqc.ini is empty");
    }
    QSettings ini(iniFileName(), QSettings::IniFormat);
    if (m_iniProblem.isEmpty() && ini.status() != QSettings::NoError)
        m_iniProblem = QStringLiteral("tqc.ini cannot be read (not in INI format)");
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
        // An older file's scrambled secret moves into the store now, while start-up may wait for it, so that the
        // next save drops the key from tqc.ini at once. A store that refuses keeps it there until a write succeeds.
        if (!value.isEmpty() && m_secrets.write(entry.key, value))
            entry.stored = value;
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
    setProgress(lastCallId, reorderCallId, fromDate, fromTime);
    store(false);
}

void SettingsWdg::setProgress(quint64 lastCallId, quint64 reorderCallId, const QDate &fromDate, const QTime &fromTime)
{
    m_data.lastCallId = lastCallId;
    m_data.reorderCallId = reorderCallId;
    m_data.fromDate = fromDate;
    m_data.fromTime = fromTime;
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
    iniWritten(writeIni());
    writeSecrets(retrySecrets);
}

void SettingsWdg::writeSecrets(bool retry)
{
    writeSecret(m_pwdEntry, retry);
    writeSecret(m_pwdPrivacyEntry, retry);
}

// Brings one secret into the store when it differs from what the store is
// known to hold. The job runs on while the caller goes on; one job per entry
// at a time, and a value changed meanwhile follows when it ends.
void SettingsWdg::writeSecret(SecretEntry &entry, bool retry)
{
    const QString value = m_data.*entry.field;
    if (confirmed(entry, value))
        return;
    // The store did not answer at load: what it holds is unknown, so only a
    // secret the user changed may replace it. Without tqc.ini nothing was
    // asked, and the record's secret is written like any other.
    if (!entry.known && entry.readFailed && value == entry.loaded)
        return;
    if (!retry && entry.writeFailed && entry.failedValue == value)
        return;
    if (entry.busy) {
        entry.writeAgain = true;
        return;
    }
    startSecretJob(entry, false, value);
}

// One job on the entry: a write of `value`, or the removal of the entry. A
// job the store does not answer within m_secretTimeoutMs ends there (a late
// answer that confirms a write still counts).
void SettingsWdg::startSecretJob(SecretEntry &entry, bool remove, const QString &value)
{
    entry.busy = true;
    const quint64 job = ++entry.job;
    SecretEntry *e = &entry;
    const SecretStore::Done done = [this, e, job, remove, value](bool ok, const QString &error) {
        secretJobAnswered(*e, job, remove, value, ok, error);
    };
    if (remove)
        m_secrets.removeAsync(entry.key, this, done);
    else
        m_secrets.writeAsync(entry.key, value, this, done);
    QTimer::singleShot(m_secretTimeoutMs, this, [this, e, job, remove, value] {
        if (job != e->job || !e->busy)
            return;
        if (!remove)
            secretRefused(*e, value, QStringLiteral("the credential store did not answer"));
        secretJobEnded(*e);
    });
}

void SettingsWdg::secretJobAnswered(SecretEntry &entry, quint64 job, bool remove, const QString &value, bool ok,
                                    const QString &error)
{
    if (job != entry.job)
        return; // a later job runs
    const bool late = !entry.busy;
    if (ok) {
        entry.known = true;
        entry.stored = remove ? QString() : value;
        if (!remove && entry.failedValue == value) {
            entry.writeFailed = false;
            entry.failedValue.clear();
        }
        if (!remove && m_scrambledLeft) {
            iniWritten(writeIni()); // drops the scrambled key the store now replaces
        }
    } else if (!late && !remove) {
        secretRefused(entry, value, error);
        // An older entry must not come back at the next start in place of the
        // secret the user typed: without one the start asks for it.
        if (!entry.known || !entry.stored.isEmpty()) {
            startSecretJob(entry, true, QString());
            return;
        }
    }
    if (!late)
        secretJobEnded(entry);
}

void SettingsWdg::secretRefused(SecretEntry &entry, const QString &value, const QString &error)
{
    const bool news = !entry.writeFailed || entry.failedValue != value;
    entry.writeFailed = true;
    entry.failedValue = value;
    if (news && m_secretRefused)
        m_secretRefused(QStringLiteral("Storing \"%1\" in the credential store FAILED: %2. It stays in force for this "
                                       "run and is written again later.")
                            .arg(entry.key, error));
    m_secretRetry.start();
}

void SettingsWdg::secretJobEnded(SecretEntry &entry)
{
    entry.busy = false;
    if (entry.writeAgain) {
        entry.writeAgain = false;
        writeSecret(entry, true);
    }
}

void SettingsWdg::iniWritten(bool ok)
{
    m_lastSaveOk = ok;
    if (ok)
        m_iniRetry.stop();
    else if (!m_iniRetry.isActive())
        m_iniRetry.start();
    if (m_fileWritten)
        m_fileWritten();
}

// QSettings makes the text, in a scratch copy of tqc.ini: it keeps Qt's INI format and whatever else the file holds.
bool SettingsWdg::iniText(QByteArray &text, QString &error)
{
    // The temporary folder first, as it is rarely on the working folder's disk; the working folder when it fails.
    std::unique_ptr<QTemporaryDir> scratchDir;
    for (const QString &base : {QDir::tempPath(), QDir::currentPath()}) {
        scratchDir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/tqc-ini-XXXXXX"));
        if (scratchDir->isValid())
            break;
    }
    const QTemporaryDir &scratch = *scratchDir;
    if (!scratch.isValid()) {
        error = QStringLiteral("no scratch folder in %1 or %2: %3")
                    .arg(QDir::toNativeSeparators(QDir::tempPath()), QDir::toNativeSeparators(QDir::currentPath()),
                         scratch.errorString());
        return false;
    }
    const QString copy = scratch.filePath(iniFileName());
    QFile current(iniFileName());
    if (current.open(QIODevice::ReadOnly)) {
        QFile file(copy);
        if (!file.open(QIODevice::WriteOnly) || file.write(current.readAll()) < 0 || !file.flush()) {
            error = QStringLiteral("scratch copy: %1").arg(file.errorString());
            return false;
        }
    }
    {
        QSettings ini(copy, QSettings::IniFormat);
        ini.beginGroup(SettingsIni::group());
        SettingsIni::write(ini, m_data);
        m_scrambledLeft = false;
        for (const SecretEntry *entry : {&m_pwdEntry, &m_pwdPrivacyEntry}) {
            if (!ini.contains(entry->key))
                continue;
            const QString &value = m_data.*entry->field;
            // The scrambled key stays while it holds the secret in force and the
            // store has not confirmed it (the only copy a restart would find); an
            // older secret than the one in force goes, or it would come back.
            if (confirmed(*entry, value) || SettingsIni::unscramble(ini.value(entry->key).toString()) != value)
                ini.remove(entry->key);
            else
                m_scrambledLeft = true;
        }
        ini.endGroup();
        ini.sync();
        if (ini.status() != QSettings::NoError) {
            error = QStringLiteral("the settings text cannot be made in %1").arg(QDir::toNativeSeparators(copy));
            return false;
        }
    }
    QFile made(copy);
    if (!made.open(QIODevice::ReadOnly)) {
        error = made.errorString();
        return false;
    }
    text = made.readAll();
    return true;
}

// tqc.ini is replaced as a whole, never written in place: on a full disk the old file stays. Its bytes must be on
// the disk before the new name replaces the old one (some file systems tell of a full disk only then), and the
// folder after, so that a power cut leaves one of the two whole.
bool SettingsWdg::writeIni()
{
    QByteArray text;
    QString error;
    if (!iniText(text, error)) {
        m_lastSaveError = error;
        return false;
    }
    const QString path = QFileInfo(iniFileName()).absoluteFilePath();
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !syncToDisk(file)) {
        m_lastSaveError = file.errorString();
        return false; // the draft goes with `file`, tqc.ini stays as it was
    }
    if (!file.commit()) {
        m_lastSaveError = file.errorString();
        return false;
    }
    if (!syncDirectory(QFileInfo(path).absolutePath(), &error)) {
        m_lastSaveError = error;
        return false;
    }
    m_lastSaveError.clear();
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
    refreshHttps();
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
    ui.chkAutostart->setChecked(LoginStart::isOn());

    m_shown.lastCallId = m_data.lastCallId;
    m_shown.reorderCallId = m_data.reorderCallId;
    m_shown.fromDate = m_data.fromDate;
    m_shown.fromTime = m_data.fromTime;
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
    m_positionRequired = false; // the user entered one
    saveSettings();
    // The start at login is the user's entry, not a setting of tqc.ini: written or removed only when it changes.
    if (m_ui->chkAutostart->isChecked() != LoginStart::isOn()) {
        QString error;
        if (!LoginStart::set(m_ui->chkAutostart->isChecked(), &error))
            QMessageBox::warning(this, tr("Avvio all'accesso"),
                                 tr("L'avvio all'accesso non è stato modificato: %1").arg(error));
    }
    refreshForm();
    accept();
}

namespace {

// A host name (letters, digits, "-" and "_" in dot-separated labels) or an IP address, and nothing else: the
// request puts it between "http://" and the path, so a scheme, a port, a path or a space would break the URL.
bool isHostOnly(const QString &address)
{
    if (address.isEmpty())
        return false;
    const QHostAddress ip(address);
    if (!ip.isNull())
        return ip.scopeId().isEmpty();
    const QStringList labels = address.split(QLatin1Char('.'));
    for (const QString &label : labels) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith(QLatin1Char('-')) ||
            label.endsWith(QLatin1Char('-')))
            return false;
        for (const QChar c : label) {
            if (!c.isLetterOrNumber() && c != QLatin1Char('-') && c != QLatin1Char('_'))
                return false;
        }
    }
    return true;
}

// Whether the delivery folder takes a new file: a probe file is created in it and removed again. Empty when it
// does, else why not.
QString folderWriteProblem(const QString &folder)
{
    const QFileInfo info(folder);
    // A folder that is not there yet (a share not mounted now, a folder the reader makes) is taken: the calls wait
    // for it and go out once it exists. Something else under that name can never take the file.
    if (!info.exists())
        return QString();
    if (!info.isDir())
        return QCoreApplication::translate("SettingsWdg", "\"%1\" non è una cartella")
            .arg(QDir::toNativeSeparators(folder));
    QFile probe(QDir(folder).filePath(QStringLiteral(".tqc-write-probe-%1").arg(QCoreApplication::applicationPid())));
    if (!probe.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return QCoreApplication::translate("SettingsWdg", "Nella cartella \"%1\" non si può scrivere: %2")
            .arg(QDir::toNativeSeparators(folder), probe.errorString());
    probe.close();
    probe.remove();
    return QString();
}

} // namespace

bool SettingsWdg::validateForm()
{
    const Ui_SettingsDlg &ui = *m_ui;
    const QString missing = tr("Informazione mancante");
    const QString wrong = tr("Informazione non corretta");
    // Every problem is told at once, in the order of the checks: the first one's title and text, the rest below.
    QVector<QPair<QString, QString>> problems;
    if (ui.txtPath->text().isEmpty()) {
        problems.append({missing, tr("Il campo \"Path di salvataggio log\" è obbligatorio")});
    } else {
        const QString folderProblem = folderWriteProblem(ui.txtPath->text());
        if (!folderProblem.isEmpty())
            problems.append({wrong, folderProblem});
    }
    if (ui.txtUsername->text().isEmpty())
        problems.append({missing, tr("Il campo \"Username\" è obbligatorio")});
    if (ui.txtPwd->text().isEmpty())
        problems.append({missing, tr("Il campo \"Password\" è obbligatorio")});
    if (ui.txtTAddress->text().isEmpty())
        problems.append({missing, tr("L'indirizzo IP del TrelviaPBX non è valido")});
    else if (!isHostOnly(ui.txtTAddress->text()))
        problems.append({wrong, tr("L'indirizzo del TrelviaPBX deve essere solo un nome host o un indirizzo IP: "
                                   "senza \"http://\", porta, percorso o spazi")});
    if (ui.chkReorderFrom->isChecked() && ui.txtReorderFrom->text().length() != 14)
        problems.append({wrong, tr("Il campo \"Riordina CallId da\" deve essere un CallId valido")});
    if (ui.chkExclLocal->isChecked() && ui.chkExclIncoming->isChecked() && ui.chkExclOutcoming->isChecked())
        problems.append({wrong, tr("Non possono essere escluse tutte le tipologie di chiamata!")});
    if (m_positionRequired && !formEdits().any())
        problems.append({tr("Posizione sconosciuta"),
                         tr("tqc.ini era vuoto o illeggibile e nessun altro file conosce l'ultima chiamata consegnata: "
                            "indicare l'ultimo CallId importato o la data da cui riprendere, altrimenti le chiamate "
                            "già consegnate lo sarebbero di nuovo.")});
    if (problems.isEmpty())
        return true;
    QMessageBox box(QMessageBox::Warning, problems.constFirst().first, problems.constFirst().second, QMessageBox::Ok,
                    this);
    QStringList rest;
    for (int i = 1; i < problems.size(); ++i)
        rest.append(problems.at(i).second);
    box.setInformativeText(rest.join(QLatin1Char('\n')));
    box.exec();
    return false;
}

void SettingsWdg::applyForm()
{
    Ui_SettingsDlg &ui = *m_ui;
    m_data.taddress = ui.txtTAddress->text();
    applyHttps();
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

    // The poll position is one record (last call id, renumbering, date and
    // time). Polls may have advanced it since the form was filled. When the
    // user edited any of its fields, the form's whole position wins, with the
    // time that went with it when the form was filled (the form shows none; a
    // time taken from a later call would leave out the calls before it on the
    // shown date). When none, the newer one: the form's only while the record
    // is still the one it showed. A field left as shown stands for the value
    // it showed, whole: an id longer than the field can hold is never taken
    // back cut.
    const ProgressEdits edits = formEdits();
    const bool lastCallIdEdited = edits.lastCallId;
    const bool reorderEdited = edits.reorderCallId;
    const bool dateEdited = edits.fromDate;
    const bool recordAsShown = m_data.lastCallId == m_shown.lastCallId &&
                               m_data.reorderCallId == m_shown.reorderCallId && m_data.fromDate == m_shown.fromDate &&
                               m_data.fromTime == m_shown.fromTime;
    const bool edited = lastCallIdEdited || reorderEdited || dateEdited;
    if (edited || recordAsShown) {
        m_data.lastCallId = lastCallIdEdited ? SettingsIni::toUnsigned(ui.txtLastCallId->text()) : m_shown.lastCallId;
        if (reorderEdited)
            m_data.reorderCallId =
                ui.chkReorderFrom->isChecked() ? SettingsIni::toUnsigned(ui.txtReorderFrom->text()) : 0;
        else
            m_data.reorderCallId = m_shown.reorderCallId;
        m_data.fromDate = ui.cdrDateFrom->date();
        m_data.fromTime = m_shown.fromTime;
    }

    m_progressEdits = {lastCallIdEdited, reorderEdited, dateEdited};
}

SettingsWdg::ProgressEdits SettingsWdg::formEdits() const
{
    const Ui_SettingsDlg &ui = *m_ui;
    return {ui.txtLastCallId->text() != m_shown.lastCallIdText,
            ui.chkReorderFrom->isChecked() != m_shown.reorderChecked ||
                ui.txtReorderFrom->text() != m_shown.reorderText,
            ui.cdrDateFrom->date() != m_shown.dateShown};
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
    updateHttpsNote();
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
