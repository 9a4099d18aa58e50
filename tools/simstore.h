#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QVector>

#include <random>

// One line of the simulated exchange's call store, with what the exchange
// reads from it to select calls. The line itself is served exactly as stored.
struct SimCall
{
    QByteArray line;
    // Begins "TPBX " and has at least five fields: a line the connector counts
    // as a call, so it counts towards a request's limit.
    bool cdr = false;
    // cdr, and the start date and time are valid: only such lines can be
    // selected by date; all others are always served.
    bool dated = false;
    quint64 id = 0;
    QDate startDate;
    QDateTime end; // local time: start + duration - 1 s
    QByteArray type;
};

// Reads a call line the way the exchange's clients do: fields split at runs
// of whitespace, field 1 the call id, field 2 dd/MM/yyyy, field 3 hh:mm:ss,
// field 4 the call type, and the first later field of the form h:m:s the
// duration.
SimCall parseSimCall(const QByteArray &line);

// What a CDR request asks for.
struct SimQuery
{
    enum Kind { ByEnd, ByStartDate };
    Kind kind = ByEnd;
    QDateTime begin;   // ByEnd: calls whose end stamp is at or after it (invalid: all)
    quint64 limit = 0; // ByEnd: at most this many calls (0: no limit)
    bool exclLocal = false;
    bool exclIncoming = false;
    bool exclOutgoing = false;
    QDate from; // ByStartDate: first start date served (invalid: no lower bound)
    QDate to;   // ByStartDate: last start date served (invalid: no upper bound)
};

// The calls the simulated exchange knows. Generated calls have rising ids and
// rising end stamps (equal ones only in the live feed); lines added from outside are kept as they are. Not
// thread-safe: the server guards it.
class CallStore
{
public:
    static const QByteArray typeLocal;
    static const QByteArray typeIncoming;
    static const QByteArray typeOutgoing;

    CallStore(quint64 firstId, const QDateTime &firstStart, quint32 seed);

    // Adds n generated calls, each ending 20 to 150 s after the one before.
    // With notBefore valid, they end at notBefore instead, or with the last
    // call if that is later (the live feed ends its calls "now").
    void generate(int n, const QDateTime &notBefore = {});
    // Adds one generated call whose line is padded to lineBytes bytes.
    void generateLong(int lineBytes);
    // Adds the LF-separated lines as they are (a final LF ends the last line).
    void append(const QByteArray &lines);

    // The answer to a query: the selected lines in store order, each ending in
    // LF; with junk, lines no client may take for a call are mixed in.
    QByteArray answer(const SimQuery &query, bool junk) const;
    // Every stored line, each ending in LF.
    QByteArray all() const;
    int size() const { return m_calls.size(); }

private:
    QByteArray makeLine(quint64 id, const QDateTime &start, int durationSecs, const QByteArray &type);
    QByteArray blanks(int min, int max);
    int randomInt(int min, int max);
    void push(const SimCall &call);
    bool selected(const SimCall &call, const SimQuery &query) const;

    QVector<SimCall> m_calls;
    quint64 m_nextId;
    QDateTime m_firstStart;
    QDateTime m_lastEnd; // end of the last generated call (invalid before the first)
    std::mt19937 m_random;
};
