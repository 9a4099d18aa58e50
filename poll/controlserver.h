#pragma once

#include "poll/peeraccess.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class PollCycle;
class QLocalServer;
class QLocalSocket;

// The engine's control socket, beside tqc.ini: a later start of the program for the same working folder asks the
// running one for its window there, the status query asks how it is doing, and a window that views an engine
// without one follows it and applies settings through it (the language is in controlprotocol.h).
//
// Who may connect is checked at every connection (PeerAccess); anyone else is closed on without a byte, and
// logged. Every message is bounded and checked: a malformed one is logged and answered as not understood, a line
// without end closes the connection, a peer that does not read its events is dropped; nothing a peer sends can
// stop the engine. Runs on the engine's thread, never blocks it.
class ControlServer : public QObject
{
    Q_OBJECT

public:
    explicit ControlServer(PeerAccess::Scope scope, QObject *parent = nullptr);
    ~ControlServer() override;

    // The socket for a working folder: tqc.sock beside tqc.ini on Unix (a hashed name in the user's runtime folder
    // when that path is too long for a socket), a pipe name of the user's on Windows; the system service's pipe on
    // Windows has a fixed name, the same for every user who asks it.
    static QString socketName(const QString &workingFolder, PeerAccess::Scope scope);
    // A folder as one name however it was given (links resolved where it exists, else absolute and clean): the
    // socket and the folder's locks are named from it, so that one folder always has the same ones.
    static QString folderPath(const QString &folder);

    // Listens on `name`; a socket left there by a connector that died is removed first (the caller holds the
    // working folder's lock, so none that lives can be using it). False, and errorString(), when it cannot.
    bool listen(const QString &name);
    QString errorString() const { return m_error; }
    void close();

    // A later start asks for the window: `handler` shows it (on the engine's thread). Without one, nothing can be
    // shown and "show" is answered as refused (a later start then views the engine instead).
    void setShowHandler(std::function<void()> handler) { m_onShow = std::move(handler); }
    // The engine answers from here on; until then only "hello" and "show" are (it is being built). `window`: the
    // engine runs under a window of its own.
    void attach(PollCycle *engine, bool window);

    // Test seams: how long a connection may stay silent before it is closed; connections at once.
    void setIdleTimeout(int ms) { m_idleMs = ms; }
    static constexpr int MaxConnections = 16;

private:
    struct Connection;

    void accept();
    void serve(Connection *connection);
    void handle(Connection *connection, const QJsonObject &request);
    QJsonObject answer(Connection *connection, const QString &op, const QJsonObject &request);
    QJsonObject applySettings(const QJsonObject &request, const QString &who);
    void send(Connection *connection, const QJsonObject &message);
    void publish(const QJsonObject &event);
    void drop(Connection *connection);
    void log(const QString &message, int priority);
    void noteRefused(const QString &who);

    PeerAccess::Scope m_scope;
    std::unique_ptr<QLocalServer> m_server;
    QString m_error;
    std::function<void()> m_onShow;
    QPointer<PollCycle> m_engine;
    bool m_window = false;
    bool m_applying = false; // an Apply is under way (its poll may wait in a nested event loop)
    int m_idleMs = 30000;
    QList<Connection *> m_open; // the admitted connections, each owned by its socket's life
    QTimer m_figuresDue;        // changes of the engine, told to subscribers once per burst
    // Refused peers: the first is logged at once, later ones once a minute with their number.
    QElapsedTimer m_refusalLogged;
    int m_refusalsUnlogged = 0;
};
