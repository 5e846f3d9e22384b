#pragma once
// A pseudo-random source with the classic 0..32767 range; callers multiply two draws and rely
// on the product fitting 32 bits. Safe to call from several threads.

#include <cstdint>

namespace platform {

constexpr uint32_t RANDOM_MAX = 32767;

void SeedRandom(uint32_t nSeed);
uint32_t Random();  // 0 to RANDOM_MAX

}  // namespace platform
