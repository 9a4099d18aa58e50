/*
 * Judges an engine's figures and words the result for monitoring, as a line of text or as a JSON
 * object. of() sorts its findings into a critical and a warning list; the worse list that has an
 * entry sets the state, and the findings of both make up the summary. unknown() builds a report
 * without figures, and line() and json() then stop after the state and the summary.
 */
#include "poll/monitorreport.h"

#include <QJsonValue>
#include <QStringList>

#include <algorithm>

namespace {

const char *stateName(MonitorReport::State state)
{
    switch (state) {
    case MonitorReport::Ok:
        return "OK";
    case MonitorReport::Warning:
        return "WARNING";
    case MonitorReport::Critical:
        return "CRITICAL";
    case MonitorReport::Unknown:
        // Shares the return after the switch, which also answers for a value outside the enum.
        // With no default label, compilers can warn when a new state is not handled here.
        break;
    }
    return "UNKNOWN";
}

// Texts from the engine (an error, a folder) end up in one line that monitoring splits at "|".
QString oneLine(QString text)
{
    text.replace(QLatin1Char('|'), QLatin1Char('/'));
    for (const QChar c : {QLatin1Char('\r'), QLatin1Char('\n'), QLatin1Char('\t')})
        text.replace(c, QLatin1Char(' '));
    // Trims the ends and shrinks runs of spaces as well: "disk\r\n full" comes out as "disk full".
    return text.simplified();
}

// The calls that wait for delivery: those of this run's polls that are not in quarnCdr.txt, while a hand-over
// fails; calls fetched but still on their way (a run of full batches) do not wait.
quint64 callsWaiting(const EngineFigures &f)
{
    return f.callsWaiting ? f.undeliveredCalls : 0;
}

} // namespace

qint64 MonitorReport::stallSecs(quint64 intervalSecs)
{
    // An interval of 60 s gives 60 * 3 + 600 = 780 s. The cap is applied before the conversion to
    // qint64, so that a huge interval can neither turn negative nor overflow when multiplied.
    return qint64(std::min<quint64>(intervalSecs, quint64(1) << 32)) * 3 + 600;
}

MonitorReport MonitorReport::of(const EngineFigures &f)
{
    MonitorReport report;
    report.figures = f;
    QStringList critical;
    QStringList warning;
    // Calls waiting come first: they are the money at stake.
    if (f.callsWaiting) {
        // Folder and error are filled in by one arg() call, so a "%3" within the folder's name is
        // not taken for a placeholder. The wait turns critical on reaching the threshold: with 900
        // s, 899 still warns and 900 is critical.
        const QString text = QStringLiteral("calls have waited %1 s for delivery to %2: %3")
                                 .arg(f.waitingSecs)
                                 .arg(f.txtDir, f.deliveryError);
        (f.waitingSecs >= f.alertWaitSecs ? critical : warning) << text;
    }
    // The threshold is tested first, so with a threshold of 1 even a single failure is critical.
    // With 3, one or two failures warn and the third is critical.
    if (f.failedPolls >= f.alertFailedPolls)
        critical
            << QStringLiteral("%1 polls in a row failed, the last one: %2").arg(f.failedPolls).arg(f.lastPollError);
    else if (f.failedPolls > 1)
        warning << QStringLiteral("%1 polls in a row failed, the last one: %2").arg(f.failedPolls).arg(f.lastPollError);
    else if (f.failedPolls == 1)
        warning << QStringLiteral("the last poll failed: %1").arg(f.lastPollError);
    if (!f.polling)
        warning << QStringLiteral("not polling: the configuration is incomplete");
    // Until a first poll has ended, the time since the start stands in for its age, so a first
    // poll that hangs is noticed too.
    const qint64 quiet = f.lastPollAgeSecs >= 0 ? f.lastPollAgeSecs : f.runningSecs;
    if (f.polling && quiet > stallSecs(f.intervalSecs))
        warning << QStringLiteral("no poll has ended for %1 s (interval %2 s)").arg(quiet).arg(f.intervalSecs);

    if (!critical.isEmpty())
        report.state = Critical;
    else if (!warning.isEmpty())
        report.state = Warning;
    else
        report.state = Ok;
    // Critical findings lead the summary, and warnings stay in it even when the state is critical.
    QStringList parts = critical + warning;
    if (parts.isEmpty()) {
        parts << (f.lastPollAgeSecs < 0 ? QStringLiteral("first poll under way")
                                        : QStringLiteral("last poll %1 s ago").arg(f.lastPollAgeSecs));
    }
    parts << QStringLiteral("%1 calls delivered since the start").arg(f.deliveredCalls);
    // Cleaned after joining, so that the error texts and the folder put in above are covered too.
    report.summary = oneLine(parts.join(QStringLiteral("; ")));
    return report;
}

MonitorReport MonitorReport::unknown(const QString &why)
{
    MonitorReport report;
    report.state = Unknown;
    report.summary = oneLine(why);
    return report;
}

QString MonitorReport::line() const
{
    QString text = QStringLiteral("TQUARN CONNECTOR %1 - %2").arg(QLatin1String(stateName(state)), summary);
    if (!figures)
        return text;
    const EngineFigures &f = *figures;
    // label=value[unit];warn;crit;min; "U" is a value not known (no poll has ended yet).
    const QString age = f.lastPollAgeSecs < 0 ? QStringLiteral("U") : QStringLiteral("%1s").arg(f.lastPollAgeSecs);
    // A plugin threshold is exceeded only above its value, while of() turns critical on reaching
    // alertFailedPolls, hence the "- 1": a threshold of 3 is printed as 2, and 3 failed polls
    // exceed it. calls_waiting has no critical value, because that depends on how long the calls
    // wait and not on their number.
    text += QStringLiteral(" | last_poll_age=%1;%2;;0 calls_waiting=%3;0;;0 failed_polls=%4;0;%5;0 "
                           "delivered=%6c;;;0")
                .arg(age)
                .arg(stallSecs(f.intervalSecs))
                .arg(callsWaiting(f))
                .arg(f.failedPolls)
                .arg(f.alertFailedPolls - 1)
                .arg(f.deliveredCalls);
    return text;
}

QJsonObject MonitorReport::json() const
{
    QJsonObject object{
        {QStringLiteral("state"), QLatin1String(stateName(state))},
        {QStringLiteral("code"), int(state)},
        {QStringLiteral("summary"), summary},
    };
    if (!figures)
        return object;
    const EngineFigures &f = *figures;
    // Null plays the part that "U" has in line(), so a reader does not take -1 for an age.
    object.insert(QStringLiteral("lastPollAgeSeconds"),
                  f.lastPollAgeSecs < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(double(f.lastPollAgeSecs)));
    object.insert(QStringLiteral("callsWaiting"), double(callsWaiting(f)));
    object.insert(QStringLiteral("failedPolls"), f.failedPolls);
    object.insert(QStringLiteral("deliveredCalls"), double(f.deliveredCalls));
    // Zero unless calls wait, in step with callsWaiting above.
    object.insert(QStringLiteral("waitingSeconds"), f.callsWaiting ? double(f.waitingSecs) : 0.0);
    object.insert(QStringLiteral("intervalSeconds"), double(f.intervalSecs));
    object.insert(QStringLiteral("polling"), f.polling);
    object.insert(QStringLiteral("status"), oneLine(f.status));
    object.insert(QStringLiteral("folder"), f.folder);
    object.insert(QStringLiteral("version"), f.version);
    return object;
}
