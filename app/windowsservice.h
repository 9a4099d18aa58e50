#pragma once

#include <QString>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// The connection of `--headless --service` to Windows' service control manager (SCM).
//
// The engine runs on the main thread whether the SCM started the process or not: the main thread made the
// application object and runs its event loop, as in every other start. The SCM's dispatcher
// (StartServiceCtrlDispatcherW) blocks the thread that calls it until the service has reported SERVICE_STOPPED, so
// it gets a thread of its own; it starts ServiceMain on a further thread and calls the control handler on its own.
// Neither touches the engine: a stop (STOP, SHUTDOWN, PRESHUTDOWN) quits the main thread's event loop with a queued
// call, exactly as SIGTERM does on Linux, and the main thread then settles a hand-over under way, gives up the locks
// and reports SERVICE_STOPPED last (after that report the SCM may end the process at any moment).
//
// While the start or a stop is pending, a thread of its own moves the status's checkpoint on every few seconds, for
// as long as a start (recovery of a large backlog) or a stop (the hand-over's next piece) may reasonably take; a
// process that hangs beyond that stops moving it, and the SCM sees a service that does not respond.
//
// One object at a time, made and destroyed on the main thread while the application object exists.
class WindowsService
{
public:
    enum class Start {
        Service,    // the SCM started this process: the service is START_PENDING
        NotService, // started otherwise (a command prompt): a plain run without a window
        Failed,     // the SCM started it but the connection failed (problem() says why)
    };

    WindowsService();
    ~WindowsService();
    WindowsService(const WindowsService &) = delete;
    WindowsService &operator=(const WindowsService &) = delete;

    // Connects to the SCM; blocks until it is known whether the SCM started this process (at once when it did not).
    Start connect();
    QString problem() const { return m_problem; }

    // The object of this process while it is connected, else null.
    static WindowsService *current();

    // The engine runs: SERVICE_RUNNING (unless a stop came first).
    void running();
    // The engine stops: SERVICE_STOP_PENDING (already so when the SCM asked for the stop).
    void stopping();
    // The run is over (the locks given up): SERVICE_STOPPED with the run's exit status (0: NO_ERROR; any other:
    // ERROR_SERVICE_SPECIFIC_ERROR with the status as the service's own code), then waits for the dispatcher to end.
    void stopped(int exitStatus);

    // Whether the SCM asked for a stop; from then on the main thread's event loop must not start (again).
    bool stopRequested() const { return m_stopRequested.load(); }
    // Which control asked for it ("stop", "shutdown", "preshutdown"), for the log; empty before.
    QString stopControl() const;

    // An error for Windows' Application event log (source "tquarn-connector"): why a start ended before its own log
    // was open or when it was another connector's (the service's folder missing, the folder in use). A service's
    // standard error goes nowhere; the event log is where an administrator looks for a service that did not start.
    static void logEvent(const QString &text);

private:
    static DWORD WINAPI dispatch(LPVOID self);
    static void WINAPI serviceMain(DWORD argc, LPWSTR *argv);
    static DWORD WINAPI control(DWORD code, DWORD eventType, LPVOID eventData, LPVOID self);

    void requestStop(DWORD code);
    void report(DWORD state, DWORD exitCode = NO_ERROR, DWORD serviceCode = 0);
    void tickWhilePending();

    HANDLE m_mainCalled = nullptr; // set once ServiceMain has reported START_PENDING (or failed to register)
    HANDLE m_dispatcher = nullptr; // the dispatcher's thread, signalled when StartServiceCtrlDispatcherW returned
    DWORD m_dispatchError = 0;
    QString m_problem;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<DWORD> m_stopCode{0};

    mutable std::mutex m_lock; // guards what follows: every SetServiceStatus goes out under it, in order
    std::condition_variable m_changed;
    SERVICE_STATUS_HANDLE m_handle = nullptr;
    SERVICE_STATUS m_status = {};
    std::chrono::steady_clock::time_point m_pendingSince;
    bool m_ended = false;
    std::thread m_ticker;
};
