#pragma once

#include <QString>

// Realistic CDR answers for the benchmark: a busy exchange's calls in id order, starts a few seconds apart at
// irregular intervals (spanning the spring clock change in Europe/Rome for the larger sizes), runs of one to four
// blanks between fields and now and then a tab, unanswered calls of 0:00:00 and some calls over an hour.
struct AnswerPlan
{
    quint64 lines = 100000;
    quint64 firstId = 4200000;
    quint64 skipped = 50; // leading calls already imported (ids up to lastCallId()), as a re-poll brings them
    quint64 seed = 1;

    quint64 lastCallId() const { return firstId + skipped - 1; }
};

// Writes the answer to `path`; false when the file cannot be written. `bytes` receives its size.
bool writeAnswer(const QString &path, const AnswerPlan &plan, qint64 &bytes);
