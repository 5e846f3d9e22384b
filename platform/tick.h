#pragma once
// Milliseconds of a monotonic clock as a 32-bit counter that wraps about every 49.7 days.
// Compare ticks only through TickElapsed, the unsigned difference, so the wrap does no harm.
// Everything here is safe to call from any thread.

#include <cstdint>

namespace platform {

uint32_t GetTickCount();

inline uint32_t TickElapsed(uint32_t dwLater, uint32_t dwEarlier) {
    return dwLater - dwEarlier;
}

void Sleep(uint32_t nMilliseconds);

}  // namespace platform
