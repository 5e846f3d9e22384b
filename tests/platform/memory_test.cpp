// Faulting blocks in ahead of their filling: the pages asked for become resident without a byte
// of them changing, the page the range begins in included.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "qzr/platform/memory.h"
#include "tools/process_memory.h"
#include "tools/wait_until.h"

namespace {

TEST(FaultAheadTest, PagesAskedForBecomeResidentAndKeepWhatTheyHold) {
    constexpr size_t BLOCK = size_t{16} << 20;
    // Its own mapping, so that no page of it is resident before it is touched.
    void* pMap = mmap(nullptr, BLOCK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pMap, MAP_FAILED);
    auto* pBlock = static_cast<uint8_t*>(pMap);
    if (madvise(pBlock + BLOCK - 4096, 4096, 23 /* MADV_POPULATE_WRITE */) != 0) {
        munmap(pMap, BLOCK);
        GTEST_SKIP() << "the system cannot fault memory in without writing it";
    }
    // Data already in the page where the range begins, as a filled front leaves it.
    const char szFront[] = "filled front";
    std::memcpy(pBlock + 1000, szFront, sizeof(szFront));
    const size_t nFrom = 1000 + sizeof(szFront);
    const size_t nEnd = size_t{6} << 20;
    {
        platform::CFaultAhead faultAhead;
        faultAhead.Request(pBlock, nFrom, nEnd);
        const size_t nWanted = (nEnd + 4095) / 4096;
        EXPECT_TRUE(WaitUntil([&] { return ResidentPages(pBlock, nEnd) >= nWanted; }))
            << ResidentPages(pBlock, nEnd) << " of " << nWanted << " pages resident";
        faultAhead.Forget(pBlock);
    }
    EXPECT_STREQ(reinterpret_cast<const char*>(pBlock + 1000), szFront);
    munmap(pMap, BLOCK);
}

}  // namespace
