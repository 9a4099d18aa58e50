#pragma once

// The check every delivery test ends with: quarnCdr.txt against the exchange's store, call id by call id.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

namespace testsupport {

// Call id of a line "TPBX <id> ...".
inline quint64 callIdOf(const QByteArray &line)
{
    return line.simplified().split(' ').value(1).toULongLong();
}

// How the delivered lines compare with the exchange's calls, id by id.
struct Tally
{
    qint64 delivered = 0; // lines in quarnCdr.txt
    qint64 lost = 0;      // calls of the exchange, up to the last delivered one, missing from quarnCdr.txt
    qint64 twice = 0;     // lines repeating a call delivered before
    qint64 altered = 0;   // lines that are not byte for byte a call of the exchange (a partial line included)
    qint64 outOfOrder = 0;
    bool endsWithLineEnd = true;

    // Every call is there once, in order, byte for byte, the file ends with a whole line, and at least `expected`
    // calls were delivered (all of them, where the exchange had `expected` calls and takes no new ones: a line
    // that is neither altered nor repeated is a call of its own).
    bool everyCallOnce(qint64 expected) const
    {
        return delivered >= expected && lost == 0 && twice == 0 && altered == 0 && outOfOrder == 0 && endsWithLineEnd;
    }
    QString summary() const
    {
        return QStringLiteral("calls delivered: %1, ids lost: %2, ids duplicated: %3, lines altered: %4, "
                              "out of order: %5%6")
            .arg(delivered)
            .arg(lost)
            .arg(twice)
            .arg(altered)
            .arg(outOfOrder)
            .arg(endsWithLineEnd ? QString() : QStringLiteral(", last line cut"));
    }
};

// `delivered`: quarnCdr.txt; `calls`: the exchange's store, one call per line, rising ids.
inline Tally tally(const QByteArray &delivered, const QByteArray &calls)
{
    Tally t;
    t.endsWithLineEnd = delivered.isEmpty() || delivered.endsWith('\n');
    QHash<quint64, QByteArray> byId;
    QList<quint64> ids;
    for (const QByteArray &line : calls.split('\n')) {
        if (line.isEmpty())
            continue;
        byId.insert(callIdOf(line), line);
        ids << callIdOf(line);
    }
    QSet<quint64> seen;
    quint64 last = 0;
    QList<QByteArray> lines = delivered.split('\n');
    lines.removeLast();
    for (const QByteArray &line : lines) {
        ++t.delivered;
        const quint64 id = callIdOf(line);
        if (byId.value(id) != line)
            ++t.altered;
        if (seen.contains(id))
            ++t.twice;
        else if (id < last)
            ++t.outOfOrder;
        seen.insert(id);
        last = qMax(last, id);
    }
    for (quint64 id : ids) {
        if (id <= last && !seen.contains(id))
            ++t.lost;
    }
    return t;
}

} // namespace testsupport
