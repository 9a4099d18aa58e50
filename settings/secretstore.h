#pragma once

#include <QString>

#include <functional>

class QObject;

// The two secrets' home: the user's credential store, reached through
// QtKeychain with service "TQC" and the key as entry name ("pwd",
// "pwdPrivacy"). Never falls back to an unencrypted file.
//
// read(), write() and remove() block their caller for at most `timeoutMs`
// while a nested event loop runs (timers and network answers of the program go
// on meanwhile), so a missing, locked or prompting store cannot hang the
// program. A job that outlives its wait is left to finish and delete itself;
// its late answer is ignored. They are meant for start-up, before the poll
// cycle runs; later writes go through writeAsync() and removeAsync(), which
// never wait.
class SecretStore
{
public:
    enum class ReadStatus {
        Found,    // the entry exists; the secret is its value
        NotFound, // the store answered that there is no such entry
        Failed,   // no store, access refused, timeout: nothing is known
    };

    explicit SecretStore(const QString &service = QStringLiteral("TQC"), int timeoutMs = 5000);

    ReadStatus read(const QString &key, QString *secret) const;
    // True once the store has confirmed that it holds `secret` under `key`.
    bool write(const QString &key, const QString &secret) const;
    // True when the entry is gone (also when there was none).
    bool remove(const QString &key) const;

    // Start the job and return at once; `done` runs from the event loop when
    // the store answers (ok, and the store's error text otherwise), unless
    // `context` is gone by then.
    using Done = std::function<void(bool ok, const QString &error)>;
    void writeAsync(const QString &key, const QString &secret, QObject *context, Done done) const;
    void removeAsync(const QString &key, QObject *context, Done done) const;

    QString service() const { return m_service; }
    // Why the last access failed (no store in the session, locked, no answer in time).
    QString lastError() const { return m_lastError; }

private:
    QString m_service;
    int m_timeoutMs;
    mutable QString m_lastError;
};
