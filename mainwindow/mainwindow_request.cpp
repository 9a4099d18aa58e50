#include "cdr/cdrrequestbuilder.h"
#include "mainwindow/mainwindow.h"
#include "rekordo/rekordo.h"
#include "settings/settingswdg.h"
#include "sigilbox.h"

#include <QDebug>
#include <QNetworkRequest>
#include <QScopedValueRollback>
#include <QUrl>

QDateTime MainWindow::currentDateTime() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTime();
}

// Completes a CDR request with the content type every generation sends, the URL and the transfer time-out. An
// address that would reach beyond the host part gives no URL at all: the manager fails such a request, and the
// answer handling reports it like any failed poll.
void MainWindow::prepareCdrRequest(QNetworkRequest &request, const QString &address, const QString &urlText) const
{
    request.setRawHeader(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/xml"));
    if (isUsableExchangeAddress(address))
        request.setUrl(QUrl(urlText, QUrl::TolerantMode));
    request.setTransferTimeout(m_cdrTransferTimeoutMs);
    // Which poll position the request was made from: an answer that comes after the position was set back is
    // dropped (see answersCurrentPosition()).
    request.setAttribute(QNetworkRequest::User, QVariant::fromValue<quint64>(m_positionEpoch));
}

void MainWindow::sendRestApiCommand()
{
    const QString where = QString::fromLatin1(Q_FUNC_INFO);
    if (m_signing) {
        // Reached from inside the salt wait of another request, whose answer re-arms the timer.
        logMessage(QStringLiteral("A request is waiting for the tenant salt; this poll is left out."), where,
                   RKDO::LOG_INFO);
        return;
    }
    const std::uint32_t version = m_settingsWdg->apiVersion();

    if (version == V3) {
        const QString body = buildLegacyCdrBody(m_fromDate, m_privacyPassword);
        const QString urlText = QStringLiteral("http://%1/rest/cdr/quarn/out").arg(m_address);
        qDebug().noquote().nospace() << "Requesting cdr: " << urlText;
        QNetworkRequest request;
        request.setRawHeader(QByteArrayLiteral("Authorization"), legacyAuthorization(m_password));
        prepareCdrRequest(request, m_address, urlText);
        watchAnswer(m_networkManager.post(request, body.toLatin1()));
        logMessage(QStringLiteral("Sending to %1 V3 RestApi Url: %2").arg(m_address, urlText),
                   QString::fromLatin1(Q_FUNC_INFO), RKDO::LOG_INFO);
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
void MainWindow::sendSignedCdrRequest(bool isNew, const QString &address, const QHostAddress &host)
{
    const QString where = QStringLiteral("void MainWindow::sendRestApiCommand()");
    if (m_signing) {
        // The lookup answered inside the salt wait of another request, whose answer re-arms the timer.
        logMessage(QStringLiteral("A request is waiting for the tenant salt; this poll is left out."), where,
                   RKDO::LOG_INFO);
        return;
    }
    const QString urlText = isNew ? QStringLiteral("http://%1/rest/cdr/quarn").arg(address)
                                  : buildV4Url(address, m_fromDate, currentDateTime().date());
    qDebug().noquote().nospace() << "Requesting cdr: " << urlText;
    QNetworkRequest request;
    prepareCdrRequest(request, address, urlText);
    if (isUsableExchangeAddress(address)) {
        const QScopedValueRollback<bool> signing(m_signing, true);
        m_authUtils->addAuthHeaderToRequest(&request, m_settingsWdg->tenantDomain(), host, m_username, m_password);
        if (!request.hasRawHeader(QByteArrayLiteral("X-authenticate")))
            noteSaltFailure(request, m_settingsWdg->tenantDomain(), host);
    }
    // The header carries the user name and tenant unescaped: a line break in them would add header lines.
    dropUnsafeRawHeaders(request);

    if (isNew) {
        // Read after signing: the salt fetch runs an event loop, and an answer handled meanwhile moves the position.
        const QString body =
            buildCdrBody(m_fromDate, m_fromTime, m_callLimit, m_exclLocal, m_exclIncoming, m_exclOutcoming);
        // The request asks from this position, which may have been set back during the wait.
        request.setAttribute(QNetworkRequest::User, QVariant::fromValue<quint64>(m_positionEpoch));
        watchAnswer(m_networkManager.post(request, body.toLatin1()));
        logMessage(QStringLiteral("Sending to %1 V4 New RestApi Url: %2 ExclInternal: %3 ExclIncoming: %4 "
                                  "ExclOutcoming: %5")
                       .arg(address, urlText, QString::number(int(m_exclLocal)), QString::number(int(m_exclIncoming)),
                            QString::number(int(m_exclOutcoming))),
                   where, RKDO::LOG_INFO);
    } else {
        watchAnswer(m_networkManager.get(request));
        logMessage(QStringLiteral("Sending to %1 V4 RestApi Url: %2").arg(address, urlText), where, RKDO::LOG_INFO);
    }
}
