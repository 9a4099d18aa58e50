#pragma once

#include <QString>

// Secrets a service manager hands to the program without a window: systemd's credentials (LoadCredential=,
// LoadCredentialEncrypted=) are files in a folder only this service can read, named by CREDENTIALS_DIRECTORY; on
// Windows the file that --service-password writes into the service's folder, encrypted with the machine's DPAPI key
// and readable only by LocalSystem and the administrators.
// A system service has no credential store of a logged-in user to take the exchange password from, and the
// password on the command line would show in every process list: the credential is the safe way.
namespace ServiceCredential {

// The exchange password's credential, as the unit names it.
inline QString passwordName()
{
    return QStringLiteral("tquarn-connector.password");
}
// A credential larger than this is not a password: it is refused, not cut short.
constexpr qint64 MaxSize = 4096;

struct Result
{
    bool found = false; // the folder holds a credential of that name
    QString value;      // its text, when found and usable
    QString problem;    // why a credential that is there cannot be used (never its content), else empty
};

// The credential `name` in `folder`: UTF-8 text, the line end that tools write after it taken off (one "\n" or
// "\r\n"). An empty folder name, or a folder without the file, finds nothing and is no problem. An empty,
// oversized, unreadable or non-UTF-8 file, or one with a NUL, is found and has a problem.
Result read(const QString &folder, const QString &name);
// The same in the folder CREDENTIALS_DIRECTORY names (nothing found when it is unset).
Result fromEnvironment(const QString &name);
// A found credential's bytes judged as read() judges a file's (`what` names it in the problem): the line end taken
// off, then not empty, at most MaxSize bytes, UTF-8 without NUL. The bytes are overwritten before it returns.
Result fromBytes(QByteArray &bytes, const QString &what);

// The exchange password the service manager hands to this run: systemd's credential (passwordName()) on Linux; on
// Windows, for the system service's engine (`service`), the protected file of that name in the working folder (the
// service's folder), else nothing.
Result forThisRun(bool service);
// Where the system service's password is set up, for a message that says it is missing (Italian, like the
// program's other messages to the administrator).
QString setUpHint();

#ifdef Q_OS_WIN
// A protected file larger than this holds no password of ours: refused unread.
constexpr qint64 MaxProtectedSize = 64 * 1024;

// Stores `secret` (judged as fromBytes() judges it, and refused like it) at `path`: encrypted with the machine's
// DPAPI key (CryptProtectData, machine scope), a checksum of the encrypted bytes beside them, in a file whose
// protected access list grants LocalSystem and the administrators alone (machine scope means that whoever reads the
// file can decrypt it: the access list is what keeps it secret). Written beside and renamed over the old file, so a
// power cut leaves the old password or the new one. False with `error` set (never containing the secret).
bool writeProtected(const QString &path, const QByteArray &secret, QString *error);
// Reads what writeProtected() stored. A missing file finds nothing; one that is larger than MaxProtectedSize, not of
// this format, damaged (the checksum), not decryptable on this machine (another computer's, a reinstalled Windows),
// or whose access list lets in anyone but LocalSystem, the administrators and this process's own account, is found
// and has a problem; the decrypted text is judged by fromBytes().
Result readProtected(const QString &path);
#endif

} // namespace ServiceCredential
