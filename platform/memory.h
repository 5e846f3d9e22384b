#pragma once
// Data blocks for received commands. Large blocks are aligned for and advised to use huge pages,
// since first-touch page faults dominate the cost of filling a freshly allocated block.

#include <cstddef>
#include <cstdint>

namespace platform {

// Returns nullptr when the memory cannot be had. The caller owns the block and frees it with
// FreeBlock only. Both are safe to call from any thread.
uint8_t* AllocateBlock(size_t nBytes);
void FreeBlock(uint8_t* pBlock);

}  // namespace platform
