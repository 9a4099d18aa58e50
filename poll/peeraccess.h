#pragma once

#include <QLocalServer>
#include <QString>

class QLocalSocket;

// Who may speak to an engine over its control socket: the status query, a window that views the engine, a later
// start that asks for the window. What a peer can do there (read the figures, change the settings, start a poll)
// is the engine's own user's business, so nobody else gets a single byte.
//
// An engine for a user's own working folder admits that user (and the system's administrator: root on Unix). The
// system service's engine also admits the members of its group (Unix: the group it runs as, "tquarn-connector",
// which administrators join) and, on Windows, the members of Administrators (an elevated token) and the user who
// installed the service. The socket's own permissions say the same; the peer's credentials are checked as well,
// at every connection, so that a socket file or pipe opened up by mistake still lets nobody else in.
namespace PeerAccess {

enum class Scope {
    User,    // the engine of a user's working folder
    Service, // the system service's engine
};

// The permissions the control socket is made with.
QLocalServer::SocketOptions serverOptions(Scope scope);

struct Verdict
{
    bool admitted = false;
    QString who; // the peer, for the log: "uid 1001 (alice), pid 4242"; never a secret
};

// Server side, for a connection just accepted.
Verdict check(const QLocalSocket &socket, Scope scope);

// Client side, for a connection just made: whether whoever listens there may be the engine asked for. A Unix
// socket lives in a folder only the engine's user can write, so its path says enough; a Windows pipe name can be
// taken by any process first, so the pipe's server must run as the service's account or as this user.
bool serverTrusted(const QLocalSocket &socket, QString *why);

} // namespace PeerAccess
