#pragma once

// Accounts as Windows' security calls see them: the user SID of a token or process, its text and its name. Header
// only, so that the engine's control socket (tqc_poll), the service's secret (tqc_service) and its installation
// (the program) share it without a library between them.

#include <QByteArray>
#include <QString>

#include <windows.h>

#include <sddl.h>

namespace WindowsAccount {

// A SID as bytes; empty when unknown.
using Sid = QByteArray;

inline PSID sidPointer(const Sid &sid)
{
    return sid.isEmpty() ? nullptr : PSID(const_cast<char *>(sid.constData()));
}

inline Sid sidOf(PSID sid)
{
    if (!sid || !::IsValidSid(sid))
        return Sid();
    return Sid(static_cast<const char *>(sid), int(::GetLengthSid(sid)));
}

inline Sid wellKnown(WELL_KNOWN_SID_TYPE type)
{
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    return ::CreateWellKnownSid(type, nullptr, sid, &size) ? sidOf(sid) : Sid();
}

inline bool same(const Sid &a, const Sid &b)
{
    return !a.isEmpty() && !b.isEmpty() && ::EqualSid(sidPointer(a), sidPointer(b));
}

// The user of a token opened with TOKEN_QUERY.
inline Sid tokenUser(HANDLE token)
{
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0)
        return Sid();
    QByteArray buffer(int(size), '\0');
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return Sid();
    return sidOf(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid);
}

// The user this process runs as.
inline Sid processUser()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return Sid();
    const Sid user = tokenUser(token);
    ::CloseHandle(token);
    return user;
}

// "S-1-5-21-...", empty when unknown.
inline QString text(const Sid &sid)
{
    LPWSTR chars = nullptr;
    if (sid.isEmpty() || !::ConvertSidToStringSidW(sidPointer(sid), &chars))
        return QString();
    const QString result = QString::fromWCharArray(chars);
    ::LocalFree(chars);
    return result;
}

inline Sid fromText(const QString &text)
{
    PSID sid = nullptr;
    if (text.isEmpty() || !::ConvertStringSidToSidW(reinterpret_cast<const wchar_t *>(text.utf16()), &sid))
        return Sid();
    const Sid result = sidOf(sid);
    ::LocalFree(sid);
    return result;
}

// "DOMAIN\name (S-1-5-...)" for the log, or the SID's text alone when no name is found.
inline QString describe(const Sid &sid)
{
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameSize = 256;
    DWORD domainSize = 256;
    SID_NAME_USE use;
    if (sid.isEmpty())
        return QStringLiteral("an unknown account");
    if (!::LookupAccountSidW(nullptr, sidPointer(sid), name, &nameSize, domain, &domainSize, &use))
        return text(sid);
    const QString account = domainSize > 0 ? QString::fromWCharArray(domain) + QLatin1Char('\\') : QString();
    return QStringLiteral("%1%2 (%3)").arg(account, QString::fromWCharArray(name), text(sid));
}

} // namespace WindowsAccount
