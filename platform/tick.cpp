/*
 * Derives both counters from one steady clock plus a shared offset, so moving the offset advances
 * them together. Sleep waits in real time and ignores the offset.
 */
#include "qzr/platform/tick.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace platform {

namespace {

std::atomic<uint32_t> s_dwTestOffset{0};

}  // namespace

uint32_t GetTickCount() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    // The cast keeps the low 32 bits and the addition wraps: 4294967295 with an offset of 2 gives
    // 1.
    return static_cast<uint32_t>(
               std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) +
           s_dwTestOffset.load(std::memory_order_relaxed);
}

uint64_t GetTickMicros() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(
               std::chrono::duration_cast<std::chrono::microseconds>(now).count()) +
           uint64_t{s_dwTestOffset.load(std::memory_order_relaxed)} * 1000;
}

void AdvanceTickForTest(uint32_t nMilliseconds) {
    s_dwTestOffset.fetch_add(nMilliseconds, std::memory_order_relaxed);
}

void Sleep(uint32_t nMilliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(nMilliseconds));
}

}  // namespace platform
