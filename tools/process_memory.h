#pragma once
// Memory figures of this process, for the hostile-peer, soak, scale and benchmark runs and the
// tests of blocks faulted in ahead.

#include <cstddef>
#include <cstdint>

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when it cannot be read. Any thread.
uint64_t StatusKiB(const char* pszField);
// VmRSS, the resident memory now. Any thread.
uint64_t ResidentMemoryKiB();
// Pages of [p, p + nBytes) that the system holds in memory; 0 when it cannot tell. Any thread.
size_t ResidentPages(const uint8_t* p, size_t nBytes);
