// Reception of datagrams handed in by hand: checks of every field from the wire, single-packet
// commands, large command assembly, duplicates and confirmations.

#include <gtest/gtest.h>

#include "qzr_unit_support.h"

namespace {

constexpr uint32_t SLICE = UNIT_PACKET_DATA;

size_t Confirmations(const CUnitEngine& unit) {
    return unit.log.CountOf("Send packet {confirm");
}

// Packet n of a command of nData bytes whose packet 0 has id dwFirst, with the data bytes
// n × SLICE + k holding (n × SLICE + k) mod 251.
std::vector<uint8_t> LargePacket(uint32_t dwFirst, uint32_t n, uint32_t nData,
                                 uint8_t bOptions = 0) {
    uint32_t nCount = (nData + SLICE - 1) / SLICE;
    uint32_t nBytes = n + 1 < nCount ? SLICE : nData - n * SLICE;
    std::vector<uint8_t> bytes =
        Datagram(CommandHeader(dwFirst + n, n, nCount, nData, bOptions), nBytes);
    for (uint32_t k = 0; k < nBytes; ++k)
        bytes[QZR_HEADER_SIZE + k] = static_cast<uint8_t>((n * SLICE + k) % 251);
    return bytes;
}

struct MalformedCase {
    const char* pName;
    std::vector<uint8_t> datagram;
};

std::vector<MalformedCase> MalformedCases() {
    std::vector<MalformedCase> cases;
    cases.push_back({"size_beyond_arrived", Datagram(CommandHeader(1, 0, 1, 11), 10)});
    cases.push_back({"size_short_of_arrived", Datagram(CommandHeader(1, 0, 1, 9), 10)});
    QzrHeader header = CommandHeader(1, 0, 1, 10);
    header.wSize = 36;
    cases.push_back({"wsize_not_length", Datagram(header, 10, 0, false)});
    cases.push_back({"number_not_below_count", Datagram(CommandHeader(1, 3, 3, 2500), 500)});
    cases.push_back({"single_with_number", Datagram(CommandHeader(1, 1, 1, 0), 0)});
    cases.push_back({"slice_beyond_data", Datagram(CommandHeader(1, 2, 3, 2500), 600)});
    cases.push_back({"middle_slice_short", Datagram(CommandHeader(1, 1, 3, 2500), 999)});
    cases.push_back({"size_too_small_for_count", Datagram(CommandHeader(1, 0, 3, 2000), SLICE)});
    cases.push_back({"size_too_large_for_count", Datagram(CommandHeader(1, 0, 2, 2001), SLICE)});
    cases.push_back({"size_beyond_32_bits",
                     Datagram(CommandHeader(1, 0, 0xFFFFFFFF, uint64_t{1} << 40), SLICE)});
    cases.push_back(
        {"longer_than_a_packet", Datagram(CommandHeader(1, 0, 2, 2 * SLICE + 2), SLICE + 1)});
    QzrHeader confirmation = ConfirmationOf(CommandHeader(1));
    cases.push_back({"confirmation_with_data", Datagram(confirmation, 4)});
    return cases;
}

class MalformedTest : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedTest, IsDroppedWholeAndTheEngineGoesOn) {
    CUnitEngine unit;
    Dispatch(unit.engine, GetParam().datagram, unit.Peer());
    EXPECT_EQ(unit.log.CountOf("Malformed packet"), 1u);
    EXPECT_EQ(Confirmations(unit), 0u);
    EXPECT_EQ(unit.engine.LargeCommandCount(), 0u);
    EXPECT_EQ(unit.engine.SessionCount(), 0u);
    Dispatch(unit.engine, Datagram(CommandHeader(50, 0, 1, 4), 4), unit.Peer());
    ASSERT_TRUE(WaitUntil([&] { return unit.receiver.CommandCount() == 1; }));
    EXPECT_EQ(unit.receiver.Commands()[0].nSize, 4);
    EXPECT_EQ(Confirmations(unit), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedTest, testing::ValuesIn(MalformedCases()),
                         [](const testing::TestParamInfo<MalformedCase>& param) {
                             return std::string(param.param.pName);
                         });

TEST(DispatchTest, ShortDatagramLeavesNoTrace) {
    CUnitEngine unit;
    std::vector<uint8_t> bytes = Datagram(CommandHeader(1));
    unit.engine.DispatchDatagram(bytes.data(), QZR_HEADER_SIZE - 1, unit.Peer());
    EXPECT_EQ(unit.log.Lines().size(), 3u);  // the start-up lines only
}

TEST(DispatchTest, DuplicateIsConfirmedAgainButDeliveredOnce) {
    CUnitEngine unit;
    std::vector<uint8_t> bytes = Datagram(CommandHeader(8, 0, 0, 3, StartSession), 3);
    Dispatch(unit.engine, bytes, unit.Peer());
    Dispatch(unit.engine, bytes, unit.Peer());
    ASSERT_TRUE(WaitUntil([&] { return unit.receiver.CommandCount() == 1; }));
    EXPECT_EQ(Confirmations(unit), 2u);
    ReceivedCommand command = unit.receiver.Commands()[0];
    EXPECT_EQ(command.nCommand, 1);
    EXPECT_EQ(command.addr, unit.Peer());
    EXPECT_EQ(command.data, std::vector<uint8_t>(3, 0xA5));
    // A confirmation is never answered.
    Dispatch(unit.engine, Datagram(ConfirmationOf(CommandHeader(8))), unit.Peer());
    EXPECT_EQ(Confirmations(unit), 2u);
}

TEST(DispatchTest, LargeCommandsAssembleInAnyOrderAndApart) {
    CUnitEngine unit;
    constexpr uint32_t DATA = 2 * SLICE + 300;
    // Two peers whose commands share a first id, and a second command of the first peer.
    for (uint32_t n : {2u, 0u, 1u}) {
        Dispatch(unit.engine, LargePacket(100, n, DATA), unit.Peer(2));
        if (n != 1)
            Dispatch(unit.engine, LargePacket(100, n, DATA), unit.Peer(3));
        Dispatch(unit.engine, LargePacket(200, 2 - n, DATA), unit.Peer(2));
    }
    ASSERT_TRUE(WaitUntil([&] { return unit.receiver.CommandCount() == 2; }));
    EXPECT_EQ(unit.engine.LargeCommandCount(), 1u);
    EXPECT_EQ(unit.log.CountOf("Large command arranged"), 2u);
    for (const ReceivedCommand& command : unit.receiver.Commands()) {
        EXPECT_EQ(command.addr, unit.Peer(2));
        ASSERT_EQ(command.nSize, DATA);
        for (uint32_t k = 0; k < DATA; ++k)
            ASSERT_EQ(command.data[k], k % 251) << k;
    }
    Dispatch(unit.engine, LargePacket(100, 1, DATA), unit.Peer(3));
    ASSERT_TRUE(WaitUntil([&] { return unit.receiver.CommandCount() == 3; }));
    EXPECT_EQ(unit.engine.LargeCommandCount(), 0u);
}

TEST(DispatchTest, LaterPacketThatDoesNotFitItsEntryIsDropped) {
    CUnitEngine unit;
    Dispatch(unit.engine, LargePacket(100, 0, 2 * SLICE + 300), unit.Peer());
    // Same command (first id 100) but another size and count.
    Dispatch(unit.engine, LargePacket(100, 1, 4 * SLICE), unit.Peer());
    EXPECT_EQ(unit.log.CountOf("does not fit the large command it belongs to"), 1u);
    EXPECT_EQ(Confirmations(unit), 1u);
    // The right packets still complete it.
    Dispatch(unit.engine, LargePacket(100, 1, 2 * SLICE + 300), unit.Peer());
    Dispatch(unit.engine, LargePacket(100, 2, 2 * SLICE + 300), unit.Peer());
    ASSERT_TRUE(WaitUntil([&] { return unit.receiver.CommandCount() == 1; }));
    EXPECT_EQ(Confirmations(unit), 3u);
}

}  // namespace
