/*
 * Copies the lines whose call id is above the last imported one from the answer to the output,
 * renumbering them when the state asks for it. The state is input and output at once: each written
 * line raises lastCallId, so an id repeated later in the same answer is dropped.
 */
#include "referencepath.h"

#include "cdr/cdrparser.h"

#include <QTextStream>

ReferenceResult processAnswerPlainly(QIODevice &answer, QIODevice &output, CdrPollState &state)
{
    ReferenceResult result;
    QTextStream in(&answer);
    QTextStream out(&output);
    while (!in.atEnd()) {
        QString line = in.readLine();
        quint64 callId = 0;
        QDate endDate;
        QTime endTime;
        const CdrParseResult parsed = parseCdrLine(line, callId, endDate, endTime);
        if (parsed != CdrLineParsed) {
            ++result.logLines;
            continue;
        }
        // A call in a later month than fromDate sets the counter to 0, which ends renumbering from
        // this line on.
        if (endDate.isValid() &&
            (endDate.year() > state.fromDate.year() ||
             (endDate.year() == state.fromDate.year() && endDate.month() > state.fromDate.month()))) {
            ++result.logLines;
            state.reorderCallId = 0;
        }
        ++result.parsedLines;
        if (callId <= state.lastCallId) {
            ++result.logLines;
            continue;
        }
        if (state.reorderCallId != 0) {
            ++state.reorderCallId;
            // The blanks on both sides keep the id from matching inside a longer number.
            line.replace(QStringLiteral(" %1 ").arg(callId), QStringLiteral(" %1 ").arg(state.reorderCallId));
        }
        out << line << "\n";
        state.lastCallId = callId;
        ++state.importedLines;
        if (endDate.isValid() && endTime.isValid()) {
            state.fromDate = endDate;
            state.fromTime = endTime;
        }
        ++state.pendingLines;
    }
    out.flush();
    return result;
}
