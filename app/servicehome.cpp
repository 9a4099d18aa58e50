#include "app/servicehome.h"

#include <QDir>

#ifdef Q_OS_WIN
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>
#endif

namespace ServiceHome {

QString folder()
{
    const QString chosen = qEnvironmentVariable("TQC_SERVICE_HOME");
    if (!chosen.isEmpty())
        return QDir::cleanPath(QDir::fromNativeSeparators(chosen));
#ifdef Q_OS_WIN
    // The machine's ProgramData, the same for every account (the service runs as LocalSystem). Asked of the system,
    // not of %ProgramData%: a service's environment is the system's, which need not name it (Wine's names another
    // folder there), and a user's may name anything.
    QString programData = QStringLiteral("C:/ProgramData");
    wchar_t *known = nullptr;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DONT_VERIFY, nullptr, &known)))
        programData = QString::fromWCharArray(known);
    ::CoTaskMemFree(known);
    return QDir::cleanPath(QDir::fromNativeSeparators(programData) + QStringLiteral("/TQuarn Connector"));
#else
    return QStringLiteral("/var/lib/tquarn-connector");
#endif
}

} // namespace ServiceHome
