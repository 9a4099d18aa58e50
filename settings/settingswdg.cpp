#include "settings/settingswdg.h"

#include "settings/loginstart.h"
#include "settings/settingscheck.h"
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
#include <QVector>

namespace {

QString decimal(quint64 value)
{
    return QString::number(value, 10);
}

} // namespace

SettingsWdg::SettingsWdg(QWidget *parent)
    : SettingsWdg(nullptr, parent)
{
}

SettingsWdg::SettingsWdg(SettingsStore *store, QWidget *parent)
    : QDialog(parent)
    , m_ui(std::make_unique<Ui_SettingsDlg>())
    , m_store(store ? store : new SettingsStore(this))
{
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
    connect(m_store, &SettingsStore::saved, this, [this] {
        if (m_fileWritten)
            m_fileWritten();
    });
    connect(m_store, &SettingsStore::secretRefused, this, [this](const QString &logText) {
        if (m_secretRefused)
            m_secretRefused(logText);
    });
    connect(m_store, &SettingsStore::secretsReloaded, this, &SettingsWdg::takeReloadedSecrets);
    setUpHttps();
    // The layout of the generation the form starts with; the store keeps the generation it loaded.
    setLayoutFor(formGeneration());
    updateHttpsNote();
    // As the store's load would: a form filled from tqc.ini, or left as built when there was none.
    if (m_store->fileRead())
        refreshForm();
}

SettingsWdg::~SettingsWdg() = default;

void SettingsWdg::refreshForm()
{
    Ui_SettingsDlg &ui = *m_ui;
    const SettingsData &d = m_store->data();
    const QList<QCheckBox *> exclusions{ui.chkExclLocal, ui.chkExclIncoming, ui.chkExclOutcoming};
    if (d.Tvers == V3) {
        ui.rbV3->setChecked(true);
        ui.lblTenantDomain->hide();
        ui.txtTenantDomain->hide();
        ui.txtTenantDomain->setEnabled(false);
        for (QCheckBox *box : exclusions)
            box->setEnabled(false);
        ui.lblPwdPrivacy->show();
        ui.txtPwdPrivacy->show();
        ui.txtPwdPrivacy->setEnabled(true);
    } else if (d.Tvers == V4) {
        ui.rbV4->setChecked(true);
        for (QCheckBox *box : exclusions)
            box->setEnabled(false);
    } else {
        ui.rbV4new->setChecked(true);
        for (QCheckBox *box : exclusions)
            box->setEnabled(true);
    }
    ui.chkExclLocal->setChecked(d.exclLocal);
    ui.chkExclIncoming->setChecked(d.exclIncoming);
    ui.chkExclOutcoming->setChecked(d.exclOutcoming);

    ui.txtTAddress->setText(d.taddress);
    refreshHttps();
    ui.txtUsername->setText(d.username);
    ui.txtTenantDomain->setText(d.ttenantDomain);
    ui.txtPwdPrivacy->setText(d.pwdPrivacy);
    ui.txtPwd->setText(d.pwd);
    ui.txtInterval->setText(decimal(d.updateInterval / 60));
    ui.txtLimit->setText(decimal(d.callLimit));
    ui.txtPath->setText(d.quarnTxtPath);
    ui.txtLastCallId->setText(decimal(d.lastCallId));
    ui.cdrDateFrom->setDate(d.fromDate); // a null date leaves the shown one
    ui.chkReorderFrom->setChecked(d.reorderCallId != 0);
    ui.txtReorderFrom->setText(decimal(d.reorderCallId));
    ui.chkAutostart->setChecked(LoginStart::isOn());

    m_shown.position = m_store->position();
    m_shown.lastCallIdText = ui.txtLastCallId->text();
    m_shown.reorderText = ui.txtReorderFrom->text();
    m_shown.reorderChecked = ui.chkReorderFrom->isChecked();
    m_shown.dateShown = ui.cdrDateFrom->date();
}

// Shown, the form holds what the user is typing, position edits included: only a secret field left empty takes the
// secret the store now knows. Hidden, the whole form is refilled, as at load.
void SettingsWdg::takeReloadedSecrets()
{
    if (!isVisible()) {
        refreshForm();
        return;
    }
    if (m_ui->txtPwd->text().isEmpty())
        m_ui->txtPwd->setText(m_store->password());
    if (m_ui->txtPwdPrivacy->text().isEmpty())
        m_ui->txtPwdPrivacy->setText(m_store->privacyPassword());
}

void SettingsWdg::changeSettings()
{
    if (!validateForm())
        return;
    const ProgressEdits edits = formEdits();
    if (m_remoteApply) {
        // The engine applies the record (or says why not); the dialog stays open on a refusal.
        if (!showProblems(m_remoteApply(editedRecord(edits), edits, m_shown.position)))
            return;
        accept();
        return;
    }
    m_store->apply(editedRecord(edits), edits);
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

bool SettingsWdg::validateForm()
{
    using namespace SettingsCheck;
    const Ui_SettingsDlg &ui = *m_ui;
    QVector<Problem> problems;
    if (ui.txtPath->text().isEmpty()) {
        problems.append(folderMissing());
    } else if (!m_remoteApply) {
        // A view's engine checks the folder itself: it is the one that writes there, with rights of its own.
        const QString why = folderWriteProblem(ui.txtPath->text());
        if (!why.isEmpty())
            problems.append(folderRefused(why));
    }
    if (ui.txtUsername->text().isEmpty())
        problems.append(usernameMissing());
    if (ui.txtPwd->text().isEmpty() && !(m_remoteApply && m_remotePasswordKnown))
        problems.append(passwordMissing());
    if (ui.txtTAddress->text().isEmpty())
        problems.append(addressMissing());
    else if (!isHostOnly(ui.txtTAddress->text()))
        problems.append(addressNotHostOnly());
    if (ui.chkReorderFrom->isChecked() && ui.txtReorderFrom->text().length() != 14)
        problems.append(
            {tr("Informazione non corretta"), tr("Il campo \"Riordina CallId da\" deve essere un CallId valido")});
    if (ui.chkExclLocal->isChecked() && ui.chkExclIncoming->isChecked() && ui.chkExclOutcoming->isChecked())
        problems.append(allCallTypesExcluded());
    if (m_store->positionEntryRequired() && !formEdits().any())
        problems.append(positionUnknown());
    return showProblems(problems);
}

bool SettingsWdg::showProblems(const QVector<SettingsCheck::Problem> &problems)
{
    // Every problem is told at once, in the order of the checks: the first one's title and text, the rest below.
    if (problems.isEmpty())
        return true;
    QMessageBox box(QMessageBox::Warning, problems.constFirst().title, problems.constFirst().text, QMessageBox::Ok,
                    this);
    QStringList rest;
    for (int i = 1; i < problems.size(); ++i)
        rest.append(problems.at(i).text);
    box.setInformativeText(rest.join(QLatin1Char('\n')));
    box.exec();
    return false;
}

void SettingsWdg::setRemoteApply(RemoteApply apply, bool passwordKnown)
{
    m_remoteApply = std::move(apply);
    m_remotePasswordKnown = passwordKnown;
    const QString kept = m_remoteApply && passwordKnown ? tr("(invariata)") : QString();
    m_ui->txtPwd->setPlaceholderText(kept);
    m_ui->txtPwdPrivacy->setPlaceholderText(m_remoteApply ? tr("(invariata)") : QString());
    // The start at login starts a connector of the user's own, not a view of this one.
    m_ui->chkAutostart->setVisible(!m_remoteApply);
}

SettingsData SettingsWdg::editedRecord(ProgressEdits edits)
{
    Ui_SettingsDlg &ui = *m_ui;
    SettingsData d = m_store->data();
    d.taddress = ui.txtTAddress->text();
    applyHttps(d);
    d.Tvers = formGeneration();
    d.exclLocal = ui.chkExclLocal->isChecked();
    d.exclIncoming = ui.chkExclIncoming->isChecked();
    d.exclOutcoming = ui.chkExclOutcoming->isChecked();
    d.ttenantDomain = ui.txtTenantDomain->text();
    d.username = ui.txtUsername->text();
    d.pwd = ui.txtPwd->text();
    if (!ui.txtPwdPrivacy->text().isEmpty())
        d.pwdPrivacy = ui.txtPwdPrivacy->text();

    quint64 minutes = SettingsIni::toUnsigned(ui.txtInterval->text());
    if (SettingsIni::minutesToSeconds(minutes) < SettingsIni::minUpdateInterval) {
        ui.txtInterval->setText(QStringLiteral("5"));
        minutes = SettingsIni::toUnsigned(ui.txtInterval->text());
    }
    d.updateInterval = SettingsIni::minutesToSeconds(minutes);

    quint64 limit = SettingsIni::toUnsigned(ui.txtLimit->text());
    if (limit > SettingsIni::maxCallLimit) {
        ui.txtLimit->setText(decimal(SettingsIni::maxCallLimit));
        limit = SettingsIni::toUnsigned(ui.txtLimit->text());
    }
    d.callLimit = limit;
    d.quarnTxtPath = ui.txtPath->text();

    // The poll position is one record (last call id, renumbering, date and
    // time). Polls may have advanced it since the form was filled. When the
    // user edited any of its fields, the form's whole position wins, with the
    // time that went with it when the form was filled (the form shows none; a
    // time taken from a later call would leave out the calls before it on the
    // shown date). When none, the newer one: the form's only while the record
    // is still the one it showed. A field left as shown stands for the value
    // it showed, whole: an id longer than the field can hold is never taken
    // back cut.
    const CdrPosition &shown = m_shown.position;
    if (edits.any() || m_store->position() == shown) {
        d.lastCallId = edits.lastCallId ? SettingsIni::toUnsigned(ui.txtLastCallId->text()) : shown.lastCallId;
        if (edits.reorderCallId)
            d.reorderCallId = ui.chkReorderFrom->isChecked() ? SettingsIni::toUnsigned(ui.txtReorderFrom->text()) : 0;
        else
            d.reorderCallId = shown.reorderCallId;
        d.fromDate = ui.cdrDateFrom->date();
        d.fromTime = shown.fromTime;
    }
    return d;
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

std::uint32_t SettingsWdg::formGeneration() const
{
    return m_ui->rbV3->isChecked() ? V3 : m_ui->rbV4->isChecked() ? V4 : V4new;
}

void SettingsWdg::onTversChanged()
{
    const std::uint32_t tvers = formGeneration();
    // A clicked generation is in force at once, not only on Apply, and stays when the dialog is then cancelled: the
    // user picks the generation the exchange speaks, and polls that go on while the dialog is open (and after a
    // cancel) ask in that generation. Only this field of the store changes before Apply; it reaches tqc.ini with the
    // next save.
    m_store->setApiVersion(tvers);
    setLayoutFor(tvers);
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
