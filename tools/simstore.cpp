/*
 * Keeps an ordered list of call lines in memory and serves the ones a query selects. Generated
 * calls are first written as text and then parsed back, so they take the same path as lines added
 * from outside: parseSimCall() and then push(). push() maintains the next id and the latest end,
 * and generate() reads both for its next call. Queries use the parsed fields to choose, but send
 * the stored line.
 */
#include "simstore.h"

#include <QList>

// selected() compares these byte for byte with the type field, so a line with "Local" is not
// caught by exclLocal.
const QByteArray CallStore::typeLocal = "local";
const QByteArray CallStore::typeIncoming = "incoming";
const QByteArray CallStore::typeOutgoing = "outgoing";

SimCall parseSimCall(const QByteArray &line)
{
    SimCall call;
    call.line = line;
    if (!line.startsWith("TPBX ")) {
        return call;
    }
    // simplified() turns runs of blanks and tabs into one space, so uneven padding yields no empty
    // fields. It works on a copy; call.line keeps its bytes.
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() < 5) {
        return call;
    }
    // Set before the date is read: a line with a bad date still counts towards a limit, though it
    // cannot be filtered.
    call.cdr = true;
    call.id = fields.at(1).toULongLong();
    call.type = fields.at(4);
    const QList<QByteArray> date = fields.at(2).split('/');
    const QList<QByteArray> time = fields.at(3).split(':');
    if (date.size() < 2 || time.size() < 2) {
        return call;
    }
    const QDate startDate(date.last().toInt(), date.at(1).toInt(), date.at(0).toInt());
    const QTime startTime(time.at(0).toInt(), time.at(1).toInt(), time.last().toInt());
    if (!startDate.isValid() || !startTime.isValid()) {
        return call;
    }
    qint64 duration = 0;
    // Only a field with exactly three parts counts: "0:02:05" gives 125 s. Without one the
    // duration stays 0.
    for (int i = 5; i < fields.size(); ++i) {
        const QList<QByteArray> parts = fields.at(i).split(':');
        if (parts.size() == 3) {
            duration = 3600LL * parts.at(0).toLongLong() + 60LL * parts.at(1).toLongLong() + parts.at(2).toLongLong();
            break;
        }
    }
    call.startDate = startDate;
    // A 60 s call from 10:00:00 ends at 10:00:59; one of 0 s ends a second before its start.
    call.end = QDateTime(startDate, startTime, Qt::LocalTime).addSecs(duration - 1);
    call.dated = call.end.isValid();
    return call;
}

CallStore::CallStore(quint64 firstId, const QDateTime &firstStart, quint32 seed)
    : m_nextId(firstId)
    , m_firstStart(firstStart)
    , m_random(seed)
{
}

// Both bounds are included. Every draw advances the shared generator, so an added or dropped draw
// changes all data generated after it for the same seed.
int CallStore::randomInt(int min, int max)
{
    return std::uniform_int_distribution<int>(min, max)(m_random);
}

QByteArray CallStore::blanks(int min, int max)
{
    return QByteArray(randomInt(min, max), ' ');
}

QByteArray CallStore::makeLine(quint64 id, const QDateTime &start, int durationSecs, const QByteArray &type)
{
    // 3725 s becomes "1:02:05"; hours are not padded.
    const QByteArray duration = QByteArray::number(durationSecs / 3600) + ':' +
                                QByteArray::number(durationSecs / 60 % 60).rightJustified(2, '0') + ':' +
                                QByteArray::number(durationSecs % 60).rightJustified(2, '0');
    const QByteArray extension = QByteArray::number(randomInt(200, 299));
    QByteArray party;
    QByteArray trunk = "-";
    QByteArray cost = "0.00";
    if (type == typeLocal) {
        party = QByteArray::number(randomInt(200, 299));
    } else {
        party = (type == typeOutgoing ? "0" : "3") + QByteArray::number(randomInt(100000000, 999999999));
        trunk = "T" + QByteArray::number(randomInt(1, 4));
        if (type == typeOutgoing) {
            // One cent per full 6 s plus 5 for a call that lasted: 125 s gives 20 + 5, so "0.25".
            const int cents = durationSecs / 6 + (durationSecs > 0 ? 5 : 0);
            cost = QByteArray::number(cents / 100) + '.' + QByteArray::number(cents % 100).rightJustified(2, '0');
        }
    }
    // Exchanges pad their columns unevenly; a tab now and then in the tail too.
    return "TPBX " + blanks(0, 2) + QByteArray::number(id) + blanks(1, 3) +
           start.toString(QStringLiteral("dd/MM/yyyy")).toLatin1() + blanks(1, 3) +
           start.toString(QStringLiteral("HH:mm:ss")).toLatin1() + blanks(1, 4) + type + blanks(1, 3) + duration +
           blanks(1, 3) + extension + blanks(1, 3) + party + blanks(1, 3) + trunk +
           (randomInt(0, 5) == 0 ? QByteArray("\t") : blanks(1, 2)) + cost;
}

void CallStore::push(const SimCall &call)
{
    m_calls.append(call);
    // An added line with id 500 moves the next generated id to 501; lower ids leave it alone, so
    // generated ids keep rising.
    if (call.cdr && call.id >= m_nextId) {
        m_nextId = call.id + 1;
    }
    // Later generated calls must end after every dated call already known, or
    // a client asking from its last end stamp would never see them.
    if (call.dated && (!m_lastEnd.isValid() || call.end > m_lastEnd)) {
        // Added lines count here too, so one dated far ahead pushes later generated calls behind
        // it.
        m_lastEnd = call.end;
    }
}

// Start times are written without a zone and read back as local time, so notBefore and
// m_firstStart must be local.
void CallStore::generate(int n, const QDateTime &notBefore)
{
    for (int i = 0; i < n; ++i) {
        const int pick = randomInt(0, 99);
        // Of 100 picks, 8 give a call of no length, 3 a long one and 89 one of up to 15 minutes.
        const int duration = pick < 8 ? 0 : pick < 11 ? randomInt(3600, 7800) : randomInt(1, 900);
        const int typePick = randomInt(0, 99);
        const QByteArray &type = typePick < 30 ? typeLocal : typePick < 65 ? typeIncoming : typeOutgoing;
        QDateTime start;
        if (!m_lastEnd.isValid()) {
            start = m_firstStart;
        } else {
            // A live call ends now, or with the last one when that is
            // already later: several calls can end in the same second.
            QDateTime end = notBefore.isValid() ? m_lastEnd : m_lastEnd.addSecs(randomInt(20, 150));
            if (notBefore.isValid() && end < notBefore) {
                end = notBefore;
            }
            // Inverts the end formula in parseSimCall(): end 10:00:59 with 60 s gives start
            // 10:00:00, and parsing returns the same end.
            start = end.addSecs(1 - duration);
        }
        // Pushed before the next round, which relies on the updated id and last end.
        push(parseSimCall(makeLine(m_nextId, start, duration, type)));
    }
}

void CallStore::generateLong(int lineBytes)
{
    generate(1);
    SimCall &call = m_calls.last();
    // The blank and at least one x must fit: an 80-byte line padded to 100 gets a blank and 19 x.
    // A line already that long is left as it is. The LF is not counted.
    if (call.line.size() + 1 < lineBytes) {
        call.line += ' ' + QByteArray(lineBytes - call.line.size() - 1, 'x');
    }
}

void CallStore::append(const QByteArray &lines)
{
    // Splitting an empty array still gives one empty part, which would be stored as a blank line.
    if (lines.isEmpty()) {
        return;
    }
    QList<QByteArray> parts = lines.split('\n');
    // "a\nb\n" splits into "a", "b" and an empty part that is no line; in "a\n\n" the blank line
    // is kept.
    if (lines.endsWith('\n')) {
        parts.removeLast();
    }
    for (const QByteArray &line : qAsConst(parts)) {
        push(parseSimCall(line));
    }
}

bool CallStore::selected(const SimCall &call, const SimQuery &query) const
{
    if (!call.dated) {
        return true;
    }
    // The exclusion flags play no part in this kind.
    if (query.kind == SimQuery::ByStartDate) {
        return (!query.from.isValid() || call.startDate >= query.from) &&
               (!query.to.isValid() || call.startDate <= query.to);
    }
    if (query.begin.isValid() && call.end < query.begin) {
        return false;
    }
    return !((query.exclLocal && call.type == typeLocal) || (query.exclIncoming && call.type == typeIncoming) ||
             (query.exclOutgoing && call.type == typeOutgoing));
}

QByteArray CallStore::answer(const SimQuery &query, bool junk) const
{
    // parseSimCall() takes none of these as a call: the first has only four fields, the others do
    // not begin with "TPBX ".
    static const QByteArray junkLines[] = {"TPBX  -  -  -", "  TPBX 1 01/01/2000 00:00:00 local 0:00:01", "",
                                           "tpbx 1 01/01/2000 00:00:00 local 0:00:01", "-- end of page --"};
    QByteArray out;
    if (junk) {
        out += "Call detail records\n";
    }
    quint64 served = 0;
    for (const SimCall &call : m_calls) {
        // Only call lines raise the count, but once it is reached the lines after it are left out
        // too, whatever they are.
        if (query.kind == SimQuery::ByEnd && query.limit != 0 && served >= query.limit) {
            break;
        }
        if (!selected(call, query)) {
            continue;
        }
        out += call.line;
        out += '\n';
        if (call.cdr) {
            ++served;
            if (junk && call.id % 3 == 0) {
                // Chosen by id, so a call is followed by the same junk in each answer: id 12 gives
                // index 4, id 15 index 0.
                out += junkLines[call.id / 3 % (sizeof junkLines / sizeof junkLines[0])];
                out += '\n';
            }
        }
    }
    return out;
}

// Takes no filter, limit or junk; passing the result to append() adds the same lines again.
QByteArray CallStore::all() const
{
    QByteArray out;
    for (const SimCall &call : m_calls) {
        out += call.line;
        out += '\n';
    }
    return out;
}
