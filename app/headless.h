#pragma once

// The program without a window (--headless): the poll engine alone under a QCoreApplication, for a server without
// a desktop or a start before anyone logs in. No display, no widgets, no tray, no message boxes: what the window
// would show (the status line, the notifications) goes into the log, and every log line also to standard error,
// where a service manager's journal collects it. It polls at once, as -s does, with tqc.ini, the credential store
// and the command line; a configuration that lacks something ends it at once with ExitIncompleteConfiguration.
// SIGTERM, SIGINT and SIGHUP (on Windows the console's close, logoff and shutdown events) end it with status 0
// once a hand-over under way is settled.
//
// Called by main() with the native arguments once the command line is known to be accepted and to ask for it;
// returns the exit status.
int runHeadless(int argc, char **argv);
