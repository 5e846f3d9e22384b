#pragma once
// Timing for engines in tests.

#include "qzr/qzr_timeouts.h"

// Short enough that a give-up comes within seconds, long enough for a loaded two-core machine.
inline QzrTimeouts ShortTimeouts() {
    QzrTimeouts timeouts;
    timeouts.nDefaultTimeout = 10;
    timeouts.nStopPollPeriod = 5;
    timeouts.nSuspendPollPeriod = 2;
    timeouts.nManagerPeriod = 2;
    timeouts.nDelivererPollPeriod = 2;
    timeouts.nStopWaitTime = 300;
    timeouts.nResendCheckPeriod = 5;
    return timeouts;
}
