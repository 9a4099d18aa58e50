#pragma once

#include <QString>

// Where an installed connector keeps tqc.ini and tqc_log.txt.
//
// The program reads and writes both in its working directory. An installed
// copy (Windows: under Program Files, for all users) cannot rely on the
// shortcut that starts it: one Start menu entry serves every user, the Run
// key and a command prompt start it wherever they happen to be. The install
// rules therefore put a marker file beside the program; a program that finds
// it works in the folder of the user who starts it instead.
namespace UserFolder {

// The marker's name, beside the program.
inline constexpr char markerName[] = "tqc-per-user.txt";
// The folder's name inside the user's local application data.
inline constexpr char folderName[] = "TQuarn Connector";

// The folder the program works in when `programDir` holds the marker: `home` when not empty (TQC_HOME),
// else `localAppData` + "/TQuarn Connector". Empty when there is no marker, or no folder to name: the
// program then stays in its working directory.
QString forProgramIn(const QString &programDir, const QString &home, const QString &localAppData);

// Creates `folder` when missing and makes it the working directory; false (the working directory
// unchanged) when either fails.
bool enter(const QString &folder);

// Users of a copy that was not installed keep tqc.ini (with the delivered position) in the folder they start
// it from; an installed copy works in the user folder instead. Its first start there must go on from that
// position, never from scratch: the folder whose tqc.ini it takes over is `startFolder` (the working directory at
// start), else `programDir`. Empty when `userFolder` has a tqc.ini already, or neither of the others has one.
QString takeOverFrom(const QString &userFolder, const QString &startFolder, const QString &programDir);

// Copies tqc.ini, and the quarnCdr.journal beside it when there is one, from `from` into `userFolder`; the
// originals stay. The journal goes first and each file appears whole under its name, so a start killed half way
// takes over again. The journal comes along because it belongs to that tqc.ini: it carries the position of calls
// that wait in the temporary folder, which is the same for both copies. False with the reason in `error`.
bool takeOver(const QString &from, const QString &userFolder, QString *error);

} // namespace UserFolder
