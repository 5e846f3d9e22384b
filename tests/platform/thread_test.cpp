// The thread object: procedure and argument, Current(), the native handle, and self-deletion.
// This program counts live allocations, so it has a binary of its own.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>

#include "qzr/platform/thread.h"
#include "tools/wait_until.h"

namespace {

// Counts the program's live allocations through its own operator new and delete, and uses the
// count to see that thread objects delete themselves. Observe runs on each started thread, fills
// in an Observation and sets bDone last; the test reads the other fields only after it has seen
// bDone. The object itself cannot be asked whether it is gone, so the count returning to its
// earlier value has to show it.
std::atomic<long> g_nLiveAllocations{0};

}  // namespace

void* operator new(size_t nBytes) {
    // malloc(0) may return null, which would look like exhausted memory, so at least one byte is
    // asked for.
    void* p = std::malloc(nBytes ? nBytes : 1);
    if (!p)
        throw std::bad_alloc();
    g_nLiveAllocations.fetch_add(1, std::memory_order_relaxed);
    return p;
}
void* operator new[](size_t nBytes) {
    return operator new(nBytes);
}
void operator delete(void* p) noexcept {
    // Deleting null is allowed and was never counted, so it must not lower the count.
    if (!p)
        return;
    g_nLiveAllocations.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
}
void operator delete[](void* p) noexcept {
    operator delete(p);
}
// The compiler may pick the sized forms; they forward, so a block is counted down once.
void operator delete(void* p, size_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, size_t) noexcept {
    operator delete(p);
}

namespace {

struct Observation {
    void* pArgument = nullptr;
    CThread* pCurrent = nullptr;
    void* pHandle = nullptr;
    void* pSelf = nullptr;  // pthread_self() as the handle is expected to carry it
    std::atomic<bool> bDone{false};
};

unsigned Observe(void* pArgument) {
    auto* pObservation = static_cast<Observation*>(pArgument);
    pObservation->pArgument = pArgument;
    pObservation->pCurrent = CThread::Current();
    pObservation->pHandle = pObservation->pCurrent ? pObservation->pCurrent->Handle() : nullptr;
    pthread_t self = pthread_self();
    // Copied bytewise because pthread_t is not a pointer type everywhere; it must not be larger
    // than one.
    std::memcpy(&pObservation->pSelf, &self, sizeof(self));
    // The release store publishes the fields written above to the thread that loads bDone with
    // acquire. Nothing may touch the observation after it, since the test may then end.
    pObservation->bDone.store(true, std::memory_order_release);
    return 0;
}

TEST(ThreadTest, ProcedureSeesItsArgumentItsObjectAndItsHandle) {
    Observation observation;
    CThread* pThread = CThread::Begin(&Observe, &observation);
    ASSERT_NE(pThread, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return observation.bDone.load(std::memory_order_acquire); }));
    // pThread may already be gone; it is compared, never followed.
    EXPECT_EQ(observation.pArgument, &observation);
    EXPECT_EQ(observation.pCurrent, pThread);
    EXPECT_NE(observation.pHandle, nullptr);
    EXPECT_EQ(observation.pHandle, observation.pSelf);
    std::ostringstream os;
    os << observation.pHandle;
    // rfind with position 0 matches only at the start, so the handle must print as a hexadecimal
    // pointer.
    EXPECT_EQ(os.str().rfind("0x", 0), 0u) << os.str();
}

TEST(ThreadTest, NoObjectOnAThreadNotStartedByBegin) {
    EXPECT_EQ(CThread::Current(), nullptr);
}

TEST(ThreadTest, ObjectsDeleteThemselvesWhenTheirProcedureReturns) {
    constexpr int THREADS = 32;
    // Static, so a thread that is late in a failing run still writes to valid memory.
    static Observation observations[THREADS];
    // Taken before the first Begin, so whatever starting the threads allocates must be freed again
    // to get back to it.
    long nBefore = g_nLiveAllocations.load();
    for (auto& observation : observations)
        ASSERT_NE(CThread::Begin(&Observe, &observation), nullptr);
    EXPECT_TRUE(WaitUntil([&] {
        for (const auto& observation : observations)
            if (!observation.bDone.load(std::memory_order_acquire))
                return false;
        return true;
    }));
    // Each object goes right after its procedure returns; give them a generous while.
    EXPECT_TRUE(WaitUntil([&] { return g_nLiveAllocations.load() == nBefore; }))
        << g_nLiveAllocations.load() - nBefore << " thread objects left";
}

}  // namespace
