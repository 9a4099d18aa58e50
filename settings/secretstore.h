#pragma once

#include <QString>

// The two secrets' home: the user's credential store, reached through
// QtKeychain with service "TQC" and the key as entry name ("pwd",
// "pwdPrivacy"). Never falls back to an unencrypted file.
//
// Every access blocks its caller for at most `timeoutMs` while a nested event
// loop runs (timers and network answers of the program go on meanwhile), so a
// missing, locked or prompting store cannot hang the program. A job that
// outlives its wait is left to finish and delete itself; its late answer is
// ignored.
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

    QString service() const { return m_service; }
    // Why the last access failed (no store in the session, locked, no answer in time).
    QString lastError() const { return m_lastError; }

private:
    QString m_service;
    int m_timeoutMs;
    mutable QString m_lastError;
};
