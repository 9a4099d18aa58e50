#pragma once

#include "reliability/connectorrun.h"

#include <QDate>

// One case of the control socket's tests: the exchange simulator on an address of its own with `calls` calls, and
// a connector started --headless in a case folder of its own that polls it every second (the password on the
// command line, tqc.ini for the rest), until `stop()` or the end of the case.
namespace controltest {

using namespace reliability;

inline const QString kPassword = QStringLiteral("Ctl-pw-4711");

inline QStringList pollArgs(const QString &address)
{
    return {QStringLiteral("-a"), address,   QStringLiteral("-u"), QStringLiteral("admin"),
            QStringLiteral("-p"), kPassword, QStringLiteral("-i"), QStringLiteral("1")};
}

// The connector --headless in `folder` with `args` (under `wrapper`, e.g. setpriv, when given), no display.
inline std::unique_ptr<QProcess>
startHeadless(const QString &folder, const QString &tmp, const QStringList &args, const QStringList &wrapper = {},
              const QProcessEnvironment &env = testsupport::ConnectorLaunch::withoutDisplay())
{
    testsupport::ConnectorLaunch launch;
    launch.args = args + QStringList{QStringLiteral("--headless")};
    launch.folder = folder;
    launch.tmp = tmp;
    launch.env = env;
    launch.wrapper = wrapper;
    launch.channels = QProcess::MergedChannels;
    return testsupport::startConnector(launch);
}

struct HeadlessCase
{
    HeadlessCase(const QString &name, const QString &address, int calls)
        : sim(address, {QStringLiteral("--calls"), QString::number(calls), QStringLiteral("--password"), kPassword,
                        QStringLiteral("--quiet")})
        , folder(makeCaseFolder(name))
    {
        writeIni(folder, address, 0, QDate::currentDate().addDays(-1));
    }
    // The simulator listens and the connector runs; false when the simulator did not start.
    bool start()
    {
        if (!sim.isRunning() && !sim.start())
            return false;
        engine = startHeadless(folder.root, folder.tmp(), pollArgs(sim.address()));
        return true;
    }
    // SIGTERM, and the end with status 0; otherwise `stopped` says how it ended and what it said last.
    bool stop()
    {
        const bool clean = testsupport::stopCleanly(*engine);
        const QByteArray output = engine->readAll();
        stopped =
            QStringLiteral("exit status %1 (%2); last output: %3")
                .arg(engine->exitCode())
                .arg(engine->exitStatus() == QProcess::NormalExit ? QStringLiteral("ended") : QStringLiteral("crashed"))
                .arg(QString::fromUtf8(output.right(2000)));
        return clean;
    }
    QString stopped;
    QString socket() const { return folder.root + QStringLiteral("/tqc.sock"); }

    SimulatorProcess sim;
    CaseFolder folder;
    std::unique_ptr<QProcess> engine;
};

} // namespace controltest
