/*
 * Prepares the TLS side of a request to the exchange and judges the certificate that comes back.
 * exchangeTlsConfiguration() decides what the handshake trusts; with a pin that is no authority,
 * so the resulting verification error has to be put to acceptedByPin(). Both take the pin as the
 * raw digest bytes, not as fingerprintText() shows them. The functions keep no state between
 * calls.
 */
#include "cdr/cdrtls.h"

#include <QCryptographicHash>
#include <QSslCertificate>
#include <QSslError>
#include <QStringList>

#ifdef TQC_TEST_SEAMS
#include <QFile>
#endif

QString exchangeUrlText(const QString &httpUrlText, bool https)
{
    if (!https || !httpUrlText.startsWith(QLatin1String("http://")))
        return httpUrlText;
    return QLatin1String("https://") + httpUrlText.mid(7);
}

QSslConfiguration exchangeTlsConfiguration(const QByteArray &pinSha256)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // The default configuration is shared by the whole process and can be changed, so the mode is
    // set here: without peer verification a certificate error would not stop the handshake.
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!pinSha256.isEmpty()) {
        // No authority is trusted: the handshake always reaches the certificate check, where the pin decides.
        tls.setCaCertificates({});
        return tls;
    }
#ifdef TQC_TEST_SEAMS
    // Tests trust an authority of their own through this, never through the machine's store.
    const QString caFile = qEnvironmentVariable("TQC_TEST_CA_FILE");
    if (!caFile.isEmpty()) {
        QFile file(caFile);
        if (file.open(QIODevice::ReadOnly)) {
            // Setting the list stops the system's authorities from being loaded on demand: they are named here.
            QList<QSslCertificate> authorities = QSslConfiguration::systemCaCertificates();
            authorities << QSslCertificate::fromData(file.readAll(), QSsl::Pem);
            tls.setCaCertificates(authorities);
        }
    }
#endif
    return tls;
}

QByteArray certificateSha256(const QSslCertificate &certificate)
{
    return certificate.digest(QCryptographicHash::Sha256);
}

QString fingerprintText(const QByteArray &sha256)
{
    return QString::fromLatin1(sha256.toHex(':').toUpper());
}

QString subjectText(const QSslCertificate &certificate)
{
    QStringList parts;
    for (const QByteArray &attribute : certificate.subjectInfoAttributes()) {
        // An attribute may occur more than once; each value gets its own part, as in "OU=A, OU=B".
        for (const QString &value : certificate.subjectInfo(attribute))
            parts << QString::fromLatin1(attribute) + QLatin1Char('=') + value;
    }
    return parts.join(QLatin1String(", "));
}

bool acceptedByPin(const QSslCertificate &peer, const QByteArray &pinSha256)
{
    // The first two tests keep a missing pin or a missing certificate from counting as a match.
    return !pinSha256.isEmpty() && !peer.isNull() && certificateSha256(peer) == pinSha256;
}

QString certificateRefusalReason(const QList<QSslError> &errors, bool pinned)
{
    // With a pin set, the errors merely reflect the empty authority list, so they are not
    // consulted.
    if (pinned)
        return QStringLiteral("pin mismatch");
    // The most telling reason first: a certificate both expired and of an unknown authority is told as expired.
    const auto has = [&errors](std::initializer_list<QSslError::SslError> kinds) {
        for (const QSslError &error : errors) {
            for (const QSslError::SslError kind : kinds) {
                if (error.error() == kind)
                    return true;
            }
        }
        return false;
    };
    if (has({QSslError::CertificateExpired}))
        return QStringLiteral("expired");
    if (has({QSslError::CertificateNotYetValid}))
        return QStringLiteral("not yet valid");
    if (has({QSslError::HostNameMismatch}))
        return QStringLiteral("wrong name");
    if (has({QSslError::SelfSignedCertificate, QSslError::SelfSignedCertificateInChain,
             QSslError::UnableToGetLocalIssuerCertificate, QSslError::UnableToGetIssuerCertificate,
             QSslError::UnableToVerifyFirstCertificate, QSslError::CertificateUntrusted, QSslError::CertificateRejected,
             QSslError::InvalidCaCertificate}))
        return QStringLiteral("unknown authority");
    // The list may be empty here, and first() needs at least one element.
    return errors.isEmpty() ? QStringLiteral("certificate refused") : errors.first().errorString();
}
