#pragma once

#include "support/connectorprocess.h"
#include "support/testfiles.h"

#include <QProcess>
#include <QString>

#include <memory>

// The real connector started as a process in a working folder of the test's, against an address where nobody
// listens: its polls fail at once and leave the temporary folder alone.
namespace connectorstart {

using testsupport::readFile;

// A case folder `name` with a complete configuration and a delivery folder out/.
inline QString makeFolder(const QString &name)
{
    const testsupport::CaseFolder folder = testsupport::makeCaseFolder(name);
    testsupport::writeIni({{QStringLiteral("Tvers"), 41},
                           {QStringLiteral("quarnTxtPath"), folder.out()},
                           {QStringLiteral("lastCallId"), 41}},
                          folder.ini());
    return folder.root;
}

inline QString logOf(const QString &folder)
{
    return QString::fromUtf8(readFile(folder + QStringLiteral("/tqc_log.txt")));
}

// Autostart in `folder` with temporary folder `tmp` against an address where nobody listens; `env` adds to the
// environment (the platform above all).
inline std::unique_ptr<QProcess> start(const QString &folder, const QString &tmp, const QString &deadAddress,
                                       const QProcessEnvironment &env)
{
    testsupport::ConnectorLaunch launch;
    launch.args = testsupport::unattendedArgs(deadAddress);
    launch.folder = folder;
    launch.tmp = tmp;
    launch.env = QProcessEnvironment::systemEnvironment();
    for (const QString &key : env.keys())
        launch.env.insert(key, env.value(key));
    return testsupport::startConnector(launch);
}

} // namespace connectorstart
