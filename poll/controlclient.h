#pragma once

#include "poll/enginefigures.h"

#include <QJsonObject>
#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>

// The asking side of the control socket (controlprotocol.h): one request with its answer, for the status query, a
// start that finds the folder taken, and the settings of a view; and RemoteEngine, which follows an engine.
namespace ControlClient {

struct Reply
{
    std::optional<QJsonObject> message; // the answer, when one came
    QString error;                      // why none did: for the user and the log, in English
    bool noEngine = false;              // nothing listens there: no engine runs for that folder
};

// Connects to `name`, checks who listens (PeerAccess::serverTrusted), sends `request` and waits for its answer.
// Blocks the calling thread for up to `timeoutMs` without an event loop: never on an engine's thread.
Reply request(const QString &name, const QJsonObject &request, int timeoutMs = 5000);

} // namespace ControlClient

// A window's view of an engine that runs elsewhere: it follows the engine through its control socket and tells
// what changes by the same signals the engine itself has, so that the window shows the one as it shows the other.
// When the engine goes away (a restart of the service), it says so and connects again every few seconds.
class RemoteEngine : public QObject
{
    Q_OBJECT

public:
    explicit RemoteEngine(const QString &socketName, QObject *parent = nullptr);
    ~RemoteEngine() override;

    // Starts following (the first attempt at once).
    void start();
    bool connected() const { return m_figures.has_value(); }
    // The engine's figures as last told; empty ones while not connected.
    EngineFigures figures() const { return m_figures.value_or(EngineFigures()); }
    QString socketName() const { return m_name; }

    // A poll at once, unless one is under way (answered at once; the engine tells the rest).
    void pollNow();
    // One request of its own on a connection of its own (the settings, Apply): blocks for up to `timeoutMs`.
    ControlClient::Reply request(const QJsonObject &message, int timeoutMs = 10000) const;

    // Test seam: the wait before connecting again.
    void setRetryInterval(int ms) { m_retry.setInterval(ms); }

signals:
    void statusChanged(const QString &text, const QString &reason);
    void toolTipChanged(const QString &text);
    void notificationRaised(const QString &message, bool critical);
    void notificationCleared();
    void countersChanged();
    void conditionsChanged();
    // Connected and following, or the engine went away (`why`).
    void connectionChanged(bool connected, const QString &why);

private:
    void connectNow();
    void readEvents();
    void take(const EngineFigures &figures);
    void lose(const QString &why);

    QString m_name;
    QLocalSocket m_socket;
    QTimer m_retry;
    std::optional<EngineFigures> m_figures;
    bool m_announcedLoss = false;
};
