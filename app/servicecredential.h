#pragma once

#include <QString>

// Secrets a service manager hands to the program without a window: systemd's credentials (LoadCredential=,
// LoadCredentialEncrypted=) are files in a folder only this service can read, named by CREDENTIALS_DIRECTORY.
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

} // namespace ServiceCredential
