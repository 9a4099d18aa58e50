#pragma once

#include "cdr/cdrparser.h"

#include <QByteArray>
#include <QDate>
#include <QString>
#include <QTime>

#include <functional>

class QIODevice;

// The poll position and counters that one answer advances (MainWindow's members of the same names).
struct CdrPollState
{
    quint64 lastCallId = 0;
    quint64 reorderCallId = 0; // 0: renumbering off; otherwise the last number given out
    QDate fromDate;            // end stamp of the last written call
    QTime fromTime;
    quint64 importedLines = 0;
    quint64 pendingLines = 0;
};

// Turns one CDR answer into lines of quarnCdr.tmp: reads it as bytes, line by line, keeps the calls above the last
// imported id, renumbers them when asked, and advances the poll state line by line. Lines reach the output exactly
// as received (line end: "\n", which a device opened in text mode writes as the platform's line end).
class CdrAnswerProcessor
{
public:
    // message, priority
    using Log = std::function<void(const QString &, int)>;

    CdrAnswerProcessor(CdrPollState &state, Log log);

    // Reads `answer` to its end and appends the kept lines to `output`. False when writing failed: some lines
    // may then be missing from `output` although `state` counts them, so the caller takes both back.
    bool process(QIODevice &answer, QIODevice &output);

    // Parsed call lines of this answer (skipped ones included): what the call limit is compared with.
    quint64 parsedLines() const { return m_parsedLines; }

private:
    bool processStream(QIODevice &answer, QIODevice &output);
    void processLine(const char *line, qsizetype length);
    bool flushOutput(QIODevice &output);
    // The month rule: `endDate` lies in a later calendar month than the state's from date.
    bool endsInLaterMonth(const QDate &endDate);

    CdrPollState &m_state;
    Log m_log;
    CdrEndStampCache m_endStamps;
    QByteArray m_out;
    quint64 m_parsedLines = 0;
    // Julian days of the first and last day of the from date's month, once known (empty range: not yet).
    qint64 m_fromMonthFirstDay = 1;
    qint64 m_fromMonthLastDay = 0;
};
