#pragma once
// Data blocks for received commands. Large blocks are aligned to huge pages, since first-touch
// page faults dominate the cost of filling a freshly allocated block; whoever fills one asks for
// huge pages region by region, only as far as the data it already holds justifies, so that a
// block touched here and there never costs a huge page per touch.

#include <cstddef>
#include <cstdint>

namespace platform {

constexpr size_t HUGE_PAGE_SIZE = size_t{2} << 20;

// Returns nullptr when the memory cannot be had. The caller owns the block and frees it with
// FreeBlock only. Blocks of at least two huge pages start on a huge-page boundary and extend to
// the next one. All three are safe to call from any thread.
uint8_t* AllocateBlock(size_t nBytes);
void FreeBlock(uint8_t* pBlock);

// Advice only: asks for huge pages for the whole huge pages of [pBlock + nOffset, + nLength)
// that lie inside the block of nBlockBytes from AllocateBlock. Pages already touched keep their
// size.
void AdviseHugePages(uint8_t* pBlock, size_t nBlockBytes, size_t nOffset, size_t nLength);

}  // namespace platform
