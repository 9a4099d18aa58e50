/*
 * Gives a test case a folder of its own and moves whole files in and out of it. enterCaseFolder()
 * also changes the current folder and TMPDIR, which belong to the whole process, so two cases
 * cannot use it side by side in one process.
 */
#include "support/testfiles.h"

#include <QDir>
#include <QFile>
#include <QSettings>

namespace testsupport {

QByteArray readFile(const QString &path, const QByteArray &ifMissing)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : ifMissing;
}

bool writeFile(const QString &path, const QByteArray &bytes, bool append)
{
    QFile file(path);
    // A short write counts as a failure too, since write() returns the number of bytes it took.
    return file.open(append ? QIODevice::WriteOnly | QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

CaseFolder makeCaseFolder(const QString &name)
{
    // The sandbox's folder of this test program; cases may leave another folder current.
    static const QString start = QDir::currentPath();
    CaseFolder folder{start + QLatin1Char('/') + name};
    QDir(folder.root).removeRecursively();
    QDir().mkpath(folder.tmp());
    QDir().mkpath(folder.out());
    return folder;
}

CaseFolder enterCaseFolder(const QString &name)
{
    const CaseFolder folder = makeCaseFolder(name);
    QDir::setCurrent(folder.root);
    qputenv("TMPDIR", folder.tmp().toLocal8Bit());
    return folder;
}

void writeIni(const QVariantMap &values, const QString &path)
{
    QSettings ini(path, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("TQC"));
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        ini.setValue(it.key(), it.value());
    ini.endGroup();
    // Writes the keys out now, so that a reader started next finds them.
    ini.sync();
}

} // namespace testsupport
