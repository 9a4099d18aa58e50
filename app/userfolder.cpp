/*
 * Names, creates and seeds the working folder of a program that has a marker file beside it.
 * forProgramIn only computes the path and enter makes it current; takeOverFrom decides whether an
 * earlier tqc.ini is to be carried in, and takeOver does the copying. Nothing is remembered
 * between calls: a tqc.ini in the user folder is what tells takeOverFrom that the work is done.
 */
#include "app/userfolder.h"

#include <QDir>
#include <QFile>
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

namespace {

const QString iniName = QStringLiteral("tqc.ini");
const QString journalName = QStringLiteral("quarnCdr.journal");

bool hasIni(const QString &folder)
{
    return !folder.isEmpty() && QFileInfo(QDir(folder).filePath(iniName)).isFile();
}

bool sameFolder(const QString &a, const QString &b)
{
    // canonicalFilePath resolves links and is empty for a path that does not exist, so a user
    // folder not created yet never counts as the same folder.
    const QString ca = QFileInfo(a).canonicalFilePath();
    const QString cb = QFileInfo(b).canonicalFilePath();
    return !ca.isEmpty() && ca.compare(cb, Qt::CaseInsensitive) == 0;
}

// A copy under a draft name, then renamed: the name holds a whole file or none.
bool copyWhole(const QString &source, const QString &target, QString *error)
{
    const QString draft = target + QStringLiteral(".takeover");
    // QFile::copy does not overwrite, so a draft left by an interrupted run would make every later
    // copy fail.
    QFile::remove(draft);
    if (!QFile::copy(source, draft)) {
        *error = QStringLiteral("%1 cannot be copied to %2")
                     .arg(QDir::toNativeSeparators(source), QDir::toNativeSeparators(draft));
        return false;
    }
    QFile::setPermissions(draft, QFile::permissions(draft) | QFile::WriteOwner); // a read-only original
    if (!QFile::rename(draft, target)) {
        QFile::remove(draft);
        *error = QStringLiteral("%1 cannot be renamed to %2")
                     .arg(QDir::toNativeSeparators(draft), QDir::toNativeSeparators(target));
        return false;
    }
    return true;
}

} // namespace

QString takeOverFrom(const QString &userFolder, const QString &startFolder, const QString &programDir)
{
    if (userFolder.isEmpty() || hasIni(userFolder))
        return {};
    for (const QString &folder : {startFolder, programDir}) {
        if (hasIni(folder) && !sameFolder(folder, userFolder))
            return QDir::cleanPath(folder);
    }
    return {};
}

bool takeOver(const QString &from, const QString &userFolder, QString *error)
{
    const QDir source(from);
    const QDir target(userFolder);
    if (!QDir().mkpath(userFolder)) {
        *error = QStringLiteral("%1 cannot be created").arg(QDir::toNativeSeparators(userFolder));
        return false;
    }
    // A journal already in the user folder is kept. If its copy fails, tqc.ini is not copied
    // either, so hasIni stays false there and the next start tries again.
    if (QFileInfo(source.filePath(journalName)).isFile() && !QFileInfo::exists(target.filePath(journalName)) &&
        !copyWhole(source.filePath(journalName), target.filePath(journalName), error))
        return false;
    return copyWhole(source.filePath(iniName), target.filePath(iniName), error);
}

} // namespace UserFolder
