#pragma once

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

// Autostart in `folder` with temporary folder `tmp`; `env` adds to the environment (the platform above all).
inline std::unique_ptr<QProcess> start(const QString &folder, const QString &tmp, const QString &deadAddress,
                                       const QProcessEnvironment &env)
{
    auto connector = std::make_unique<QProcess>();
    QProcessEnvironment full = QProcessEnvironment::systemEnvironment();
    full.insert(QStringLiteral("TMPDIR"), tmp);
    for (const QString &key : env.keys())
        full.insert(key, env.value(key));
    connector->setProcessEnvironment(full);
    connector->setWorkingDirectory(folder);
    connector->start(QStringLiteral(TQC_CONNECTOR_BIN),
                     {QStringLiteral("-a"), deadAddress, QStringLiteral("-u"), QStringLiteral("admin"),
                      QStringLiteral("-p"), QStringLiteral("secret"), QStringLiteral("-i"), QStringLiteral("1"),
                      QStringLiteral("-s")});
    connector->waitForStarted();
    return connector;
}

} // namespace connectorstart
