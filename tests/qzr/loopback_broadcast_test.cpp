// Broadcast between two network namespaces joined by a veth pair: a real broadcast domain in
// which each engine sees the other's broadcasts and, bound to any address, its own.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "confirmed_delivered.h"
#include "loopback_support.h"
#include "tools/log_capture.h"
#include "tools/raw_udp.h"

namespace {

class BroadcastTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_strTag = std::to_string(getpid());
        const std::string& strTag = m_strTag;
        m_strNsA = "qzrbca" + strTag;
        m_strNsB = "qzrbcb" + strTag;
        const std::string commands[] = {
            "ip netns add " + m_strNsA,
            "ip netns add " + m_strNsB,
            "ip link add qa" + strTag + " netns " + m_strNsA + " type veth peer name qb" + strTag +
                " netns " + m_strNsB,
            "ip -n " + m_strNsA + " addr add 10.201.0.1/24 dev qa" + strTag,
            "ip -n " + m_strNsB + " addr add 10.201.0.2/24 dev qb" + strTag,
            "ip -n " + m_strNsA + " link set qa" + strTag + " up",
            "ip -n " + m_strNsB + " link set qb" + strTag + " up",
            "ip -n " + m_strNsA + " link set lo up",
            "ip -n " + m_strNsB + " link set lo up",
        };
        for (const std::string& strCommand : commands) {
            if (std::system((strCommand + " 2>/dev/null").c_str()) != 0) {
                GTEST_SKIP() << "cannot make network namespaces here (needs root and iproute2): "
                             << strCommand;
            }
        }
    }
    void TearDown() override {
        std::system(("ip netns del " + m_strNsA + " 2>/dev/null").c_str());
        std::system(("ip netns del " + m_strNsB + " 2>/dev/null").c_str());
    }

    // Runs make inside the namespace: the sockets and threads it makes belong there.
    template <typename Make>
    static auto In(const std::string& strNs, Make make) {
        int fdHome = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int fdNs = open(("/run/netns/" + strNs).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fdHome, 0);
        EXPECT_GE(fdNs, 0);
        EXPECT_EQ(setns(fdNs, CLONE_NEWNET), 0);
        auto made = make();
        EXPECT_EQ(setns(fdHome, CLONE_NEWNET), 0);
        close(fdNs);
        close(fdHome);
        return made;
    }
    std::unique_ptr<CQzrProtocol> StartIn(const std::string& strNs, CReceiver* pReceiver,
                                          NetAddress addrLocal, bool bSuspended,
                                          std::ostream* pLog = nullptr) {
        return In(strNs, [&] { return StartEngine(pReceiver, addrLocal, pLog, bSuspended); });
    }

    const NetAddress m_addrA{10, 201, 0, 1};
    const NetAddress m_addrB{10, 201, 0, 2};
    const NetAddress m_addrSubnet{10, 201, 0, 255};
    std::string m_strTag;
    std::string m_strNsA;
    std::string m_strNsB;
    std::unique_ptr<CRecordingReceiver> m_pReceiverA = MakeCheckingReceiver();
    std::unique_ptr<CRecordingReceiver> m_pReceiverB = MakeCheckingReceiver();
};

TEST_F(BroadcastTest, ReachesThePeerAndIsConfirmedByIt) {
    auto pA = StartIn(m_strNsA, m_pReceiverA.get(), NetAddress::Any(), false);
    auto pB = StartIn(m_strNsB, m_pReceiverB.get(), NetAddress::Any(), false);
    ASSERT_TRUE(SendWithTicket(*pA, 10, 5, m_addrSubnet, Broadcast));
    ASSERT_TRUE(WaitUntil([&] { return m_pReceiverB->CommandCount() >= 1; }));
    EXPECT_TRUE(WaitUntil([&] { return pA->SentCommandCount() == 0; }));
    // The one other host confirmed it: it holds it, once.
    EXPECT_TRUE(ConfirmedDeliveredOnce(*m_pReceiverA, m_addrA, *m_pReceiverB, 1));
    EXPECT_EQ(m_pReceiverA->ErrorCount(), 0u);
    // And back: a large command, from the other side.
    ASSERT_TRUE(SendWithTicket(*pB, 70000, 6, m_addrSubnet, Broadcast));
    ASSERT_TRUE(WaitUntil([&] { return Tally(*m_pReceiverA, 6, m_addrB, 70000).nTimes >= 1; }));
    EXPECT_TRUE(WaitUntil([&] { return pB->SentCommandCount() == 0; }));
    EXPECT_TRUE(ConfirmedDeliveredOnce(*m_pReceiverB, m_addrB, *m_pReceiverA, 1));
}

// Bound to no address, the engine takes its own addresses from the system, never from copies
// of its broadcasts, which anyone can send: one under a receiver's address leaves that
// receiver's confirmations counted, and an address the host got after the start is still known
// as ours.
TEST_F(BroadcastTest, OwnAddressesComeFromTheSystemNotFromTheWire) {
    CLogCapture logA;
    auto pA = StartIn(m_strNsA, m_pReceiverA.get(), NetAddress::Any(), false, &logA);
    // Takes in broadcasts, as an engine bound to no address would.
    auto pPeer =
        In(m_strNsB, [] { return std::make_unique<CRawUdpSocket>(NetAddress::Any(), TEST_PORT); });
    ASSERT_TRUE(SendPayload(*pA, 10, 7, m_addrSubnet, Broadcast));
    RawDatagram broadcast;
    ASSERT_TRUE(pPeer->Receive(&broadcast, 5000));
    ASSERT_EQ(broadcast.from, m_addrA);
    QzrHeader confirmation = QzrHeader::Decode(broadcast.data.data());
    confirmation.wCommand |= QZR_CONFIRMATION;
    confirmation.wSize = QZR_HEADER_SIZE;
    confirmation.qwDataSize = 0;
    std::vector<uint8_t> confirmationBytes(QZR_HEADER_SIZE);
    confirmation.Encode(confirmationBytes.data());

    const NetAddress addrNew(10, 201, 0, 3);
    ASSERT_EQ(
        std::system(("ip -n " + m_strNsA + " addr add 10.201.0.3/24 dev qa" + m_strTag).c_str()),
        0);
    {
        // As if the host's addresses had been read long ago.
        CQzrCore& core = QzrCore(*pA);
        CSingleLock sent(core.m_csSent);
        core.m_dwOwnAddressesRead -= 60000;
    }
    auto pSelf = In(m_strNsA, [&] { return std::make_unique<CRawUdpSocket>(addrNew, 0); });
    ASSERT_TRUE(pSelf->SendTo(broadcast.data, m_addrA, TEST_PORT));
    ASSERT_TRUE(pSelf->SendTo(confirmationBytes, m_addrA, TEST_PORT));
    ASSERT_TRUE(pPeer->SendTo(broadcast.data, m_addrA, TEST_PORT));
    ASSERT_TRUE(pPeer->SendTo(confirmationBytes, m_addrA, TEST_PORT));
    ASSERT_TRUE(WaitUntil([&] { return pA->SentCommandCount() == 0; }))
        << "the receiver's confirmation was ignored";
    EXPECT_EQ(logA.CountOf("Sent commands storage excluded entry"), 1u);
    EXPECT_EQ(logA.CountOf(", sent to " + AddressText(m_addrB)), 1u);
}

// With nobody else listening, the sender's own copy of its broadcast, and its own confirmation
// of it, must not make the command count as delivered.
struct LonelyCase {
    const char* pszName;
    bool bPeerPresent;  // an engine in the other namespace, suspended
    // Read only when bPeerPresent is set.
    bool bPeerUnicast;  // that engine bound to its unicast address instead, and running
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in its messages
// instead of the raw bytes.
void PrintTo(const LonelyCase& c, std::ostream* pOs) {
    *pOs << c.pszName;
}

std::string LonelyName(const ::testing::TestParamInfo<LonelyCase>& param) {
    return param.param.pszName;
}

class LonelyBroadcastTest : public BroadcastTest,
                            public ::testing::WithParamInterface<LonelyCase> {};

TEST_P(LonelyBroadcastTest, IsGivenUpNotConfirmedBySelf) {
    const LonelyCase& c = GetParam();
    auto pA = StartIn(m_strNsA, m_pReceiverA.get(), NetAddress::Any(), false);
    std::unique_ptr<CQzrProtocol> pB;
    if (c.bPeerPresent) {
        pB = StartIn(m_strNsB, m_pReceiverB.get(), c.bPeerUnicast ? m_addrB : NetAddress::Any(),
                     !c.bPeerUnicast);
    }
    ASSERT_TRUE(SendWithTicket(*pA, 10, 7, m_addrSubnet, Broadcast | DelAfterError));
    ASSERT_TRUE(WaitUntil([&] { return m_pReceiverA->ErrorCount(NETERR_UNDELIVERED) >= 1; }, 30000))
        << "the broadcast was taken as delivered";
    EXPECT_EQ(m_pReceiverA->Errors()[0].nCommand, 7);
    EXPECT_TRUE(m_pReceiverA->Confirmations().empty());
    EXPECT_GE(pA->RetransmissionCount(), 8u);
    EXPECT_EQ(pA->SentCommandCount(), 0u);
    EXPECT_EQ(m_pReceiverB->CommandCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LonelyBroadcastTest,
                         ::testing::Values(LonelyCase{"no_peer", false, false},
                                           LonelyCase{"peer_suspended", true, false},
                                           LonelyCase{"peer_bound_to_unicast", true, true}),
                         LonelyName);

}  // namespace
