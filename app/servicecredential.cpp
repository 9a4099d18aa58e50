/*
 * Turns a credential file into checked text, or into a result that keeps an absent credential
 * (found not set) apart from one that is there but unusable (problem set). Outside Windows,
 * forThisRun goes through fromEnvironment and read to fromBytes, which checks the content.
 */
#include "app/servicecredential.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextCodec>

namespace ServiceCredential {

Result read(const QString &folder, const QString &name)
{
    Result result;
    if (folder.isEmpty())
        return result;
    QFile file(QDir(folder).filePath(name));
    if (!QFileInfo::exists(file.fileName()))
        return result;
    result.found = true;
    if (!file.open(QIODevice::ReadOnly)) {
        result.problem = QStringLiteral("%1 cannot be read (%2)").arg(file.fileName(), file.errorString());
        return result;
    }
    // One byte more than allowed (and a line end) tells an oversized file from one of exactly the limit.
    QByteArray bytes = file.read(MaxSize + 3);
    return fromBytes(bytes, file.fileName());
}

Result fromBytes(QByteArray &bytes, const QString &what)
{
    Result result;
    result.found = true;
    // Only one line end goes: "abc\r\n" gives "abc", "abc\n\n" keeps a newline. An oversized file,
    // cut by read at MaxSize + 3 bytes, still has at least MaxSize + 1 here and is refused.
    if (bytes.endsWith('\n'))
        bytes.chop(bytes.endsWith("\r\n") ? 2 : 1);
    QTextCodec::ConverterState state;
    const QString text = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    if (bytes.size() > MaxSize)
        result.problem = QStringLiteral("%1 is larger than %2 bytes").arg(what).arg(MaxSize);
    else if (bytes.isEmpty())
        result.problem = QStringLiteral("%1 is empty").arg(what);
    else if (state.invalidChars > 0 || bytes.contains('\0'))
        result.problem = QStringLiteral("%1 is no UTF-8 text").arg(what);
    else
        result.value = text;
    // The secret's bytes do not stay behind in freed memory.
    bytes.fill('\0');
    return result;
}

Result fromEnvironment(const QString &name)
{
    // With the variable unset the folder is empty, which read reports as not found, without a
    // problem.
    return read(qEnvironmentVariable("CREDENTIALS_DIRECTORY"), name);
}

Result forThisRun(bool service)
{
#ifdef Q_OS_WIN
    // The path follows the current directory, so the service must already be in its own folder.
    return service ? readProtected(QDir::current().filePath(passwordName())) : Result();
#else
    Q_UNUSED(service)
    return fromEnvironment(passwordName());
#endif
}

} // namespace ServiceCredential

// The advice matches the source forThisRun uses on the same platform.
QString ServiceCredential::setUpHint()
{
#ifdef Q_OS_WIN
    return QCoreApplication::translate("main", "da salvare con TQuarnConnector.exe --service-password (da "
                                               "amministratore)");
#else
    return QCoreApplication::translate("main", "la credenziale %1 (LoadCredentialEncrypted= in un drop-in "
                                               "dell'unità, vedere il README)")
        .arg(passwordName());
#endif
}
