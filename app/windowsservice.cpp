#include "app/windowsservice.h"

#include "app/servicehome.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <vector>

namespace {

WindowsService *connected = nullptr; // ServiceMain gets no context: the one object of the process

constexpr DWORD acceptedControls = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;
// The SCM waits this long for the checkpoint to move on while a start or stop is pending.
constexpr DWORD pendingWaitHintMs = 10000;
constexpr auto tickInterval = std::chrono::seconds(2);
// How long the checkpoint moves on: a start settles what a power cut left half delivered before the first poll (as
// systemd's TimeoutStartSec=300), a stop the hand-over's next piece (TimeoutStopSec=120).
constexpr auto startPendingLimit = std::chrono::seconds(300);
constexpr auto stopPendingLimit = std::chrono::seconds(120);
// Past this the connection is given up: the SCM gives a process 30 s to connect, and ServiceMain follows at once.
constexpr DWORD connectTimeoutMs = 60000;

std::vector<wchar_t> wide(const QString &text)
{
    std::vector<wchar_t> chars(size_t(text.size()) + 1, L'\0');
    text.toWCharArray(chars.data());
    return chars;
}

} // namespace

WindowsService::WindowsService()
{
    m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
}

WindowsService::~WindowsService()
{
    {
        std::lock_guard<std::mutex> locked(m_lock);
        m_ended = true;
    }
    m_changed.notify_all();
    if (m_ticker.joinable())
        m_ticker.join();
    if (m_dispatcher) {
        // It ends once SERVICE_STOPPED went out; a connection that failed half way leaves it waiting for a report that
        // never comes, and the process's end takes it along.
        ::WaitForSingleObject(m_dispatcher, m_handle ? 10000 : 0);
        ::CloseHandle(m_dispatcher);
    }
    if (m_mainCalled)
        ::CloseHandle(m_mainCalled);
    if (connected == this)
        connected = nullptr;
}

WindowsService *WindowsService::current()
{
    return connected;
}

WindowsService::Start WindowsService::connect()
{
    connected = this;
    m_mainCalled = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_dispatcher = m_mainCalled ? ::CreateThread(nullptr, 0, &WindowsService::dispatch, this, 0, nullptr) : nullptr;
    if (!m_dispatcher) {
        m_problem = QStringLiteral("no thread for the service dispatcher (error %1)").arg(::GetLastError());
        connected = nullptr;
        return Start::Failed;
    }
    const HANDLE events[] = {m_mainCalled, m_dispatcher};
    const DWORD which = ::WaitForMultipleObjects(2, events, FALSE, connectTimeoutMs);
    if (which == WAIT_OBJECT_0) {
        std::lock_guard<std::mutex> locked(m_lock);
        if (m_handle)
            return Start::Service;
        connected = nullptr;
        return Start::Failed; // ServiceMain said why
    }
    connected = nullptr;
    if (which == WAIT_OBJECT_0 + 1 && m_dispatchError == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
        return Start::NotService;
    m_problem = which == WAIT_OBJECT_0 + 1
                    ? QStringLiteral("the service dispatcher did not start (error %1)").arg(m_dispatchError)
                    : QStringLiteral("the service control manager did not start the service within %1 s")
                          .arg(connectTimeoutMs / 1000);
    return Start::Failed;
}

DWORD WINAPI WindowsService::dispatch(LPVOID self)
{
    auto *service = static_cast<WindowsService *>(self);
    std::vector<wchar_t> name = wide(ServiceHome::name());
    const SERVICE_TABLE_ENTRYW table[] = {{name.data(), &WindowsService::serviceMain}, {nullptr, nullptr}};
    // Returns once the service has reported SERVICE_STOPPED, or at once when the SCM did not start this process.
    if (!::StartServiceCtrlDispatcherW(table))
        service->m_dispatchError = ::GetLastError();
    return 0;
}

void WINAPI WindowsService::serviceMain(DWORD argc, LPWSTR *argv)
{
    WindowsService *service = connected;
    std::vector<wchar_t> name = wide(ServiceHome::name());
    const SERVICE_STATUS_HANDLE handle =
        ::RegisterServiceCtrlHandlerExW(argc > 0 && argv[0] ? argv[0] : name.data(), &WindowsService::control, service);
    if (!handle) {
        service->m_problem = QStringLiteral("no control handler (error %1)").arg(::GetLastError());
    } else {
        {
            std::lock_guard<std::mutex> locked(service->m_lock);
            service->m_handle = handle;
        }
        service->report(SERVICE_START_PENDING);
        service->m_ticker = std::thread(&WindowsService::tickWhilePending, service);
    }
    // The main thread goes on; the dispatcher keeps calling the control handler until SERVICE_STOPPED.
    ::SetEvent(service->m_mainCalled);
}

DWORD WINAPI WindowsService::control(DWORD code, DWORD, LPVOID, LPVOID self)
{
    switch (code) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
        static_cast<WindowsService *>(self)->requestStop(code);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WindowsService::requestStop(DWORD code)
{
    // On the dispatcher's thread: nothing of the engine is touched here.
    if (m_stopRequested.exchange(true))
        return;
    m_stopCode = code;
    report(SERVICE_STOP_PENDING);
    // The flag goes first: a quit that a nested event loop of the start takes must still keep the main loop from
    // starting (the main thread looks at stopRequested() before it runs the loop).
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

QString WindowsService::stopControl() const
{
    switch (m_stopCode.load()) {
    case SERVICE_CONTROL_STOP:
        return QStringLiteral("stop");
    case SERVICE_CONTROL_SHUTDOWN:
        return QStringLiteral("shutdown");
    case SERVICE_CONTROL_PRESHUTDOWN:
        return QStringLiteral("preshutdown");
    default:
        return QString();
    }
}

void WindowsService::logEvent(const QString &text)
{
    const HANDLE source = ::RegisterEventSourceW(nullptr, wide(ServiceHome::name()).data());
    if (!source)
        return;
    const std::vector<wchar_t> chars = wide(text);
    const wchar_t *strings[] = {chars.data()};
    ::ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    ::DeregisterEventSource(source);
}

void WindowsService::running()
{
    if (!m_stopRequested)
        report(SERVICE_RUNNING);
}

void WindowsService::stopping()
{
    report(SERVICE_STOP_PENDING);
}

void WindowsService::stopped(int exitStatus)
{
    if (exitStatus == 0)
        report(SERVICE_STOPPED);
    else
        report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, DWORD(exitStatus));
    {
        std::lock_guard<std::mutex> locked(m_lock);
        m_ended = true;
    }
    m_changed.notify_all();
    if (m_ticker.joinable())
        m_ticker.join();
    if (m_dispatcher)
        ::WaitForSingleObject(m_dispatcher, 10000);
}

void WindowsService::report(DWORD state, DWORD exitCode, DWORD serviceCode)
{
    std::lock_guard<std::mutex> locked(m_lock);
    const DWORD now = m_status.dwCurrentState;
    // Nothing after the end; a stop is never taken back by a RUNNING that was on its way; a state reported twice
    // (STOP_PENDING of the SCM's stop and of the engine's) keeps its checkpoint.
    if (!m_handle || now == SERVICE_STOPPED || (now == SERVICE_STOP_PENDING && state != SERVICE_STOPPED) ||
        now == state)
        return;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    m_status.dwCurrentState = state;
    m_status.dwControlsAccepted = state == SERVICE_STOP_PENDING || state == SERVICE_STOPPED ? 0 : acceptedControls;
    m_status.dwWin32ExitCode = exitCode;
    m_status.dwServiceSpecificExitCode = serviceCode;
    m_status.dwCheckPoint = pending ? 1 : 0;
    m_status.dwWaitHint = pending ? pendingWaitHintMs : 0;
    m_pendingSince = std::chrono::steady_clock::now();
    ::SetServiceStatus(m_handle, &m_status);
    m_changed.notify_all();
}

void WindowsService::tickWhilePending()
{
    std::unique_lock<std::mutex> locked(m_lock);
    while (!m_ended && m_status.dwCurrentState != SERVICE_STOPPED) {
        m_changed.wait_for(locked, tickInterval, [this] { return m_ended; });
        const DWORD state = m_status.dwCurrentState;
        const auto limit = state == SERVICE_START_PENDING ? startPendingLimit : stopPendingLimit;
        if (m_ended || (state != SERVICE_START_PENDING && state != SERVICE_STOP_PENDING) ||
            std::chrono::steady_clock::now() - m_pendingSince > limit)
            continue;
        ++m_status.dwCheckPoint;
        ::SetServiceStatus(m_handle, &m_status);
    }
}
