#pragma once

// Rekordo: the small logging library the connector writes its log through.
//
// A Logger collects one entry from a run of stream insertions ended by
// RKDO::LogStreamManipType(0) and writes it as one line. Entries built on
// different threads never interleave: each thread builds its own entry and
// the finished line is written under the logger's lock.
//
// Line layout, with the encasing characters '[' ']' and the spacing ' ':
//
//   [2026-12-14 08:12:00.123] [1000] [void MainWindow::initLogger()] Logger Started
//
// The time stamp (taken when the entry is finished, in local time, in the
// logger's time stamp format) is always encased. Then come the priority and
// the streamed values, in the order streamed, each after one spacing
// character; the first WriterConfig::encasedFields of them (the priority
// counts as the first) are encased, the rest are written bare. An entry
// without a streamed priority has priority RKDO::LOG_INFO.
//
// A log line is UTF-8 and ends with a line break ("\r\n" on Windows, "\n"
// elsewhere). Text from outside can never start a line of its own: inside a
// value a line feed is written as the two characters \n, a carriage return as
// \r, and every other control character (and the Unicode line and paragraph
// separators) as \xHH or \uHHHH.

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
    Status(bool ok, const QString &text)
        : m_ok(ok)
        , m_text(text)
    {
    }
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

// Configuration of a file writer: five 32-bit fields, in this order.
//
// The disk use of one log is bounded by (keptFiles + 1) * maxFileSizeKiB KiB,
// plus at most one entry: the program can run for years without filling it.
struct REKORDO_EXPORT WriterConfig
{
    // 1st: size in KiB that a log file does not grow beyond. When the next
    // entry would make it larger, the file is rotated first: name.txt becomes
    // name.1.txt, name.1.txt becomes name.2.txt, ..., and a new name.txt is
    // started. An entry is never split, so one entry larger than the limit
    // makes a file of its own. 0: no limit, no rotation.
    std::uint32_t maxFileSizeKiB = 1024;
    // 2nd: finished entries are handed to the operating system after every
    // this many entries (1: each entry is in the file as soon as it is
    // finished, so a killed process loses nothing). 0: only when 64 KiB have
    // gathered, at rotation and when the logger is destroyed.
    std::uint32_t flushEveryEntries = 1;
    // 3rd: reserved; keep 0.
    std::uint32_t reserved = 0;
    // 4th: rotated files kept besides the current one (name.1.txt up to
    // name.N.txt); the oldest is removed at rotation. 0: the full file is
    // started afresh.
    std::uint32_t keptFiles = 3;
    // 5th: how many fields after the time stamp are encased (see the layout
    // above): 0 none, 1 the priority, 2 the priority and the first streamed
    // value (the connector's location), and so on.
    std::uint32_t encasedFields = 2;
};

class LoggerPrivate;

class REKORDO_EXPORT Logger
{
public:
    ~Logger();
    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    // Entries with a priority number above this level are dropped. The initial
    // level accepts every entry. May be called from any thread.
    void setVerbosityAcceptedLevel(std::uint32_t level);
    // QDateTime format of the time stamp that starts every entry; initially
    // "yyyy-MM-dd hh:mm:ss.zzz". May be called from any thread.
    void setTimeStampFormat(const QString &format);

    // The three insertions add to the calling thread's entry under
    // construction; END_OF_MESSAGE writes it. A QVariant is written as its
    // text (a string list joined with ", ").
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
    // until the process ends (static destruction, which flushes and closes its
    // loggers). `flags` is reserved and must be 0. Thread-safe.
    static Rekordo *instance(const QString &name, int flags);

    // Characters of the line layout; they apply to loggers created afterwards.
    void setEncasingChars(char open, char close);
    void setSpacingChar(char spacing);

    // Creates a logger writing to `fileName` (relative names are taken from
    // the working folder at this call); the file is appended to. Returns
    // nullptr and sets `status` to not ok with the reason when the file cannot
    // be opened; on success sets `status` to ok. Asking again for a file that
    // one of this object's loggers already writes gives that logger (two
    // writers on one file would break its rotation). The logger belongs to the
    // Rekordo object and lives as long as it does.
    Logger *createFileLogger(const QString &loggerName, const QString &fileName, const WriterConfig &config,
                             RKDO::Status &status);

private:
    friend class RekordoRegistry;
    Rekordo();
    ~Rekordo();
    std::unique_ptr<RekordoPrivate> d;
};
