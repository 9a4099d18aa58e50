#include "sigilbox.h"
#include "sigilbox_p.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>

#include <atomic>

namespace {

constexpr char saltPathFormat[] = "/rest/salt/%1";

// Characters a path segment may carry as they are besides the unreserved
// ones (and the brackets, which a tolerant URL leaves as they are); "/", "?",
// "#", "%" and everything else is percent-encoded, so the tenant always names
// one resource below /rest/salt/.
constexpr char segmentKeeps[] = "!$&'()*+,;=:@[]";

std::atomic<SigilboxPrivate::Clock> clockSource{&QDateTime::currentDateTimeUtc};
std::atomic<SigilboxPrivate::UuidSource> uuidSource{&QUuid::createUuid};
std::atomic<int> saltTimeoutMs{SigilboxPrivate::defaultSaltTimeoutMs};

// The outcome of the last salt fetch lives in dynamic properties, so that the object's layout stays that of the
// library's earlier versions.
const char *const lastSaltStatusProperty = "sigilboxLastSaltStatus";
const char *const lastSaltErrorProperty = "sigilboxLastSaltError";

void noteSaltOutcome(QObject &box, int status, const QString &error)
{
    box.setProperty(lastSaltStatusProperty, status);
    box.setProperty(lastSaltErrorProperty, error);
}

QString saltedPassword(const QString &password, const QString &salt)
{
    if (password.isEmpty() || salt.isEmpty())
        return {};
    const QString text = password + QLatin1Char('{') + salt + QLatin1Char('}');
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

class CacheLock;
thread_local const CacheLock *innermostCacheLock = nullptr;

// Holds a Sigilbox's m_mutex from the cache lookup to the end of the salt
// fetch. The fetch waits in a nested event loop, and an event delivered there
// (the refresh timer, an accepted settings dialog) can sign another request
// on the same thread. Locking the non-recursive mutex again would deadlock,
// so a thread that already holds the lock of that object goes through: its
// nested call runs while the outer call is parked in the event loop, never
// beside it. Other threads still wait for the lock, so the cache is never
// filled by two threads at once. The locks a thread holds form a chain
// through its stack frames, innermost first.
class CacheLock
{
public:
    CacheLock(const Sigilbox *owner, QMutex &mutex)
        : m_owner(owner)
        , m_outer(innermostCacheLock)
    {
        if (!heldByThisThread(owner)) {
            mutex.lock();
            m_mutex = &mutex;
        }
        innermostCacheLock = this;
    }
    ~CacheLock()
    {
        innermostCacheLock = m_outer;
        if (m_mutex)
            m_mutex->unlock();
    }
    CacheLock(const CacheLock &) = delete;
    CacheLock &operator=(const CacheLock &) = delete;

private:
    static bool heldByThisThread(const Sigilbox *owner)
    {
        for (const CacheLock *lock = innermostCacheLock; lock; lock = lock->m_outer) {
            if (lock->m_owner == owner)
                return true;
        }
        return false;
    }

    const Sigilbox *m_owner;
    const CacheLock *m_outer;
    QMutex *m_mutex = nullptr;
};

} // namespace

Sigilbox::Sigilbox(QObject *parent)
    : QObject(parent)
{
    m_manager = new QNetworkAccessManager(this);
}

// Defined here so that the library holds the class's virtual table. The
// manager is a child of this object: the QObject destructor deletes it, with
// the salt replies it still owns.
Sigilbox::~Sigilbox() = default;

QString Sigilbox::getTenantSalt(const QString &tenant, const QHostAddress &address, bool secure)
{
    return SigilboxPrivate::fetchSalt(*this, tenant, address, secure, nullptr, {});
}

QString SigilboxPrivate::fetchSalt(Sigilbox &box, const QString &tenant, const QHostAddress &address, bool secure,
                                   const QNetworkRequest *tlsFrom, const QByteArray &pinnedSha256)
{
    const QUrl url = SigilboxPrivate::saltUrl(tenant, address, secure);
    if (!url.isValid()) {
        noteSaltOutcome(box, 0, QStringLiteral("no salt request: the tenant or the exchange's address is not usable"));
        return {};
    }

    QNetworkRequest request(url);
    request.setRawHeader("Accept", "application/json");
    // The salt request carries no credentials, cookies included.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    if (secure && tlsFrom) {
        request.setSslConfiguration(tlsFrom->sslConfiguration());
        // The URL names the address the name resolved to; the certificate is checked against the name as typed.
        request.setPeerVerifyName(tlsFrom->peerVerifyName());
    }
    QNetworkReply *reply = box.m_manager->get(request);
    if (!reply) {
        noteSaltOutcome(box, 0, QStringLiteral("the salt request could not be made"));
        return {};
    }
    if (secure) {
        // Emitted before the request leaves; without ignoreSslErrors the handshake ends there.
        QObject::connect(
            reply, &QNetworkReply::sslErrors, reply, [reply, pinnedSha256](const QList<QSslError> &errors) {
                const QSslCertificate peer = errors.isEmpty() ? QSslCertificate() : errors.first().certificate();
                const QSslCertificate presented = reply->sslConfiguration().peerCertificate().isNull()
                                                      ? peer
                                                      : reply->sslConfiguration().peerCertificate();
                if (!pinnedSha256.isEmpty() && !presented.isNull() &&
                    presented.digest(QCryptographicHash::Sha256) == pinnedSha256)
                    reply->ignoreSslErrors(errors);
            });
    }

    if (!reply->isFinished()) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        // A coarse timer may fire up to 5 % early; the exchange gets its full time.
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(saltTimeoutMs.load());
        const auto timedOut =
            QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        const auto finished =
            QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        timer.start();
        loop.exec(QEventLoop::AllEvents);
        timer.stop();
        QObject::disconnect(timedOut);
        QObject::disconnect(finished);
    }

    // At the time-out the reply is still running without error: whatever part
    // of the body has arrived is read, and a complete object still counts.
    QString salt;
    if (reply->error() == QNetworkReply::NoError)
        salt = SigilboxPrivate::saltFromAnswer(reply->readAll());
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!salt.isEmpty())
        noteSaltOutcome(box, status, QString());
    else if (reply->error() != QNetworkReply::NoError)
        noteSaltOutcome(box, status, reply->errorString());
    else if (reply->isRunning())
        noteSaltOutcome(box, status, QStringLiteral("no answer within %1 ms").arg(saltTimeoutMs.load()));
    else
        noteSaltOutcome(box, status, QStringLiteral("the answer holds no salt"));
    // Nothing reads the reply again: one still running is stopped rather than
    // left to hold its connection until the manager goes.
    if (reply->isRunning())
        reply->abort();
    reply->deleteLater();

    if (!salt.isEmpty())
        box.m_saltCache.insert(SigilboxPrivate::cacheKey(address, tenant), salt);
    return salt;
}

QString Sigilbox::calculateUserPassword(const QString &password, const QString &salt)
{
    return saltedPassword(password, salt);
}

QString Sigilbox::generateAuthHeader(const QString &username, const QString &domain, const QString &password,
                                     const QString &salt)
{
    if (username.isEmpty() || domain.isEmpty() || password.isEmpty() || salt.isEmpty())
        return {};
    return SigilboxPrivate::authHeader(username, domain, password, salt, clockSource.load()(), uuidSource.load()());
}

void Sigilbox::addAuthHeaderToRequest(QNetworkRequest *request, const QString &tenant, const QHostAddress &address,
                                      const QString &username, const QString &password)
{
    SigilboxPrivate::signRequest(*this, request, tenant, address, username, password, false, {});
}

void Sigilbox::addAuthHeaderToSecureRequest(QNetworkRequest *request, const QString &tenant,
                                            const QHostAddress &address, const QString &username,
                                            const QString &password, const QByteArray &pinnedSha256)
{
    SigilboxPrivate::signRequest(*this, request, tenant, address, username, password, true, pinnedSha256);
}

void SigilboxPrivate::signRequest(Sigilbox &box, QNetworkRequest *request, const QString &tenant,
                                  const QHostAddress &address, const QString &username, const QString &password,
                                  bool secure, const QByteArray &pinnedSha256)
{
    if (!request)
        return;

    QString salt;
    {
        const CacheLock lock(&box, box.m_mutex);
        const auto cached = box.m_saltCache.constFind(SigilboxPrivate::cacheKey(address, tenant));
        if (cached != box.m_saltCache.constEnd()) {
            salt = *cached;
            noteSaltOutcome(box, 0, QString());
        } else {
            salt = fetchSalt(box, tenant, address, secure, request, pinnedSha256);
        }
    }
    if (salt.isEmpty())
        return;

    const QString header = box.generateAuthHeader(username, tenant, password, salt);
    // A line break in the user name or tenant would end the header line and
    // start one of the caller's choosing: such a value is not sent.
    if (header.isEmpty() || header.contains(QLatin1Char('\r')) || header.contains(QLatin1Char('\n')))
        return;
    request->setRawHeader("X-authenticate", header.toUtf8());
}

int Sigilbox::lastSaltStatus() const
{
    return property(lastSaltStatusProperty).toInt();
}

QString Sigilbox::lastSaltError() const
{
    return property(lastSaltErrorProperty).toString();
}

SigilboxPrivate::Clock SigilboxPrivate::setClock(Clock clock)
{
    return clockSource.exchange(clock);
}

SigilboxPrivate::UuidSource SigilboxPrivate::setUuidSource(UuidSource source)
{
    return uuidSource.exchange(source);
}

int SigilboxPrivate::setSaltTimeout(int msecs)
{
    return saltTimeoutMs.exchange(msecs);
}

QString SigilboxPrivate::authHeader(const QString &username, const QString &domain, const QString &password,
                                    const QString &salt, const QDateTime &created, const QUuid &uuid)
{
    const QString userPassword = saltedPassword(password, salt);
    if (username.isEmpty() || domain.isEmpty() || userPassword.isEmpty())
        return {};

    const QString createdText = created.toUTC().toString(Qt::ISODate);
    const QString nonce = QString::fromLatin1(
        QCryptographicHash::hash((createdText + uuid.toString()).toUtf8(), QCryptographicHash::Md5).toHex());
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash((nonce + userPassword + username + domain + createdText).toUtf8(),
                                                     QCryptographicHash::Sha256)
                                .toBase64());

    return QLatin1String("RestApiUsernameToken Username=\"") + username + QLatin1String("\", Domain=\"") + domain +
           QLatin1String("\", Digest=\"") + digest + QLatin1String("\", Nonce=\"") + nonce +
           QLatin1String("\", Created=\"") + createdText + QLatin1Char('"');
}

QUrl SigilboxPrivate::saltUrl(const QString &tenant, const QHostAddress &address, bool secure)
{
    // "." and ".." would not name a tenant but step within the path, encoded
    // or not.
    if (tenant.isEmpty() || address.isNull() || tenant == QLatin1String(".") || tenant == QLatin1String(".."))
        return {};
    QUrl url;
    url.setScheme(secure ? QStringLiteral("https") : QStringLiteral("http"));
    // setHost puts an IPv6 literal (with its zone) into brackets itself.
    url.setHost(address.toString());
    url.setPath(
        QString::fromLatin1(saltPathFormat).arg(QString::fromLatin1(QUrl::toPercentEncoding(tenant, segmentKeeps))),
        QUrl::TolerantMode);
    return url;
}

QString SigilboxPrivate::saltFromAnswer(const QByteArray &body)
{
    const QJsonObject object = QJsonDocument::fromJson(body).object();
    if (object.isEmpty())
        return {};
    return object.value(QLatin1String("salt")).toString();
}

QString SigilboxPrivate::cacheKey(const QHostAddress &address, const QString &tenant)
{
    return address.toString() + tenant;
}

QMap<QString, QString> SigilboxPrivate::saltCache(Sigilbox &box)
{
    const CacheLock lock(&box, box.m_mutex);
    return box.m_saltCache;
}

QNetworkAccessManager *SigilboxPrivate::manager(const Sigilbox &box)
{
    return box.m_manager;
}
