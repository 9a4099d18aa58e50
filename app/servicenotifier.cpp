#include "app/servicenotifier.h"

#ifdef Q_OS_WIN
#include "app/windowsservice.h"
#endif

#ifdef TQC_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include <algorithm>
#include <cstdint>

ServiceNotifier::ServiceNotifier(QObject *parent)
    : QObject(parent)
{
#ifdef TQC_HAVE_LIBSYSTEMD
    std::uint64_t usec = 0;
    // 0: the variables stay, so that what this program starts is told the same (it starts nothing that pings).
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(usec / 2));
        m_pings.setInterval(std::max(half, std::chrono::milliseconds(1)));
        m_pings.setTimerType(Qt::PreciseTimer);
        connect(&m_pings, &QTimer::timeout, this, [this] { send(QStringLiteral("WATCHDOG=1")); });
        m_pings.start();
    }
#endif
}

bool ServiceNotifier::supported()
{
#ifdef TQC_HAVE_LIBSYSTEMD
    return true;
#else
    return false;
#endif
}

std::chrono::milliseconds ServiceNotifier::pingInterval() const
{
    return m_pings.isActive() ? m_pings.intervalAsDuration() : std::chrono::milliseconds(0);
}

namespace {
QString oneLine(QString text)
{
    for (QChar &c : text) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    return text;
}
} // namespace

void ServiceNotifier::ready()
{
#ifdef Q_OS_WIN
    if (WindowsService *service = WindowsService::current())
        service->running();
#endif
    send(QStringLiteral("READY=1"));
}

void ServiceNotifier::status(const QString &text)
{
    send(QStringLiteral("STATUS=") + oneLine(text));
}

void ServiceNotifier::stopping()
{
    m_pings.stop();
#ifdef Q_OS_WIN
    if (WindowsService *service = WindowsService::current())
        service->stopping();
#endif
    send(QStringLiteral("STOPPING=1"));
}

void ServiceNotifier::send(const QString &state)
{
#ifdef TQC_HAVE_LIBSYSTEMD
    // A manager that has gone is no reason to stop polling: the result is not looked at.
    sd_notify(0, state.toUtf8().constData());
#else
    Q_UNUSED(state)
#endif
}
