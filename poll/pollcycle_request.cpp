#include "cdr/cdrparser.h"
#include "cdr/cdrrequestbuilder.h"
#include "cdr/cdrtls.h"
#include "poll/pollcycle.h"
#include "poll/loglocations.h"
#include "rekordo/rekordo.h"
#include "sigilbox.h"

#include <QDebug>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopedValueRollback>
#include <QUrl>

namespace {
// The call limit that makes an answer a full batch, and whether the request sent it to the exchange (V3 and V4
// send none: their full batch is measured against the configured limit).
const auto AskedLimitAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 1);
const auto LimitSentAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 2);
} // namespace

QDateTime PollCycle::currentDateTime() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTime();
}

// Completes a CDR request with the content type every generation sends, the URL and the transfer time-out. An
// address that would reach beyond the host part gives no URL at all: the manager fails such a request, and the
// answer handling reports it like any failed poll.
void PollCycle::prepareCdrRequest(QNetworkRequest &request, const QString &address, const QString &urlText) const
{
    request.setRawHeader(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/xml"));
    if (isUsableExchangeAddress(address))
        request.setUrl(QUrl(urlText, QUrl::TolerantMode));
    request.setTransferTimeout(m_cdrTransferTimeoutMs);
    // Which poll position the request was made from: an answer that comes after the position was set back is
    // dropped (see answersCurrentPosition()).
    request.setAttribute(QNetworkRequest::User, QVariant::fromValue<quint64>(m_positionEpoch));
    // Only a V4new request carries a limit (set once its body is built); the others are measured against the
    // configured one.
    request.setAttribute(AskedLimitAttribute, QVariant::fromValue<quint64>(m_callLimit));
    request.setAttribute(LimitSentAttribute, false);
    if (m_store.https()) {
        request.setSslConfiguration(exchangeTlsConfiguration(QByteArray::fromHex(m_store.httpsPin().toLatin1())));
        // Also the name Sigilbox's salt request, made to the resolved address, checks the certificate against.
        request.setPeerVerifyName(address);
    }
}

quint64 PollCycle::requestCallLimit() const
{
    return m_limitWidened && m_widenedFrom == m_callLimit ? m_widenedLimit : m_callLimit;
}

bool PollCycle::limitWasSent(const QNetworkReply &reply) const
{
    // A reply made elsewhere (tests) carries nothing: as a V4new request.
    const QVariant sent = reply.request().attribute(LimitSentAttribute);
    return !sent.isValid() || sent.toBool();
}

quint64 PollCycle::askedCallLimit(const QNetworkReply &reply) const
{
    // A reply made elsewhere (tests) carries nothing: the configured limit.
    const QVariant asked = reply.request().attribute(AskedLimitAttribute);
    return asked.isValid() ? asked.value<quint64>() : m_callLimit;
}

QString PollCycle::tlsSettingsText() const
{
    return m_store.https() ? QStringLiteral("https ") + m_store.httpsPin() : QString();
}

// Hands a prepared CDR request to the manager; over HTTPS its answer is read only from an exchange whose certificate
// passed.
QNetworkReply *PollCycle::sendCdrRequest(const QNetworkRequest &request, const QString &address, const QByteArray *body)
{
    m_tlsInForce = tlsSettingsText();
    QNetworkReply *reply = body ? m_networkManager.post(request, *body) : m_networkManager.get(request);
    // Told by the request itself: the settings may have changed while it waited for the tenant salt.
    if (request.url().scheme() == QLatin1String("https"))
        guardExchangeTls(reply, address, QByteArray::fromHex(m_store.httpsPin().toLatin1()));
    watchAnswer(reply);
    return reply;
}

void PollCycle::sendRestApiCommand()
{
    const QString where = QString::fromLatin1(LogLocation::SendRestApiCommand);
    if (m_shutDown)
        return;
    if (m_signing) {
        // Reached from inside the salt wait of another request, whose answer re-arms the timer.
        logMessage(QStringLiteral("A request is waiting for the tenant salt; this poll is left out."), where,
                   RKDO::LOG_INFO);
        return;
    }
    if (m_store.positionEntryRequired()) {
        // tqc.ini lost the position and nothing else knows it: a poll from call id 0 would deliver everything again.
        logMessage(QStringLiteral("No poll: the poll position is not known (tqc.ini was empty or unreadable); enter "
                                  "the last delivered call id or the date to resume from in the settings dialog."),
                   where, RKDO::LOG_CRITICAL);
        setStatus(m_settingsFileNote);
        return;
    }
    // The generation, the tenant and HTTPS are read from the store at every request, not copied when the settings
    // are taken: a generation radio button clicked in the dialog counts for the next request at once, even when the
    // dialog is then cancelled (SettingsStore::setApiVersion), as the exchange's users have always seen it.
    const std::uint32_t version = m_store.apiVersion();
    const bool https = m_store.https();

    if (version == V3) {
        if (!https)
            warnPlainV3Once();
        const QByteArray body = buildLegacyCdrBody(m_poll.fromDate, m_privacyPassword).toLatin1();
        const QString urlText = exchangeUrlText(QStringLiteral("http://%1/rest/cdr/quarn/out").arg(m_address), https);
        qDebug().noquote().nospace() << "Requesting cdr: " << urlText;
        QNetworkRequest request;
        request.setRawHeader(QByteArrayLiteral("Authorization"), legacyAuthorization(m_password));
        prepareCdrRequest(request, m_address, urlText);
        sendCdrRequest(request, m_address, &body);
        logMessage(QStringLiteral("Sending to %1 V3 RestApi Url: %2").arg(m_address, urlText), where, RKDO::LOG_INFO);
        return;
    }

    // V4new and V4 sign with Sigilbox, which keys the tenant salt on the exchange's address. A name is looked up
    // without blocking the window: the request leaves once the lookup has answered.
    const bool isNew = version == V4new;
    const QString address = m_address;
    if (!isUsableExchangeAddress(address)) {
        sendSignedCdrRequest(isNew, address, QHostAddress());
        return;
    }
    lookUpExchangeHost(
        address, this, m_hostLookupLimitMs, m_hostLookup,
        [this, isNew, address](const QHostAddress &host) { sendSignedCdrRequest(isNew, address, host); });
}

// The rest of sendRestApiCommand for V4new and V4; the poll state is read now, after the lookup.
void PollCycle::sendSignedCdrRequest(bool isNew, const QString &address, const QHostAddress &host)
{
    const QString where = QString::fromLatin1(LogLocation::SendRestApiCommand);
    if (m_signing) {
        // The lookup answered inside the salt wait of another request, whose answer re-arms the timer.
        logMessage(QStringLiteral("A request is waiting for the tenant salt; this poll is left out."), where,
                   RKDO::LOG_INFO);
        return;
    }
    const bool https = m_store.https();
    const QString urlText = exchangeUrlText(isNew ? QStringLiteral("http://%1/rest/cdr/quarn").arg(address)
                                                  : buildV4Url(address, m_poll.fromDate, currentDateTime().date()),
                                            https);
    qDebug().noquote().nospace() << "Requesting cdr: " << urlText;
    QNetworkRequest request;
    prepareCdrRequest(request, address, urlText);
    if (isUsableExchangeAddress(address)) {
        const QScopedValueRollback<bool> signing(m_signing, true);
        if (https)
            m_authUtils->addAuthHeaderToSecureRequest(&request, m_store.tenantDomain(), host, m_username, m_password,
                                                      QByteArray::fromHex(m_store.httpsPin().toLatin1()));
        else
            m_authUtils->addAuthHeaderToRequest(&request, m_store.tenantDomain(), host, m_username, m_password);
        if (!request.hasRawHeader(QByteArrayLiteral("X-authenticate")))
            noteSaltFailure(request, m_store.tenantDomain(), host);
    }
    // The header carries the user name and tenant unescaped: a line break in them would add header lines.
    dropUnsafeRawHeaders(request);

    if (isNew) {
        // Read after signing: the salt fetch runs an event loop, and an answer handled meanwhile moves the position.
        // The position itself stays; only the request asks from before an hour the clocks run twice.
        QDate beginDate;
        QTime beginTime;
        cdrRequestBegin(m_poll.fromDate, m_poll.fromTime, beginDate, beginTime);
        const quint64 limit = requestCallLimit();
        const QByteArray body =
            buildCdrBody(beginDate, beginTime, limit, m_exclLocal, m_exclIncoming, m_exclOutcoming).toLatin1();
        request.setAttribute(AskedLimitAttribute, QVariant::fromValue<quint64>(limit));
        request.setAttribute(LimitSentAttribute, limit != 0);
        // The request asks from this position, which may have been set back during the wait.
        request.setAttribute(QNetworkRequest::User, QVariant::fromValue<quint64>(m_positionEpoch));
        sendCdrRequest(request, address, &body);
        logMessage(QStringLiteral("Sending to %1 V4 New RestApi Url: %2 ExclInternal: %3 ExclIncoming: %4 "
                                  "ExclOutcoming: %5")
                       .arg(address, urlText, QString::number(int(m_exclLocal)), QString::number(int(m_exclIncoming)),
                            QString::number(int(m_exclOutcoming))),
                   where, RKDO::LOG_INFO);
    } else {
        sendCdrRequest(request, address, nullptr);
        logMessage(QStringLiteral("Sending to %1 V4 RestApi Url: %2").arg(address, urlText), where, RKDO::LOG_INFO);
    }
}
