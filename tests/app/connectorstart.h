#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QString>

#include <memory>

// The real connector started as a process in a working folder of the test's, against an address where nobody
// listens: its polls fail at once and leave the temporary folder alone.
namespace connectorstart {

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A working folder `name` under the current one, with a complete configuration and a delivery folder out/.
inline QString makeFolder(const QString &name)
{
    const QString root = QDir::current().absoluteFilePath(name);
    QDir(root).removeRecursively();
    QDir().mkpath(root + QStringLiteral("/out"));
    QSettings ini(root + QStringLiteral("/tqc.ini"), QSettings::IniFormat);
    ini.setValue(QStringLiteral("TQC/Tvers"), 41);
    ini.setValue(QStringLiteral("TQC/quarnTxtPath"), root + QStringLiteral("/out"));
    ini.setValue(QStringLiteral("TQC/lastCallId"), 41);
    ini.sync();
    return root;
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
