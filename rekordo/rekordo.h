#pragma once

// Rekordo: the small logging library the connector writes its log through.
//
// A Logger collects one entry from a run of stream insertions ended by
// RKDO::LogStreamManipType(0) and writes it as one line. Entries built on
// different threads never interleave: each thread builds its own entry and
// the finished line is written under the logger's lock.

#include "rekordo_export.h"

#include <QString>
#include <QVariant>

#include <cstdint>
#include <memory>

namespace RKDO {

// Priority of an entry; lower numbers are more severe. Any 32-bit value may be
// streamed; these are the ones the connector uses.
enum LogMessagePriorityType : std::uint32_t {
    LOG_CRITICAL = 10,
    LOG_WARNING = 100,
    LOG_INFO = 1000,
    LOG_DEBUG = 10000,
};

// Stream manipulators. END_OF_MESSAGE (0) finishes the entry under construction.
enum LogStreamManipType : std::uint32_t {
    END_OF_MESSAGE = 0,
};

// Outcome of a library call.
class REKORDO_EXPORT Status
{
public:
    Status() = default;
    Status(bool ok, const QString &text) : m_ok(ok), m_text(text) {}
    bool ok() const { return m_ok; }
    QString text() const { return m_text; }
    void set(bool ok, const QString &text)
    {
        m_ok = ok;
        m_text = text;
    }

private:
    bool m_ok = true;
    QString m_text;
};

// The library's shared default status object; callers that do not want to
// examine the outcome pass it.
extern REKORDO_EXPORT Status DEFAULT_OK;

} // namespace RKDO

// Configuration of a file writer. Five 32-bit fields; see rekordo.cpp /
// docs for their meaning (documented in the class comment below once fixed).
struct REKORDO_EXPORT WriterConfig
{
    std::uint32_t maxFileSizeKiB = 1024; // 1st
    std::uint32_t flushEveryEntries = 1; // 2nd
    std::uint32_t reserved = 0;          // 3rd
    std::uint32_t keptFiles = 3;         // 4th
    std::uint32_t fieldsPerEntry = 2;    // 5th
};

class LoggerPrivate;

class REKORDO_EXPORT Logger
{
public:
    ~Logger();
    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    // Entries with a priority number above this level are dropped.
    void setVerbosityAcceptedLevel(std::uint32_t level);
    // QDateTime format of the time stamp that starts every entry.
    void setTimeStampFormat(const QString &format);

    Logger &operator<<(RKDO::LogMessagePriorityType priority);
    Logger &operator<<(const QVariant &value);
    Logger &operator<<(RKDO::LogStreamManipType manip);

private:
    friend class Rekordo;
    explicit Logger(std::unique_ptr<LoggerPrivate> d);
    std::unique_ptr<LoggerPrivate> d;
};

class RekordoPrivate;

class REKORDO_EXPORT Rekordo
{
public:
    // The library's shared object for `name`; created on first use, lives
    // until the process ends. `flags` is reserved and must be 0.
    static Rekordo *instance(const QString &name, int flags);

    void setEncasingChars(char open, char close);
    void setSpacingChar(char spacing);

    // Creates a logger writing to `fileName`. Returns nullptr (and sets
    // `status`) when the file cannot be opened. The logger belongs to the
    // Rekordo object and lives as long as it does.
    Logger *createFileLogger(const QString &loggerName, const QString &fileName, const WriterConfig &config,
                             RKDO::Status &status);

private:
    Rekordo();
    ~Rekordo();
    std::unique_ptr<RekordoPrivate> d;
};
