#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// What an engine is doing, as one record: what its window shows (the counters, the status line, the tooltip), the
// conditions it notifies (calls waiting for delivery, polls failing) with the thresholds it notifies them at, and
// the figures a monitoring system reads. Made by the engine (PollCycle::figures()), carried over the control socket
// to a window that views the engine and to the status query.
struct EngineFigures
{
    // The form's values.
    QString address;
    quint64 intervalSecs = 0;
    quint64 importedLines = 0; // calls fetched since the start
    quint64 lastCallId = 0;
    quint64 reorderCallId = 0; // 0: renumbering off; otherwise the last number given out
    QString txtDir;            // the delivery folder
    // What the user is told.
    QString status;
    QString reason;
    QString toolTip;
    // The conditions.
    bool polling = false;         // a poll is under way or the next one is due: the cycle runs
    bool callsWaiting = false;    // a hand-over failed and the calls wait for the next attempt
    qint64 waitingSecs = 0;       // since the first failed attempt of the calls that wait
    QString deliveryError;        // why the last attempt failed
    int failedPolls = 0;          // polls failed in a row
    QString lastPollError;        // why the last poll failed; empty after a success
    qint64 lastPollAgeSecs = -1;  // since the last poll ended (well or not); -1: none has yet
    qint64 runningSecs = 0;       // since the engine started
    quint64 undeliveredCalls = 0; // calls fetched in this run that are not in quarnCdr.txt yet
    quint64 deliveredCalls = 0;   // calls this run put into quarnCdr.txt
    int alertFailedPolls = 3;     // the notification thresholds
    qint64 alertWaitSecs = 15 * 60;
    // The engine itself.
    bool window = false; // it runs under a window of its own
    QString folder;      // its working folder
    QString version;

    QJsonObject toJson() const;
    // Every field checked for its type and range; nullopt (and `problem`) for anything else.
    static std::optional<EngineFigures> fromJson(const QJsonObject &object, QString *problem);
};
