#pragma once

#include "support/simulatorprocess.h"
#include "support/testfiles.h"

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QProcess>
#include <QString>

#include <memory>

// The real connector started as a process in a case folder of its own: tqc.ini and tqc_log.txt in the folder,
// quarnCdr.tmp in its tmp/, deliveries in its out/.
namespace reliability {

using testsupport::CaseFolder;
using testsupport::makeCaseFolder;
using testsupport::readFile;

// A V4new configuration for the simulator's default credentials, asking from `fromDate` on.
inline void writeIni(const CaseFolder &folder, const QString &address, quint64 callLimit, const QDate &fromDate)
{
    testsupport::writeIni({{QStringLiteral("Tvers"), 41},
                           {QStringLiteral("taddress"), address},
                           {QStringLiteral("username"), QStringLiteral("admin")},
                           {QStringLiteral("ttenantDomain"), QStringLiteral("default")},
                           {QStringLiteral("quarnTxtPath"), folder.out()},
                           {QStringLiteral("callLimit"), callLimit},
                           {QStringLiteral("fromDate"), fromDate.toString(QStringLiteral("yyyy-MM-dd"))},
                           {QStringLiteral("fromTime"), QStringLiteral("00:00:00")},
                           {QStringLiteral("lastCallId"), 0},
                           {QStringLiteral("reorderCallId"), 0}},
                          folder.ini());
}

// Starts the connector polling the simulator at `address` every second (autostart, password on the command line);
// its temporary folder is `tmp`, by default the case folder's own.
inline std::unique_ptr<QProcess>
startConnector(const CaseFolder &folder, const QString &address,
               const QProcessEnvironment &base = QProcessEnvironment::systemEnvironment(),
               const QString &tmp = QString())
{
    auto connector = std::make_unique<QProcess>();
    QProcessEnvironment env = base;
    env.insert(QStringLiteral("TMPDIR"), tmp.isEmpty() ? folder.tmp() : tmp);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    connector->setProcessEnvironment(env);
    connector->setWorkingDirectory(folder.root);
    connector->setProcessChannelMode(QProcess::MergedChannels);
    connector->start(QStringLiteral(TQC_CONNECTOR_BIN),
                     {QStringLiteral("-a"), address, QStringLiteral("-u"), QStringLiteral("admin"),
                      QStringLiteral("-p"), QStringLiteral("secret"), QStringLiteral("-i"), QStringLiteral("1"),
                      QStringLiteral("-s")});
    connector->waitForStarted();
    return connector;
}

inline void killConnector(QProcess &connector)
{
    connector.kill(); // SIGKILL
    connector.waitForFinished();
}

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
};

// `calls`: the exchange's store, one call per line, rising ids.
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

} // namespace reliability
