// The re-entrant lock and its scoped guard.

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

}  // namespace
