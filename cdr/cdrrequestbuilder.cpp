/*
 * Builds the texts of CDR requests (XML bodies, a URL, an authorization value) and does the checks
 * and limits around sending them. The builders are plain functions without shared state: optional
 * parts are left out when their input is invalid, empty or zero. The host lookup is the one
 * asynchronous part, racing a resolver against a timer and reporting one result through a
 * callback.
 */
#include "cdr/cdrrequestbuilder.h"

#include <QCryptographicHash>
#include <QHostInfo>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>

QString md5Hex(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toLatin1(), QCryptographicHash::Md5).toHex());
}

QString buildCdrBody(const QDate &fromDate, const QTime &fromTime, quint64 callLimit, bool exclLocal, bool exclIncoming,
                     bool exclOutcoming)
{
    const auto flag = [](bool set) {
        return set ? QStringLiteral("true") : QStringLiteral("false");
    };
    QString body = QStringLiteral("<?xml version=\"1.0\"?><tpbx_request><cdr>");
    if (fromDate.isValid()) {
        // A time counts only together with a valid date; a date alone begins at midnight.
        const QString time =
            fromTime.isValid() ? fromTime.toString(QStringLiteral("HH:mm:ss")) : QStringLiteral("00:00:00");
        body += QStringLiteral("<begin>") + fromDate.toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char(' ') + time +
                QStringLiteral("</begin>");
    }
    if (callLimit != 0)
        body += QStringLiteral("<limit>") + QString::number(callLimit) + QStringLiteral("</limit>");
    body += QStringLiteral("<quarnExcludeLocal>") + flag(exclLocal) + QStringLiteral("</quarnExcludeLocal>");
    body += QStringLiteral("<quarnExcludeIn>") + flag(exclIncoming) + QStringLiteral("</quarnExcludeIn>");
    body += QStringLiteral("<quarnExcludeOut>") + flag(exclOutcoming) + QStringLiteral("</quarnExcludeOut>");
    body += QStringLiteral("</cdr></tpbx_request>");
    return body;
}

quint64 widenedCallLimit(quint64 asked, quint64 largest)
{
    // Comparing with half of `largest` keeps the doubling from overflowing. With `largest` 1000,
    // 500 gives 1000 and 501 gives 0; an unlimited request stays unlimited.
    return asked == 0 || asked > largest / 2 ? 0 : 2 * asked;
}

QString buildLegacyCdrBody(const QDate &fromDate, const QString &privacyPassword)
{
    QString body = QStringLiteral("<?xml version=\"1.0\"?><tpbx_request><cdr>");
    if (!privacyPassword.isEmpty())
        body += QStringLiteral("<privacy_password>") + md5Hex(privacyPassword) + QStringLiteral("</privacy_password>");
    if (fromDate.isValid())
        body += QStringLiteral("<begin>") + fromDate.toString(QStringLiteral("yyyy-MM-dd")) +
                QStringLiteral(" 00:00:00</begin>");
    body += QStringLiteral("</cdr></tpbx_request>");
    return body;
}

QString buildV4Url(const QString &address, const QDate &fromDate, const QDate &today)
{
    const bool valid = fromDate.isValid();
    const auto field = [valid](int value) {
        return QString::number(valid ? value : 0);
    };
    // Years, months and days are paired separately: 2024-03-05 to 2024-04-01 gives
    // 2024-2024/3-4/5-1. The single multi-argument call keeps a "%1" inside the address from being
    // replaced in turn.
    return QStringLiteral("http://%1/rest/cdr/quarn_out/%2-%3/%4-%5/%6-%7")
        .arg(address, field(fromDate.year()), QString::number(today.year()), field(fromDate.month()),
             QString::number(today.month()), field(fromDate.day()), QString::number(today.day()));
}

QByteArray legacyAuthorization(const QString &password)
{
    return QByteArrayLiteral("Basic ") +
           QStringLiteral("%1:%2").arg(QStringLiteral("admin"), md5Hex(password)).toLatin1().toBase64();
}

bool isUsableExchangeAddress(const QString &address)
{
    // A colon passes, so a port or an IPv6 address is accepted; so is an empty text.
    for (const QChar c : address) {
        if (c.isSpace() || c.category() == QChar::Other_Control || c == QLatin1Char('/') || c == QLatin1Char('?') ||
            c == QLatin1Char('#') || c == QLatin1Char('@') || c == QLatin1Char('\\'))
            return false;
    }
    return true;
}

HostLookup systemHostLookup()
{
    return [](const QString &name, QObject *context, std::function<void(const QList<QHostAddress> &)> done) {
        QHostInfo::lookupHost(name, context, [done = std::move(done)](const QHostInfo &info) {
            done(info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>());
        });
    };
}

void lookUpExchangeHost(const QString &address, QObject *context, int limitMs, const HostLookup &lookup,
                        std::function<void(const QHostAddress &)> done)
{
    const QHostAddress literal(address);
    // An IPv6 literal also holds colons, but it has parsed by now and is handed on as it is.
    if (!literal.isNull() || address.isEmpty() || address.contains(QLatin1Char(':'))) {
        done(literal);
        return;
    }
    // Whichever comes first, the answer or the time limit, ends the lookup; the other finds it gone.
    auto *pending = new QObject(context);
    // Deletion is deferred because this can run inside the timeout of a timer that `pending` owns.
    // As a child of `context`, `pending` takes the timer with it when `context` goes first.
    auto finish = [pending, done = std::move(done)](const QHostAddress &host) {
        pending->deleteLater();
        done(host);
    };
    auto *limit = new QTimer(pending);
    limit->setSingleShot(true);
    QObject::connect(limit, &QTimer::timeout, pending, [finish] { finish(QHostAddress()); });
    limit->start(limitMs);
    (lookup ? lookup : systemHostLookup())(address, pending, [finish, limit](const QList<QHostAddress> &addresses) {
        // `pending` lives on until the event loop deletes it, so a late answer can still arrive
        // here; the stopped timer marks the lookup as finished.
        if (!limit->isActive())
            return; // the time limit has answered already
        limit->stop();
        finish(addresses.isEmpty() ? QHostAddress() : addresses.constFirst());
    });
}

int dropUnsafeRawHeaders(QNetworkRequest &request)
{
    int dropped = 0;
    const QList<QByteArray> names = request.rawHeaderList();
    for (const QByteArray &name : names) {
        const QByteArray value = request.rawHeader(name);
        // The cast matters where char is signed: byte 0xE9 would be negative there and count as a
        // control character. Tabs are allowed.
        const bool unsafe = std::any_of(value.cbegin(), value.cend(),
                                        [](char c) { return (uchar(c) < 0x20 && c != '\t') || uchar(c) == 0x7f; });
        if (unsafe) {
            // A null value makes Qt remove the header; the loop runs over a copy of the names, so
            // removal doesn't disturb it.
            request.setRawHeader(name, QByteArray());
            ++dropped;
        }
    }
    return dropped;
}

int refreshPeriodMs(quint64 seconds)
{
    constexpr quint64 longest = 2147483; // seconds; 2147483000 ms still fits a signed 32-bit count
    // Capping comes before multiplying, so neither the product nor the cast overflows: 3000000
    // seconds gives 2147483000.
    return int(qMin(seconds, longest) * 1000);
}
