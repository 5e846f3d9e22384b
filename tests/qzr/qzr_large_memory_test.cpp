// What scattered packets of many large commands cost in resident memory: the blocks are
// reserved whole, but a packet must cost about its own size, not a huge page.

#include <gtest/gtest.h>

#include "qzr_unit_support.h"
#include "tools/process_memory.h"

namespace {

constexpr uint16_t S = 65400;
constexpr uint64_t COMMAND_BYTES = uint64_t{64} << 20;
constexpr uint32_t COMMAND_PACKETS = static_cast<uint32_t>((COMMAND_BYTES + S - 1) / S);

TEST(LargeMemoryTest, ScatteredPacketsOfManyLargeCommandsCostAboutTheirOwnSize) {
    CUnitEngine unit(4, ShortTimeouts(), S);
    constexpr unsigned PEERS = 4;
    constexpr unsigned COMMANDS_PER_PEER = 50;
    uint64_t nBefore = ResidentMemoryKiB();
    for (unsigned p = 0; p < PEERS; ++p) {
        for (uint32_t c = 0; c < COMMANDS_PER_PEER; ++c) {
            // One packet from the middle of each command: its block is never filled in order.
            uint32_t dwNumber = 600 + c;
            QzrHeader header =
                CommandHeader(10000 * c + dwNumber, dwNumber, COMMAND_PACKETS, COMMAND_BYTES);
            Dispatch(unit.engine, Datagram(header, S), unit.Peer(2 + p));
        }
    }
    ASSERT_EQ(unit.engine.LargeCommandCount(), size_t{PEERS * COMMANDS_PER_PEER});
    uint64_t nGrowthKiB = ResidentMemoryKiB() - nBefore;
    // 200 packets of 64 KB are about 13 MiB; a huge page for each would be 400 MiB.
    EXPECT_LT(nGrowthKiB, uint64_t{150} << 10)
        << "resident memory grew by " << nGrowthKiB << " KiB";
}

}  // namespace
