// The lossy relay on its own, between two plain sockets standing in for engines A and B.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "test_addresses.h"
#include "tools/lossy_relay.h"
#include "tools/raw_udp.h"
#include "tools/wait_until.h"

namespace {

// Drives the relay with serial-numbered datagrams: a test sends them from one engine's socket,
// collects what the other side receives, and compares serials, sender addresses and the relay's
// counters. The fixture owns the addresses and sockets, while each test builds its own relay
// between them. Receiving ends after a quiet spell, so a relay's delay must stay below that spell.
class RelayTest : public ::testing::Test {
protected:
    NetAddress EngineA() const { return m_addrs[1]; }
    NetAddress RelayA() const { return m_addrs[2]; }
    NetAddress RelayB() const { return m_addrs[3]; }
    NetAddress EngineB() const { return m_addrs[4]; }

    std::vector<uint8_t> Datagram(uint32_t nSerial) {
        std::vector<uint8_t> data(40, 0);
        std::memcpy(data.data(), &nSerial, sizeof(nSerial));
        return data;
    }
    // The datagram must hold at least four bytes; the serial is in host byte order, as Datagram
    // wrote it.
    static uint32_t Serial(const RawDatagram& datagram) {
        uint32_t nSerial = 0;
        std::memcpy(&nSerial, datagram.data.data(), sizeof(nSerial));
        return nSerial;
    }
    // Each arrival restarts the wait, so nQuietMs bounds the gap between datagrams and not the
    // total time. The default 150 ms leaves room for the 30 ms of the "delayed" case.
    std::vector<uint32_t> ReceiveAll(CRawUdpSocket& sock, unsigned nQuietMs = 150) {
        std::vector<uint32_t> serials;
        RawDatagram datagram;
        while (sock.Receive(&datagram, nQuietMs))
            serials.push_back(Serial(datagram));
        return serials;
    }

    // Declared before the sockets: members are initialized in this order, and the sockets'
    // initializers read the addresses.
    CTestAddresses m_addrs;
    CRawUdpSocket m_a{EngineA(), TEST_PORT};
    CRawUdpSocket m_b{EngineB(), TEST_PORT};
    // Engines send from ports of their own choosing; the relay must not care.
    CRawUdpSocket m_aSender{EngineA(), 0};
};

TEST_F(RelayTest, ForwardsBothWaysFromTheOtherSide) {
    CLossyRelay relay(EngineA(), RelayA(), RelayB(), EngineB(), TEST_PORT, {});
    ASSERT_TRUE(m_aSender.SendTo(Datagram(7), RelayA(), TEST_PORT));
    RawDatagram datagram;
    ASSERT_TRUE(m_b.Receive(&datagram, 5000));
    EXPECT_EQ(Serial(datagram), 7u);
    EXPECT_EQ(datagram.from, RelayB());

    ASSERT_TRUE(m_b.SendTo(Datagram(8), RelayB(), TEST_PORT));
    // The answer arrives at the engine's fixed port, not at the port that m_aSender sent from.
    ASSERT_TRUE(m_a.Receive(&datagram, 5000));
    EXPECT_EQ(Serial(datagram), 8u);
    EXPECT_EQ(datagram.from, RelayA());

    // The relay counts a datagram just after it has sent it on.
    EXPECT_TRUE(WaitUntil([&] { return relay.Counters().nForwarded == 2; }));
    LossyRelayCounters counters = relay.Counters();
    EXPECT_EQ(counters.nSeen, 2u);
    EXPECT_EQ(counters.nDropped, 0u);
}

struct RelayCase {
    const char* pszName;
    LossyRelaySettings settings;
    size_t nExpected;   // datagrams B gets out of 20
    int nMissing = -1;  // the serial B must not get, if any
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages.
void PrintTo(const RelayCase& c, std::ostream* pOs) {
    *pOs << c.pszName;
}

std::string CaseName(const ::testing::TestParamInfo<RelayCase>& param) {
    return param.param.pszName;
}

class RelayCaseTest : public RelayTest, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(RelayCaseTest, AppliesItsSettings) {
    const RelayCase& c = GetParam();
    CLossyRelay relay(EngineA(), RelayA(), RelayB(), EngineB(), TEST_PORT, c.settings);
    for (uint32_t i = 0; i < 20; ++i)
        ASSERT_TRUE(m_aSender.SendTo(Datagram(i), RelayA(), TEST_PORT));
    std::vector<uint32_t> serials = ReceiveAll(m_b);
    EXPECT_EQ(serials.size(), c.nExpected);
    // Without this check, -1 would be cast to 4294967295 and counted as a serial.
    if (c.nMissing >= 0) {
        EXPECT_EQ(std::count(serials.begin(), serials.end(), static_cast<uint32_t>(c.nMissing)), 0);
    }
    LossyRelayCounters counters = relay.Counters();
    EXPECT_EQ(counters.nSeen, 20u);
    EXPECT_EQ(counters.nForwarded, c.nExpected);
    // nForwarded counts copies, so doubling is halved first: 40 copies are 20 datagrams, 0
    // dropped. For "fifth_dropped" it is 20 - 19 = 1.
    EXPECT_EQ(counters.nDropped,
              20u - (c.settings.dDuplicate >= 1.0 ? c.nExpected / 2 : c.nExpected));
}

// Serials start at 0, so the fifth datagram from A carries serial 4; it alone is lost, leaving 19.
INSTANTIATE_TEST_SUITE_P(Cases, RelayCaseTest,
                         ::testing::Values(RelayCase{"all_lost", {.dLoss = 1.0}, 0},
                                           RelayCase{"all_doubled", {.dDuplicate = 1.0}, 40},
                                           RelayCase{"delayed", {.nDelayMs = 30}, 20},
                                           RelayCase{"fifth_dropped", {.nDropFromA = 5}, 19, 4}),
                         CaseName);

TEST_F(RelayTest, HeldDatagramsComeAfterLaterOnesAndAreNeverLost) {
    CLossyRelay relay(EngineA(), RelayA(), RelayB(), EngineB(), TEST_PORT,
                      {.dReorder = 0.5, .nReorderDepth = 3, .nSeed = 11});
    for (uint32_t i = 0; i < 200; ++i)
        ASSERT_TRUE(m_aSender.SendTo(Datagram(i), RelayA(), TEST_PORT));
    std::vector<uint32_t> serials = ReceiveAll(m_b);
    // Stops here on a wrong count, since the loop below indexes 200 entries. The count and the
    // sorted serials together prove that each arrived exactly once.
    ASSERT_EQ(serials.size(), 200u);
    std::vector<uint32_t> sorted = serials;
    std::sort(sorted.begin(), sorted.end());
    for (uint32_t i = 0; i < 200; ++i)
        EXPECT_EQ(sorted[i], i);
    EXPECT_NE(serials, sorted);
    EXPECT_GT(relay.Counters().nReordered, 0u);
}

TEST_F(RelayTest, SameSeedSameFate) {
    // Each run builds a new relay, and ReceiveAll drains m_b before the next one starts.
    auto run = [this](uint32_t nSeed) {
        CLossyRelay relay(EngineA(), RelayA(), RelayB(), EngineB(), TEST_PORT,
                          {.dLoss = 0.3, .nSeed = nSeed});
        // EXPECT, because ASSERT's bare return would not compile in a lambda that returns a
        // vector.
        for (uint32_t i = 0; i < 100; ++i)
            EXPECT_TRUE(m_aSender.SendTo(Datagram(i), RelayA(), TEST_PORT));
        return ReceiveAll(m_b);
    };
    std::vector<uint32_t> first = run(5);
    EXPECT_EQ(run(5), first);
    // Shows that some were lost; two runs without loss would match whatever the seed.
    EXPECT_LT(first.size(), 100u);
}

}  // namespace
