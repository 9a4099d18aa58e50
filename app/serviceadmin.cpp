#include "app/serviceadmin.h"

#include <cstdio>

// Linux: the package installs the unit, systemd runs it, systemd-creds keeps its password (the Windows commands are
// in serviceadmin_win.cpp).
int runServiceAdministration(RunMode, int, char **)
{
    std::fputs("TQuarn Connector: su Linux il servizio è l'unità systemd tquarn-connector.service "
               "(systemctl enable --now tquarn-connector; la password con systemd-creds, vedere il README).\n",
               stderr);
    return 1;
}
