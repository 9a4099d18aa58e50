#pragma once

#include "support/connectorprocess.h"
#include "support/everycallonce.h"
#include "support/simulatorprocess.h"
#include "support/testfiles.h"

#include <QDate>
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
    testsupport::ConnectorLaunch launch;
    launch.args = testsupport::unattendedArgs(address);
    launch.folder = folder.root;
    launch.tmp = tmp.isEmpty() ? folder.tmp() : tmp;
    launch.env = base;
    launch.env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    launch.channels = QProcess::MergedChannels;
    return testsupport::startConnector(launch);
}

inline void killConnector(QProcess &connector)
{
    connector.kill(); // SIGKILL
    connector.waitForFinished();
}

using testsupport::callIdOf;
using testsupport::Tally;
using testsupport::tally;

} // namespace reliability
