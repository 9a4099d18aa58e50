#include "support/simulatorprocess.h"

// Placeholder; the simulator work replaces it.

SimulatorProcess::SimulatorProcess(const QString &address, const QStringList &extraArgs, int lifetimeSecs)
    : m_address(address)
    , m_extraArgs(extraArgs)
    , m_lifetimeSecs(lifetimeSecs)
{
}
SimulatorProcess::~SimulatorProcess() { stop(); }
bool SimulatorProcess::start() { return false; }
void SimulatorProcess::stop() {}
QJsonArray SimulatorProcess::requests() const { return {}; }
bool SimulatorProcess::injectFault(const QJsonObject &) const { return false; }
bool SimulatorProcess::addCalls(const QByteArray &) const { return false; }
bool SimulatorProcess::generateCalls(int) const { return false; }
QByteArray SimulatorProcess::calls() const { return {}; }
bool SimulatorProcess::resetRequests() const { return false; }
QByteArray SimulatorProcess::control(const QByteArray &, const QString &, const QByteArray &, bool *) const
{
    return {};
}
