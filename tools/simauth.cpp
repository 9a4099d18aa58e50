/*
 * Recomputes from the known credentials what a client must send and compares that with the header
 * received. The X-authenticate check splits the header, matches user and domain, tests the
 * timestamp, rebuilds the digest and then consults the caller's set of used nonces. The first
 * failing step returns its reason. The Basic check is one comparison and keeps no state.
 */
#include "simauth.h"

#include <QCryptographicHash>
#include <QRegularExpression>

QByteArray md5HexLatin1(const QString &text)
{
    return QCryptographicHash::hash(text.toLatin1(), QCryptographicHash::Md5).toHex();
}

QString checkXAuthenticate(const QByteArray &header, const SimCredentials &credentials, const QDateTime &nowUtc,
                           QSet<QString> &seenNonces)
{
    // Username and domain are not escaped, so only the three fixed-form
    // values at the end delimit them.
    static const QRegularExpression form(QStringLiteral(
        "^RestApiUsernameToken Username=\"(.*)\", Domain=\"(.*)\", Digest=\"([^\"]*)\", Nonce=\"([^\"]*)\", "
        "Created=\"([^\"]*)\"$"));
    static const QRegularExpression createdForm(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"));
    static const QRegularExpression nonceForm(QStringLiteral("^[0-9a-f]{32}$"));
    static const QRegularExpression digestForm(QStringLiteral("^[A-Za-z0-9+/]{43}=$"));

    if (header.isEmpty()) {
        return QStringLiteral("no X-authenticate header");
    }
    // The first group is greedy, so the split falls at the last Domain label and a user name may
    // itself contain quotes.
    const QRegularExpressionMatch match = form.match(QString::fromUtf8(header));
    if (!match.hasMatch()) {
        return QStringLiteral("malformed X-authenticate header");
    }
    const QString username = match.captured(1);
    const QString domain = match.captured(2);
    const QString digest = match.captured(3);
    const QString nonce = match.captured(4);
    const QString created = match.captured(5);
    if (username != credentials.user) {
        return QStringLiteral("unknown user");
    }
    if (domain != credentials.tenant) {
        return QStringLiteral("wrong domain");
    }
    if (!createdForm.match(created).hasMatch()) {
        return QStringLiteral("malformed Created");
    }
    // The quoted Z is plain text to the parser, which yields local time; setTimeSpec then relabels
    // the same clock reading as UTC. Without it the window would shift by the machine's UTC
    // offset.
    QDateTime createdTime = QDateTime::fromString(created, QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
    createdTime.setTimeSpec(Qt::UTC);
    if (!createdTime.isValid()) {
        return QStringLiteral("malformed Created");
    }
    // The window reaches both ways: with 300, a stamp 300 s ahead or behind passes and 301 s is
    // refused.
    if (qAbs(createdTime.secsTo(nowUtc)) > credentials.createdWindowSecs) {
        return QStringLiteral("Created outside the accepted window");
    }
    if (!nonceForm.match(nonce).hasMatch()) {
        return QStringLiteral("malformed Nonce");
    }
    if (!digestForm.match(digest).hasMatch()) {
        return QStringLiteral("malformed Digest");
    }
    // Password "pw" and salt "s" are hashed as "pw{s}". The digest below takes the hex text, not
    // the 32 raw bytes.
    const QByteArray userPassword =
        QCryptographicHash::hash(
            (credentials.password + QLatin1Char('{') + credentials.salt + QLatin1Char('}')).toUtf8(),
            QCryptographicHash::Sha256)
            .toHex();
    const QByteArray expected =
        QCryptographicHash::hash((nonce + QString::fromLatin1(userPassword) + username + domain + created).toUtf8(),
                                 QCryptographicHash::Sha256)
            .toBase64();
    if (digest.toLatin1() != expected) {
        return QStringLiteral("Digest mismatch");
    }
    // Checked last, so that a forged header cannot use up a nonce.
    if (seenNonces.contains(nonce)) {
        return QStringLiteral("Nonce replayed");
    }
    seenNonces.insert(nonce);
    return {};
}

QString checkBasicAuthorization(const QByteArray &header, const QString &password)
{
    if (header.isEmpty()) {
        return QStringLiteral("no Authorization header");
    }
    // The whole value is compared, so "basic" in lower case is refused.
    const QByteArray expected = "Basic " + ("admin:" + md5HexLatin1(password)).toBase64();
    return header == expected ? QString() : QStringLiteral("wrong Basic credentials");
}
