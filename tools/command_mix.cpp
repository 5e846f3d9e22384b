#include "tools/command_mix.h"

uint32_t MixedCommandSize(std::mt19937& random, bool bMiB) {
    auto uniform = [&](uint32_t nLow, uint32_t nHigh) {
        return std::uniform_int_distribution<uint32_t>(nLow, nHigh)(random);
    };
    uint32_t nKind = uniform(0, bMiB ? 99 : 98);
    if (nKind < 60)
        return uniform(0, 2000);
    if (nKind < 85)
        return uniform(2000, 3 * MIX_PACKET_DATA);
    if (nKind < 99)
        return uniform(3 * MIX_PACKET_DATA, 400000);
    return uniform(1 << 20, 4 << 20);
}
