// Reception of datagrams handed in by hand: checks of every field from the wire, single-packet
// commands, large command assembly, duplicates and confirmations.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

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
    // A last packet implies its command's packet size, which must come out whole.
    cases.push_back({"slice_not_whole", Datagram(CommandHeader(1, 2, 3, 2500), 601)});
    cases.push_back({"middle_slice_short", Datagram(CommandHeader(1, 1, 3, 2500), 500)});
    cases.push_back({"size_too_small_for_count", Datagram(CommandHeader(1, 0, 3, 2000), SLICE)});
    cases.push_back({"size_too_large_for_count", Datagram(CommandHeader(1, 0, 2, 2001), SLICE)});
    cases.push_back({"size_beyond_32_bits",
                     Datagram(CommandHeader(1, 0, 0xFFFFFFFF, uint64_t{1} << 40), SLICE)});
    cases.push_back(
        {"longer_than_a_packet", Datagram(CommandHeader(1, 0, 2, 2 * (QZR_PACKET_DATA_LIMIT + 1)),
                                          QZR_PACKET_DATA_LIMIT + 1)});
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

// Off loopback each confirmation goes out once more behind the next one to the same peer, so
// that one lost confirmation rarely costs a retransmission; on loopback once only.
TEST(DispatchTest, EachConfirmationGoesOutAgainBehindTheNext) {
    CUnitEngine unit;
    const NetAddress far(10, 1, 2, 3);
    for (NetAddress from : {far, unit.Peer()}) {
        for (uint32_t dwId = 40; dwId < 43; ++dwId)
            Dispatch(unit.engine,
                     Datagram(CommandHeader(dwId, 0, 1, 0, dwId == 40 ? StartSession : 0)), from);
        auto sent = [&](uint32_t dwId) {
            return unit.log.CountOf("Send packet {confirm: 1, id: " + std::to_string(dwId) +
                                    ", size: 25" + (dwId == 40 ? ", opt: 16}" : "}") + " to " +
                                    AddressText(from));
        };
        bool bFar = from == far;
        EXPECT_EQ(sent(40), bFar ? 2u : 1u);
        EXPECT_EQ(sent(41), bFar ? 2u : 1u);
        EXPECT_EQ(sent(42), 1u);
    }
}

TEST(DispatchTest, ShortDatagramLeavesNoTrace) {
    CUnitEngine unit;
    std::vector<uint8_t> bytes = Datagram(CommandHeader(1));
    QzrCore(unit.engine).DispatchDatagram(bytes.data(), QZR_HEADER_SIZE - 1, unit.Peer());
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

// A subnet broadcaster announces every command: a late copy of one sent 1,100 broadcasts
// before is confirmed again, as any duplicate, and not delivered a second time.
TEST(DispatchTest, LateCopyOfAnOldSubnetBroadcastIsDeliveredOnce) {
    CUnitEngine unit;
    constexpr uint32_t FIRST = 500;
    constexpr uint32_t COMMANDS = 1102;
    auto broadcast = [](uint32_t dwId) {
        return Datagram(CommandHeader(dwId, 0, 1, 2, StartSession | Broadcast), 2);
    };
    for (uint32_t dwId = FIRST; dwId < FIRST + COMMANDS; ++dwId)
        Dispatch(unit.engine, broadcast(dwId), unit.Peer());
    Dispatch(unit.engine, broadcast(FIRST + 1), unit.Peer());
    Dispatch(unit.engine, broadcast(FIRST + COMMANDS), unit.Peer());
    ASSERT_TRUE(WaitUntilSteady(
        [&] {
            return unit.receiver.CommandCount() >= COMMANDS + 1 && unit.engine.DeliveryCount() == 0;
        },
        20));
    EXPECT_EQ(unit.receiver.CommandCount(), COMMANDS + 1);
    EXPECT_EQ(Confirmations(unit), COMMANDS + 2);
    EXPECT_EQ(unit.log.CountOf("have been already received"), 1u);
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

namespace {

// Opens as many large commands from peer as one peer may have, each waiting for its packet 1.
void FillLargeCommands(CUnitEngine& unit, NetAddress peer, uint32_t dwFirst) {
    for (uint32_t i = 0; i < QZR_MAX_LARGE_COMMANDS_PER_PEER; ++i)
        Dispatch(unit.engine, LargePacket(dwFirst + 2 * i, 0, SLICE + 1), peer);
}

// A retransmission of a packet of a command already assembled is judged before any room is
// made for it: confirmed, not delivered, and not refused although the peer has no room left.
TEST(LargeBoundsTest, RetransmissionOfAnAssembledCommandNeedsNoRoom) {
    CUnitEngine unit;
    constexpr uint32_t DATA = SLICE + 1;
    Dispatch(unit.engine, LargePacket(10, 0, DATA, StartSession), unit.Peer());
    Dispatch(unit.engine, LargePacket(10, 1, DATA, StartSession), unit.Peer());
    ASSERT_TRUE(WaitUntil([&] { return unit.receiver.CommandCount() == 1; }));
    FillLargeCommands(unit, unit.Peer(), 1000);
    EXPECT_EQ(unit.engine.LargeCommandCount(), QZR_MAX_LARGE_COMMANDS_PER_PEER);
    size_t nConfirmed = Confirmations(unit);
    Dispatch(unit.engine, LargePacket(10, 1, DATA, StartSession), unit.Peer());
    EXPECT_EQ(Confirmations(unit), nConfirmed + 1);
    EXPECT_EQ(unit.log.CountOf("dropped"), 0u);
    EXPECT_EQ(unit.log.CountOf("have been already received"), 1u);
    EXPECT_EQ(unit.engine.LargeCommandCount(), QZR_MAX_LARGE_COMMANDS_PER_PEER);
}

// A packet refused for want of room is neither confirmed nor remembered: when it comes again
// after room was made, it is placed and its command completes. Another peer has room meanwhile.
TEST(LargeBoundsTest, PacketRefusedForRoomIsTakenWhenItComesAgain) {
    CUnitEngine unit;
    constexpr uint32_t DATA = SLICE + 1;
    constexpr uint32_t FILL = 1000;
    FillLargeCommands(unit, unit.Peer(), FILL);
    size_t nConfirmed = Confirmations(unit);
    Dispatch(unit.engine, LargePacket(100000, 0, DATA), unit.Peer());
    EXPECT_EQ(Confirmations(unit), nConfirmed);
    EXPECT_EQ(unit.log.CountOf("too many large commands being assembled"), 1u);
    Dispatch(unit.engine, LargePacket(100000, 0, DATA), unit.Peer(3));
    EXPECT_EQ(Confirmations(unit), nConfirmed + 1);
    // One waiting command completes, which makes room.
    Dispatch(unit.engine, LargePacket(FILL, 1, DATA), unit.Peer());
    Dispatch(unit.engine, LargePacket(100000, 0, DATA), unit.Peer());
    Dispatch(unit.engine, LargePacket(100000, 1, DATA), unit.Peer());
    ASSERT_TRUE(WaitUntil([&] { return unit.receiver.CommandCount() == 2; }));
    EXPECT_EQ(Confirmations(unit), nConfirmed + 4);
    for (const ReceivedCommand& command : unit.receiver.Commands()) {
        ASSERT_EQ(command.nSize, DATA);
        for (uint32_t k = 0; k < DATA; ++k)
            ASSERT_EQ(command.data[k], k % 251) << k;
    }
}

// The data bytes reserved for one peer's incomplete commands are bounded, yet a command of the
// largest size fits: a second one from the same peer is refused, one from another peer is not.
TEST(LargeBoundsTest, ReservedBytesAreBoundedButAMaximalCommandFits) {
    CUnitEngine unit;
    constexpr uint64_t HUGE_SIZE = 0xFFFFFFFFull;
    constexpr uint32_t COUNT = static_cast<uint32_t>((HUGE_SIZE + SLICE - 1) / SLICE);
    auto huge = [&](uint32_t dwFirst) {
        return Datagram(CommandHeader(dwFirst, 0, COUNT, HUGE_SIZE), SLICE);
    };
    Dispatch(unit.engine, huge(10), unit.Peer());
    EXPECT_EQ(unit.engine.LargeCommandCount(), 1u);
    Dispatch(unit.engine, huge(10 + COUNT), unit.Peer());
    EXPECT_EQ(unit.log.CountOf("too many bytes reserved for large commands"), 1u);
    Dispatch(unit.engine, huge(10), unit.Peer(3));
    EXPECT_EQ(unit.engine.LargeCommandCount(), 2u);
    EXPECT_EQ(Confirmations(unit), 2u);
    static_assert(QZR_MAX_LARGE_BYTES_PER_PEER >= HUGE_SIZE &&
                  QZR_MAX_LARGE_BYTES >= 2 * QZR_MAX_LARGE_BYTES_PER_PEER);
}

// What a peer's scattered packets cost counts against its bound, as its data do. With room for
// few more bytes, packets that each start a run of their own are refused, unconfirmed as if
// lost; one that joins two runs is taken, and gives room for one refused before, which is taken
// when it comes again.
TEST(LargeBoundsTest, ScatteredPacketsCountAgainstTheirPeersBound) {
    CUnitEngine unit;
    constexpr uint64_t HUGE_SIZE = 0xFFFFFFFFull;
    constexpr uint32_t COUNT = static_cast<uint32_t>((HUGE_SIZE + SLICE - 1) / SLICE);
    Dispatch(unit.engine, Datagram(CommandHeader(10, 0, COUNT, HUGE_SIZE), SLICE), unit.Peer());
    // A command of one-byte packets that leaves the peer 1000 bytes of room.
    constexpr uint64_t BYTES = QZR_MAX_LARGE_BYTES_PER_PEER - HUGE_SIZE - 1000;
    constexpr auto PACKETS = static_cast<uint32_t>(BYTES);
    auto packet = [&](uint32_t n) {
        return Datagram(CommandHeader(10 + COUNT + n, n, PACKETS, BYTES), 1);
    };
    constexpr uint32_t SCATTERED = 200;
    for (uint32_t n = 0; n < 2 * SCATTERED; n += 2)
        Dispatch(unit.engine, packet(n), unit.Peer());
    const char* pRefused = "too many bytes reserved for large commands";
    size_t nRefused = unit.log.CountOf(pRefused);
    EXPECT_GT(nRefused, 0u);
    EXPECT_LT(nRefused, SCATTERED - 1);
    EXPECT_EQ(Confirmations(unit), 1 + SCATTERED - nRefused);
    Dispatch(unit.engine, packet(1), unit.Peer());
    Dispatch(unit.engine, packet(2 * SCATTERED - 2), unit.Peer());
    EXPECT_EQ(unit.log.CountOf(pRefused), nRefused);
    EXPECT_EQ(Confirmations(unit), 3 + SCATTERED - nRefused);
}

// Four peers announcing the largest command each fill the storage's bytes: a fifth peer's
// command still finds room, made from a peer beyond its share, whose session starts afresh so
// that its sender resends what we had confirmed.
TEST(LargeBoundsTest, NoPeersCanHoldTheStorageAgainstAnother) {
    CUnitEngine unit;
    constexpr uint64_t HUGE_SIZE = 0xFFFFFFFFull;
    constexpr uint32_t COUNT = static_cast<uint32_t>((HUGE_SIZE + SLICE - 1) / SLICE);
    static_assert(4 * HUGE_SIZE <= QZR_MAX_LARGE_BYTES && 5 * HUGE_SIZE > QZR_MAX_LARGE_BYTES);
    uint64_t qwBefore[4];
    for (unsigned n = 0; n < 4; ++n) {
        Dispatch(unit.engine, Datagram(CommandHeader(10, 0, COUNT, HUGE_SIZE), SLICE),
                 unit.Peer(2 + n));
        CSingleLock lock(unit.Core().m_csSessions);
        qwBefore[n] = unit.Core().GetReceivingSession(unit.Peer(2 + n), false).qwIncarnation;
    }
    ASSERT_EQ(unit.engine.LargeCommandCount(), 4u);
    constexpr uint32_t DATA = 2 * SLICE + 1;
    for (uint32_t n = 0; n < 3; ++n)
        Dispatch(unit.engine, LargePacket(500, n, DATA, StartSession), unit.Peer(6));
    ASSERT_TRUE(WaitUntil([&] { return unit.receiver.CommandCount() == 1; }));
    EXPECT_EQ(unit.receiver.Commands()[0].nSize, DATA);
    EXPECT_EQ(unit.log.CountOf("dropped to make room"), 1u);
    EXPECT_EQ(unit.engine.LargeCommandCount(), 3u);
    unsigned nAfresh = 0;
    for (unsigned n = 0; n < 4; ++n) {
        CSingleLock lock(unit.Core().m_csSessions);
        nAfresh +=
            unit.Core().GetReceivingSession(unit.Peer(2 + n), false).qwIncarnation != qwBefore[n];
    }
    EXPECT_EQ(nAfresh, 1u);
}

// A confirmation of a packet that never went out (it still waits for the window) is no
// confirmation.
TEST(ConfirmationTest, PacketsNotSentCannotBeConfirmed) {
    CUnitEngine unit;
    ASSERT_TRUE(unit.engine.Send(new CDataBuffer(400 * SLICE, true, QZR_HEADER_SIZE, SLICE), 3,
                                 unit.Peer(), 0, true));
    QzrHeader first;
    uint32_t nUnsent;
    {
        CSingleLock lock(unit.Core().m_csSent);
        const QzrSentCommand& entry = unit.Core().m_sentCommands.back();
        first = StoredHeaders(entry)[0];
        nUnsent = entry.nNextUnsent;
    }
    ASSERT_LT(nUnsent, 400u);
    QzrHeader confirmation = ConfirmationOf(first);
    confirmation.dwNumber = 399;
    confirmation.dwId = first.dwId + 399;
    Dispatch(unit.engine, Datagram(confirmation), unit.Peer());
    CSingleLock lock(unit.Core().m_csSent);
    EXPECT_FALSE(unit.Core().m_sentCommands.back().pPackets[399].bConfirmed);
}

// A command cut to another packet size than the engine's own is assembled at the size its
// packets tell, whichever packet comes first: one that is not the last, or the last.
TEST(LargeBoundsTest, PacketSizeIsLearnedFromWhicheverPacketComesFirst) {
    constexpr uint32_t PIECE = 400;
    constexpr uint32_t DATA = 2 * PIECE + 123;
    auto packet = [&](uint32_t n) {
        uint32_t nBytes = n < 2 ? PIECE : DATA - 2 * PIECE;
        std::vector<uint8_t> bytes =
            Datagram(CommandHeader(700 + n, n, 3, DATA, StartSession), nBytes);
        for (uint32_t k = 0; k < nBytes; ++k)
            bytes[QZR_HEADER_SIZE + k] = static_cast<uint8_t>((n * PIECE + k) % 251);
        return bytes;
    };
    const std::vector<uint32_t> orders[] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}};
    for (const std::vector<uint32_t>& order : orders) {
        CUnitEngine unit;
        for (uint32_t n : order)
            Dispatch(unit.engine, packet(n), unit.Peer());
        ASSERT_TRUE(WaitUntil([&] { return unit.receiver.CommandCount() == 1; })) << order[0];
        std::vector<uint8_t> data = unit.receiver.Commands()[0].data;
        ASSERT_EQ(data.size(), DATA);
        for (uint32_t k = 0; k < DATA; ++k)
            ASSERT_EQ(data[k], k % 251) << "first " << order[0] << " at " << k;
    }
}

// A receiver made again hears the rest of a large command of its sender's old numbering, then
// the sender's new start (it learned of the restart), then the command's last packet: the start
// joins the old numbering's ids, and the command still completes in one entry.
TEST(LargeBoundsTest, AStartThatJoinsAnOldNumberingLeavesItsCommandsWhole) {
    CUnitEngine unit;
    constexpr uint32_t DATA = 4 * SLICE + 10;
    for (uint32_t n = 0; n < 4; ++n)
        Dispatch(unit.engine, LargePacket(5000, n, DATA), unit.Peer());
    Dispatch(unit.engine, Datagram(CommandHeader(5010, 0, 1, 0, StartSession)), unit.Peer());
    Dispatch(unit.engine, LargePacket(5000, 4, DATA), unit.Peer());
    ASSERT_TRUE(WaitUntil([&] { return unit.receiver.CommandCount() == 2; }));
    EXPECT_EQ(unit.engine.LargeCommandCount(), 0u);
    Dispatch(unit.engine, LargePacket(5000, 4, DATA), unit.Peer());
    EXPECT_EQ(unit.log.CountOf("have been already received"), 1u);
}

// A stranger under the peer's address starts a numbering of its own before the one in use, which
// thereby took a packet last; the last packet of the peer's command half assembled must still
// join its command's entry: taken into an entry of its own there, it was confirmed like the
// others and the command was never whole.
TEST(LargeBoundsTest, AStrangersNumberingTakesNoPacketOfACommandHalfAssembled) {
    CUnitEngine unit;
    constexpr uint32_t DATA = 2 * SLICE + 300;
    Dispatch(unit.engine, Datagram(CommandHeader(5000, 0, 1, 0, StartSession)), unit.Peer());
    Dispatch(unit.engine, LargePacket(5001, 0, DATA), unit.Peer());
    Dispatch(unit.engine, LargePacket(5001, 1, DATA), unit.Peer());
    Dispatch(unit.engine, Datagram(CommandHeader(4900, 0, 1, 0, StartSession, 9)), unit.Peer());
    Dispatch(unit.engine, LargePacket(5001, 2, DATA), unit.Peer());
    ASSERT_TRUE(WaitUntil([&] { return unit.receiver.CommandCount() == 3; }));
    EXPECT_EQ(unit.engine.LargeCommandCount(), 0u);
    std::vector<ReceivedCommand> commands = unit.receiver.Commands();
    auto large =
        std::find_if(commands.begin(), commands.end(),
                     [&](const ReceivedCommand& command) { return command.nSize == DATA; });
    ASSERT_NE(large, commands.end());
    for (uint32_t k = 0; k < DATA; ++k)
        ASSERT_EQ(large->data[k], k % 251) << k;
}

// A peer restarts with a first id its old numbering used, and its new command has the count and
// size of an old one left half assembled: each is assembled in its own numbering, so the new
// command arrives intact.
TEST(LargeBoundsTest, ARestartedPeersNewCommandIsNotMergedWithAnOldOne) {
    CUnitEngine unit;
    constexpr uint32_t DATA = SLICE + 1;
    Dispatch(unit.engine, Datagram(CommandHeader(5000, 0, 1, 0, StartSession)), unit.Peer());
    Dispatch(unit.engine, Datagram(CommandHeader(5001, 0, 2, DATA), SLICE, 0x11), unit.Peer());
    EXPECT_EQ(unit.engine.LargeCommandCount(), 1u);
    Dispatch(unit.engine, LargePacket(5001, 1, DATA, StartSession), unit.Peer());
    Dispatch(unit.engine, LargePacket(5001, 0, DATA, StartSession), unit.Peer());
    ASSERT_TRUE(WaitUntil([&] { return unit.receiver.CommandCount() == 2; }));
    std::vector<uint8_t> data = unit.receiver.Commands()[1].data;
    ASSERT_EQ(data.size(), DATA);
    for (uint32_t k = 0; k < DATA; ++k)
        ASSERT_EQ(data[k], k % 251) << k;
    EXPECT_EQ(unit.engine.LargeCommandCount(), 1u);
}

// More data bytes per packet than wSize can count: the engine refuses to work, as if its
// sockets could not be made.
TEST(DispatchTest, PacketSizeBeyondWhatWSizeHoldsIsRefused) {
    CUnitEngine unit(4, ShortTimeouts(), QZR_PACKET_DATA_LIMIT + 1);
    EXPECT_EQ(unit.log.CountOf("Failed to create sockets"), 1u);
    unit.engine.m_bSuspended = false;
    ASSERT_TRUE(WaitUntil([&] { return unit.receiver.ErrorCount() == 1; }));
    EXPECT_EQ(unit.receiver.Errors()[0].nType, NETERR_SOCKETS);
}

// Records queued by a thread that outlived the engine are freed with the engine's core.
TEST(DispatchTest, RecordsQueuedAfterShutDownAreFreed) {
    std::atomic<int> nFreed{0};
    class CCountedDelivery : public CDelivery {
    public:
        explicit CCountedDelivery(std::atomic<int>* pCount) : m_pCount(pCount) {}
        ~CCountedDelivery() override { m_pCount->fetch_add(1); }

    private:
        std::atomic<int>* m_pCount;
    };
    std::shared_ptr<CQzrCore> pCore;
    {
        CUnitEngine unit;
        pCore = unit.Core().shared_from_this();
    }
    pCore->QueueDelivery(new CCountedDelivery(&nFreed), DELIVERY_COMMAND);
    EXPECT_EQ(nFreed.load(), 0);
    pCore.reset();
    EXPECT_EQ(nFreed.load(), 1);
}

// Two server threads taking in copies of the same packets at once: each command is still
// assembled in one entry and delivered once, whole.
TEST(LargeRaceTest, CopiesOfAPacketTakenInAtOnceCountOnce) {
    CUnitEngine unit;
    constexpr uint32_t DATA = 2 * SLICE + 300;
    constexpr uint32_t COMMANDS = 300;
    std::vector<std::vector<uint8_t>> packets;
    for (uint32_t c = 0; c < COMMANDS; ++c)
        for (uint32_t n = 0; n < 3; ++n)
            packets.push_back(LargePacket(100 + 3 * c, n, DATA, c == 0 ? StartSession : 0));
    std::atomic<size_t> nNext{0};
    auto serve = [&] {
        // Both threads take every packet: each copy races its twin.
        for (size_t i = 0; i < packets.size(); ++i) {
            while (nNext.load() < i)
                std::this_thread::yield();
            Dispatch(unit.engine, packets[i], unit.Peer());
            size_t nExpected = i;
            nNext.compare_exchange_strong(nExpected, i + 1);
        }
    };
    std::thread other(serve);
    serve();
    other.join();
    ASSERT_TRUE(WaitUntil([&] { return unit.receiver.CommandCount() >= COMMANDS; }));
    EXPECT_EQ(unit.receiver.CommandCount(), COMMANDS);
    EXPECT_EQ(unit.engine.LargeCommandCount(), 0u);
    for (const ReceivedCommand& command : unit.receiver.Commands()) {
        ASSERT_EQ(command.data.size(), DATA);
        for (uint32_t k = 0; k < DATA; ++k)
            ASSERT_EQ(command.data[k], k % 251) << k;
    }
}

// Behind a receiver that does not keep up, commands wait within the backlog bound however small
// they are: each counts with its record, so a flood of empty ones is held back too, unconfirmed.
class BacklogTest : public testing::TestWithParam<uint32_t> {};

TEST_P(BacklogTest, CommandsWaitingForTheReceiverStayWithinTheBound) {
    constexpr uint32_t COMMANDS = 3000;
    constexpr uint64_t LIMIT = 40 * QZR_DELIVERY_RECORD_COST;
    const uint32_t nData = GetParam();
    const uint64_t nMostWaiting =
        (LIMIT + QZR_DELIVERY_RECORD_COST + nData - 1) / (QZR_DELIVERY_RECORD_COST + nData);
    CUnitEngine unit;
    unit.engine.SetDeliveryBacklogLimit(LIMIT);
    unit.receiver.Hold();
    for (uint32_t dwId = 1; dwId <= COMMANDS; ++dwId)
        Dispatch(unit.engine, Datagram(CommandHeader(dwId, 0, 1, nData), nData), unit.Peer());
    EXPECT_LE(unit.engine.DeliveryCount(), nMostWaiting);
    // Only what was taken in, waiting or inside the receiver, was confirmed.
    EXPECT_TRUE(WaitUntil([&] {
        return unit.engine.DeliveryCount() + unit.receiver.HeldCount() == Confirmations(unit);
    }));
    EXPECT_GT(unit.log.CountOf("dropped: deliveries waiting for the receiver"), 0u);
    unit.receiver.Release();
    EXPECT_TRUE(WaitUntil([&] { return unit.receiver.CommandCount() == Confirmations(unit); }));
}

INSTANTIATE_TEST_SUITE_P(DataSizes, BacklogTest, testing::Values(0u, 1u, 100u));

}  // namespace
