#pragma once

#include "settings/settingscheck.h"
#include "settings/settingsdata.h"
#include "settings/settingsstore.h"

#include <QDialog>
#include <QList>
#include <QSslError>

#include <functional>
#include <memory>

class QSslSocket;
class Ui_SettingsDlg;

// The settings dialog: a form over the settings store. It edits a copy of the store's record and hands it over on
// Apply (SettingsStore::apply); its accessors and saves forward to the store, so that it can stand for the store
// where a dialog is at hand.
class SettingsWdg : public QDialog
{
    Q_OBJECT

public:
    using ProgressEdits = SettingsStore::ProgressEdits;

    // Makes a store of its own (loading tqc.ini and the credential store now) and owns it. `parent` is the
    // dialog's owner, normally the main window.
    explicit SettingsWdg(QWidget *parent);
    // Edits `store`, which outlives the dialog (null: one of its own, as above).
    SettingsWdg(SettingsStore *store, QWidget *parent);
    ~SettingsWdg() override;

    SettingsStore *store() const { return m_store; }

    std::uint32_t apiVersion() const { return m_store->apiVersion(); }
    bool exclLocal() const { return m_store->exclLocal(); }
    bool exclIncoming() const { return m_store->exclIncoming(); }
    bool exclOutcoming() const { return m_store->exclOutcoming(); }
    QString address() const { return m_store->address(); }
    QString username() const { return m_store->username(); }
    QString tenantDomain() const { return m_store->tenantDomain(); }
    QString password() const { return m_store->password(); }
    QString privacyPassword() const { return m_store->privacyPassword(); }
    QString txtDir() const { return m_store->txtDir(); }
    quint64 updateInterval() const { return m_store->updateInterval(); }
    quint64 callLimit() const { return m_store->callLimit(); }
    quint64 lastCallId() const { return m_store->lastCallId(); }
    quint64 reorderCallId() const { return m_store->reorderCallId(); }
    QDate fromDate() const { return m_store->fromDate(); }
    QTime fromTime() const { return m_store->fromTime(); }
    bool https() const { return m_store->https(); }
    QString httpsPin() const { return m_store->httpsPin(); }

    // See SettingsStore.
    void saveSettings() { m_store->saveSettings(); }
    void saveProgress(quint64 lastCallId, quint64 reorderCallId, const QDate &fromDate, const QTime &fromTime)
    {
        m_store->saveProgress(lastCallId, reorderCallId, fromDate, fromTime);
    }
    void setProgress(quint64 lastCallId, quint64 reorderCallId, const QDate &fromDate, const QTime &fromTime)
    {
        m_store->setProgress(lastCallId, reorderCallId, fromDate, fromTime);
    }
    // Told of every write of tqc.ini (SettingsStore::saved).
    void setFileWrittenHandler(std::function<void()> handler) { m_fileWritten = std::move(handler); }
    // Told once per refused secret value (SettingsStore::secretRefused).
    void setSecretRefusedHandler(std::function<void(const QString &)> handler) { m_secretRefused = std::move(handler); }
    bool secretsBusy() const { return m_store->secretsBusy(); }
    bool lastSaveOk() const { return m_store->lastSaveOk(); }
    QString lastSaveError() const { return m_store->lastSaveError(); }
    QString iniProblem() const { return m_store->iniProblem(); }
    void requirePositionEntry(bool required) { m_store->requirePositionEntry(required); }
    bool positionEntryRequired() const { return m_store->positionEntryRequired(); }
    ProgressEdits lastProgressEdits() const { return m_store->lastProgressEdits(); }
    bool secretsInStore() const { return m_store->secretsInStore(); }
    QString secretStoreProblem() const { return m_store->secretStoreProblem(); }
    // The form takes the secrets once the store has answered.
    bool reloadSecrets() { return m_store->reloadSecrets(); }

    // Copies the store's whole record into the form.
    void refreshForm();

    // The dialog of a window that views an engine running elsewhere (a connector without a window, the system
    // service): Apply hands the checked record to `apply` instead of the store; `apply` returns the engine's problems
    // (none: taken, the dialog closes; otherwise they are shown and the dialog stays open). The engine checks the
    // delivery folder with its own rights. A secret field left empty keeps the engine's secret (`passwordKnown`: the
    // engine has a password, so an empty field is no problem). The start at login is hidden: it would start a
    // connector of the user's own. An empty `apply` makes the dialog the store's again.
    using RemoteApply = std::function<QVector<SettingsCheck::Problem>(const SettingsData &edited, ProgressEdits edits,
                                                                      const CdrPosition &shown)>;
    void setRemoteApply(RemoteApply apply, bool passwordKnown);

private slots:
    void changeSettings();
    void onCancelRequested();
    void searchTxtDirs();
    void onTversChanged();

private:
    friend class SettingsWdgProbe; // tests

    // The poll position as the last refreshForm() put it into the form, and
    // the record's values at that moment. Polls go on while the dialog is
    // open and advance the record; Apply keeps that progress for every field
    // the user left as shown.
    struct ShownProgress
    {
        CdrPosition position;
        QString lastCallIdText;
        QString reorderText;
        bool reorderChecked = false;
        QDate dateShown;
    };

    bool validateForm();
    // Shows every problem in one message box; true when there is none.
    bool showProblems(const QVector<SettingsCheck::Problem> &problems);
    RemoteApply m_remoteApply;
    bool m_remotePasswordKnown = false;
    // Which poll-position fields of the form differ from what refreshForm() put there.
    ProgressEdits formEdits() const;
    // The record with the form's values: the store's record as it is now, the form's fields over it.
    SettingsData editedRecord(ProgressEdits edits);
    std::uint32_t formGeneration() const;
    void takeReloadedSecrets();
    void setLayoutFor(std::uint32_t tvers);

    std::unique_ptr<Ui_SettingsDlg> m_ui;
    SettingsStore *m_store = nullptr;
    ShownProgress m_shown;
    std::function<void()> m_fileWritten;
    std::function<void(const QString &)> m_secretRefused;

    // HTTPS (settingswdg_https.cpp): the check box, the note beside it, and pinning the certificate the exchange
    // presents, only once the user has accepted it.
    void setUpHttps();
    void refreshHttps();
    void applyHttps(SettingsData &edited) const;
    void updateHttpsNote();
    void checkCertificate();
    void certificateChecked(QSslSocket *probe, const QString &address, const QString &failure);
    // Tells the user `text` (question: asks yes or no, no by default); true for yes.
    bool askUser(const QString &text, bool question);
    QString m_formPin;                        // the pin the form holds: the record's, or one accepted since
    QSslSocket *m_certificateProbe = nullptr; // the certificate check under way
    QList<QSslError> m_probeErrors;           // what its verification found
    std::function<bool(const QString &text, bool question)> m_askUser; // test seam; empty: message boxes
};
