#pragma once

#include <QByteArray>
#include <QString>

class QFile;
class QFileDevice;

// A file created, renamed or removed in a folder is only sure to be there (or gone) after a power cut once the folder
// itself was synced: syncing the file keeps its bytes, not its name.
//
// Syncs the folder at `path` to the disk. True when done, and also where the file system has nothing to sync for a
// folder (it then keeps its names by itself); false with the reason in `error` otherwise.
bool syncDirectory(const QString &path, QString *error = nullptr);

// Syncs the bytes of the file at `path` to the disk, whoever wrote them. A start after a kill uses it on what the
// killed run left: its writes may still be only in the operating system's cache, and the start must not build on
// them before they are on the disk. True when done or when there is no such file.
bool syncFile(const QString &path);

// Flushes the bytes written to the open `file` to the disk, not only to the operating system.
bool syncToDisk(QFileDevice &file);

// What tells one file from another under the same name: the inode on POSIX, volume serial number and file index on
// Windows. A file renamed or moved on the same volume keeps it; a new file under the old name has another. Empty
// when it cannot be known (no such file).
QByteArray fileIdentity(const QString &path);
QByteArray fileIdentity(QFile &file);
