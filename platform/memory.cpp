#include "qzr/platform/memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace platform {
namespace {

size_t RoundUp(size_t nBytes) {
    return (nBytes + HUGE_PAGE_SIZE - 1) / HUGE_PAGE_SIZE * HUGE_PAGE_SIZE;
}

}  // namespace

uint8_t* AllocateBlock(size_t nBytes) {
    if (nBytes < 2 * HUGE_PAGE_SIZE)
        return static_cast<uint8_t*>(std::malloc(nBytes ? nBytes : 1));
    // Rounding up must not wrap a size near the top of the address space into a small block.
    if (nBytes > SIZE_MAX - HUGE_PAGE_SIZE)
        return nullptr;
    return static_cast<uint8_t*>(std::aligned_alloc(HUGE_PAGE_SIZE, RoundUp(nBytes)));
}

void FreeBlock(uint8_t* pBlock) {
    std::free(pBlock);
}

void AdviseHugePages(uint8_t* pBlock, size_t nBlockBytes, size_t nOffset, size_t nLength) {
    if (nBlockBytes < 2 * HUGE_PAGE_SIZE || nOffset >= nBlockBytes)
        return;
    size_t nBegin = RoundUp(nOffset);
    size_t nEnd = std::min(RoundUp(nBlockBytes), (nOffset + std::min(nLength, nBlockBytes)) /
                                                     HUGE_PAGE_SIZE * HUGE_PAGE_SIZE);
    if (nBegin < nEnd)
        madvise(pBlock + nBegin, nEnd - nBegin, MADV_HUGEPAGE);  // failure changes nothing
}

}  // namespace platform
