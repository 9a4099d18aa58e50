/*
 * Decides whether a peer on the control socket is admitted, going by the credentials the kernel
 * holds for the connection and not by anything the peer sends. check() admits the engine's own
 * user and root in either scope, and for the service also members of the group the engine runs as.
 * A verdict starts as not admitted, so a lookup that fails leaves the peer refused.
 */
#include "poll/peeraccess.h"

#include <QLocalSocket>

#include <cerrno>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#ifndef SO_PEERGROUPS
// For building with headers that lack the name. A kernel without the option fails the call, and
// peerGroups() then turns to the user database.
#define SO_PEERGROUPS 59 // Linux 4.13
#endif

namespace {

// Empty when the uid has no entry or the lookup fails. The name only goes into the log text;
// admission is decided by number.
QString userNameOf(uid_t uid)
{
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd *found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return QString();
    return QString::fromLocal8Bit(found->pw_name);
}

// The supplementary groups of the peer process itself, as the kernel holds them for the socket; without
// SO_PEERGROUPS (an older kernel), the groups the user database gives its user.
std::vector<gid_t> peerGroups(int fd, uid_t uid, gid_t gid)
{
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Set anew in each round, since getsockopt() overwrites it with the size in bytes that it
        // used or needs.
        socklen_t length = socklen_t(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            return groups;
        }
        if (errno != ERANGE)
            break;
        // ERANGE means the list did not fit and length now holds the size needed: 100 groups of 4
        // bytes report 400, which makes room for 101.
        groups.resize(length / sizeof(gid_t) + 1);
    }
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd *found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return {};
    int count = 64;
    groups.assign(size_t(count), 0);
    // When the array is too small, the call fails and sets count to the number needed, so the
    // second try has the right size.
    if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) {
        groups.assign(size_t(count), 0);
        if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0)
            return {};
    }
    groups.resize(size_t(count));
    return groups;
}

} // namespace

namespace PeerAccess {

QLocalServer::SocketOptions serverOptions(Scope scope)
{
    // Without the group option, the socket's own permissions would keep out the group members whom
    // check() admits.
    return scope == Scope::Service ? QLocalServer::UserAccessOption | QLocalServer::GroupAccessOption
                                   : QLocalServer::SocketOptions(QLocalServer::UserAccessOption);
}

Verdict check(const QLocalSocket &socket, Scope scope)
{
    Verdict verdict;
    const int fd = int(socket.socketDescriptor());
    struct ucred peer = {};
    socklen_t length = sizeof peer;
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
        verdict.who = QStringLiteral("a peer of unknown identity");
        return verdict;
    }
    const QString name = userNameOf(peer.uid);
    // Filled in before the decision, so that a refused peer can be named as well.
    verdict.who = QStringLiteral("uid %1%2, pid %3")
                      .arg(peer.uid)
                      .arg(name.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(name))
                      .arg(peer.pid);
    if (peer.uid == ::geteuid() || peer.uid == 0) {
        verdict.admitted = true;
        return verdict;
    }
    if (scope != Scope::Service)
        return verdict;
    // The service runs as its own group: its members are the administrators who watch it.
    const gid_t group = ::getegid();
    // The primary group is compared by itself, because the supplementary list need not contain it.
    if (peer.gid == group) {
        verdict.admitted = true;
        return verdict;
    }
    for (const gid_t g : peerGroups(fd, peer.uid, peer.gid)) {
        if (g == group) {
            verdict.admitted = true;
            break;
        }
    }
    return verdict;
}

bool serverTrusted(const QLocalSocket &, QString *)
{
    return true;
}

} // namespace PeerAccess
