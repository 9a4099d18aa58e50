#pragma once

#include "cdr/cdranswer.h"

class QIODevice;

// The answer processing written the plain way, as a first build would: a text stream reading line by line, the
// string parser parseCdrLine (QDateTime local time for every line, the line split into a list of strings), a
// text stream writing. Used as the yardstick the fast path must equal byte for byte and state for state, and to
// show what the fast path saves. Log lines are counted, not written.
struct ReferenceResult
{
    quint64 parsedLines = 0;
    quint64 logLines = 0;
};

ReferenceResult processAnswerPlainly(QIODevice &answer, QIODevice &output, CdrPollState &state);
