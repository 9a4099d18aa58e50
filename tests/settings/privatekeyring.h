#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QtGlobal>

#include <unistd.h>

#include <vector>

// Test programs that write the "TQC" credential-store entries run in a D-Bus
// session and an unlocked throwaway keyring of their own (with a HOME of their
// own, where the keyring file lives), so that test programs running in
// parallel never race over the same entries.
namespace PrivateKeyring {

// Set in a child started on purpose without any session bus.
inline const char *noStoreFlag()
{
    return "TQC_TEST_NO_STORE";
}

// Re-executes the program inside its own session unless it already runs in
// one. Returns only when no re-execution happened.
inline void enter(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet("TQC_TEST_PRIVATE_KEYRING") || qEnvironmentVariableIsSet(noStoreFlag()))
        return;
    qputenv("TQC_TEST_PRIVATE_KEYRING", "1");
    static const char script[] =
        "export HOME=\"$PWD/keyring-home\" && mkdir -p \"$HOME\" && "
        ". '" TQC_SOURCE_DIR "/scripts/session-helpers.sh' && unlock_throwaway_keyring throwaway "
        "&& exec \"$@\"";
    std::vector<char *> args{const_cast<char *>("dbus-run-session"),
                             const_cast<char *>("--"),
                             const_cast<char *>("sh"),
                             const_cast<char *>("-c"),
                             const_cast<char *>(script),
                             const_cast<char *>("sh")};
    for (int i = 0; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp(args[0], args.data());
    qunsetenv("TQC_TEST_PRIVATE_KEYRING");
    qWarning("cannot start a private D-Bus session; using the current one");
}

// True in the session that enter() made, where a test may stop the keyring.
inline bool inPrivateSession()
{
    return qEnvironmentVariableIsSet("TQC_TEST_PRIVATE_KEYRING");
}

// The process of the session's Secret Service (gnome-keyring), which a test may stop to freeze the store; -1 when
// the bus does not say.
inline qint64 keyringPid()
{
    QProcess ask;
    ask.start(QStringLiteral("dbus-send"),
              {QStringLiteral("--session"), QStringLiteral("--print-reply"),
               QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
               QStringLiteral("org.freedesktop.DBus.GetConnectionUnixProcessID"),
               QStringLiteral("string:org.freedesktop.secrets")});
    if (!ask.waitForFinished(10000))
        return -1;
    const QByteArray reply = ask.readAllStandardOutput().trimmed();
    return reply.mid(reply.lastIndexOf(' ') + 1).toLongLong();
}

} // namespace PrivateKeyring
