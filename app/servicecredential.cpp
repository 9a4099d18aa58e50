/*
 * Turns one small file into a Result: found is set once the file exists, so a later failure comes
 * back as found with a problem and an empty value.
 */
#include "app/servicecredential.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextCodec>

namespace ServiceCredential {

Result read(const QString &folder, const QString &name)
{
    Result result;
    // QDir takes an empty path as the current directory, so without this check a file of that name
    // there would be read.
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
    // One byte more than allowed tells an oversized file from one of exactly the limit.
    QByteArray bytes = file.read(MaxSize + 1);
    // The limit counts the line end too: 4096 characters of ASCII plus "\n" make 4097 bytes and
    // are refused.
    if (bytes.size() > MaxSize) {
        result.problem = QStringLiteral("%1 is larger than %2 bytes").arg(file.fileName()).arg(MaxSize);
    } else {
        // Just one line end goes: "abc\r\n" becomes "abc", "abc\n\n" keeps a "\n", and a lone "\n"
        // ends up reported as empty.
        if (bytes.endsWith('\n'))
            bytes.chop(bytes.endsWith("\r\n") ? 2 : 1);
        QTextCodec::ConverterState state;
        const QString text = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
        if (bytes.isEmpty())
            result.problem = QStringLiteral("%1 is empty").arg(file.fileName());
        else if (state.invalidChars > 0 || bytes.contains('\0'))
            result.problem = QStringLiteral("%1 is no UTF-8 text").arg(file.fileName());
        else
            result.value = text;
    }
    // The secret's bytes do not stay behind in freed memory.
    bytes.fill('\0');
    return result;
}

Result fromEnvironment(const QString &name)
{
    return read(qEnvironmentVariable("CREDENTIALS_DIRECTORY"), name);
}

} // namespace ServiceCredential
