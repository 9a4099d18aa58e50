#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>

// Tells a service manager (systemd, Type=notify; Windows' service control manager) how the program without a window
// is doing: ready once the engine runs, alive while the event loop turns (systemd only), stopping once a stop begins.
// On Windows, ready() and stopping() go to the WindowsService the process is connected to (SERVICE_RUNNING,
// SERVICE_STOP_PENDING), if any; the SCM has no status text and no watchdog.
//
// The watchdog pings come from a timer of the event loop, at half the interval the manager asks for: a loop that
// hangs (a blocked call, a dead lock) sends none, and the manager restarts the program instead of leaving a
// connector that looks alive and polls nothing. Nothing is sent when the program was not started by a service
// manager (NOTIFY_SOCKET unset) or was built without libsystemd (the Windows build, a Linux build without it): every
// call is then a no-op.
class ServiceNotifier : public QObject
{
    Q_OBJECT
public:
    // Reads the manager's watchdog interval (WATCHDOG_USEC, WATCHDOG_PID) and arms the pings; they run from the
    // event loop's first turn on.
    explicit ServiceNotifier(QObject *parent = nullptr);

    // Whether this build speaks systemd's notify protocol at all.
    static bool supported();
    // The interval between two watchdog pings; zero when the manager runs no watchdog for this process.
    std::chrono::milliseconds pingInterval() const;

    // READY=1: the engine runs (recovery done); the first poll may still be under way.
    void ready();
    // STATUS= only: the text `systemctl status` shows. Control characters become spaces, so that the one-line
    // field cannot carry another assignment.
    void status(const QString &text);
    // STOPPING=1: a stop began (a signal, the end of the loop). The pings end here: a stop that waits for a
    // hand-over is bounded by the manager's stop timeout, not by the watchdog.
    void stopping();

private:
    void send(const QString &state);

    QTimer m_pings;
};
