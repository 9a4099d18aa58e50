#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QSet>
#include <QString>

// The exchange's own check of a request's credentials, written from the
// header formula and independent of any client library.
struct SimCredentials
{
    QString user;
    QString password;
    QString tenant;
    QString salt;
    qint64 createdWindowSecs = 300;
};

// Checks an "X-authenticate" header value (its raw bytes). nowUtc is the
// exchange's clock; seenNonces holds the nonces of accepted headers and gets
// this one added when it is accepted. Returns an empty text when accepted,
// else why it was refused.
QString checkXAuthenticate(const QByteArray &header, const SimCredentials &credentials, const QDateTime &nowUtc,
                           QSet<QString> &seenNonces);

// Checks a V3 "Authorization" value: "Basic " and the Base64 of
// "admin:" + lower-hex MD5 of the password. Empty when accepted.
QString checkBasicAuthorization(const QByteArray &header, const QString &password);

// Lower-case hexadecimal MD5 of the text's Latin-1 bytes.
QByteArray md5HexLatin1(const QString &text);
