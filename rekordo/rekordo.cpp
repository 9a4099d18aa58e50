#include "rekordo.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QStringList>

#include <atomic>
#include <cstdio>
#include <limits>
#include <map>
#include <vector>

RKDO::Status RKDO::DEFAULT_OK;

namespace {

#ifdef Q_OS_WIN
constexpr char lineEnd[] = "\r\n";
constexpr Qt::CaseSensitivity fileNameCase = Qt::CaseInsensitive;
#else
constexpr char lineEnd[] = "\n";
constexpr Qt::CaseSensitivity fileNameCase = Qt::CaseSensitive;
#endif

constexpr int writeThreshold = 64 * 1024; // gathered bytes that are written out whatever the flush setting
constexpr qint64 noTimeStamp = std::numeric_limits<qint64>::min();

char *putHex(char *out, const char *prefix, unsigned value, int digits)
{
    static const char hex[] = "0123456789abcdef";
    while (*prefix)
        *out++ = *prefix++;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        *out++ = hex[(value >> shift) & 0xf];
    return out;
}

// Appends `text` as UTF-8, escaping what could end a line or steer a terminal:
// \n, \r, the other C0 and C1 controls and U+2028/U+2029. Tabs stay as they are.
// Lone surrogates become U+FFFD.
void appendEscaped(QByteArray &out, const QString &text)
{
    const int n = text.size();
    if (n == 0)
        return;
    const int start = out.size();
    out.resize(start + 6 * n); // the longest form of one UTF-16 unit is \uHHHH
    char *o = out.data() + start;
    const char16_t *p = reinterpret_cast<const char16_t *>(text.utf16());
    const char16_t *end = p + n;
    while (p < end) {
        const char16_t c = *p++;
        if (c < 0x80) {
            if (c >= 0x20 && c != 0x7f) {
                *o++ = char(c);
            } else if (c == '\t') {
                *o++ = '\t';
            } else if (c == '\n') {
                *o++ = '\\';
                *o++ = 'n';
            } else if (c == '\r') {
                *o++ = '\\';
                *o++ = 'r';
            } else {
                o = putHex(o, "\\x", c, 2);
            }
        } else if (c < 0x800) {
            if (c < 0xa0) {
                o = putHex(o, "\\u", c, 4); // C1 controls, NEL among them
            } else {
                *o++ = char(0xc0 | (c >> 6));
                *o++ = char(0x80 | (c & 0x3f));
            }
        } else if (c >= 0xd800 && c <= 0xdfff) {
            if (c <= 0xdbff && p < end && *p >= 0xdc00 && *p <= 0xdfff) {
                const char32_t u = 0x10000 + ((char32_t(c) - 0xd800) << 10) + (char32_t(*p++) - 0xdc00);
                *o++ = char(0xf0 | (u >> 18));
                *o++ = char(0x80 | ((u >> 12) & 0x3f));
                *o++ = char(0x80 | ((u >> 6) & 0x3f));
                *o++ = char(0x80 | (u & 0x3f));
            } else {
                *o++ = char(0xef);
                *o++ = char(0xbf);
                *o++ = char(0xbd);
            }
        } else if (c == 0x2028 || c == 0x2029) {
            o = putHex(o, "\\u", c, 4);
        } else {
            *o++ = char(0xe0 | (c >> 12));
            *o++ = char(0x80 | ((c >> 6) & 0x3f));
            *o++ = char(0x80 | (c & 0x3f));
        }
    }
    out.resize(int(o - out.constData()));
}

QByteArray charAsUtf8(char c)
{
    return QString(QChar::fromLatin1(c)).toUtf8();
}

// The entry a thread is building for one logger.
struct Entry
{
    std::uint32_t priority = RKDO::LOG_INFO;
    std::uint32_t valueCount = 0; // values streamed so far
    bool dropped = false;         // above the accepted level: values are not even converted
    QByteArray fields;            // every streamed value, encoded with its leading spacing

    void reset()
    {
        priority = RKDO::LOG_INFO;
        valueCount = 0;
        dropped = false;
        fields.resize(0);
    }
};

// Entries under construction on this thread, one per logger it has used.
// Loggers are told apart by an id that is never reused, so a slot left by a
// destroyed logger is never mistaken for a later one's.
struct ThreadEntries
{
    struct Slot
    {
        quint64 loggerId;
        Entry entry;
    };
    std::vector<Slot> perLogger;

    Entry &entryFor(quint64 loggerId)
    {
        for (Slot &slot : perLogger) {
            if (slot.loggerId == loggerId)
                return slot.entry;
        }
        perLogger.push_back({loggerId, Entry()});
        perLogger.back().entry.fields.reserve(256); // keeps its capacity across entries
        return perLogger.back().entry;
    }
};

thread_local ThreadEntries threadEntries;
std::atomic<quint64> nextLoggerId{1};

} // namespace

class LoggerPrivate
{
public:
    LoggerPrivate(const QString &path, const WriterConfig &config, char open, char close, char spacing)
        : id(nextLoggerId++)
        , path(path)
        , config(config)
        , open(charAsUtf8(open))
        , close(charAsUtf8(close))
        , spacing(charAsUtf8(spacing))
        , m_file(path)
    {
        m_buffer.reserve(writeThreshold + 4096);
    }

    ~LoggerPrivate()
    {
        QMutexLocker locker(&m_mutex);
        writeOut();
    }

    bool openFile(QString *error)
    {
        QMutexLocker locker(&m_mutex);
        if (reopen())
            return true;
        *error = m_file.errorString();
        return false;
    }

    void setTimeStampFormat(const QString &format)
    {
        QMutexLocker locker(&m_mutex);
        m_timeStampFormat = format;
        m_cachedMsecs = noTimeStamp;
    }

    // Encodes one streamed value into the thread's entry.
    void addField(Entry &entry, const QString &text) const
    {
        // The priority is the first field, so this value is field valueCount + 2.
        const bool encased = quint64(entry.valueCount) + 2 <= config.encasedFields;
        ++entry.valueCount;
        entry.fields += spacing;
        if (encased)
            entry.fields += open;
        appendEscaped(entry.fields, text);
        if (encased)
            entry.fields += close;
    }

    // Writes the thread's finished entry as one line and starts a new one.
    void finish(Entry &entry)
    {
        if (!entry.dropped && entry.priority <= acceptedLevel.load(std::memory_order_relaxed))
            writeLine(entry);
        entry.reset();
    }

    const quint64 id;
    const QString path;
    const WriterConfig config;
    const QByteArray open;
    const QByteArray close;
    const QByteArray spacing;
    std::atomic<std::uint32_t> acceptedLevel{std::numeric_limits<std::uint32_t>::max()};

private:
    void writeLine(const Entry &entry)
    {
        char digits[16];
        const int digitCount = std::snprintf(digits, sizeof digits, "%u", unsigned(entry.priority));
        const bool encasedPriority = config.encasedFields >= 1;

        QMutexLocker locker(&m_mutex);
        // Taken under the lock, so the lines of the file are in time order.
        const QByteArray &stamp = timeStamp(QDateTime::currentMSecsSinceEpoch());
        const qint64 lineSize = stamp.size() + spacing.size() + (encasedPriority ? open.size() + close.size() : 0) +
                                digitCount + entry.fields.size() + qint64(sizeof lineEnd - 1);
        const qint64 maxSize = qint64(config.maxFileSizeKiB) * 1024;
        const qint64 pending = m_fileSize + m_buffer.size();
        if (maxSize > 0 && pending > 0 && pending + lineSize > maxSize) {
            writeOut();
            rotate();
        }

        m_buffer += stamp;
        m_buffer += spacing;
        if (encasedPriority)
            m_buffer += open;
        m_buffer.append(digits, digitCount);
        if (encasedPriority)
            m_buffer += close;
        m_buffer += entry.fields;
        m_buffer += lineEnd;
        ++m_unflushedEntries;
        if ((config.flushEveryEntries > 0 && m_unflushedEntries >= config.flushEveryEntries) ||
            m_buffer.size() >= writeThreshold)
            writeOut();
    }

    // The encased time stamp. Formatting a local time is slow, so the text is
    // kept for the millisecond it was made for: at most a thousand formattings
    // a second, however many entries.
    const QByteArray &timeStamp(qint64 msecs)
    {
        if (msecs != m_cachedMsecs) {
            m_cachedMsecs = msecs;
            m_cachedTimeStamp = open;
            appendEscaped(m_cachedTimeStamp, QDateTime::fromMSecsSinceEpoch(msecs).toString(m_timeStampFormat));
            m_cachedTimeStamp += close;
        }
        return m_cachedTimeStamp;
    }

    bool reopen()
    {
        if (!m_file.open(QIODevice::Append | QIODevice::Unbuffered))
            return false;
        m_fileSize = m_file.size();
        return true;
    }

    // Hands the gathered lines to the operating system. Lines that cannot be
    // written (disk full, file gone) are dropped rather than kept growing.
    void writeOut()
    {
        m_unflushedEntries = 0;
        if (m_buffer.isEmpty())
            return;
        if (m_file.isOpen() || reopen()) {
            const qint64 written = m_file.write(m_buffer);
            if (written > 0)
                m_fileSize += written;
        }
        m_buffer.resize(0);
    }

    QString rotatedName(std::uint32_t index) const
    {
        const QFileInfo info(path);
        QString name =
            info.path() + QLatin1Char('/') + info.completeBaseName() + QLatin1Char('.') + QString::number(index);
        if (!info.suffix().isEmpty())
            name += QLatin1Char('.') + info.suffix();
        return name;
    }

    // name.txt -> name.1.txt -> ... -> name.N.txt, the oldest removed. When
    // the current file cannot be moved aside it is started afresh instead:
    // the disk bound matters more than the old lines.
    void rotate()
    {
        m_file.close();
        bool movedAside = false;
        if (config.keptFiles > 0) {
            QFile::remove(rotatedName(config.keptFiles));
            for (std::uint32_t k = config.keptFiles - 1; k >= 1; --k) {
                if (QFile::exists(rotatedName(k)))
                    QFile::rename(rotatedName(k), rotatedName(k + 1));
            }
            movedAside = QFile::rename(path, rotatedName(1));
        }
        const QIODevice::OpenMode mode = movedAside ? QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate;
        if (m_file.open(mode | QIODevice::Unbuffered))
            m_fileSize = m_file.size();
    }

    QMutex m_mutex; // guards everything below
    QString m_timeStampFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz");
    QFile m_file;
    qint64 m_fileSize = 0;
    QByteArray m_buffer; // finished lines not yet handed to the file
    std::uint32_t m_unflushedEntries = 0;
    qint64 m_cachedMsecs = noTimeStamp;
    QByteArray m_cachedTimeStamp;
};

Logger::Logger(std::unique_ptr<LoggerPrivate> dd)
    : d(std::move(dd))
{
}
Logger::~Logger() = default;

void Logger::setVerbosityAcceptedLevel(std::uint32_t level)
{
    d->acceptedLevel.store(level);
}

void Logger::setTimeStampFormat(const QString &format)
{
    d->setTimeStampFormat(format);
}

Logger &Logger::operator<<(RKDO::LogMessagePriorityType priority)
{
    Entry &entry = threadEntries.entryFor(d->id);
    entry.priority = priority;
    if (priority > d->acceptedLevel.load(std::memory_order_relaxed))
        entry.dropped = true;
    return *this;
}

Logger &Logger::operator<<(const QVariant &value)
{
    Entry &entry = threadEntries.entryFor(d->id);
    if (entry.dropped)
        return *this;
    if (value.userType() == QMetaType::QString)
        d->addField(entry, *static_cast<const QString *>(value.constData()));
    else if (value.userType() == QMetaType::QStringList)
        d->addField(entry, value.toStringList().join(QStringLiteral(", ")));
    else
        d->addField(entry, value.toString());
    return *this;
}

Logger &Logger::operator<<(RKDO::LogStreamManipType manip)
{
    if (manip == RKDO::END_OF_MESSAGE)
        d->finish(threadEntries.entryFor(d->id));
    return *this;
}

class RekordoPrivate
{
public:
    QMutex mutex;
    char open = '[';
    char close = ']';
    char spacing = ' ';
    std::vector<std::unique_ptr<Logger>> loggers;
};

// Owns the shared objects; destroyed with the other statics at process end,
// which flushes and closes every log.
class RekordoRegistry
{
public:
    static Rekordo *instance(const QString &name)
    {
        static RekordoRegistry registry;
        QMutexLocker locker(&registry.m_mutex);
        Rekordo *&object = registry.m_objects[name];
        if (!object)
            object = new Rekordo;
        return object;
    }

    ~RekordoRegistry()
    {
        for (auto &named : m_objects)
            delete named.second;
    }

private:
    QMutex m_mutex;
    std::map<QString, Rekordo *> m_objects;
};

Rekordo::Rekordo()
    : d(std::make_unique<RekordoPrivate>())
{
}
Rekordo::~Rekordo() = default;

Rekordo *Rekordo::instance(const QString &name, int flags)
{
    Q_UNUSED(flags)
    return RekordoRegistry::instance(name);
}

void Rekordo::setEncasingChars(char open, char close)
{
    QMutexLocker locker(&d->mutex);
    d->open = open;
    d->close = close;
}

void Rekordo::setSpacingChar(char spacing)
{
    QMutexLocker locker(&d->mutex);
    d->spacing = spacing;
}

Logger *Rekordo::createFileLogger(const QString &loggerName, const QString &fileName, const WriterConfig &config,
                                  RKDO::Status &status)
{
    Q_UNUSED(loggerName)
    QMutexLocker locker(&d->mutex);
    if (fileName.isEmpty()) {
        status.set(false, QStringLiteral("No log file name given"));
        return nullptr;
    }
    const QString path = QFileInfo(fileName).absoluteFilePath();
    for (const auto &logger : d->loggers) {
        if (logger->d->path.compare(path, fileNameCase) == 0) {
            status.set(true, QString());
            return logger.get();
        }
    }

    auto p = std::make_unique<LoggerPrivate>(path, config, d->open, d->close, d->spacing);
    QString error;
    if (!p->openFile(&error)) {
        status.set(false, QStringLiteral("Cannot open log file %1: %2").arg(path, error));
        return nullptr;
    }
    d->loggers.push_back(std::unique_ptr<Logger>(new Logger(std::move(p))));
    status.set(true, QString());
    return d->loggers.back().get();
}
