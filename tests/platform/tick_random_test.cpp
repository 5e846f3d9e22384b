// The 32-bit millisecond tick and the 0..32767 pseudo-random source.

#include <gtest/gtest.h>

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

TEST(RandomTest, DrawsCoverExactlyZeroTo32767) {
    platform::SeedRandom(12345);
    std::vector<bool> seen(platform::RANDOM_MAX + 1, false);
    uint32_t nAbove = 0;
    for (int i = 0; i < 1000000; ++i) {
        uint32_t n = platform::Random();
        if (n > platform::RANDOM_MAX)
            ++nAbove;
        else
            seen[n] = true;
    }
    EXPECT_EQ(nAbove, 0u);
    EXPECT_TRUE(seen.front());
    EXPECT_TRUE(seen.back());
}

std::vector<uint32_t> DrawsAfterSeed(uint32_t nSeed) {
    platform::SeedRandom(nSeed);
    std::vector<uint32_t> draws(16);
    for (auto& n : draws)
        n = platform::Random();
    return draws;
}

TEST(RandomTest, SameSeedSameSequence) {
    std::vector<uint32_t> first = DrawsAfterSeed(7);
    EXPECT_EQ(DrawsAfterSeed(7), first);
    EXPECT_NE(DrawsAfterSeed(8), first);
}

}  // namespace
