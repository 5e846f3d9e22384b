#pragma once
// One line of an engine's log: time stamp, a blank, the text, a line feed, then a flush. The
// caller holds its log lock around the call, so that lines from several threads never mix.
// A stream whose flush failed is marked bad and gets no further lines.

#include <ostream>
#include <utility>

void BeginLogLine(std::ostream& os);
void EndLogLine(std::ostream& os);

template <class WriteText>
void WriteLogLine(std::ostream& os, WriteText&& writeText) {
    if (!os.good()) return;
    BeginLogLine(os);
    std::forward<WriteText>(writeText)(os);
    EndLogLine(os);
}
