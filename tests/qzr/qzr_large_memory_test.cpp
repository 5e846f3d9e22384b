// What large commands cost in resident memory: the blocks are reserved whole, but a scattered
// packet must cost about its own size, not a huge page; a packet announced costs nothing until
// it arrives; and a block filled in order is faulted in ahead of its front, all of what falls
// due, so that its filling thread need not.

#include <gtest/gtest.h>

#include "qzr_unit_support.h"
#include "tools/process_memory.h"
#include "tools/wait_until.h"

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

// One datagram of one data byte announces a command of 2^28 packets of a byte each; four of them
// from four addresses are within the bounds. What the engine holds for them follows what
// arrived, not what was announced.
TEST(LargeMemoryTest, AnnouncedPacketsCostNothingUntilTheyArrive) {
    CUnitEngine unit(4, ShortTimeouts(), S);
    constexpr uint32_t PACKETS = 1u << 28;
    constexpr unsigned PEERS = 4;
    uint64_t nBefore = ResidentMemoryKiB();
    for (unsigned p = 0; p < PEERS; ++p)
        Dispatch(unit.engine, Datagram(CommandHeader(1000, 7, PACKETS, PACKETS), 1),
                 unit.Peer(2 + p));
    ASSERT_EQ(unit.engine.LargeCommandCount(), size_t{PEERS});
    uint64_t nGrowthKiB = ResidentMemoryKiB() - nBefore;
    // A record of a byte per packet announced would be 1 GiB; what arrived is four pages, and
    // the storage's indexes (with a sanitizer's shadow of them) a few MiB at most.
    EXPECT_LT(nGrowthKiB, uint64_t{16} << 10) << "resident memory grew by " << nGrowthKiB << " KiB";
}

TEST(LargeMemoryTest, BlockFilledInOrderIsFaultedInAheadOfItsFront) {
    CUnitEngine unit(4, ShortTimeouts(), S);
    constexpr uint64_t BYTES = uint64_t{128} << 20;
    constexpr auto PACKETS = static_cast<uint32_t>((BYTES + S - 1) / S);
    // Packets back to back, faster than the fault-ahead threads take up what falls due: a
    // request must not drop what an earlier one asked for and no thread took yet.
    constexpr uint32_t SENT = 400;
    for (uint32_t dwNumber = 0; dwNumber < SENT; ++dwNumber)
        Dispatch(unit.engine, Datagram(CommandHeader(dwNumber, dwNumber, PACKETS, BYTES), S),
                 unit.Peer());
    const uint8_t* pBlock = nullptr;
    {
        CSingleLock large(unit.Core().m_csLarge);
        ASSERT_EQ(unit.Core().m_largeCommands.size(), size_t{1});
        pBlock = unit.Core().m_largeCommands.front().pDelivery->m_pData;
    }
    // Faulted in ahead as far as the front has come, less the chunk not yet due in full.
    const size_t nFront = size_t{SENT} * S;
    const size_t nAhead = nFront - platform::CFaultAhead::CHUNK;
    const size_t nPages = nAhead / 4096 - 1;
    EXPECT_TRUE(WaitUntil([&] { return ResidentPages(pBlock + nFront, nAhead) >= nPages; }))
        << ResidentPages(pBlock + nFront, nAhead) << " of the " << nPages
        << " pages ahead of the front resident";
}

}  // namespace
