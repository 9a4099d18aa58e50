#pragma once

#include <QString>

// Where the connector keeps its files of the temporary folder (quarnCdr.tmp, quarnCdr.lock, held log entries).
//
// quarnCdr.tmp holds every caller's number until it is delivered, and quarnCdr.lock keeps a second connector off
// it. In a temporary folder that every user shares (/tmp, writable by all, sticky), another user could read the
// first and hold the second for good: a lock a user's connector leaves there cannot be removed by anyone else. In
// such a folder the connector works in a folder of its own, `<temp>/tquarn-connector-<uid>`, mode 700. A
// temporary folder that is the user's own (TMPDIR pointing at a private folder) is used as it is.
namespace TempFolder {

// The name of the folder of one user inside a shared temporary folder.
QString ownFolderName(uint uid);

// True when other users can add files to `folder`: writable by others, or owned by another user. Always false
// where folders carry no owner and mode (Windows keeps a temporary folder per user anyway).
bool isShared(const QString &folder);

struct Choice
{
    QString folder;  // where the connector's temporary files go; empty when none could be made (problem says why)
    QString note;    // something the log should say (a folder that was not ours and was left alone), or empty
    QString problem; // why no folder of our own could be made
};

// The folder for this user's temporary files: `temp` itself when it is not shared, else
// `<temp>/tquarn-connector-<uid>`, created mode 700. A folder of that name that is not a plain folder of this user
// with no access for others (a symbolic link, another user's folder, other modes) is never used: a fresh
// private folder `<temp>/tquarn-connector-<uid>-XXXXXX` is made instead, and `note` says why.
Choice forThisUser(const QString &temp);

// An older version kept quarnCdr.tmp directly in the shared folder `shared`. This user's file there (a plain file
// of this user) moves into `own` before anything reads it, so the calls waiting in it are delivered, unless a
// live connector of this user still holds `shared`'s quarnCdr.lock or `own` already holds a quarnCdr.tmp. The
// result is a text for the log (empty when there was nothing to do).
QString takeOverLeftover(const QString &shared, const QString &own);

} // namespace TempFolder
