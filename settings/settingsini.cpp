/*
 * Converts the settings record to and from the current group of an open QSettings. read() sends
 * each number through toUnsigned(), so damaged text becomes 0 instead of an error, and then clamps
 * the interval and the call limit; write() stores the values without clamping them. The two must
 * agree on key names, date formats and units: the interval is minutes in the file but seconds in
 * the record. The scrambling pair stands apart, as neither read() nor write() handles the secrets.
 */
#include "settings/settingsini.h"

#include <QSettings>
#include <QVariant>

#include <algorithm>
#include <limits>

namespace SettingsIni {

namespace {

const QString dateFormat = QStringLiteral("yyyy-MM-dd");
const QString timeFormat = QStringLiteral("HH:mm:ss");

} // namespace

quint64 toUnsigned(const QString &text)
{
    // A negative number must read as 0, never as its two's complement.
    const QString trimmed = text.trimmed();
    if (trimmed.startsWith(QLatin1Char('-')))
        return 0;
    bool ok = false;
    // Text that is only partly a number fails as a whole: "12abc" gives 0, not 12.
    const quint64 value = trimmed.toULongLong(&ok, 10);
    return ok ? value : 0;
}

// Defaults are passed as int while an INI file yields text; going through text puts both under the
// same rules.
quint64 toUnsigned(const QVariant &value)
{
    return toUnsigned(value.toString());
}

bool isBlank(const QByteArray &bytes)
{
    // The cast keeps a byte such as 0xA0 at 160, where a signed char would turn into a huge code
    // point. An empty array counts as blank, since all_of() holds for no elements.
    return std::all_of(bytes.cbegin(), bytes.cend(), [](char c) { return c == '\0' || QChar::isSpace(uchar(c)); });
}

quint64 minutesToSeconds(quint64 minutes)
{
    constexpr quint64 max = std::numeric_limits<quint64>::max();
    // Tested before multiplying, as the product would already have wrapped: 307445734561825860
    // minutes still fit, one more gives the maximum.
    return minutes > max / 60 ? max : minutes * 60;
}

void read(const QSettings &ini, SettingsData &data)
{
    const quint64 tvers = toUnsigned(ini.value(QStringLiteral("Tvers"), 3));
    // A bare cast would wrap and pass off 4294967299 as version 3; a number too large for the
    // field becomes 0 instead.
    data.Tvers = tvers > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(tvers);
    // A flag is on for any number but 0; a word such as "true" is no number and reads as off.
    data.exclLocal = toUnsigned(ini.value(QStringLiteral("exclLocal"), 0)) != 0;
    data.exclIncoming = toUnsigned(ini.value(QStringLiteral("exclIncoming"), 0)) != 0;
    data.exclOutcoming = toUnsigned(ini.value(QStringLiteral("exclOutcoming"), 0)) != 0;
    data.taddress = ini.value(QStringLiteral("taddress")).toString();
    data.username = ini.value(QStringLiteral("username")).toString();
    data.ttenantDomain = ini.value(QStringLiteral("ttenantDomain"), QStringLiteral("default")).toString();
    data.updateInterval = minutesToSeconds(toUnsigned(ini.value(QStringLiteral("updateInterval"), 300)));
    data.callLimit = toUnsigned(ini.value(QStringLiteral("callLimit"), 0));
    data.quarnTxtPath = ini.value(QStringLiteral("quarnTxtPath")).toString();
    data.fromDate = QDate::fromString(ini.value(QStringLiteral("fromDate")).toString(), dateFormat);
    // A missing key means midnight; a key that is present but empty means no time.
    data.fromTime =
        QTime::fromString(ini.value(QStringLiteral("fromTime"), QStringLiteral("00:00:00")).toString(), timeFormat);
    data.lastCallId = toUnsigned(ini.value(QStringLiteral("lastCallId"), 0));
    data.reorderCallId = toUnsigned(ini.value(QStringLiteral("reorderCallId"), 0));
    data.https = toUnsigned(ini.value(QStringLiteral("https"), 0)) != 0;
    data.httpsPin = normalizedPin(ini.value(QStringLiteral("httpsPin")).toString());

    // Clamped after the conversion, so in seconds: a stored 2 becomes 120 and is raised to 300.
    if (data.updateInterval < minUpdateInterval)
        data.updateInterval = minUpdateInterval;
    // Only the upper end is bounded: 250000 becomes 100000, while 0 passes unchanged.
    if (data.callLimit > maxCallLimit)
        data.callLimit = maxCallLimit;
}

void write(QSettings &ini, const SettingsData &data)
{
    const auto flag = [](bool on) {
        return on ? 1 : 0;
    };
    const auto text = [](const QString &s) {
        return s.isNull() ? QStringLiteral("") : s;
    };
    ini.setValue(QStringLiteral("Tvers"), data.Tvers);
    ini.setValue(QStringLiteral("exclLocal"), flag(data.exclLocal));
    ini.setValue(QStringLiteral("exclIncoming"), flag(data.exclIncoming));
    ini.setValue(QStringLiteral("exclOutcoming"), flag(data.exclOutcoming));
    ini.setValue(QStringLiteral("username"), text(data.username));
    ini.setValue(QStringLiteral("taddress"), text(data.taddress));
    ini.setValue(QStringLiteral("ttenantDomain"), text(data.ttenantDomain));
    ini.setValue(QStringLiteral("quarnTxtPath"), text(data.quarnTxtPath));
    // Whole minutes only: 330 seconds are stored as 5 and come back as 300.
    ini.setValue(QStringLiteral("updateInterval"), data.updateInterval / 60);
    ini.setValue(QStringLiteral("callLimit"), data.callLimit);
    ini.setValue(QStringLiteral("fromDate"), data.fromDate.isValid() ? data.fromDate.toString(dateFormat) : text({}));
    // An invalid time is written as empty text rather than left out, since read() takes a missing
    // key for midnight.
    ini.setValue(QStringLiteral("fromTime"), data.fromTime.isValid() ? data.fromTime.toString(timeFormat) : text({}));
    ini.setValue(QStringLiteral("lastCallId"), data.lastCallId);
    ini.setValue(QStringLiteral("reorderCallId"), data.reorderCallId);
    // Written only when in use, so that a file of a plain-HTTP connector stays as it always was.
    if (data.https)
        ini.setValue(QStringLiteral("https"), 1);
    else
        ini.remove(QStringLiteral("https"));
    if (!data.httpsPin.isEmpty())
        ini.setValue(QStringLiteral("httpsPin"), data.httpsPin);
    else
        ini.remove(QStringLiteral("httpsPin"));
}

QString normalizedPin(const QString &text)
{
    // The colons of the form the dialog shows are allowed; anything but 32 bytes of hex is no pin at all.
    QString hex = text.trimmed().toLower();
    hex.remove(QLatin1Char(':'));
    // Counted without the colons: 32 pairs joined by 31 colons are 95 characters and leave 64.
    if (hex.size() != 64)
        return {};
    for (const QChar c : hex) {
        // Plain ranges on purpose of the format: QChar::isDigit() would also let digits of other
        // scripts through.
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return {};
    }
    return hex;
}

QByteArray scramble(const QString &secret)
{
    QByteArray bytes = secret.toUtf8();
    // "A" (0x41) becomes 0x8C, which is "jA==" in Base64; 0xC3 goes past 255 and wraps to 0x0E.
    for (char &c : bytes)
        c = static_cast<char>(static_cast<quint8>(c) + scrambleOffset);
    return bytes.toBase64();
}

QString unscramble(const QString &scrambled)
{
    // Latin-1 turns anything outside it into '?', which Base64 decoding skips
    // like every other character outside its alphabet.
    QByteArray bytes = QByteArray::fromBase64(scrambled.toLatin1());
    // The subtraction wraps back the same way, 0x0E to 0xC3. It must come before the UTF-8
    // decoding, as the shifted bytes are not valid text.
    for (char &c : bytes)
        c = static_cast<char>(static_cast<quint8>(c) - scrambleOffset);
    return QString::fromUtf8(bytes);
}

} // namespace SettingsIni
