#pragma once

#include "sigilbox_export.h"

#include <QHostAddress>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkRequest;

// Signs requests to the exchange's REST interface with the salted
// "X-authenticate" header, fetching and caching the tenant's salt.
//
// One object belongs to the thread that created it (its network access
// manager and the salt replies live there). No operation reports an error
// other than by an empty result or an unchanged request; the library writes
// no log.
class SIGILBOX_EXPORT Sigilbox : public QObject
{
    Q_OBJECT

public:
    explicit Sigilbox(QObject *parent = nullptr);
    ~Sigilbox() override;

    // Asks the exchange at address for the tenant's salt (GET
    // /rest/salt/<tenant>, over https when secure) and returns it, empty on
    // any failure. Always asks, never reads the cache; a non-empty salt is
    // stored in the cache under address text + tenant.
    // Blocks for up to 30000 ms, running a nested event loop on the calling
    // thread: events of that thread (timers, input, replies, queued calls) are
    // delivered before it returns.
    QString getTenantSalt(const QString &tenant, const QHostAddress &address, bool secure);

    // Lower-case hex SHA-256 of password + "{" + salt + "}"; empty when either
    // is empty. Touches no member: callable from any thread.
    QString calculateUserPassword(const QString &password, const QString &salt);

    // The "X-authenticate" header value with a fresh Created, Nonce and
    // Digest; empty when any argument is empty. Touches no member: callable
    // from any thread.
    QString generateAuthHeader(const QString &username, const QString &domain, const QString &password,
                               const QString &salt);

    // Sets (or replaces) the "X-authenticate" raw header of *request, taking
    // the salt from the cache or fetching it (which may block as
    // getTenantSalt does). On any failure the request is left unchanged. The
    // caller keeps ownership of request; no reference to it is kept.
    // A call made from an event delivered while this thread waits for a salt
    // completes (it does not wait for the lock this thread already holds).
    void addAuthHeaderToRequest(QNetworkRequest *request, const QString &tenant, const QHostAddress &address,
                                const QString &username, const QString &password);

    // As addAuthHeaderToRequest, for an exchange reached over https: the salt
    // is fetched over https with the TLS configuration and peer verify name of
    // *request (the one the caller is about to send). A certificate that fails
    // that verification is accepted only when its SHA-256 equals pinnedSha256
    // (empty: none is); a refused one ends the salt fetch before its request
    // is sent, and the request is left unchanged.
    void addAuthHeaderToSecureRequest(QNetworkRequest *request, const QString &tenant, const QHostAddress &address,
                                      const QString &username, const QString &password, const QByteArray &pinnedSha256);

    // How the salt of the last call of getTenantSalt or addAuthHeaderToRequest on this object turned out, for the
    // caller's log (the library writes none): the exchange's HTTP status for the salt request (0 when no status came:
    // no connection, no answer in time, no usable address, or no request made) and the reason in words, empty when
    // the salt was had, from the cache or the exchange.
    int lastSaltStatus() const;
    QString lastSaltError() const;

private:
    friend class SigilboxPrivate;
    QNetworkAccessManager *m_manager = nullptr;
    QMutex m_mutex;
    QMap<QString, QString> m_saltCache;
};
