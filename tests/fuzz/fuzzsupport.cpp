#include "fuzzsupport.h"

#include <QCoreApplication>

#include <ctime>

void fuzzSetUp()
{
    qputenv("TZ", "Europe/Rome");
    tzset();
    // Some Qt classes look for the application object; the fuzz programs
    // have no main of their own to make one.
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "tqc-fuzz";
        static char *argv[] = {name, nullptr};
        // Kept for the whole run (and reachable, so not a leak).
        static QCoreApplication *app = new QCoreApplication(argc, argv);
        Q_UNUSED(app)
    }
}
