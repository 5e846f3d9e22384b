#pragma once
// The timing values of a QZR engine, all milliseconds. Every comparison made with them is
// unsigned.

#include <cstdint>

struct QzrTimeouts {
    // Unused, kept so that callers that set it still build: the time-out now follows each
    // destination's round trips (qzr_congestion.h) instead of a multiple of one measurement.
    uint32_t nRttFactor = 3;
    uint32_t nDefaultTimeout = 100;  // time-out towards a destination before a round trip
    // Unused, kept so that callers that set it still build: shut-down looks at the threads
    // every millisecond, since they see the stop at once.
    uint32_t nStopPollPeriod = 50;
    uint32_t nSuspendPollPeriod = 10;     // server thread's pause while suspended
    uint32_t nManagerPeriod = 10;         // delivery manager's pause between passes
    uint32_t nDelivererPollPeriod = 20;   // deliverer's pause after finding nothing
    uint32_t nStopWaitTime = 2000;        // how long shut-down waits before forcing threads
    uint32_t nDelivererIdleTime = 20000;  // idle time after which a deliverer ends
    uint32_t nResendCheckPeriod = 100;    // least time between two resend checks of a thread
    // The longest time-out a destination's round trips can give it (never below
    // nDefaultTimeout), so that a command's give-up, about 255 time-outs, comes within a bound
    // however slow its destination's confirmations were: 8.5 minutes by default.
    uint32_t nMaxTimeout = 2000;
};
