#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace platform {
namespace {

constexpr size_t HUGE_PAGE = 2u << 20;

}  // namespace

uint8_t* AllocateBlock(size_t nBytes) {
    if (nBytes < 2 * HUGE_PAGE)
        return static_cast<uint8_t*>(std::malloc(nBytes ? nBytes : 1));
    // Rounding up must not wrap a size near the top of the address space into a small block.
    if (nBytes > SIZE_MAX - HUGE_PAGE)
        return nullptr;
    size_t nRounded = (nBytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void* p = std::aligned_alloc(HUGE_PAGE, nRounded);
    if (p)
        madvise(p, nRounded, MADV_HUGEPAGE);  // advice only; failure changes nothing
    return static_cast<uint8_t*>(p);
}

void FreeBlock(uint8_t* pBlock) {
    std::free(pBlock);
}

}  // namespace platform
