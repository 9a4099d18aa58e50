#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

// Runs the exchange simulator (tools/) as a real HTTP server on port 80 of a
// loopback address of the test's own (127.0.0.x), and talks to its control
// endpoints. The process is ended when this object goes (SIGTERM, then
// SIGKILL), when the test process dies, and by itself after its lifetime.
//
// The control calls block: each runs a local event loop (so events of the
// calling thread are delivered meanwhile) for at most 10 s. They need a
// QCoreApplication.
class SimulatorProcess
{
public:
    // extraArgs are passed to the simulator after --address/--port/--lifetime.
    explicit SimulatorProcess(const QString &address, const QStringList &extraArgs = {}, int lifetimeSecs = 600);
    ~SimulatorProcess();

    // Starts the simulator and waits until it listens; false when it did not.
    // The simulator also stops when the thread that called start() ends, so
    // call it from a thread that lives as long as the test (the main thread).
    bool start();
    // Asks the simulator to stop and waits for it (at most a few seconds).
    void stop();
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    QString address() const { return m_address; }
    // "http://<address>" followed by path (which starts with "/").
    QUrl url(const QString &path) const;

    // GET /sim/requests: every request seen, oldest first.
    QJsonArray requests() const;
    // POST /sim/fault with the given JSON object; true on success.
    bool injectFault(const QJsonObject &fault) const;
    // POST /sim/calls: appends raw lines (LF-separated) to the store.
    bool addCalls(const QByteArray &lines) const;
    // POST /sim/generate?count=N: adds N generated calls.
    bool generateCalls(int count) const;
    // GET /sim/calls: the whole store, one line per call.
    QByteArray calls() const;
    // POST /sim/reset-requests: forgets the recorded requests.
    bool resetRequests() const;

private:
    QByteArray control(const QByteArray &method, const QString &path, const QByteArray &body = {},
                       bool *ok = nullptr) const;

    QString m_address;
    QStringList m_extraArgs;
    int m_lifetimeSecs;
    QProcess m_process;
};

// CDR requests the simulator has seen (salt requests left out).
inline QList<QJsonObject> cdrRequests(const SimulatorProcess &sim)
{
    QList<QJsonObject> found;
    for (const QJsonValue &request : sim.requests()) {
        if (request.toObject().value(QStringLiteral("path")).toString().startsWith(QLatin1String("/rest/cdr/")))
            found << request.toObject();
    }
    return found;
}
