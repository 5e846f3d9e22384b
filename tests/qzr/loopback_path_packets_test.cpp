// Packets that fit the path. Each test runs in a network namespace of its own whose loopback has
// an MTU of 1500, as on an Ethernet path, and skips where such a namespace cannot be made.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "confirmed_delivered.h"
#include "loopback_support.h"
#include "tools/log_capture.h"
#include "tools/lossy_relay.h"
#include "tools/raw_udp.h"

namespace {

constexpr uint32_t PATH_MTU = 1500;
constexpr uint32_t PATH_DATA = PATH_MTU - 20 - 8 - QZR_HEADER_SIZE;  // 1447

// Moves this process into a new network namespace with its loopback up at PATH_MTU; the
// engines' threads, made later, share it. Empty on success, else why not.
std::string EnterSmallMtuNamespace() {
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    request.ifr_mtu = PATH_MTU;
    bool bMtu = ioctl(sock, SIOCSIFMTU, &request) == 0;
    request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    bool bUp = ioctl(sock, SIOCSIFFLAGS, &request) == 0;
    close(sock);
    return bMtu && bUp ? std::string() : std::string("cannot set up lo: ") + std::strerror(errno);
}

// Short timings but a time-out that is never due within a test, so that only a loss makes a
// retransmission.
QzrTimeouts NoTimeOutDue() {
    QzrTimeouts timeouts = ShortTimeouts();
    timeouts.nDefaultTimeout = 2000;
    return timeouts;
}

class PathPacketsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string strWhy = EnterSmallMtuNamespace();
        if (!strWhy.empty())
            GTEST_SKIP() << "needs a network namespace of its own: " << strWhy;
    }
    CTestAddresses m_addrs;
};

// The data sizes of the packets of command nCommand that a hand-played peer receives, by packet
// number, once each of nPackets came; it confirms every command packet with the given
// incarnation (0: a peer that carries none). Copies the engine resent, of this command or of one
// before it still on its way, are confirmed again and counted once.
std::vector<size_t> ReceiveAndConfirm(CRawUdpSocket& peer, uint64_t qwIncarnation,
                                      NetAddress engine, uint16_t nCommand, size_t nPackets) {
    std::map<uint32_t, size_t> sizes;
    RawDatagram datagram;
    while (sizes.size() < nPackets && peer.Receive(&datagram, 5000)) {
        QzrHeader header = QzrHeader::Decode(datagram.data.data());
        if (header.IsConfirmation())
            continue;
        if (header.wCommand == nCommand)
            sizes.emplace(header.dwNumber, datagram.data.size() - QZR_HEADER_SIZE);
        header.wCommand = static_cast<uint16_t>(header.wCommand | QZR_CONFIRMATION);
        header.wSize = QZR_HEADER_SIZE;
        header.qwDataSize = qwIncarnation;
        uint8_t bytes[QZR_HEADER_SIZE];
        header.Encode(bytes);
        peer.SendTo(bytes, sizeof(bytes), engine, TEST_PORT);
    }
    std::vector<size_t> ordered;
    for (const auto& [dwNumber, nSize] : sizes)
        ordered.push_back(nSize);
    return ordered;
}

// A peer not known to take the packet size from the packet gets the engine's own packets (its
// fragments are the path's business); once its confirmations show it does, commands are cut to
// fit the path, and the last packet carries the rest.
TEST_F(PathPacketsTest, OnlyAPeerKnownToPlaceByPacketGetsPathSizedPackets) {
    auto pReceiver = MakeCheckingReceiver();
    auto pEngine = StartEngine(pReceiver.get(), m_addrs[1]);
    CRawUdpSocket peer(m_addrs[2], TEST_PORT);
    constexpr uint32_t DATA = 3 * TEST_PACKET_DATA;
    ASSERT_TRUE(SendPayload(*pEngine, DATA, 1, m_addrs[2]));
    EXPECT_EQ(ReceiveAndConfirm(peer, 0, m_addrs[1], 1, 3),
              std::vector<size_t>(3, TEST_PACKET_DATA));
    ASSERT_TRUE(SendPayload(*pEngine, DATA, 2, m_addrs[2]));
    EXPECT_EQ(ReceiveAndConfirm(peer, 0x77, m_addrs[1], 2, 3),
              std::vector<size_t>(3, TEST_PACKET_DATA));
    ASSERT_TRUE(WaitUntil([&] { return pEngine->SentCommandCount() == 0; }));
    constexpr uint32_t SMALL = 4000;
    ASSERT_TRUE(SendPayload(*pEngine, SMALL, 3, m_addrs[2]));
    EXPECT_EQ(ReceiveAndConfirm(peer, 0x77, m_addrs[1], 3, 3),
              (std::vector<size_t>{PATH_DATA, PATH_DATA, SMALL - 2 * PATH_DATA}));
    ASSERT_TRUE(WaitUntil([&] { return pEngine->SentCommandCount() == 0; }));
}

// Between two engines told that every peer is of this engine, a command of several MiB goes in
// datagrams that fit the path from the first command on, and arrives intact; so does one sent
// with the engines' own packet size, both ways at once.
TEST_F(PathPacketsTest, EnginesExchangePathSizedCommandsIntact) {
    CLogCapture logB;
    auto pReceiverA = MakeCheckingReceiver();
    auto pReceiverB = MakeCheckingReceiver();
    auto pA = StartEngine(pReceiverA.get(), m_addrs[1]);
    auto pB = StartEngine(pReceiverB.get(), m_addrs[2], &logB);
    pA->SetPeersOfThisEngine(true);
    constexpr uint32_t DATA = (3 << 20) + 17;
    ASSERT_TRUE(SendWithTicket(*pA, DATA, 1, m_addrs[2]));
    ASSERT_TRUE(SendWithTicket(*pB, DATA, 2, m_addrs[1]));
    EXPECT_TRUE(ConfirmedDeliveredOnce(*pReceiverA, m_addrs[1], *pReceiverB, 1, 30000));
    EXPECT_TRUE(ConfirmedDeliveredOnce(*pReceiverB, m_addrs[2], *pReceiverA, 1, 30000));
    uint32_t nCount = (DATA + PATH_DATA - 1) / PATH_DATA;
    EXPECT_GE(logB.CountOf("size: " + std::to_string(QZR_HEADER_SIZE + PATH_DATA) + ", num: 0(" +
                           std::to_string(nCount) + ")"),
              1u);
}

// The system refuses to cut sends of a socket whose checksums are off: the engine learns it
// from the first run it sends and sends one datagram at a time from then on; the command
// arrives intact either way, and no send is reported failed.
TEST_F(PathPacketsTest, ARefusedCutSendFallsBackToSingleDatagrams) {
    for (bool bChecksumsOff : {false, true}) {
        SCOPED_TRACE(bChecksumsOff ? "checksums off" : "checksums on");
        auto pReceiverA = MakeCheckingReceiver();
        auto pReceiverB = MakeCheckingReceiver();
        NetAddress addrA = m_addrs[bChecksumsOff ? 3 : 1];
        NetAddress addrB = m_addrs[bChecksumsOff ? 4 : 2];
        auto pA = StartEngine(pReceiverA.get(), addrA, nullptr, false, NoTimeOutDue());
        auto pB = StartEngine(pReceiverB.get(), addrB);
        pA->SetPeersOfThisEngine(true);
        int nOff = 1;
        if (bChecksumsOff) {
            ASSERT_EQ(
                setsockopt(QzrCore(*pA).m_sockSend, SOL_SOCKET, SO_NO_CHECK, &nOff, sizeof(nOff)),
                0);
        }
        constexpr uint32_t DATA = (1 << 20) + 17;
        ASSERT_TRUE(SendWithTicket(*pA, DATA, 1, addrB));
        ASSERT_TRUE(ConfirmedDeliveredOnce(*pReceiverA, addrA, *pReceiverB, 1, 30000));
        EXPECT_EQ(QzrCore(*pA).m_bSegmenting.load(), !bChecksumsOff);
        // The refused run went again at once, not after its loss was found, which would resend
        // every packet of it (44). A probe of a stall on a loaded machine may resend one or two.
        EXPECT_LT(pA->RetransmissionCount(), 8u);
        EXPECT_EQ(pReceiverA->ErrorCount(), 0u);
    }
}

// The relay drops A's tenth datagram, from the middle of the first run cut by the system: that
// packet, and no other, is resent, and the command arrives intact. Every packet of a run is
// accounted for on its own.
TEST_F(PathPacketsTest, APacketLostFromARunIsResentAlone) {
    CLogCapture logA;
    auto pReceiverA = MakeCheckingReceiver();
    auto pReceiverB = MakeCheckingReceiver();
    NetAddress addrA = m_addrs[1], relayA = m_addrs[2], relayB = m_addrs[3], addrB = m_addrs[4];
    CLossyRelay relay(addrA, relayA, relayB, addrB, TEST_PORT, {.nDropFromA = 10});
    auto pA = StartEngine(pReceiverA.get(), addrA, &logA, false, NoTimeOutDue());
    auto pB = StartEngine(pReceiverB.get(), addrB);
    pA->SetPeersOfThisEngine(true);
    // Within the first window, so that it leaves in one batch.
    constexpr uint32_t PACKETS = 60;
    constexpr uint32_t DATA = (PACKETS - 1) * PATH_DATA + 5;
    ASSERT_TRUE(SendWithTicket(*pA, DATA, 1, relayA));
    ASSERT_TRUE(ConfirmedDeliveredOnce(*pReceiverA, relayB, *pReceiverB, 1, 30000));
    ASSERT_TRUE(WaitUntil([&] { return pA->SentCommandCount() == 0; }));
    EXPECT_EQ(relay.Counters().nDropped, 1u);
    std::vector<std::string> resent;
    for (const std::string& strLine : logA.Lines())
        if (strLine.find("is to be resent") != std::string::npos)
            resent.push_back(strLine);
    ASSERT_FALSE(resent.empty());
    const std::string strNinth = "num: 9(" + std::to_string(PACKETS) + ")";
    for (const std::string& strLine : resent)
        EXPECT_NE(strLine.find(strNinth), std::string::npos) << strLine;
    EXPECT_EQ(pA->RetransmissionCount(), resent.size());
}

}  // namespace
