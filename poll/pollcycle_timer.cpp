/*
 * Starts the one timer shared by refreshes and re-polls, and holds back API requests while it is
 * running or a required setting is empty.
 */
#include "cdr/cdrrequestbuilder.h"
#include "poll/pollcycle.h"
#include "poll/loglocations.h"
#include "rekordo/rekordo.h"

#include <QTimer>

void PollCycle::startRefreshTimer(quint64 sec_interval)
{
    const int periodMs = refreshPeriodMs(sec_interval);
    // A coarse timer may fire up to 5% early: the five seconds of a re-poll would be 4.75.
    m_refreshTimer->setTimerType(Qt::PreciseTimer);
    m_refreshTimer->start(periodMs);
    logMessage(QStringLiteral("Refresh timer started, it will expire in %1 secs").arg(periodMs / 1000),
               LogLocation::StartRefreshTimer, RKDO::LOG_INFO);
}

void PollCycle::startRepollTimer()
{
    startRefreshTimer(RepollDelaySecs);
    // Calling start() on a running QTimer restarts it with the new interval, so a differing
    // m_repollDelayMs replaces the wait begun above and keeps the precise timer type.
    if (m_repollDelayMs != RepollDelaySecs * 1000)
        m_refreshTimer->start(m_repollDelayMs);
}

bool PollCycle::canSendApi()
{
    // Checked first: isActive() stays true until the timer is stopped or, if single-shot, has
    // fired.
    if (m_refreshTimer->isActive())
        return false;
    if (m_address.isEmpty() || m_username.isEmpty() || m_password.isEmpty() || m_txtDir.isEmpty())
        return false;
    logMessage(QStringLiteral("API can be sent"), LogLocation::CanSendApi, RKDO::LOG_INFO);
    return true;
}
