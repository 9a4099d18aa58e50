#pragma once

#include "app/cmdlineparser.h"

// The administrative steps of the system service on Windows, run elevated: --install-service registers it with the
// service control manager, --uninstall-service removes it, --service-password stores its exchange password (read
// from standard input) where only the service's account and administrators can read it. On Linux the package and
// systemd do these: the program says so on standard error and ends with 1.
int runServiceAdministration(RunMode mode, int argc, char **argv);
