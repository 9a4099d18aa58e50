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
// blocks; memory stays the same whatever the answer's size: only a single line is held whole, and a line longer
// than MaxLineBytes refuses the whole answer before it is held (lineTooLong()).
class CdrAnswerProcessor
{
public:
    // message, priority
    using Log = std::function<void(const QString &, int)>;

    // An exchange's CDR line is a few hundred bytes; a line without end (a broken exchange or proxy) would otherwise
    // be held whole until memory runs out, and the next request would ask for the same answer again.
    static constexpr qsizetype MaxLineBytes = 64 * 1024; // without the line end

    CdrAnswerProcessor(CdrPollState &state, Log log);
    ~CdrAnswerProcessor();
    CdrAnswerProcessor(const CdrAnswerProcessor &) = delete;
    CdrAnswerProcessor &operator=(const CdrAnswerProcessor &) = delete;

    // The next piece of the answer: its complete lines are processed, kept ones appended to `output`. False once
    // writing failed or a line was too long (and for every later call): some lines may then be missing from
    // `output` although `state` counts them, so the caller takes both back.
    bool feed(const char *data, qsizetype size, QIODevice &output);
    // Feeds what `answer` holds now (a sequential device: until a read gives nothing), or its next `limit` bytes.
    bool feed(QIODevice &answer, QIODevice &output, qint64 limit = -1);
    // The answer ended: a last line without a line end is processed, and what is buffered goes to `output`.
    bool finish(QIODevice &output);

    // The whole answer at once: feed() to its end, then finish().
    bool process(QIODevice &answer, QIODevice &output);

    // Parsed call lines of this answer (skipped ones included): what the call limit is compared with.
    quint64 parsedLines() const { return m_parsedLines; }
    // A line longer than MaxLineBytes came: the answer is refused, nothing more of it is read or held.
    bool lineTooLong() const { return m_lineTooLong; }

private:
    void takeHead(QIODevice &output);
    void feedBytes(const char *data, qsizetype size, QIODevice &output);
    void feedDecoded(const QString &text, QIODevice &output);
    void processLine(const char *line, qsizetype length);
    // False (and the answer refused) when the line, or a line cut that already holds this much, is too long.
    bool lineFits(const char *line, qsizetype length, bool complete);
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
    bool m_lineTooLong = false;
    quint64 m_parsedLines = 0;
    // Julian days of the first and last day of the from date's month, once known (empty range: not yet).
    qint64 m_fromMonthFirstDay = 1;
    qint64 m_fromMonthLastDay = 0;
};
