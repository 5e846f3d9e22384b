/*
 * Draws numbers from one process-wide generator; a single mutex covers seeding and drawing, so
 * threads share one sequence.
 */
#include "qzr/platform/random.h"

#include <mutex>
#include <random>

namespace platform {
namespace {

std::mutex g_mutex;
std::minstd_rand g_engine;

}  // namespace

void SeedRandom(uint32_t nSeed) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_engine.seed(nSeed);
}

uint32_t Random() {
    std::lock_guard<std::mutex> guard(g_mutex);
    // The remainder by 32768 keeps the low 15 bits: 32769 gives 1.
    return static_cast<uint32_t>(g_engine() % (RANDOM_MAX + 1));
}

}  // namespace platform
