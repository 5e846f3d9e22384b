// The 32-bit millisecond tick and the cryptographic random source.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "qzr/platform/random.h"
#include "qzr/platform/tick.h"

namespace {

struct ElapsedCase {
    uint32_t dwLater;
    uint32_t dwEarlier;
    uint32_t dwElapsed;
};

TEST(TickTest, ElapsedIsTheUnsignedDifferenceAcrossTheWrap) {
    const ElapsedCase cases[] = {
        {1000, 400, 600},
        {5, 0xFFFFFFFBu, 10},                     // the counter wrapped between the two readings
        {0, 0xFFFFFFFFu, 1},                      // one tick across the wrap
        {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu},  // "earlier" actually later: huge, never small
        {42, 42, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::TickElapsed(c.dwLater, c.dwEarlier), c.dwElapsed)
            << c.dwLater << " - " << c.dwEarlier;
}

TEST(TickTest, CounterAdvancesAtLeastByTheSleep) {
    uint32_t dwStart = platform::GetTickCount();
    platform::Sleep(30);
    uint32_t dwElapsed = platform::TickElapsed(platform::GetTickCount(), dwStart);
    // Both readings are whole milliseconds, so one may be lost to truncation.
    EXPECT_GE(dwElapsed, 29u);
}

TEST(TickTest, AdvanceForTestMovesTheCounterOnWithoutWaiting) {
    constexpr uint32_t ADVANCE = 600000;
    uint32_t dwStart = platform::GetTickCount();
    uint64_t nStartMicros = platform::GetTickMicros();
    platform::AdvanceTickForTest(ADVANCE);
    uint32_t dwElapsed = platform::TickElapsed(platform::GetTickCount(), dwStart);
    EXPECT_GE(dwElapsed, ADVANCE);
    EXPECT_GE(platform::GetTickMicros() - nStartMicros, uint64_t{ADVANCE} * 1000);
    // Ten minutes on, far sooner than ten minutes of waiting could give.
    EXPECT_LT(dwElapsed, ADVANCE + 60000);
}

// Every bit of a draw varies, and draws do not repeat (64 of them collide with a chance of
// about 5 in 10^7).
TEST(RandomTest, SecureDrawsSpanAllBitsAndDoNotRepeat) {
    std::vector<uint32_t> draws(64);
    uint32_t nOr = 0;
    uint32_t nAnd = ~0u;
    for (uint32_t& n : draws) {
        n = platform::SecureRandom();
        nOr |= n;
        nAnd &= n;
    }
    EXPECT_EQ(nOr, ~0u);
    EXPECT_EQ(nAnd, 0u);
    std::sort(draws.begin(), draws.end());
    EXPECT_EQ(std::adjacent_find(draws.begin(), draws.end()), draws.end());
}

}  // namespace
