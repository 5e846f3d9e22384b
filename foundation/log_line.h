#pragma once
// One line of an engine's log: time stamp, a blank, the text, a line feed, then a flush. The
// caller holds its log lock around the call, so that lines from several threads never mix.
// A stream whose flush failed is marked bad and gets no further lines; a stream that throws on
// failure does not carry its exception into the engine.

#include <ios>
#include <ostream>
#include <utility>

void BeginLogLine(std::ostream& os);
void EndLogLine(std::ostream& os);

// writeText(os) writes the line's text without a line end. Call with the log lock held.
template <class WriteText>
void WriteLogLine(std::ostream& os, WriteText&& writeText) {
    if (!os.good())
        return;
    try {
        BeginLogLine(os);
        std::forward<WriteText>(writeText)(os);
        EndLogLine(os);
    } catch (const std::ios_base::failure&) {
        // The stream has already set its failure bits, so later lines are skipped.
    }
}
