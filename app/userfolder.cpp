#include "app/userfolder.h"

#include <QDir>
#include <QFileInfo>

namespace UserFolder {

QString forProgramIn(const QString &programDir, const QString &home, const QString &localAppData)
{
    if (programDir.isEmpty() || !QFileInfo(QDir(programDir).filePath(QLatin1String(markerName))).isFile())
        return {};
    if (!home.isEmpty())
        return QDir::cleanPath(home);
    if (localAppData.isEmpty())
        return {};
    return QDir::cleanPath(localAppData + QLatin1Char('/') + QLatin1String(folderName));
}

bool enter(const QString &folder)
{
    return !folder.isEmpty() && QDir().mkpath(folder) && QDir::setCurrent(folder);
}

} // namespace UserFolder
