#pragma once

#include "settings/settingsdata.h"

#include <QByteArray>
#include <QString>

class QSettings;
class QVariant;

// The tqc.ini side of the settings store: the key table with its defaults,
// conversions and clamps, as plain functions over an open QSettings. They
// neither open nor sync the file and never touch the secrets' clear text.
namespace SettingsIni {

// The one group that holds every key of the program.
inline QString group()
{
    return QStringLiteral("TQC");
}

// Keys of the two secrets: the names of their credential-store entries, and
// of the scrambled values older files may carry (read only, never written).
inline QString pwdKey()
{
    return QStringLiteral("pwd");
}
inline QString pwdPrivacyKey()
{
    return QStringLiteral("pwdPrivacy");
}

// Lowest poll interval, in seconds, and highest call limit.
constexpr quint64 minUpdateInterval = 300;
constexpr quint64 maxCallLimit = 100000;

// Offset added to every byte of a scrambled secret before Base64, modulo 256.
// Scrambling only hides a secret from a casual look at the file; it is no
// protection, which is why the program reads it but never writes it.
constexpr quint8 scrambleOffset = 0x4B;

// A base-10 unsigned number; a negative, empty or non-numeric text, or one
// beyond the 64-bit range, gives 0.
quint64 toUnsigned(const QString &text);
quint64 toUnsigned(const QVariant &value);

// True for the bytes of a file that holds nothing: empty, or blanks and zero bytes only (what a full disk or a power
// cut leaves of a file written in place).
bool isBlank(const QByteArray &bytes);

// minutes * 60, saturating instead of wrapping around.
quint64 minutesToSeconds(quint64 minutes);

// Reads the key table from the current group of `ini` (the caller has entered
// "TQC") into `data`, with defaults, conversions and clamps. The two secrets
// are left alone.
void read(const QSettings &ini, SettingsData &data);

// Writes the fourteen keys of the record into the current group of `ini`,
// and "https" and "httpsPin" when they are in use (removed otherwise).
// Never writes a secret.
void write(QSettings &ini, const SettingsData &data);

// A certificate pin as stored: 64 lower-case hex characters (colons between
// the bytes are dropped); empty for anything that is not a SHA-256.
QString normalizedPin(const QString &text);

// The scrambled form of a secret: Base64 of its UTF-8 bytes each raised by
// scrambleOffset. Only tests use scramble, to make files of older versions.
QByteArray scramble(const QString &secret);
QString unscramble(const QString &scrambled);

} // namespace SettingsIni
