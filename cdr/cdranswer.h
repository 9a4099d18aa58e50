#pragma once

#include "cdr/cdrparser.h"

#include <QByteArray>
#include <QDate>
#include <QString>
#include <QTime>

#include <functional>
#include <memory>

class QIODevice;
class QTextDecoder;
class QTextEncoder;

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
//
// The answer may come in pieces of any size, as a network reply delivers it: a line cut by the end of a piece is
// kept until its end arrives, so the result does not depend on where the pieces end. Output is written in large
// blocks; memory stays the same whatever the answer's size (only a single line is held whole).
class CdrAnswerProcessor
{
public:
    // message, priority
    using Log = std::function<void(const QString &, int)>;

    CdrAnswerProcessor(CdrPollState &state, Log log);
    ~CdrAnswerProcessor();
    CdrAnswerProcessor(const CdrAnswerProcessor &) = delete;
    CdrAnswerProcessor &operator=(const CdrAnswerProcessor &) = delete;

    // The next piece of the answer: its complete lines are processed, kept ones appended to `output`. False once
    // writing failed (and for every later call): some lines may then be missing from `output` although `state`
    // counts them, so the caller takes both back.
    bool feed(const char *data, qsizetype size, QIODevice &output);
    // Feeds what `answer` holds now (a sequential device: until a read gives nothing), or its next `limit` bytes.
    bool feed(QIODevice &answer, QIODevice &output, qint64 limit = -1);
    // The answer ended: a last line without a line end is processed, and what is buffered goes to `output`.
    bool finish(QIODevice &output);

    // The whole answer at once: feed() to its end, then finish().
    bool process(QIODevice &answer, QIODevice &output);

    // Parsed call lines of this answer (skipped ones included): what the call limit is compared with.
    quint64 parsedLines() const { return m_parsedLines; }

private:
    void takeHead(QIODevice &output);
    void feedBytes(const char *data, qsizetype size, QIODevice &output);
    void feedDecoded(const QString &text, QIODevice &output);
    void processLine(const char *line, qsizetype length);
    bool flushOutput(QIODevice &output);
    // The month rule: `endDate` lies in a later calendar month than the state's from date.
    bool endsInLaterMonth(const QDate &endDate);

    CdrPollState &m_state;
    Log m_log;
    CdrEndStampCache m_endStamps;
    QByteArray m_out;
    QByteArray m_block;                      // what feed(QIODevice &) reads into
    QByteArray m_head;                       // the first bytes, until they tell the encoding
    bool m_headSeen = false;                 // the encoding is known
    std::unique_ptr<QTextDecoder> m_decoder; // UTF-16 or UTF-32, marked by its byte-order mark
    QString m_heldSurrogate;                 // a character cut between two decoded pieces
    std::unique_ptr<QTextEncoder> m_encoder; // to the local 8-bit encoding, for the whole answer
    QByteArray m_partial;                    // a line cut by the end of a piece
    bool m_failed = false;
    quint64 m_parsedLines = 0;
    // Julian days of the first and last day of the from date's month, once known (empty range: not yet).
    qint64 m_fromMonthFirstDay = 1;
    qint64 m_fromMonthLastDay = 0;
};
