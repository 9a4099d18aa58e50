#pragma once

// Files of a test case: its working folder, whole-file reads and writes, tqc.ini.

#include <QByteArray>
#include <QString>
#include <QVariantMap>

namespace testsupport {

// What readFile() gives for a file that cannot be opened, where a missing file must not pass for an empty one.
inline const QByteArray kMissing = QByteArrayLiteral("<missing>");

// The whole file at `path`; `ifMissing` when it cannot be opened.
QByteArray readFile(const QString &path, const QByteArray &ifMissing = QByteArray());

// Writes `bytes` as the whole file at `path` (or at its end with `append`); false when that failed.
bool writeFile(const QString &path, const QByteArray &bytes, bool append = false);

// The working folder of one test case: the connector's tqc.ini and tqc_log.txt in it, its temporary folder tmp/
// (quarnCdr.tmp), its delivery folder out/ (quarnCdr.txt).
struct CaseFolder
{
    QString root;
    QString tmp() const { return root + QStringLiteral("/tmp"); }
    QString out() const { return root + QStringLiteral("/out"); }
    QString delivered() const { return out() + QStringLiteral("/quarnCdr.txt"); }
    QString ini() const { return root + QStringLiteral("/tqc.ini"); }
    QString log() const { return root + QStringLiteral("/tqc_log.txt"); }
};

// A fresh case folder `name` (with tmp/ and out/) under the folder the test program started in; what an earlier
// case left there is removed first.
CaseFolder makeCaseFolder(const QString &name);

// makeCaseFolder(), made the current folder, with TMPDIR set to its tmp/: for a window built in this process.
CaseFolder enterCaseFolder(const QString &name);

// Sets `values` in the [TQC] group of the tqc.ini at `path` (by default the current folder's), keeping the keys
// already there.
void writeIni(const QVariantMap &values, const QString &path = QStringLiteral("tqc.ini"));

} // namespace testsupport
