// Datagrams that disagree with themselves or with the command they claim to belong to, sent
// from a plain socket: each is dropped whole, neither delivered nor confirmed, and the engine
// goes on answering.

#include <set>

#include "loopback_support.h"
#include "tools/raw_udp.h"

namespace {

constexpr uint32_t S = TEST_PACKET_DATA;

uint16_t Wire(size_t nDataBytes) {
    return static_cast<uint16_t>(QZR_HEADER_SIZE + nDataBytes);
}

struct MalformedCase {
    const char* pszName;
    std::vector<std::vector<uint8_t>> datagrams;  // sent in order; only the last is malformed
    std::set<uint32_t> confirmedIds;              // ids the engine must confirm of them
    size_t nLargeAfter;                           // large commands the engine holds afterwards
};

void PrintTo(const MalformedCase& c, std::ostream* pOs) {
    *pOs << c.pszName;
}

constexpr uint16_t BAD = 100;  // the malformed packets' command code
constexpr uint32_t BAD_ID = 1000;

// Packet 0 of a well-formed three-packet command, which opens an entry for a later bad packet.
std::vector<uint8_t> GoodFirstOfThree() {
    return HandMadeDatagram(Wire(S), BAD, 0, 3, BAD_ID, 3 * S - 5, S);
}

std::vector<MalformedCase> Cases() {
    return {
        {"shorter_than_header", {std::vector<uint8_t>(24, 0)}, {}, 0},
        {"data_size_beyond_datagram",
         {HandMadeDatagram(Wire(10), BAD, 0, 1, BAD_ID, 1000, 10)},
         {},
         0},
        {"wsize_beyond_datagram", {HandMadeDatagram(Wire(100), BAD, 0, 1, BAD_ID, 10, 10)}, {}, 0},
        {"wsize_short_of_datagram", {HandMadeDatagram(Wire(5), BAD, 0, 1, BAD_ID, 5, 10)}, {}, 0},
        {"wsize_below_header", {HandMadeDatagram(20, BAD, 0, 1, BAD_ID, 0, 10)}, {}, 0},
        {"number_not_below_count",
         {HandMadeDatagram(Wire(10), BAD, 2, 2, BAD_ID, S + 10, 10)},
         {},
         0},
        {"slice_not_whole",
         {HandMadeDatagram(Wire(100), BAD, 2, 3, BAD_ID, 2 * S + 101, 100)},
         {},
         0},
        {"size_too_small_for_count",
         {HandMadeDatagram(Wire(100), BAD, 0, 3, BAD_ID, 100, 100)},
         {},
         0},
        {"size_too_large_for_count",
         {HandMadeDatagram(Wire(S), BAD, 0, 2, BAD_ID, uint64_t{1} << 40, S)},
         {},
         0},
        {"size_beyond_64_bits_of_packets",
         {HandMadeDatagram(Wire(S), BAD, 0, 0xFFFFFFFF, BAD_ID, ~uint64_t{0}, S)},
         {},
         0},
        {"size_consistent_but_unallocatable",
         {HandMadeDatagram(Wire(S), BAD, 0, 0xFFFFFFFF, BAD_ID, uint64_t{0xFFFFFFFF} * S, S)},
         {},
         0},
        {"later_packet_other_count",
         {GoodFirstOfThree(), HandMadeDatagram(Wire(S), BAD, 1, 4, BAD_ID + 1, 3 * S + 5, S)},
         {BAD_ID},
         1},
        // Self-consistent, but cut to another packet size than its command's first packet.
        {"later_packet_other_slice",
         {GoodFirstOfThree(),
          HandMadeDatagram(Wire(S - 1), BAD, 1, 3, BAD_ID + 1, 3 * S - 5, S - 1)},
         {BAD_ID},
         1},
        {"later_packet_other_size",
         {GoodFirstOfThree(), HandMadeDatagram(Wire(S), BAD, 1, 3, BAD_ID + 1, 3 * S - 10, S)},
         {BAD_ID},
         1},
        {"later_last_packet_too_long",
         {GoodFirstOfThree(), HandMadeDatagram(Wire(S), BAD, 2, 3, BAD_ID + 2, 3 * S - 5, S)},
         {BAD_ID},
         1},
    };
}

std::string CaseName(const ::testing::TestParamInfo<MalformedCase>& param) {
    return param.param.pszName;
}

class MalformedTest : public ::testing::TestWithParam<MalformedCase> {
protected:
    NetAddress AddrEngine() const { return m_addrs[1]; }
    NetAddress AddrPeer() const { return m_addrs[2]; }

    CTestAddresses m_addrs;
    std::unique_ptr<CRecordingReceiver> m_pReceiver = MakeCheckingReceiver();
};

TEST_P(MalformedTest, IsDroppedWholeAndTheEngineGoesOn) {
    const MalformedCase& c = GetParam();
    auto pEngine = StartEngine(m_pReceiver.get(), AddrEngine());
    // Bound at the engine port on its own address, the peer sees the engine's confirmations.
    CRawUdpSocket peer(AddrPeer(), TEST_PORT);
    for (const std::vector<uint8_t>& datagram : c.datagrams) {
        ASSERT_TRUE(peer.SendTo(datagram, AddrEngine(), TEST_PORT));
    }
    constexpr uint32_t GOOD_ID = 2000;
    std::vector<uint8_t> good = HandMadeDatagram(Wire(4), 600, 0, 1, GOOD_ID, 4, 4);
    ASSERT_TRUE(peer.SendTo(good, AddrEngine(), TEST_PORT));

    std::set<uint32_t> confirmed;
    RawDatagram datagram;
    while (peer.Receive(&datagram, 500)) {
        ASSERT_EQ(datagram.data.size(), QZR_HEADER_SIZE);
        QzrHeader header = QzrHeader::Decode(datagram.data.data());
        EXPECT_TRUE(header.IsConfirmation());
        EXPECT_TRUE(confirmed.insert(header.dwId).second) << "confirmed twice: " << header.dwId;
        if (confirmed.count(GOOD_ID) && confirmed.size() == c.confirmedIds.size() + 1)
            break;
    }
    std::set<uint32_t> expected = c.confirmedIds;
    expected.insert(GOOD_ID);
    EXPECT_EQ(confirmed, expected);

    ASSERT_TRUE(WaitUntil([&] { return m_pReceiver->CommandCount() >= 1; }));
    // Anything the bad packet might have caused would be queued before the good one.
    std::vector<ReceivedCommand> commands = m_pReceiver->Commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].nCommand, 600);
    EXPECT_EQ(commands[0].nSize, 4);
    EXPECT_EQ(commands[0].addr, AddrPeer());
    EXPECT_EQ(pEngine->LargeCommandCount(), c.nLargeAfter);
    EXPECT_EQ(m_pReceiver->ErrorCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedTest, ::testing::ValuesIn(Cases()), CaseName);

}  // namespace
