/*
 * Opens the program's log and passes messages on to the log file, a shared mirror callback and the
 * logEntry signal. initLogger has to run before logMessage can reach the file; until then, or when
 * opening failed, messages still go to the mirror and the signal. The start entries and a refused
 * start emit no signal.
 */
#include "poll/pollcycle.h"

#include "poll/loglocations.h"
#include "rekordo/rekordo.h"

#include <QSysInfo>
#include <QVariant>

namespace {

// The program's log, tqc_log.txt in the working folder; nullptr when it cannot be opened.
Logger *openProgramLog()
{
    Rekordo *rekordo = Rekordo::instance(QStringLiteral("Default Rekordo"), 0);
    rekordo->setEncasingChars('[', ']');
    rekordo->setSpacingChar(' ');

    WriterConfig config;
    config.maxFileSizeKiB = 10000;
    config.flushEveryEntries = 1;
    config.keptFiles = 5;
    config.encasedFields = 2;
    // Without a logger the program runs on without a log; the status is not
    // examined.
    Logger *logger =
        rekordo->createFileLogger(QStringLiteral("TQC"), QStringLiteral("tqc_log.txt"), config, RKDO::DEFAULT_OK);
    if (!logger)
        return nullptr;
    logger->setVerbosityAcceptedLevel(RKDO::LOG_DEBUG);
    logger->setTimeStampFormat(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    return logger;
}

// A function-local static, built on first use, so one mirror serves all PollCycle objects and the
// free functions here.
PollCycle::LogMirror &logMirror()
{
    static PollCycle::LogMirror mirror;
    return mirror;
}

void mirrorEntry(const QString &message, const QString &location, int priority)
{
    if (logMirror())
        logMirror()(message, location, priority);
}

// Dereferences logger unchecked, so callers must rule out nullptr first.
void writeEntry(Logger *logger, const QString &message, const QString &location, int priority)
{
    *logger << RKDO::LogMessagePriorityType(priority) << QVariant(location) << QVariant(message)
            << RKDO::LogStreamManipType(0);
    mirrorEntry(message, location, priority);
}

// Which build wrote the lines that follow: the first thing to know about a log sent in with a complaint.
void writeStartEntries(Logger *logger, const QString &location)
{
    writeEntry(logger, QStringLiteral("Logger Started"), location, RKDO::LOG_INFO);
    writeEntry(logger,
               QStringLiteral("TQuarn Connector %1 (Qt %2, %3)")
                   .arg(QStringLiteral(TQC_VERSION), QString::fromLatin1(qVersion()), QSysInfo::prettyProductName()),
               location, RKDO::LOG_INFO);
}

} // namespace

void PollCycle::initLogger()
{
    // A repeated call adds no second pair of start entries; after a failed open m_logger is still
    // null, so the next call tries again.
    if (m_logger)
        return;
    m_logger = openProgramLog();
    if (m_logger)
        writeStartEntries(m_logger, QString::fromLatin1(LogLocation::InitLogger));
}

// Works through a local logger and leaves m_logger as it was.
void PollCycle::logStartRefused(const QString &message)
{
    if (Logger *logger = openProgramLog()) {
        writeStartEntries(logger, QString::fromLatin1(LogLocation::StartRefused));
        writeEntry(logger, message, QString::fromLatin1(LogLocation::StartRefused), RKDO::LOG_CRITICAL);
    }
}

// Replaces the previous mirror; an empty one turns mirroring off, as mirrorEntry tests it before
// the call.
void PollCycle::setLogMirror(LogMirror mirror)
{
    logMirror() = std::move(mirror);
}

void PollCycle::logMessage(const QString &message, const QString &location, int priority)
{
    // writeEntry already mirrors, so mirroring outside the else would deliver the message twice.
    if (m_logger)
        writeEntry(m_logger, message, location, priority);
    else
        mirrorEntry(message, location, priority);
    emit logEntry(message, location, priority);
}
