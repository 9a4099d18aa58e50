/*
 * Turns an engine's figures into one flat JSON object and back again. Both directions spell out
 * the same keys, so a field added or renamed on one side has to change on the other as well.
 * Writing has no failure path; reading passes each field through one FieldReader, asks for its
 * verdict once at the end, and gives back a whole record or nothing.
 */
#include "poll/enginefigures.h"

#include "poll/controlprotocol.h"

#include <limits>

QJsonObject EngineFigures::toJson() const
{
    using ControlProtocol::fromUnsigned;
    // The quint64 fields leave through fromUnsigned() and are read back with number(); the seconds
    // leave as plain doubles and are read back with count(). Keep each pair matched when a field
    // changes its type.
    return {
        {QStringLiteral("address"), address},
        {QStringLiteral("intervalSecs"), fromUnsigned(intervalSecs)},
        {QStringLiteral("importedLines"), fromUnsigned(importedLines)},
        {QStringLiteral("lastCallId"), fromUnsigned(lastCallId)},
        {QStringLiteral("reorderCallId"), fromUnsigned(reorderCallId)},
        {QStringLiteral("txtDir"), txtDir},
        {QStringLiteral("status"), status},
        {QStringLiteral("reason"), reason},
        {QStringLiteral("toolTip"), toolTip},
        {QStringLiteral("polling"), polling},
        {QStringLiteral("callsWaiting"), callsWaiting},
        {QStringLiteral("waitingSecs"), double(waitingSecs)},
        {QStringLiteral("deliveryError"), deliveryError},
        {QStringLiteral("failedPolls"), failedPolls},
        {QStringLiteral("lastPollError"), lastPollError},
        {QStringLiteral("lastPollAgeSecs"), double(lastPollAgeSecs)},
        {QStringLiteral("runningSecs"), double(runningSecs)},
        {QStringLiteral("undeliveredCalls"), fromUnsigned(undeliveredCalls)},
        {QStringLiteral("deliveredCalls"), fromUnsigned(deliveredCalls)},
        {QStringLiteral("alertFailedPolls"), alertFailedPolls},
        {QStringLiteral("alertWaitSecs"), double(alertWaitSecs)},
        {QStringLiteral("window"), window},
        {QStringLiteral("folder"), folder},
        {QStringLiteral("version"), version},
    };
}

std::optional<EngineFigures> EngineFigures::fromJson(const QJsonObject &object, QString *problem)
{
    // Ages and counts of seconds stay far below 2^53 (what a JSON number holds exactly): a century is 2^32 s.
    constexpr qint64 maxSecs = qint64(1) << 40;
    EngineFigures f;
    ControlProtocol::FieldReader r(object, problem);
    // count() fills a qint64, so the two int fields are read into these and narrowed at the end;
    // their upper bound, the largest int, keeps that conversion from losing anything.
    qint64 failed = 0;
    qint64 alertFailed = 0;
    r.text("address", f.address);
    r.number("intervalSecs", f.intervalSecs);
    r.number("importedLines", f.importedLines);
    r.number("lastCallId", f.lastCallId);
    r.number("reorderCallId", f.reorderCallId);
    r.text("txtDir", f.txtDir);
    r.text("status", f.status);
    r.text("reason", f.reason);
    r.text("toolTip", f.toolTip);
    r.flag("polling", f.polling);
    r.flag("callsWaiting", f.callsWaiting);
    r.count("waitingSecs", f.waitingSecs, 0, maxSecs);
    r.text("deliveryError", f.deliveryError);
    r.count("failedPolls", failed, 0, std::numeric_limits<int>::max());
    r.text("lastPollError", f.lastPollError);
    // The one range that starts at -1, which stands for "no poll has ended yet" and must survive
    // the trip.
    r.count("lastPollAgeSecs", f.lastPollAgeSecs, -1, maxSecs);
    r.count("runningSecs", f.runningSecs, 0, maxSecs);
    r.number("undeliveredCalls", f.undeliveredCalls);
    r.number("deliveredCalls", f.deliveredCalls);
    // At least 1: with a threshold of 0, MonitorReport::of() would call an engine without a single
    // failed poll critical.
    r.count("alertFailedPolls", alertFailed, 1, std::numeric_limits<int>::max());
    r.count("alertWaitSecs", f.alertWaitSecs, 0, maxSecs);
    r.flag("window", f.window);
    r.text("folder", f.folder);
    r.text("version", f.version);
    // Asked before the record is used: after a bad field, f may hold a mix of read values and
    // defaults.
    if (!r.ok())
        return std::nullopt;
    f.failedPolls = int(failed);
    f.alertFailedPolls = int(alertFailed);
    return f;
}
