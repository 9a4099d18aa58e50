#pragma once

#include "cdr/cdrjournal.h"
#include "settings/secretstore.h"
#include "settings/settingsdata.h"

#include <QObject>
#include <QTimer>

#include <cstdint>

// The settings store: the record of tqc.ini and of the two credential-store entries. GUI-free (Qt Core and Network,
// QtKeychain), so that the poll engine runs without a window; the dialog (SettingsWdg) edits a copy of the record and
// hands it back through apply(). Loads once, when constructed; saves when told and on every poll position written.
// Only the thread that made it uses it.
class SettingsStore : public QObject
{
    Q_OBJECT

public:
    // Loads tqc.ini from the working folder, and the secrets from the credential store when tqc.ini is there (each
    // read waits a few seconds at most, in a nested event loop: meant for start-up). Reports nothing; every failure
    // falls back to the defaults.
    // `credentialStore` false: the secrets are neither read from nor written to the credential store (the system
    // service has none: its password comes from the service manager's credential, for the run only).
    explicit SettingsStore(QObject *parent = nullptr, bool credentialStore = true);
    // A record held in memory only, for the dialog of a window that views an engine running elsewhere: nothing is
    // loaded, and nothing ever written (no tqc.ini, no credential store); the engine owns its files.
    explicit SettingsStore(const SettingsData &record, QObject *parent = nullptr);
    ~SettingsStore() override;
    // A detached store's record, replaced whole (the engine's, fetched again before the dialog opens).
    void setRecord(const SettingsData &record, bool positionRequired);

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
    const SettingsData &data() const { return m_data; }
    // The poll position the record holds: after a successful save, the one tqc.ini holds.
    CdrPosition position() const;
    // tqc.ini was there at load (also when it gave nothing: see iniProblem()).
    bool fileRead() const { return m_fileRead; }

    // Writes the whole record: the fourteen keys into tqc.ini, then starts the
    // writes of the secrets into the credential store and returns without
    // waiting for them (no event loop runs inside a save). Only secrets that
    // changed since the store last confirmed them are written; a secret whose
    // entry could not be read at load is written only once it differs from
    // the value loaded then, so a store that did not answer is never
    // overwritten with a stale or empty secret. A scrambled secret of an older
    // file leaves tqc.ini once the store holds it, or once another secret is
    // in force; no secret is ever written into tqc.ini, in clear or scrambled.
    // A write the store refuses is reported (secretRefused), the older entry
    // is removed so that it cannot come back at the next start, and the write
    // is tried again a minute later.
    void saveSettings();
    // Stores the poll position into the record, then saves. A secret that the
    // store refused before is not tried again from here unless it changed.
    void saveProgress(quint64 lastCallId, quint64 reorderCallId, const QDate &fromDate, const QTime &fromTime);
    void saveProgress(const CdrPosition &position);
    // Stores the poll position into the record without saving (a position proven elsewhere, taken at start).
    void setProgress(quint64 lastCallId, quint64 reorderCallId, const QDate &fromDate, const QTime &fromTime);
    void setProgress(const CdrPosition &position);

    // Which poll-position fields the user changed in the form at the last
    // Apply (the others were left as shown).
    struct ProgressEdits
    {
        bool lastCallId = false;
        bool reorderCallId = false;
        bool fromDate = false;
        bool any() const { return lastCallId || reorderCallId || fromDate; }
    };
    // The dialog's Apply: `edited` replaces the record whole, then it is saved. The dialog built `edited` from the
    // record as it is now (polls may have moved the position while it was open), so nothing in between is lost.
    void apply(const SettingsData &edited, ProgressEdits edits);
    ProgressEdits lastProgressEdits() const { return m_progressEdits; }

    // The generation in force at once, without a save: a generation clicked in the dialog counts for the next
    // request even when the dialog is then cancelled, and reaches tqc.ini with the next save of either kind.
    void setApiVersion(std::uint32_t tvers) { m_data.Tvers = tvers; }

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

    // A write to the credential store is under way.
    bool secretsBusy() const { return m_pwdEntry.busy || m_pwdPrivacyEntry.busy; }
    // True when the credential store has confirmed both secrets now held (an
    // empty secret counts when the store answered that it has no entry).
    bool secretsInStore() const;
    // Why the credential store gave no answer at load (none in the session,
    // locked, no answer in time); empty when it answered.
    QString secretStoreProblem() const { return m_storeProblem; }
    // Asks the store again for the secrets it did not give at load; true once
    // it has answered (secretsReloaded then tells the form). Waits like every
    // store access (a nested event loop of a few seconds at most).
    bool reloadSecrets();

signals:
    // tqc.ini was written, or a write of it failed (ok false): once per write, by a save, by its retry a minute
    // later, and after a save returned (a secret the store confirmed later lets a scrambled key go).
    void saved(bool ok);
    // Once per refused secret value, with a log text naming the entry.
    void secretRefused(const QString &logText);
    // reloadSecrets() brought secrets that the load could not read.
    void secretsReloaded();

private:
    friend class SettingsStoreProbe; // tests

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
    void noteRefusal(SecretEntry &entry, const QString &value, const QString &error);
    void secretJobEnded(SecretEntry &entry);
    static bool confirmed(const SecretEntry &entry, const QString &value);

    SettingsData m_data;
    bool m_detached = false;
    bool m_credentialStore = true;
    SecretStore m_secrets;
    SecretEntry m_pwdEntry;
    SecretEntry m_pwdPrivacyEntry;
    ProgressEdits m_progressEdits;
    bool m_fileRead = false;
    bool m_lastSaveOk = true;
    QString m_lastSaveError;
    QString m_iniProblem;
    bool m_positionRequired = false;
    QTimer m_iniRetry; // the next attempt after a failed save of tqc.ini
    bool m_scrambledLeft = false;
    int m_secretTimeoutMs = 5000; // a write not answered by then counts as refused (a late success still counts)
    QTimer m_secretRetry;         // the next attempt after a refused write
    QString m_storeProblem;
};
