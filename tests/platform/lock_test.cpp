// The re-entrant lock and its scoped guard, and the order and owner checks of builds with
// assertions.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qzr/platform/lock.h"
#include "qzr/platform/tick.h"

namespace {

// Another thread can take the section only after its holder let go of every level it took.
TEST(LockTest, HolderTakesItAgainAndOthersWaitForTheLastUnlock) {
    CCriticalSection cs;
    std::atomic<int> nStage{0};
    int nSeenByOther = -1;

    cs.Lock();
    cs.Lock();  // a second level on the same thread must not block
    std::thread other([&] {
        cs.Lock();
        nSeenByOther = nStage.load();
        cs.Unlock();
    });
    cs.Unlock();
    platform::Sleep(50);  // room for the other thread to slip in if one unlock were enough
    nStage = 1;
    cs.Unlock();
    other.join();
    EXPECT_EQ(nSeenByOther, 1);
}

TEST(LockTest, GuardsNestAndReleaseOnTheirWay) {
    CCriticalSection cs;
    {
        CSingleLock outer(cs);
        EXPECT_TRUE(outer.IsLocked());
        {
            CSingleLock inner(cs);
            EXPECT_TRUE(inner.IsLocked());
            inner.Unlock();
            EXPECT_FALSE(inner.IsLocked());
            inner.Unlock();  // a second Unlock must not release the outer level
            inner.Lock();
            EXPECT_TRUE(inner.IsLocked());
        }
        EXPECT_TRUE(outer.IsLocked());
    }
    // Every level was given back: another thread takes and releases the section.
    std::atomic<bool> bTaken{false};
    std::thread other([&] {
        CSingleLock guard(cs);
        bTaken = true;
    });
    other.join();
    EXPECT_TRUE(bTaken);
}

// Locks are taken in rising level, a lock held already may be taken again whatever is held
// since, level 0 stays out of the order, and the locks a thread let go of no longer count.
TEST(LockOrderTest, RisingLevelsReentryAndUnorderedLocksPass) {
    CCriticalSection outer(1, "outer");
    CCriticalSection inner(2, "inner");
    CCriticalSection plain;
    {
        CSingleLock a(outer);
        CSingleLock b(inner);
        CSingleLock c(outer);
        CSingleLock d(plain);
        outer.AssertHeld();
        inner.AssertHeld();
    }
    CSingleLock b(inner);
    CSingleLock a(plain);
    inner.AssertHeld();
}

#ifndef NDEBUG
class LockOrderDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LockOrderDeathTest, ALowerLevelUnderAHigherOneStopsTheProcess) {
    CCriticalSection outer(1, "outer");
    CCriticalSection inner(2, "inner");
    CCriticalSection same(2, "same");
    EXPECT_DEATH(
        {
            CSingleLock b(inner);
            CSingleLock a(outer);
        },
        "taking outer \\(level 1\\) while holding inner \\(level 2\\)");
    EXPECT_DEATH(
        {
            CSingleLock b(inner);
            CSingleLock c(same);
        },
        "taking same");
}

TEST_F(LockOrderDeathTest, AnOperationWithoutItsLockStopsTheProcess) {
    CCriticalSection cs(1, "cs");
    EXPECT_DEATH(cs.AssertHeld(), "not holding cs");
    std::thread other([&] { CSingleLock held(cs); });
    other.join();
    EXPECT_DEATH(cs.AssertHeld(), "not holding cs");
}
#endif

}  // namespace
