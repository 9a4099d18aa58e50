#pragma once

#include <QByteArray>
#include <QDate>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QTime>

#include <functional>

class QNetworkRequest;
class QObject;

// The pieces of a CDR request, for the three generations of the exchange's interface.

// MD5 of the Latin-1 bytes of `text`, 32 lower-case hexadecimal characters.
QString md5Hex(const QString &text);

// Body of a V4new request: optional begin (from date and time) and limit, then the three exclusion flags.
QString buildCdrBody(const QDate &fromDate, const QTime &fromTime, quint64 callLimit, bool exclLocal, bool exclIncoming,
                     bool exclOutcoming);

// The call limit of the request after a full batch whose calls were all delivered before, `asked` being the limit of
// the request that brought it: twice as many, or no limit (0) once that would pass `largest`.
quint64 widenedCallLimit(quint64 asked, quint64 largest);

// Body of a V3 request: the privacy password as its MD5 only, and the from day.
QString buildLegacyCdrBody(const QDate &fromDate, const QString &privacyPassword);

// URL text of a V4 request, from the from date (0-0-0 when invalid) to `today`.
QString buildV4Url(const QString &address, const QDate &fromDate, const QDate &today);

// Value of the V3 "Authorization" header: Basic, user "admin", the MD5 of the password.
QByteArray legacyAuthorization(const QString &password);

// Whether the exchange address, as typed, can be put into a URL without changing anything but its host and port.
// A text with "/", "?", "#", "@", "\", whitespace or control characters would move the request elsewhere on the
// exchange or into the header lines.
bool isUsableExchangeAddress(const QString &address);

// A name lookup that answers later: `done` receives the addresses of `name` (none: it does not resolve), run by
// `context`'s thread; when `context` is gone by then, `done` is never run.
using HostLookup =
    std::function<void(const QString &name, QObject *context, std::function<void(const QList<QHostAddress> &)> done)>;

// The system's resolver, through QHostInfo's own lookup threads.
HostLookup systemHostLookup();

// The address Sigilbox keys the tenant salt on: the text as an IP address, else the first address of a name lookup;
// null when neither works. A text with ":" that is not an IP address (a name with a port) never resolves, so it is
// not looked up. The lookup never blocks the caller: `done` runs before this returns when no lookup is needed, and
// otherwise from `context`'s event loop once `lookup` answered or `limitMs` passed (a name server that does not
// answer in time counts as a name that does not resolve). Never run when `context` is gone first.
void lookUpExchangeHost(const QString &address, QObject *context, int limitMs, const HostLookup &lookup,
                        std::function<void(const QHostAddress &)> done);

// Removes every raw header whose value holds a control character (CR, LF, ...): such a value would add header
// lines of its own. Returns the number removed.
int dropUnsafeRawHeaders(QNetworkRequest &request);

// Milliseconds for a timer period of `seconds`; QTimer takes a signed 32-bit count, so longer periods are cut to
// 2147483 seconds.
int refreshPeriodMs(quint64 seconds);
