/*
 * Turns control messages from bytes into checked records and back. On the way in, readMessage()
 * cuts one line off the device, and decode() tests its size, its UTF-8, repeated keys and then the
 * JSON, stopping at the first failure. The object then goes to one of the ...FromJson functions,
 * which runs a FieldReader over it and hands out a record only if all fields passed. On the way
 * out, the ...ToJson functions build the object and encode() makes it a line. Both directions
 * share key names, date formats and decimal text for numbers, so a change to one side needs the
 * same change to the other.
 */
#include "poll/controlprotocol.h"

#include <QIODevice>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSet>
#include <QVector>

#include <cmath>

namespace ControlProtocol {

namespace {

const QString dateFormat = QStringLiteral("yyyy-MM-dd");
const QString timeFormat = QStringLiteral("hh:mm:ss");

// WORKAROUND: Qt 5.15's JSON reader leaks the first value of a key given twice in one object when that value is an
// object or an array; every such message would cost the engine memory. Our own messages never repeat a key, so one
// that does is refused before the reader sees it. A structural scan, tolerant of anything else (the reader judges
// the rest): strings with their escapes decoded, so that "\u0061" and "a" are the same key.
bool repeatsAKey(const QByteArray &text)
{
    // One open bracket. keyNext marks the places where a string is a key: right after '{' and
    // after a comma of that object. Reading the key clears it, so the value in {"a":"a"} is not
    // compared with the keys.
    struct Level
    {
        bool object = false;
        bool keyNext = false;
        QSet<QString> keys;
    };
    QVector<Level> levels;
    const int n = text.size();
    for (int i = 0; i < n; ++i) {
        const char c = text.at(i);
        if (c == '{' || c == '[') {
            // Arrays get a level too, with object false, so their commas and strings do not touch
            // the enclosing object. In {"a":["b","a"],"b":1} the strings of the array are passed
            // over, and the comma after ']' belongs to the outer object again.
            levels.append(Level{c == '{', c == '{', {}});
        } else if (c == '}' || c == ']') {
            // A closing bracket without an opening one is ignored here; the JSON reader refuses
            // such text later.
            if (!levels.isEmpty())
                levels.removeLast();
        } else if (c == ',') {
            if (!levels.isEmpty() && levels.last().object)
                levels.last().keyNext = true;
        } else if (c == '"') {
            // Decoded as the reader does: UTF-8 runs and escapes (a surrogate pair as two escapes) into one text.
            QString value;
            // Raw bytes are gathered up to the next escape and decoded together, because a
            // character of several UTF-8 bytes cannot be decoded byte by byte.
            QByteArray run;
            for (++i; i < n && text.at(i) != '"'; ++i) {
                if (text.at(i) != '\\') {
                    run += text.at(i);
                    continue;
                }
                value += QString::fromUtf8(run);
                run.clear();
                if (++i >= n)
                    break;
                const char e = text.at(i);
                if (e == 'u' && i + 4 < n) {
                    bool ok = false;
                    const ushort unit = text.mid(i + 1, 4).toUShort(&ok, 16);
                    i += 4;
                    value += ok ? QChar(unit) : QChar();
                } else {
                    // The two tables run in parallel: the letter at a position in the first stands
                    // for the character at the same position in the second. An escape found in
                    // neither stands for itself.
                    static const QByteArray from("\"\\/bfnrt");
                    static const QByteArray to("\"\\/\b\f\n\r\t");
                    const int at = from.indexOf(e);
                    value += QLatin1Char(at < 0 ? e : to.at(at));
                }
            }
            value += QString::fromUtf8(run);
            if (!levels.isEmpty() && levels.last().object && levels.last().keyNext) {
                levels.last().keyNext = false;
                if (levels.last().keys.contains(value))
                    return true;
                levels.last().keys.insert(value);
            }
        }
    }
    return false;
}

} // namespace

// Keeps a reference to the object and the bare pointer, so both must outlive the reader; a
// temporary object would be gone before the first field is read.
FieldReader::FieldReader(const QJsonObject &object, QString *problem)
    : m_object(object)
    , m_problem(problem)
{
}

void FieldReader::text(const char *key, QString &target)
{
    // A missing key yields an undefined value, which is not a string, so absence and a wrong type
    // take the same path to fail().
    const QJsonValue v = m_object.value(QLatin1String(key));
    if (v.isString())
        target = v.toString();
    else
        fail(key);
}

void FieldReader::flag(const char *key, bool &target)
{
    const QJsonValue v = m_object.value(QLatin1String(key));
    if (v.isBool())
        target = v.toBool();
    else
        fail(key);
}

void FieldReader::number(const char *key, quint64 &target)
{
    if (const std::optional<quint64> n = toUnsigned(m_object.value(QLatin1String(key))))
        target = *n;
    else
        fail(key);
}

void FieldReader::count(const char *key, qint64 &target, qint64 min, qint64 max)
{
    const QJsonValue v = m_object.value(QLatin1String(key));
    const double d = v.toDouble();
    // Whole numbers within the range only, judged as doubles before any conversion (a NaN is in no range).
    if (!v.isDouble() || !(d >= double(min) && d <= double(max)) || std::trunc(d) != d)
        fail(key);
    else
        target = qint64(d);
}

void FieldReader::generation(const char *key, std::uint32_t &target)
{
    // If number() fails, n stays 0 and target becomes 0 with ok() already false, so the value
    // counts only when ok() holds. "4294967295" is the largest text accepted; "4294967296" fails
    // the range test.
    quint64 n = 0;
    number(key, n);
    if (n > 0xffffffffu)
        fail(key);
    else
        target = std::uint32_t(n);
}

void FieldReader::date(const char *key, QDate &target)
{
    QString t;
    text(key, t);
    const QDate d = QDate::fromString(t, dateFormat);
    // Empty text gives an invalid date, which is the agreed form of "none" and clears target. Text
    // that is present must be a real date: "2024-02-30" fails.
    if (!t.isEmpty() && !d.isValid())
        fail(key);
    else
        target = d;
}

void FieldReader::time(const char *key, QTime &target)
{
    QString t;
    text(key, t);
    const QTime d = QTime::fromString(t, timeFormat);
    if (!t.isEmpty() && !d.isValid())
        fail(key);
    else
        target = d;
}

void FieldReader::fail(const char *key)
{
    // Only the first failure writes the problem, so later ones do not hide the field that went
    // wrong first. m_ok never returns to true, which lets callers read all fields and ask once at
    // the end.
    if (m_ok && m_problem)
        *m_problem = QStringLiteral("field \"%1\" missing or of the wrong type").arg(QLatin1String(key));
    m_ok = false;
}

QByteArray encode(const QJsonObject &message)
{
    // Compact output has no line breaks, and those inside strings are written as escapes. The
    // appended one is therefore the only one in the message, which reading by lines depends on.
    return QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<QJsonObject> decode(const QByteArray &line, QString *problem)
{
    QByteArray text = line;
    // The order matters: the '\r' of a "\r\n" ending is last only once the '\n' is gone.
    if (text.endsWith('\n'))
        text.chop(1);
    if (text.endsWith('\r'))
        text.chop(1);
    // The limit counts the line end, which is already removed here: 65535 bytes of text pass,
    // 65536 do not.
    if (text.size() >= MaxMessageBytes) {
        *problem = QStringLiteral("message of %1 bytes, more than %2").arg(text.size()).arg(MaxMessageBytes - 1);
        return std::nullopt;
    }
    // The JSON reader would take broken UTF-8 with replacement characters: a message is either text or refused.
    // Decoding replaces every broken sequence, so text that does not come back the same was not UTF-8.
    if (QString::fromUtf8(text).toUtf8() != text) {
        *problem = QStringLiteral("message is not UTF-8 text");
        return std::nullopt;
    }
    if (repeatsAKey(text)) {
        *problem = QStringLiteral("a key is given twice in one object");
        return std::nullopt;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    // Text such as [1,2] parses without an error but is no object, hence the second test and its
    // own wording.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        *problem = error.error != QJsonParseError::NoError
                       ? QStringLiteral("not JSON: %1 at offset %2").arg(error.errorString()).arg(error.offset)
                       : QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    return document.object();
}

Reading readMessage(QIODevice &device)
{
    Reading reading;
    // Nothing is taken from the device while the line is incomplete, so the next call sees it from
    // its start. Once 65536 bytes wait without a line end, no valid message can come of them.
    if (!device.canReadLine()) {
        if (device.bytesAvailable() >= MaxMessageBytes) {
            reading.problem = QStringLiteral("no line end within %1 bytes").arg(MaxMessageBytes);
            reading.fatal = true;
        }
        return reading;
    }
    const QByteArray line = device.readLine(MaxMessageBytes + 1);
    // The line end lies beyond the cap, and the rest of the line is still in the device. Another
    // read would start in the middle of a message, hence fatal.
    if (!line.endsWith('\n')) {
        reading.problem = QStringLiteral("no line end within %1 bytes").arg(MaxMessageBytes);
        reading.fatal = true;
        return reading;
    }
    // A failure to decode is not fatal: the whole line has been consumed, so the next read starts
    // at a fresh message.
    reading.message = decode(line, &reading.problem);
    return reading;
}

QJsonValue fromUnsigned(quint64 value)
{
    // A double cannot hold every integer above 2^53: 9007199254740993 has no double of its own,
    // and its neighbour ends in 2.
    return QString::number(value);
}

std::optional<quint64> toUnsigned(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    const QString text = value.toString();
    // The largest value, 18446744073709551615, has 20 digits. A 20-digit text can still be too
    // large, such as 18446744073709551616; the conversion's ok flag catches that.
    if (text.isEmpty() || text.size() > 20)
        return std::nullopt;
    // Checked by hand because toULongLong() is more lenient, accepting surrounding spaces and a
    // plus sign.
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    const quint64 n = text.toULongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return n;
}

QJsonObject settingsToJson(const SettingsData &d)
{
    // Each key written here is required by settingsFromJson(), so a field added or renamed on one
    // side alone makes every record fail. An invalid date or time goes out as empty text, which
    // reads back as none.
    return {
        {QStringLiteral("taddress"), d.taddress},
        {QStringLiteral("username"), d.username},
        {QStringLiteral("ttenantDomain"), d.ttenantDomain},
        {QStringLiteral("quarnTxtPath"), d.quarnTxtPath},
        {QStringLiteral("fromDate"), d.fromDate.isValid() ? d.fromDate.toString(dateFormat) : QString()},
        {QStringLiteral("fromTime"), d.fromTime.isValid() ? d.fromTime.toString(timeFormat) : QString()},
        {QStringLiteral("lastCallId"), fromUnsigned(d.lastCallId)},
        {QStringLiteral("reorderCallId"), fromUnsigned(d.reorderCallId)},
        {QStringLiteral("updateInterval"), fromUnsigned(d.updateInterval)},
        {QStringLiteral("callLimit"), fromUnsigned(d.callLimit)},
        {QStringLiteral("Tvers"), fromUnsigned(d.Tvers)},
        {QStringLiteral("exclLocal"), d.exclLocal},
        {QStringLiteral("exclIncoming"), d.exclIncoming},
        {QStringLiteral("exclOutcoming"), d.exclOutcoming},
        {QStringLiteral("https"), d.https},
        {QStringLiteral("httpsPin"), d.httpsPin},
    };
}

std::optional<SettingsData> settingsFromJson(const QJsonObject &object, const SettingsData &base, QString *problem)
{
    // Works on a copy: what the message does not carry keeps its value from base, and a failure
    // halfway leaves base untouched.
    SettingsData d = base;
    FieldReader f(object, problem);
    f.text("taddress", d.taddress);
    f.text("username", d.username);
    f.text("ttenantDomain", d.ttenantDomain);
    f.text("quarnTxtPath", d.quarnTxtPath);
    f.date("fromDate", d.fromDate);
    f.time("fromTime", d.fromTime);
    f.number("lastCallId", d.lastCallId);
    f.number("reorderCallId", d.reorderCallId);
    f.number("updateInterval", d.updateInterval);
    f.number("callLimit", d.callLimit);
    f.generation("Tvers", d.Tvers);
    f.flag("exclLocal", d.exclLocal);
    f.flag("exclIncoming", d.exclIncoming);
    f.flag("exclOutcoming", d.exclOutcoming);
    f.flag("https", d.https);
    f.text("httpsPin", d.httpsPin);
    if (!f.ok())
        return std::nullopt;
    return d;
}

QJsonObject positionToJson(const CdrPosition &p)
{
    return {
        {QStringLiteral("lastCallId"), fromUnsigned(p.lastCallId)},
        {QStringLiteral("reorderCallId"), fromUnsigned(p.reorderCallId)},
        {QStringLiteral("fromDate"), p.fromDate.isValid() ? p.fromDate.toString(dateFormat) : QString()},
        {QStringLiteral("fromTime"), p.fromTime.isValid() ? p.fromTime.toString(timeFormat) : QString()},
    };
}

std::optional<CdrPosition> positionFromJson(const QJsonObject &object, QString *problem)
{
    // An absent record arrives from applySettings() as an empty object, so it fails at the first
    // field read and the problem names "lastCallId".
    CdrPosition p;
    FieldReader f(object, problem);
    f.number("lastCallId", p.lastCallId);
    f.number("reorderCallId", p.reorderCallId);
    f.date("fromDate", p.fromDate);
    f.time("fromTime", p.fromTime);
    if (!f.ok())
        return std::nullopt;
    return p;
}

QJsonObject editsToJson(const SettingsStore::ProgressEdits &edits)
{
    return {
        {QStringLiteral("lastCallId"), edits.lastCallId},
        {QStringLiteral("reorderCallId"), edits.reorderCallId},
        {QStringLiteral("fromDate"), edits.fromDate},
    };
}

std::optional<SettingsStore::ProgressEdits> editsFromJson(const QJsonObject &object, QString *problem)
{
    // A missing flag is refused rather than taken as "not edited": applySettings() consults these
    // flags to choose between the position sent and the engine's own.
    SettingsStore::ProgressEdits edits;
    FieldReader f(object, problem);
    f.flag("lastCallId", edits.lastCallId);
    f.flag("reorderCallId", edits.reorderCallId);
    f.flag("fromDate", edits.fromDate);
    if (!f.ok())
        return std::nullopt;
    return edits;
}

} // namespace ControlProtocol
