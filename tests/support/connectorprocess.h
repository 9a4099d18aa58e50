#pragma once

// The real connector program started as a process: the one way tests and benchmarks start it. Qt Core only and
// header-only, so that the benchmark (which does not link the test support library) uses it too; the includer
// defines TQC_CONNECTOR_BIN.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>

namespace testsupport {

// The unattended start most tests use: address, the simulator's default credentials, the interval, autostart.
inline QStringList unattendedArgs(const QString &address, int intervalSeconds = 1)
{
    return {QStringLiteral("-a"), address,
            QStringLiteral("-u"), QStringLiteral("admin"),
            QStringLiteral("-p"), QStringLiteral("secret"),
            QStringLiteral("-i"), QString::number(intervalSeconds),
            QStringLiteral("-s")};
}

// How one connector is started.
struct ConnectorLaunch
{
    QStringList args;
    // Its working folder (tqc.ini, tqc_log.txt); empty: the test's own.
    QString folder;
    // Its temporary folder (TMPDIR); empty: as the environment has it.
    QString tmp;
    // The whole environment; the test's own with the offscreen platform unless changed.
    QProcessEnvironment env = offscreenEnvironment();
    // A command the connector is run under, its program first ({"setpriv", ...}, {"timeout", "120", ...});
    // the connector and its arguments follow it. Empty: the connector is started itself.
    QStringList wrapper;
    QProcess::ProcessChannelMode channels = QProcess::SeparateChannels;
    // Its output goes nowhere (a benchmark that never reads it must not be slowed by a full pipe).
    bool discardOutput = false;

    static QProcessEnvironment offscreenEnvironment()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return env;
    }
    // No display of any kind: a start that needed one would end with the no-display status.
    static QProcessEnvironment withoutDisplay()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        return env;
    }
};

// SIGTERM, then the end within `ms` (else SIGKILL): true when the connector ended by itself with status 0.
inline bool stopCleanly(QProcess &connector, int ms = 60000)
{
    connector.terminate();
    const bool ended = connector.waitForFinished(ms);
    if (!ended) {
        connector.kill();
        connector.waitForFinished();
    }
    return ended && connector.exitStatus() == QProcess::NormalExit && connector.exitCode() == 0;
}

// Starts the connector as `launch` says and waits until the process runs (a failed start shows in state()).
inline std::unique_ptr<QProcess> startConnector(const ConnectorLaunch &launch)
{
    auto connector = std::make_unique<QProcess>();
    QProcessEnvironment env = launch.env;
    if (!launch.tmp.isEmpty())
        env.insert(QStringLiteral("TMPDIR"), launch.tmp);
    connector->setProcessEnvironment(env);
    if (!launch.folder.isEmpty())
        connector->setWorkingDirectory(launch.folder);
    connector->setProcessChannelMode(launch.channels);
    if (launch.discardOutput) {
        connector->setStandardOutputFile(QProcess::nullDevice());
        connector->setStandardErrorFile(QProcess::nullDevice());
    }
    const QString program = QStringLiteral(TQC_CONNECTOR_BIN);
    if (launch.wrapper.isEmpty())
        connector->start(program, launch.args);
    else
        connector->start(launch.wrapper.first(), launch.wrapper.mid(1) + QStringList{program} + launch.args);
    connector->waitForStarted();
    return connector;
}

} // namespace testsupport
