#pragma once

// Internal seams of Sigilbox for tests; not part of the exported interface.
// The class is exported only in builds made with SIGILBOX_TEST_SEAMS (the
// test suite's), the way Qt exports its private classes in developer builds.

#include "sigilbox_export.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <QUrl>
#include <QUuid>

class QHostAddress;
class QNetworkAccessManager;
class QNetworkRequest;
class Sigilbox;

#ifdef SIGILBOX_TEST_SEAMS
#define SIGILBOX_AUTOTEST_EXPORT SIGILBOX_EXPORT
#else
#define SIGILBOX_AUTOTEST_EXPORT
#endif

class SIGILBOX_AUTOTEST_EXPORT SigilboxPrivate
{
public:
    // How long getTenantSalt waits for the exchange, in milliseconds.
    static constexpr int defaultSaltTimeoutMs = 30000;

    using Clock = QDateTime (*)();
    using UuidSource = QUuid (*)();

    // Process-wide replacements for the clock (UTC now), the random UUID and
    // the salt wait, each returning the one it replaces. For tests only: set
    // them while no other thread builds a header or fetches a salt.
    static Clock setClock(Clock clock);
    static UuidSource setUuidSource(UuidSource source);
    static int setSaltTimeout(int msecs);

    // The header value for a given Created and UUID; empty when any of the
    // four texts is empty. generateAuthHeader calls it with the clock and the
    // UUID source.
    static QString authHeader(const QString &username, const QString &domain, const QString &password,
                              const QString &salt, const QDateTime &created, const QUuid &uuid);

    // The salt URL; invalid (empty) when the tenant cannot be one path
    // segment or the address is null.
    static QUrl saltUrl(const QString &tenant, const QHostAddress &address, bool secure);

    // Address text followed directly by the tenant.
    static QString cacheKey(const QHostAddress &address, const QString &tenant);

    // The salt an answer body carries: the string member "salt" of a JSON
    // object; empty for anything else.
    static QString saltFromAnswer(const QByteArray &body);

    // getTenantSalt, and for a secure fetch the TLS of `tlsFrom` (its
    // configuration and peer verify name, when given) with a certificate that
    // fails verification taken only when its SHA-256 is pinnedSha256.
    static QString fetchSalt(Sigilbox &box, const QString &tenant, const QHostAddress &address, bool secure,
                             const QNetworkRequest *tlsFrom, const QByteArray &pinnedSha256);

    // The header for *request with the salt from the cache or a fetch.
    static void signRequest(Sigilbox &box, QNetworkRequest *request, const QString &tenant, const QHostAddress &address,
                            const QString &username, const QString &password, bool secure,
                            const QByteArray &pinnedSha256);

    // A copy of the object's salt cache, and its network access manager.
    static QMap<QString, QString> saltCache(Sigilbox &box);
    static QNetworkAccessManager *manager(const Sigilbox &box);
};
