#include "cdr/cdrtls.h"
#include "poll/pollcycle.h"
#include "poll/loglocations.h"
#include "rekordo/rekordo.h"

#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>

namespace {
// The certificate the exchange presented: the peer's own once the handshake knows it, else the one the first
// verification error names.
QSslCertificate presentedCertificate(const QNetworkReply &reply, const QList<QSslError> &errors)
{
    const QSslCertificate peer = reply.sslConfiguration().peerCertificate();
    if (!peer.isNull() || errors.isEmpty())
        return peer;
    return errors.first().certificate();
}
} // namespace

// Both signals come before the request leaves: the network thread waits for the handlers. A handshake whose
// errors are not ignored ends there, so a refused certificate never sees a header or a body.
void PollCycle::guardExchangeTls(QNetworkReply *reply, const QString &address, const QByteArray &pinSha256)
{
    connect(reply, &QNetworkReply::sslErrors, this, [this, reply, address, pinSha256](const QList<QSslError> &errors) {
        const QSslCertificate certificate = presentedCertificate(*reply, errors);
        if (acceptedByPin(certificate, pinSha256)) {
            reply->ignoreSslErrors(errors);
            return;
        }
        // Not aborted: without ignoreSslErrors the handshake ends by itself, failing the reply.
        refuseCertificate(reply, address, certificateRefusalReason(errors, !pinSha256.isEmpty()), certificate, false);
    });
    // With a pin no authority is trusted, so every handshake passes through the errors above; this holds should a
    // back end ever verify one on its own.
    connect(reply, &QNetworkReply::encrypted, this, [this, reply, address, pinSha256] {
        const QSslCertificate certificate = reply->sslConfiguration().peerCertificate();
        if (!pinSha256.isEmpty() && !acceptedByPin(certificate, pinSha256)) {
            refuseCertificate(reply, address, QStringLiteral("pin mismatch"), certificate, true);
            return;
        }
        // Accepted: a refusal that comes again later is told again.
        m_certificateNotified.clear();
    });
}

void PollCycle::refuseCertificate(QNetworkReply *reply, const QString &address, const QString &reason,
                                  const QSslCertificate &certificate, bool abortReply)
{
    const QString fingerprint = fingerprintText(certificateSha256(certificate));
    logMessage(QStringLiteral("Certificate of %1 refused: %2 (SHA-256 %3, subject %4); nothing was sent")
                   .arg(address, reason, fingerprint, subjectText(certificate)),
               LogLocation::RefuseCertificate, RKDO::LOG_CRITICAL);
    refuseAnswer(reply, QStringLiteral("certificate of %1 refused: %2").arg(address, reason), abortReply);
    // Told at once, not only after three failed polls: waiting would not change the certificate. Once per
    // certificate and reason, so that a refusal that goes on does not repeat itself at every poll.
    const QString notified = reason + fingerprint;
    if (notified == m_certificateNotified)
        return;
    m_certificateNotified = notified;
    notify(tr("Il certificato del centralino %1 è stato rifiutato: %2.\nImpronta SHA-256: %3")
               .arg(address, reason, fingerprint),
           true);
}

void PollCycle::warnPlainV3Once()
{
    if (m_plainV3Warned)
        return;
    m_plainV3Warned = true;
    logMessage(QStringLiteral("V3 over plain HTTP: the exchange password travels readable on the network (an MD5 "
                              "anyone on the path can replay); turn on HTTPS if the exchange serves it"),
               LogLocation::WarnPlainV3Once, RKDO::LOG_WARNING);
}
