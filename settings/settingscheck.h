#pragma once

#include "settings/settingsdata.h"
#include "settings/settingsstore.h"

#include <QString>
#include <QVector>

// The checks a settings record passes before it is applied, in the dialog's words: the dialog runs them on its form,
// an engine on a record a view of it sends (where the delivery folder must take files of the engine's user, not of
// the viewer's). GUI-free.
namespace SettingsCheck {

struct Problem
{
    QString title; // "Informazione mancante", "Informazione non corretta", ...
    QString text;
};

Problem folderMissing();
Problem usernameMissing();
Problem passwordMissing();
Problem addressMissing();
Problem addressNotHostOnly();
Problem allCallTypesExcluded();
Problem positionUnknown();
// The delivery folder `folder` cannot take a file (why), as a problem.
Problem folderRefused(const QString &why);

// A host name (letters, digits, "-" and "_" in dot-separated labels) or an IP address, and nothing else: the
// request puts it between "http://" and the path, so a scheme, a port, a path or a space would break the URL.
bool isHostOnly(const QString &address);
// Whether the delivery folder takes a new file: a probe file is created in it and removed again. Empty when it
// does (or is not there yet), else why not.
QString folderWriteProblem(const QString &folder);

// Every problem of a whole record (secrets included), in the dialog's order; the values the form cannot even
// hold (a generation that does not exist, an interval below 5 minutes, a call limit above the largest, a pin that
// is no SHA-256) as well. `positionRequired`: tqc.ini lost the position and `edits` must enter one.
QVector<Problem> recordProblems(const SettingsData &record, bool positionRequired, SettingsStore::ProgressEdits edits);

} // namespace SettingsCheck
