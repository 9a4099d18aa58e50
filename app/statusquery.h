#pragma once

// --status [--json] [--service]: asks the engine that runs for the working folder (or, with --service, the system
// service's) through its control socket how it is doing, prints one line in the monitoring plugins' convention (or
// one JSON object) on standard output, and returns the plugins' exit status: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN
// (no engine runs, or it did not answer). Needs no display and changes nothing on disk.
int runStatusQuery(int argc, char **argv);
