#pragma once

#include <QString>

// The system service's working folder: its tqc.ini, its log, its journal and the control socket beside them.
// Linux: /var/lib/tquarn-connector (the unit's StateDirectory); Windows: "TQuarn Connector" in the machine's
// ProgramData folder. TQC_SERVICE_HOME names another folder (a test, a second installation).
namespace ServiceHome {

QString folder();

// The service's name: the systemd unit's on Linux, the service control manager's on Windows.
inline QString name()
{
    return QStringLiteral("tquarn-connector");
}

#ifdef Q_OS_WIN
// Where --install-service records who installed the service (the installing user's SID as text, which the control
// socket admits): a value of the key Parameters of the service's own registry key under HKEY_LOCAL_MACHINE, so that
// it goes when the service is removed.
inline QString parametersKey()
{
    return QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\%1\\Parameters").arg(name());
}
inline QString installingUserValue()
{
    return QStringLiteral("InstallingUser");
}
#endif

} // namespace ServiceHome
