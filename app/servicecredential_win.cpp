#include "app/servicecredential.h"

#include "app/windowsaccount.h"

#include <QCryptographicHash>
#include <QDir>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <wincrypt.h>

namespace ServiceCredential {

namespace {

// The file: this line, the SHA-256 of the encrypted bytes, the encrypted bytes. The checksum is ours because a
// damaged DPAPI blob is not always refused by every implementation of it (Wine decrypts some damaged ones to the
// old text): a bit that a disk or a copy changed shows here first.
const QByteArray magic = QByteArrayLiteral("TQC-DPAPI 1\n");
constexpr int checksumSize = 32;
// Ties the encrypted bytes to this purpose: another program's machine-scope blob is no password of ours.
const QByteArray entropy = QByteArrayLiteral("tquarn-connector.password");
// LocalSystem and the administrators, nobody else, and nothing inherited from the folder (whose access list also
// lets the installing user read the log).
const wchar_t secretAccess[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

QString systemError(DWORD code)
{
    return QStringLiteral("error %1").arg(code);
}

const wchar_t *wide(const QString &text)
{
    return reinterpret_cast<const wchar_t *>(text.utf16());
}

DATA_BLOB blobOf(const QByteArray &bytes)
{
    return {DWORD(bytes.size()), reinterpret_cast<BYTE *>(const_cast<char *>(bytes.constData()))};
}

// Whether an access list lets only LocalSystem, the administrators and this process's account read.
bool onlyTrustedMayRead(PACL dacl, QString *who)
{
    if (!dacl) {
        *who = QStringLiteral("everyone (no access list)");
        return false;
    }
    const WindowsAccount::Sid system = WindowsAccount::wellKnown(WinLocalSystemSid);
    const WindowsAccount::Sid administrators = WindowsAccount::wellKnown(WinBuiltinAdministratorsSid);
    const WindowsAccount::Sid self = WindowsAccount::processUser();
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *entry = nullptr;
        if (!::GetAce(dacl, i, &entry))
            return false;
        const auto *header = static_cast<ACE_HEADER *>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        const auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(entry);
        const WindowsAccount::Sid sid = WindowsAccount::sidOf(PSID(const_cast<DWORD *>(&allowed->SidStart)));
        if (!(allowed->Mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)))
            continue;
        if (!WindowsAccount::same(sid, system) && !WindowsAccount::same(sid, administrators) &&
            !WindowsAccount::same(sid, self)) {
            *who = WindowsAccount::describe(sid);
            return false;
        }
    }
    return true;
}

} // namespace

bool writeProtected(const QString &path, const QByteArray &secret, QString *error)
{
    QByteArray judged = secret;
    const Result verdict = fromBytes(judged, QStringLiteral("the password"));
    if (!verdict.problem.isEmpty()) {
        *error = verdict.problem;
        return false;
    }
    QByteArray plain = verdict.value.toUtf8();
    DATA_BLOB in = blobOf(plain);
    DATA_BLOB salt = blobOf(entropy);
    DATA_BLOB out = {};
    const bool encrypted = ::CryptProtectData(&in, L"TQuarn Connector", &salt, nullptr, nullptr,
                                              CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out);
    const DWORD encryptError = ::GetLastError();
    ::SecureZeroMemory(plain.data(), size_t(plain.size()));
    if (!encrypted) {
        *error = QStringLiteral("the password cannot be encrypted (%1)").arg(systemError(encryptError));
        return false;
    }
    const QByteArray blob(reinterpret_cast<const char *>(out.pbData), int(out.cbData));
    ::LocalFree(out.pbData);
    const QByteArray content = magic + QCryptographicHash::hash(blob, QCryptographicHash::Sha256) + blob;

    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(secretAccess, SDDL_REVISION_1, &descriptor, nullptr)) {
        *error = QStringLiteral("no access list for %1 (%2)")
                     .arg(QDir::toNativeSeparators(path), systemError(::GetLastError()));
        return false;
    }
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    const QString native = QDir::toNativeSeparators(path);
    const QString fresh = native + QStringLiteral(".new");
    // Made with its access list, never readable by anyone else for a moment.
    const HANDLE file =
        ::CreateFileW(wide(fresh), GENERIC_WRITE, 0, &attributes, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD code = file == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        if (!::WriteFile(file, content.constData(), DWORD(content.size()), &written, nullptr) ||
            written != DWORD(content.size()) || !::FlushFileBuffers(file))
            code = ::GetLastError();
        ::CloseHandle(file);
    }
    // The renamed file keeps its own access list (the old file's goes with it).
    if (code == ERROR_SUCCESS &&
        !::MoveFileExW(wide(fresh), wide(native), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        code = ::GetLastError();
    ::LocalFree(descriptor);
    if (code != ERROR_SUCCESS) {
        ::DeleteFileW(wide(fresh));
        *error = QStringLiteral("%1 cannot be written (%2)").arg(native, systemError(code));
        return false;
    }
    return true;
}

Result readProtected(const QString &path)
{
    Result result;
    const QString native = QDir::toNativeSeparators(path);
    const HANDLE file = ::CreateFileW(wide(native), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return result;
        result.found = true;
        result.problem = QStringLiteral("%1 cannot be read (%2)").arg(native, systemError(code));
        return result;
    }
    result.found = true;
    // Judged on the opened file itself: the access list and the bytes are of the same file.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD securityCode = ::GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                                 &dacl, nullptr, &descriptor);
    QString reader;
    const bool trusted = securityCode == ERROR_SUCCESS && onlyTrustedMayRead(dacl, &reader);
    if (descriptor)
        ::LocalFree(descriptor);
    LARGE_INTEGER size = {};
    QByteArray content;
    if (trusted && ::GetFileSizeEx(file, &size) && size.QuadPart <= MaxProtectedSize) {
        content.resize(int(size.QuadPart));
        DWORD read = 0;
        if (!::ReadFile(file, content.data(), DWORD(content.size()), &read, nullptr) || read != DWORD(content.size()))
            content.clear();
    }
    ::CloseHandle(file);
    if (securityCode != ERROR_SUCCESS) {
        result.problem =
            QStringLiteral("%1: its access list cannot be read (%2)").arg(native, systemError(securityCode));
        return result;
    }
    if (!trusted) {
        result.problem = QStringLiteral("%1 can be read by %2: store the password again with --service-password "
                                        "(and think of changing it on the exchange)")
                             .arg(native, reader);
        return result;
    }
    if (size.QuadPart > MaxProtectedSize) {
        result.problem = QStringLiteral("%1 is larger than %2 bytes").arg(native).arg(MaxProtectedSize);
        return result;
    }
    if (!content.startsWith(magic) || content.size() <= magic.size() + checksumSize) {
        result.problem = QStringLiteral("%1 is no password stored by --service-password").arg(native);
        return result;
    }
    const QByteArray blob = content.mid(magic.size() + checksumSize);
    if (content.mid(magic.size(), checksumSize) != QCryptographicHash::hash(blob, QCryptographicHash::Sha256)) {
        result.problem = QStringLiteral("%1 is damaged").arg(native);
        return result;
    }
    DATA_BLOB in = blobOf(blob);
    DATA_BLOB salt = blobOf(entropy);
    DATA_BLOB out = {};
    if (!::CryptUnprotectData(&in, nullptr, &salt, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        result.problem = QStringLiteral("%1 cannot be decrypted on this computer (%2): store the password again with "
                                        "--service-password")
                             .arg(native, systemError(::GetLastError()));
        return result;
    }
    QByteArray plain(reinterpret_cast<const char *>(out.pbData), int(out.cbData));
    ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    return fromBytes(plain, native);
}

} // namespace ServiceCredential
