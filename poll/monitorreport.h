#pragma once

#include "poll/enginefigures.h"

#include <QJsonObject>
#include <QString>

#include <optional>

// How an engine is doing, for a monitoring system, in the convention of the monitoring plugins (Nagios, Icinga,
// Zabbix agents and check_* scripts run the status query as it is): a state that is also the exit status, one line
// of text, and the figures after a "|".
//
//   CRITICAL  polls have failed in a row as often as the engine notifies the user (3), or calls have waited for
//             delivery as long as it notifies them (15 minutes)
//   WARNING   calls wait for delivery, the last poll failed, the engine does not poll (its configuration is
//             incomplete), or no poll has ended for three intervals and ten minutes
//   OK        otherwise
//   UNKNOWN   no engine answered (none runs, it refused this user, or it did not answer in time)
struct MonitorReport
{
    enum State { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };

    State state = Unknown;
    QString summary; // one line, without "|"
    std::optional<EngineFigures> figures;

    static MonitorReport of(const EngineFigures &figures);
    static MonitorReport unknown(const QString &why);

    // No poll ending for this long counts as a stall.
    static qint64 stallSecs(quint64 intervalSecs);
    // "TQUARN CONNECTOR OK - <summary> | last_poll_age=12s;..."
    QString line() const;
    // The same as one JSON object: state, code, summary and the figures as numbers.
    QJsonObject json() const;
    int exitStatus() const { return int(state); }
};
