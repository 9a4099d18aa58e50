#include "rekordo.h"

// Placeholder implementation; the real writer replaces it.

class LoggerPrivate
{
};
class RekordoPrivate
{
};

RKDO::Status RKDO::DEFAULT_OK;

Logger::Logger(std::unique_ptr<LoggerPrivate> dd) : d(std::move(dd)) {}
Logger::~Logger() = default;
void Logger::setVerbosityAcceptedLevel(std::uint32_t) {}
void Logger::setTimeStampFormat(const QString &) {}
Logger &Logger::operator<<(RKDO::LogMessagePriorityType) { return *this; }
Logger &Logger::operator<<(const QVariant &) { return *this; }
Logger &Logger::operator<<(RKDO::LogStreamManipType) { return *this; }

Rekordo::Rekordo() = default;
Rekordo::~Rekordo() = default;
Rekordo *Rekordo::instance(const QString &, int)
{
    static Rekordo r;
    return &r;
}
void Rekordo::setEncasingChars(char, char) {}
void Rekordo::setSpacingChar(char) {}
Logger *Rekordo::createFileLogger(const QString &, const QString &, const WriterConfig &, RKDO::Status &)
{
    return nullptr;
}
