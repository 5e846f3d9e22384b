#pragma once
// The nine timing values of a QZR engine, all milliseconds except nRttFactor. Every comparison
// made with them is unsigned.

#include <cstdint>

struct QzrTimeouts {
    uint32_t nRttFactor = 3;              // measured round trip times this gives a time-out
    uint32_t nDefaultTimeout = 100;       // time-out of a session not yet measured
    uint32_t nStopPollPeriod = 50;        // destructor's pause between looks at the threads
    uint32_t nSuspendPollPeriod = 10;     // server thread's pause while suspended
    uint32_t nManagerPeriod = 10;         // delivery manager's pause between passes
    uint32_t nDelivererPollPeriod = 20;   // deliverer's pause after finding nothing
    uint32_t nStopWaitTime = 2000;        // how long shut-down waits before forcing threads
    uint32_t nDelivererIdleTime = 20000;  // idle time after which a deliverer ends
    uint32_t nResendCheckPeriod = 100;    // least time between two resend checks of a thread
};
