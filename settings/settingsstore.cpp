#include "settings/settingsstore.h"

#include "cdr/cdrdurable.h"
#include "settings/settingsini.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>

namespace {

QString iniFileName()
{
    return QStringLiteral("tqc.ini");
}

QString storeProblem(const SecretStore &store)
{
    return store.lastError().isEmpty() ? QStringLiteral("the store did not answer") : store.lastError();
}

} // namespace

SettingsStore::SettingsStore(QObject *parent, bool credentialStore)
    : QObject(parent)
    , m_credentialStore(credentialStore)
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
    load();
}

SettingsStore::SettingsStore(const SettingsData &record, QObject *parent)
    : QObject(parent)
    , m_detached(true)
{
    setRecord(record, false);
}

void SettingsStore::setRecord(const SettingsData &record, bool positionRequired)
{
    m_data = record;
    m_fileRead = true; // the form shows the record, as it would the one of a tqc.ini
    m_positionRequired = positionRequired;
    m_progressEdits = ProgressEdits();
}

SettingsStore::~SettingsStore() = default;

CdrPosition SettingsStore::position() const
{
    return {m_data.lastCallId, m_data.reorderCallId, m_data.fromDate, m_data.fromTime};
}

void SettingsStore::load()
{
    if (!QFileInfo::exists(iniFileName()))
        return;
    m_fileRead = true;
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
    if (m_credentialStore) {
        loadSecret(m_pwdEntry, m_data.pwd, ini.value(m_pwdEntry.key).toString(), storeDown);
        loadSecret(m_pwdPrivacyEntry, m_data.pwdPrivacy, ini.value(m_pwdPrivacyEntry.key).toString(), storeDown);
    }
    ini.endGroup();
    if (storeDown)
        m_storeProblem = storeProblem(m_secrets);
}

bool SettingsStore::reloadSecrets()
{
    if (m_detached || m_storeProblem.isEmpty())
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
    emit secretsReloaded();
    return true;
}

// A store that failed once is not asked again in the same step: a store that
// timed out would make start-up wait once more for nothing.
void SettingsStore::loadSecret(SecretEntry &entry, QString &value, const QString &scrambled, bool &storeDown)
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

void SettingsStore::saveSettings()
{
    store(true);
}

void SettingsStore::saveProgress(quint64 lastCallId, quint64 reorderCallId, const QDate &fromDate,
                                 const QTime &fromTime)
{
    saveProgress(CdrPosition{lastCallId, reorderCallId, fromDate, fromTime});
}

void SettingsStore::saveProgress(const CdrPosition &position)
{
    setProgress(position);
    store(false);
}

void SettingsStore::setProgress(quint64 lastCallId, quint64 reorderCallId, const QDate &fromDate, const QTime &fromTime)
{
    setProgress(CdrPosition{lastCallId, reorderCallId, fromDate, fromTime});
}

void SettingsStore::setProgress(const CdrPosition &position)
{
    m_data.lastCallId = position.lastCallId;
    m_data.reorderCallId = position.reorderCallId;
    m_data.fromDate = position.fromDate;
    m_data.fromTime = position.fromTime;
}

void SettingsStore::apply(const SettingsData &edited, ProgressEdits edits)
{
    m_data = edited;
    m_progressEdits = edits;
    if (edits.any())
        m_positionRequired = false; // the user entered one
    saveSettings();
}

bool SettingsStore::secretsInStore() const
{
    return confirmed(m_pwdEntry, m_data.pwd) && confirmed(m_pwdPrivacyEntry, m_data.pwdPrivacy);
}

bool SettingsStore::confirmed(const SecretEntry &entry, const QString &value)
{
    return entry.known && entry.stored == value;
}

void SettingsStore::store(bool retrySecrets)
{
    if (m_detached)
        return; // a record held for a dialog only: the engine that owns it writes its files
    iniWritten(writeIni());
    writeSecrets(retrySecrets);
}

void SettingsStore::writeSecrets(bool retry)
{
    if (!m_credentialStore)
        return; // a secret applied here counts for the run only
    writeSecret(m_pwdEntry, retry);
    writeSecret(m_pwdPrivacyEntry, retry);
}

// Brings one secret into the store when it differs from what the store is
// known to hold. The job runs on while the caller goes on; one job per entry
// at a time, and a value changed meanwhile follows when it ends.
void SettingsStore::writeSecret(SecretEntry &entry, bool retry)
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
void SettingsStore::startSecretJob(SecretEntry &entry, bool remove, const QString &value)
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
            noteRefusal(*e, value, QStringLiteral("the credential store did not answer"));
        secretJobEnded(*e);
    });
}

void SettingsStore::secretJobAnswered(SecretEntry &entry, quint64 job, bool remove, const QString &value, bool ok,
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
        noteRefusal(entry, value, error);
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

void SettingsStore::noteRefusal(SecretEntry &entry, const QString &value, const QString &error)
{
    const bool news = !entry.writeFailed || entry.failedValue != value;
    entry.writeFailed = true;
    entry.failedValue = value;
    if (news)
        emit secretRefused(
            QStringLiteral("Storing \"%1\" in the credential store FAILED: %2. It stays in force for this "
                           "run and is written again later.")
                .arg(entry.key, error));
    m_secretRetry.start();
}

void SettingsStore::secretJobEnded(SecretEntry &entry)
{
    entry.busy = false;
    if (entry.writeAgain) {
        entry.writeAgain = false;
        writeSecret(entry, true);
    }
}

void SettingsStore::iniWritten(bool ok)
{
    m_lastSaveOk = ok;
    if (ok)
        m_iniRetry.stop();
    else if (!m_iniRetry.isActive())
        m_iniRetry.start();
    emit saved(ok);
}

// QSettings makes the text, in a scratch copy of tqc.ini: it keeps Qt's INI format and whatever else the file holds.
bool SettingsStore::iniText(QByteArray &text, QString &error)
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
bool SettingsStore::writeIni()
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
