/*
 * Brackets a log line's text, and turns any failure state left after the flush into badbit.
 */
#include "qzr/foundation/log_line.h"

#include "qzr/foundation/time_stamp.h"

void BeginLogLine(std::ostream& os) {
    char szTime[24];
    os << MakeTimeStamp(szTime) << ' ';
}

void EndLogLine(std::ostream& os) {
    os << '\n';
    os.flush();
    if (!os.good())
        os.setstate(std::ios::badbit);
}
