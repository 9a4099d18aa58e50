/*
 * Creates the window's file logger and passes each message to it with its priority and location;
 * until initLogger() has succeeded, logMessage() drops messages silently, so callers need no check
 * of their own.
 */
#include "mainwindow/mainwindow.h"

#include "rekordo/rekordo.h"

#include <QVariant>

void MainWindow::initLogger()
{
    // A repeated call keeps the existing logger; after a failed creation the pointer is still
    // null, so another call tries again.
    if (m_logger)
        return;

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
    m_logger =
        rekordo->createFileLogger(QStringLiteral("TQC"), QStringLiteral("tqc_log.txt"), config, RKDO::DEFAULT_OK);
    if (!m_logger)
        return;
    m_logger->setVerbosityAcceptedLevel(10000);
    m_logger->setTimeStampFormat(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));

    // Goes through logMessage(), so it can only come once m_logger is set.
    logMessage(QStringLiteral("Logger Started"), Q_FUNC_INFO, 1000);
}

void MainWindow::logMessage(const QString &message, const QString &location, int priority)
{
    if (!m_logger)
        return;
    *m_logger << RKDO::LogMessagePriorityType(priority) << QVariant(location) << QVariant(message)
              << RKDO::LogStreamManipType(0);
}
