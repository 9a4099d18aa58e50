#include "poll/peeraccess.h"

#include "app/servicehome.h"
#include "app/windowsaccount.h"

#include <QLocalSocket>

#include <windows.h>

// Every step that cannot be taken (a process gone, a token that may not be read, a call the system lacks: Wine has
// some of these only in part) ends in a refusal, never in an admission.
namespace {

using WindowsAccount::Sid;

const wchar_t *wide(const QString &text)
{
    return reinterpret_cast<const wchar_t *>(text.utf16());
}

HANDLE pipeOf(const QLocalSocket &socket)
{
    // On Windows the descriptor of a local socket is its pipe's handle.
    const qintptr descriptor = socket.socketDescriptor();
    return descriptor == -1 ? INVALID_HANDLE_VALUE : HANDLE(descriptor);
}

// A process's primary token for querying, or null.
HANDLE tokenOf(ULONG pid)
{
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return nullptr;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY | TOKEN_DUPLICATE, &token))
        token = nullptr;
    ::CloseHandle(process);
    return token;
}

// Whether the token has Administrators enabled: checked on an identification copy, as CheckTokenMembership wants,
// so that the token of an administrator that UAC did not elevate (the group there for denying only) is no member.
bool administrator(HANDLE token)
{
    HANDLE copy = nullptr;
    if (!::DuplicateToken(token, SecurityIdentification, &copy))
        return false;
    const Sid administrators = WindowsAccount::wellKnown(WinBuiltinAdministratorsSid);
    BOOL member = FALSE;
    const bool checked =
        !administrators.isEmpty() && ::CheckTokenMembership(copy, WindowsAccount::sidPointer(administrators), &member);
    ::CloseHandle(copy);
    return checked && member;
}

// The recorded installing user, read at every check: a new installation by another user counts at once.
Sid installingUser()
{
    wchar_t text[256] = {};
    DWORD size = sizeof text - sizeof text[0];
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, wide(ServiceHome::parametersKey()), wide(ServiceHome::installingUserValue()),
                       RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS)
        return Sid();
    return WindowsAccount::fromText(QString::fromWCharArray(text));
}

// The process id of the running system service, as the service control manager knows it (0: not running). Any user
// may ask this, while the token of a LocalSystem process may be read by administrators only.
DWORD serviceProcess()
{
    const SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager)
        return 0;
    DWORD pid = 0;
    if (const SC_HANDLE service = ::OpenServiceW(manager, wide(ServiceHome::name()), SERVICE_QUERY_STATUS)) {
        SERVICE_STATUS_PROCESS status = {};
        DWORD needed = 0;
        if (::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE *>(&status), sizeof status,
                                   &needed) &&
            status.dwCurrentState != SERVICE_STOPPED)
            pid = status.dwProcessId;
        ::CloseServiceHandle(service);
    }
    ::CloseServiceHandle(manager);
    return pid;
}

} // namespace

namespace PeerAccess {

QLocalServer::SocketOptions serverOptions(Scope scope)
{
    // Qt 5's QLocalServer gives a pipe an access list of the user, the user's primary group or everyone, nothing
    // else: neither the administrators nor the installing user could open the service's pipe with the first two. The
    // service's pipe is therefore open to everyone, and check() decides on every connection before a byte is read.
    return scope == Scope::Service ? QLocalServer::WorldAccessOption
                                   : QLocalServer::SocketOptions(QLocalServer::UserAccessOption);
}

Verdict check(const QLocalSocket &socket, Scope scope)
{
    Verdict verdict;
    ULONG pid = 0;
    const HANDLE pipe = pipeOf(socket);
    if (pipe == INVALID_HANDLE_VALUE || !::GetNamedPipeClientProcessId(pipe, &pid) || pid == 0) {
        verdict.who = QStringLiteral("a pipe client of unknown identity");
        return verdict;
    }
    const HANDLE token = tokenOf(pid);
    if (!token) {
        verdict.who = QStringLiteral("pid %1, whose account cannot be read (error %2)").arg(pid).arg(::GetLastError());
        return verdict;
    }
    const Sid user = WindowsAccount::tokenUser(token);
    verdict.who = QStringLiteral("%1, pid %2").arg(WindowsAccount::describe(user)).arg(pid);
    verdict.admitted = !user.isEmpty() && (WindowsAccount::same(user, WindowsAccount::processUser()) ||
                                           WindowsAccount::same(user, WindowsAccount::wellKnown(WinLocalSystemSid)) ||
                                           (scope == Scope::Service && WindowsAccount::same(user, installingUser())) ||
                                           administrator(token));
    ::CloseHandle(token);
    return verdict;
}

bool serverTrusted(const QLocalSocket &socket, QString *why)
{
    ULONG pid = 0;
    const HANDLE pipe = pipeOf(socket);
    if (pipe == INVALID_HANDLE_VALUE || !::GetNamedPipeServerProcessId(pipe, &pid) || pid == 0) {
        if (why)
            *why = QStringLiteral("the pipe's server is not known (error %1)").arg(::GetLastError());
        return false;
    }
    // The service's own process, by the service control manager's word.
    if (pid == serviceProcess())
        return true;
    const HANDLE token = tokenOf(pid);
    if (!token) {
        if (why)
            *why = QStringLiteral("the account of the pipe's server (pid %1) cannot be read").arg(pid);
        return false;
    }
    const Sid user = WindowsAccount::tokenUser(token);
    ::CloseHandle(token);
    if (WindowsAccount::same(user, WindowsAccount::processUser()) ||
        WindowsAccount::same(user, WindowsAccount::wellKnown(WinLocalSystemSid)))
        return true;
    if (why)
        *why = QStringLiteral("the pipe's server (pid %1) runs as %2, neither the service's account nor this user")
                   .arg(pid)
                   .arg(WindowsAccount::describe(user));
    return false;
}

} // namespace PeerAccess
