#pragma once
// Resident memory of this process, for the memory figures of hostile-peer and soak runs.

#include <cstdint>

// VmRSS from /proc/self/status in KiB; 0 when it cannot be read. Any thread.
uint64_t ResidentMemoryKiB();
