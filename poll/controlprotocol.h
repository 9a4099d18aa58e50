#pragma once

#include "cdr/cdrjournal.h"
#include "settings/settingsdata.h"
#include "settings/settingsstore.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

class QIODevice;

// The language of the control socket between an engine and what asks it (the status query, a window that views
// the engine). One message is one JSON object on one line, UTF-8, ended by "\n", at most MaxMessageBytes with its
// line end. A request names its operation ("op"); the answer names it back ("re") with "ok". A subscriber also gets
// events ("event"). Numbers that may exceed 2^53 (call ids, counters) travel as decimal text.
//
//   {"op":"hello"}        -> {"re":"hello","ok":true,"protocol":1,"version":..,"window":bool,"folder":..}
//   {"op":"status"}       -> {"re":"status","ok":true,"figures":{..}}
//   {"op":"subscribe"}    -> {"re":"subscribe","ok":true,"figures":{..}}, then {"event":"figures","figures":{..}}
//                            at every change, {"event":"notification","message":..,"critical":bool} and
//                            {"event":"notificationCleared"}
//   {"op":"settings"}     -> {"re":"settings","ok":true,"settings":{..},"hasPassword":bool,
//                             "hasPrivacyPassword":bool,"positionRequired":bool}     (never a secret)
//   {"op":"apply","settings":{..},"edits":{..},"shown":{..}[,"password":..][,"privacyPassword":..]}
//                         -> {"re":"apply","ok":true} or {"re":"apply","ok":false,"problems":[..]}
//   {"op":"poll"}         -> {"re":"poll","ok":true,"started":bool}
//   {"op":"show"}         -> {"re":"show","ok":bool}   (false: the engine has no window)
// A message that is not understood gets {"re":..,"ok":false,"error":..}. The line "show" alone, answered "ok", is
// what earlier versions asked a running connector for its window; it is still understood.
namespace ControlProtocol {

constexpr int Version = 1;
constexpr int MaxMessageBytes = 64 * 1024;
// A peer that falls this far behind reading its events is dropped rather than buffered for without end.
constexpr qint64 MaxPendingBytes = 1 << 20;

QByteArray encode(const QJsonObject &message);
// One line as read (with or without its line end): the object, or nullopt and why not.
std::optional<QJsonObject> decode(const QByteArray &line, QString *problem);

// Reads whole messages off `device` as they arrive. nullopt with an empty `problem`: no whole line yet; with a
// problem: a line longer than MaxMessageBytes (the rest of the stream cannot be trusted) or one that does not decode.
struct Reading
{
    std::optional<QJsonObject> message;
    QString problem;
    bool fatal = false; // the line was too long: the connection is to be closed
};
Reading readMessage(QIODevice &device);

// Unsigned 64-bit values as decimal text; nullopt for anything else (another type, a sign, an overflow).
QJsonValue fromUnsigned(quint64 value);
std::optional<quint64> toUnsigned(const QJsonValue &value);

// The settings record without its secrets, and back onto `base` (whose secrets stay). Every field is checked for
// its type; nullopt (and `problem`) when one is wrong. Values are not judged here (SettingsCheck does that).
QJsonObject settingsToJson(const SettingsData &data);
std::optional<SettingsData> settingsFromJson(const QJsonObject &object, const SettingsData &base, QString *problem);

// Takes fields of a received object into values, each only when it has the right type (and range); the first one
// that has not is named in `problem` and makes ok() false. A missing key is a wrong one: both ends speak one version.
class FieldReader
{
public:
    FieldReader(const QJsonObject &object, QString *problem);
    bool ok() const { return m_ok; }

    void text(const char *key, QString &target);
    void flag(const char *key, bool &target);
    void number(const char *key, quint64 &target);                       // decimal text
    void count(const char *key, qint64 &target, qint64 min, qint64 max); // a JSON number, integral
    void generation(const char *key, std::uint32_t &target);
    void date(const char *key, QDate &target); // "yyyy-MM-dd", or empty for none
    void time(const char *key, QTime &target); // "hh:mm:ss", or empty for none

private:
    void fail(const char *key);

    const QJsonObject &m_object;
    QString *m_problem;
    bool m_ok = true;
};

QJsonObject positionToJson(const CdrPosition &position);
std::optional<CdrPosition> positionFromJson(const QJsonObject &object, QString *problem);

QJsonObject editsToJson(const SettingsStore::ProgressEdits &edits);
std::optional<SettingsStore::ProgressEdits> editsFromJson(const QJsonObject &object, QString *problem);

} // namespace ControlProtocol
