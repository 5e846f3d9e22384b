#pragma once
// Memory figures of this process, for the hostile-peer, soak, scale and benchmark runs.

#include <cstdint>

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when it cannot be read. Any thread.
uint64_t StatusKiB(const char* pszField);
// VmRSS, the resident memory now. Any thread.
uint64_t ResidentMemoryKiB();
