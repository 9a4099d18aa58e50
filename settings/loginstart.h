#pragma once

#include <QString>

// The user's own start-at-login entry for the connector: on Linux the desktop entry
// ~/.config/autostart/tquarn-connector.desktop (its TryExec keeps a login quiet once the program is removed), on
// Windows the value "TQuarn Connector" under HKEY_CURRENT_USER\...\CurrentVersion\Run, which the installer writes
// too. Both start the connector with -s.
namespace LoginStart {

// Whether the entry exists.
bool isOn();
// Writes or removes the entry; false with the reason in *error when that failed.
bool set(bool on, QString *error);
// Where the Linux entry lives (empty on Windows).
QString entryPath();

} // namespace LoginStart
