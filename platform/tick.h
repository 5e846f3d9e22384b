#pragma once
// Milliseconds of a monotonic clock as a 32-bit counter that wraps about every 49.7 days.
// Compare ticks only through TickElapsed, the unsigned difference, so the wrap does no harm.
// Everything here is safe to call from any thread.

#include <cstdint>

namespace platform {

uint32_t GetTickCount();
// The same clock in microseconds, for round trips shorter than a tick; 64 bits never wrap.
// AdvanceTickForTest moves it on too.
uint64_t GetTickMicros();

// Only tests call this: it moves the tick forward by nMilliseconds for good, and since the
// offset is process-wide, every engine's clock in the process jumps at once.
void AdvanceTickForTest(uint32_t nMilliseconds);

inline uint32_t TickElapsed(uint32_t dwLater, uint32_t dwEarlier) {
    return dwLater - dwEarlier;
}

void Sleep(uint32_t nMilliseconds);

}  // namespace platform
