#pragma once

#include "settings/secretstore.h"
#include "settings/settingsdata.h"

#include <QDialog>
#include <QList>
#include <QSslError>
#include <QTimer>

#include <functional>
#include <memory>

class MainWindow;
class QSslSocket;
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
    bool https() const { return m_data.https; }
    QString httpsPin() const { return m_data.httpsPin; }

    // Writes the whole record: the fourteen keys into tqc.ini, then starts the
    // writes of the secrets into the credential store and returns without
    // waiting for them (no event loop runs inside a save). Only secrets that
    // changed since the store last confirmed them are written; a secret whose
    // entry could not be read at load is written only once it differs from
    // the value loaded then, so a store that did not answer is never
    // overwritten with a stale or empty secret. A scrambled secret of an older
    // file leaves tqc.ini once the store holds it, or once another secret is
    // in force; no secret is ever written into tqc.ini, in clear or scrambled.
    // A write the store refuses is reported (secretRefusedHandler), the older
    // entry is removed so that it cannot come back at the next start, and the
    // write is tried again a minute later.
    void saveSettings();
    // Stores the poll position into the record, then saves. A secret that the
    // store refused before is not tried again from here unless it changed.
    void saveProgress(quint64 lastCallId, quint64 reorderCallId, const QDate &fromDate, const QTime &fromTime);
    // Stores the poll position into the record without saving (a position proven elsewhere, taken at start).
    void setProgress(quint64 lastCallId, quint64 reorderCallId, const QDate &fromDate, const QTime &fromTime);

    // Told whenever tqc.ini was written: by a save, and after a save returned
    // (a secret the store confirmed later lets a scrambled key go).
    void setFileWrittenHandler(std::function<void()> handler) { m_fileWritten = std::move(handler); }
    // Told once per refused secret value, with a log text naming the entry.
    void setSecretRefusedHandler(std::function<void(const QString &)> handler) { m_secretRefused = std::move(handler); }
    // A write to the credential store is under way.
    bool secretsBusy() const { return m_pwdEntry.busy || m_pwdPrivacyEntry.busy; }
    // Copies the whole record into the form.
    void refreshForm();

    // Outcome of the last finished save: tqc.ini replaced as a whole and
    // synced without error. A failed save leaves the file as it was (never
    // partly written, never emptied), the record stays in force, and the
    // save is tried again a minute later unless another one comes first.
    bool lastSaveOk() const { return m_lastSaveOk; }
    // Why the last save failed; empty after a successful one.
    QString lastSaveError() const { return m_lastSaveError; }

    // Why tqc.ini was there but gave nothing at load (empty, unreadable);
    // empty when it was read, or when there was none.
    QString iniProblem() const { return m_iniProblem; }
    // The poll position in the record proves nothing (tqc.ini was lost and
    // nothing else knows it): Apply is refused until the user has entered
    // one (last call id, renumbering or date), so that no start from call
    // id 0 ever happens unasked.
    void requirePositionEntry(bool required) { m_positionRequired = required; }
    bool positionEntryRequired() const { return m_positionRequired; }

    // Which poll-position fields the user changed in the form at the last
    // Apply (the others were left as shown).
    struct ProgressEdits
    {
        bool lastCallId = false;
        bool reorderCallId = false;
        bool fromDate = false;
        bool any() const { return lastCallId || reorderCallId || fromDate; }
    };
    ProgressEdits lastProgressEdits() const { return m_progressEdits; }
    // True when the credential store has confirmed both secrets now held (an
    // empty secret counts when the store answered that it has no entry).
    bool secretsInStore() const;
    // Why the credential store gave no answer at load (none in the session,
    // locked, no answer in time); empty when it answered.
    QString secretStoreProblem() const { return m_storeProblem; }
    // Asks the store again for the secrets it did not give at load, and
    // refills the form; true once it has answered. Waits like every store
    // access (a nested event loop of a few seconds at most).
    bool reloadSecrets();

private slots:
    void changeSettings();
    void onCancelRequested();
    void searchTxtDirs();
    void onTversChanged();

private:
    friend class SettingsWdgProbe; // tests

    // What is known about one secret's credential-store entry.
    struct SecretEntry
    {
        QString key;
        bool known = false;       // the store answered at load or confirmed a write
        bool readFailed = false;  // asked at load, the store did not answer
        QString stored;           // its content when known (empty: no entry)
        QString loaded;           // value loaded while the store did not answer
        bool writeFailed = false; // the last write of `failedValue` was refused
        QString failedValue;
        QString SettingsData::*field = nullptr; // the record's value
        bool busy = false;                      // a job runs (a write, or the removal after a refused one)
        bool writeAgain = false;                // the value changed while the job ran
        quint64 job = 0;                        // the running (or last) job; older answers are ignored
    };

    // The poll position as the last refreshForm() put it into the form, and
    // the record's values at that moment. Polls go on while the dialog is
    // open and advance the record; Apply keeps that progress for every field
    // the user left as shown.
    struct ShownProgress
    {
        quint64 lastCallId = 0;
        quint64 reorderCallId = 0;
        QDate fromDate;
        QTime fromTime;
        QString lastCallIdText;
        QString reorderText;
        bool reorderChecked = false;
        QDate dateShown;
    };

    bool validateForm();
    // Which poll-position fields of the form differ from what refreshForm() put there.
    ProgressEdits formEdits() const;
    void applyForm();
    void setLayoutFor(std::uint32_t tvers);
    void load();
    void loadSecret(SecretEntry &entry, QString &value, const QString &scrambled, bool &storeDown);
    void store(bool retrySecrets);
    bool writeIni();
    // The INI text of the record, with whatever else tqc.ini holds kept; false (and `error`) when it cannot be made.
    bool iniText(QByteArray &text, QString &error);
    void iniWritten(bool ok);
    void writeSecrets(bool retry);
    void writeSecret(SecretEntry &entry, bool retry);
    void startSecretJob(SecretEntry &entry, bool remove, const QString &value);
    void secretJobAnswered(SecretEntry &entry, quint64 job, bool remove, const QString &value, bool ok,
                           const QString &error);
    void secretRefused(SecretEntry &entry, const QString &value, const QString &error);
    void secretJobEnded(SecretEntry &entry);
    static bool confirmed(const SecretEntry &entry, const QString &value);

    std::unique_ptr<Ui_SettingsDlg> m_ui;
    SettingsData m_data;
    SecretStore m_secrets;
    SecretEntry m_pwdEntry;
    SecretEntry m_pwdPrivacyEntry;
    ShownProgress m_shown;
    ProgressEdits m_progressEdits;
    bool m_lastSaveOk = true;
    QString m_lastSaveError;
    QString m_iniProblem;
    bool m_positionRequired = false;
    QTimer m_iniRetry; // the next attempt after a failed save of tqc.ini
    bool m_scrambledLeft = false;
    int m_secretTimeoutMs = 5000; // a write not answered by then counts as refused (a late success still counts)
    QTimer m_secretRetry;         // the next attempt after a refused write
    std::function<void()> m_fileWritten;
    std::function<void(const QString &)> m_secretRefused;
    QString m_storeProblem;

    // HTTPS (settingswdg_https.cpp): the check box, the note beside it, and pinning the certificate the exchange
    // presents, only once the user has accepted it.
    void setUpHttps();
    void refreshHttps();
    void applyHttps();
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
