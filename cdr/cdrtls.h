#pragma once

#include <QByteArray>
#include <QList>
#include <QSslConfiguration>
#include <QString>

class QSslCertificate;
class QSslError;

// TLS toward the exchange, for a connector set to HTTPS.
//
// Without a pin the exchange's certificate must verify against the system's trusted authorities and name the
// address as typed. With a pin only the one certificate the user accepted is taken: the configuration then trusts
// no authority at all, so every handshake stops at the certificate check, before a byte of the request leaves, and
// the certificate is let through there only when its SHA-256 is the pin's. A changed certificate is never accepted
// silently, even one an authority vouches for.

// The URL text of a request with its scheme switched to https when `https` is on; otherwise unchanged.
QString exchangeUrlText(const QString &httpUrlText, bool https);

// The TLS configuration of a request to the exchange for the given pin (empty: none). In builds with the test
// seams the certificates of the file named by TQC_TEST_CA_FILE are trusted besides the system's.
QSslConfiguration exchangeTlsConfiguration(const QByteArray &pinSha256);

// SHA-256 of a certificate's DER form.
QByteArray certificateSha256(const QSslCertificate &certificate);
// A digest as the user reads it: upper-case hex bytes separated by ":".
QString fingerprintText(const QByteArray &sha256);
// The subject as one line: "CN=..., O=..., ...".
QString subjectText(const QSslCertificate &certificate);

// Whether a handshake that reported `errors` may go on: only when a pin is set and the exchange's own certificate
// (`peer`) is the pinned one.
bool acceptedByPin(const QSslCertificate &peer, const QByteArray &pinSha256);

// Why a certificate was refused, in the words the log and the status use: "expired", "not yet valid",
// "wrong name", "unknown authority", "pin mismatch" (a pin is set and the certificate is another one), or the
// TLS layer's own text for anything else.
QString certificateRefusalReason(const QList<QSslError> &errors, bool pinned);
