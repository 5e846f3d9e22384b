// Receipt by the engine's threads: deliveries in the order their commands completed whichever
// thread serves the socket, each thread's end logged once after the roles changed hands many
// times, and large commands whose packets land in place, next to datagrams that land where they
// do not belong, or arrive coalesced by the system.

#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "confirmed_delivered.h"
#include "loopback_support.h"
#include "tools/log_capture.h"
#include "tools/raw_udp.h"

namespace {

// A checking receiver (MakeCheckingReceiver) that also records which threads called it; each
// call lasts at least the given time.
class CThreadRecordingReceiver : public CRecordingReceiver {
public:
    explicit CThreadRecordingReceiver(std::chrono::milliseconds callTime = {})
        : CRecordingReceiver(false, DeliveryPayloadKey), m_callTime(callTime) {}
    void OnReceive(CDelivery* pRecord) override {
        std::this_thread::sleep_for(m_callTime);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_threads.insert(std::this_thread::get_id());
        }
        CRecordingReceiver::OnReceive(pRecord);
    }
    size_t ThreadCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads.size();
    }

private:
    const std::chrono::milliseconds m_callTime;
    std::mutex m_mutex;
    std::set<std::thread::id> m_threads;
};

class ReceiveTest : public ::testing::Test {
protected:
    CTestAddresses m_addrs;
};

// One deliverer beside the server thread: however the two trade the socket, one delivers at a
// time, and commands that arrive in order are delivered in order.
TEST_F(ReceiveTest, CommandsAreDeliveredInTheOrderTheyCompleted) {
    CRecordingReceiver receiverA;
    CThreadRecordingReceiver receiverB;
    QzrTimeouts timeouts = ShortTimeouts();
    auto pA = StartEngine(&receiverA, m_addrs[1]);
    CQzrProtocol b(&receiverB, TEST_PORT, 1, &timeouts, nullptr, TEST_PACKET_DATA, 1, m_addrs[2]);
    b.m_bSuspended = false;
    constexpr uint16_t COUNT = 300;
    for (uint16_t i = 0; i < COUNT; ++i)
        ASSERT_TRUE(SendWithTicket(*pA, 100, i, m_addrs[2]));
    ASSERT_TRUE(WaitUntil([&] { return receiverB.CommandCount() >= COUNT; }, 30000));
    std::vector<ReceivedCommand> commands = receiverB.Commands();
    for (uint16_t i = 0; i < COUNT; ++i)
        ASSERT_EQ(commands[i].nCommand, i) << "delivery " << i;
    EXPECT_TRUE(ConfirmedDeliveredOnce(receiverA, m_addrs[1], receiverB, COUNT));
    EXPECT_LE(b.DelivererCount(), 1u);
}

// Commands one at a time: the thread that takes one in delivers it, and a follower serves on
// while the call lasts longer than the watch, so the calls come from more than one thread; at
// the stop every thread still ends once, as a server thread for each role and as a deliverer
// for each deliverer started.
TEST_F(ReceiveTest, RolesChangeHandsAndEveryThreadEndsOnce) {
    CLogCapture logB;
    CRecordingReceiver receiverA;
    CThreadRecordingReceiver receiverB(std::chrono::milliseconds(2));
    auto pA = StartEngine(&receiverA, m_addrs[1]);
    {
        auto pB = StartEngine(&receiverB, m_addrs[2], &logB);
        for (uint16_t i = 0; i < 30; ++i) {
            ASSERT_TRUE(SendWithTicket(*pA, 64, i, m_addrs[2]));
            ASSERT_TRUE(WaitUntil([&] { return receiverB.CommandCount() == i + 1u; }));
        }
        EXPECT_TRUE(ConfirmedDeliveredOnce(receiverA, m_addrs[1], receiverB, 30));
        EXPECT_GE(receiverB.ThreadCount(), 2u);
        EXPECT_LE(pB->DelivererCount(), 8u);
    }
    EXPECT_EQ(logB.CountOf("Server thread with handle "), 1u);
    EXPECT_EQ(logB.CountOf("Deliverer thread with handle "),
              logB.CountOf("Delivery manager have created deliverer with handle "));
    EXPECT_EQ(logB.CountOf("forcedly"), 0u);
}

// While a receiver call blocks, another thread serves the socket: what comes meanwhile is
// confirmed, and delivered once the call returns. The followers' poll period is long, so that
// only the hand-over brings one to the socket.
TEST_F(ReceiveTest, ReceptionGoesOnWhileAReceiverCallBlocks) {
    CRecordingReceiver receiverA;
    auto pReceiverB = MakeCheckingReceiver();
    CRecordingReceiver& receiverB = *pReceiverB;
    QzrTimeouts timeouts = ShortTimeouts();
    timeouts.nDelivererPollPeriod = 60000;
    auto pA = StartEngine(&receiverA, m_addrs[1]);
    auto pB = StartEngine(&receiverB, m_addrs[2], nullptr, false, timeouts);
    // Commands before the hold, so that the threads stand by as they do while traffic flows.
    for (uint16_t i = 0; i < 20; ++i)
        ASSERT_TRUE(SendWithTicket(*pA, 64, i, m_addrs[2]));
    ASSERT_TRUE(WaitUntil([&] { return receiverB.CommandCount() == 20; }));
    receiverB.Hold();
    ASSERT_TRUE(SendWithTicket(*pA, 64, 20, m_addrs[2]));
    ASSERT_TRUE(WaitUntil([&] { return receiverB.HeldCount() == 1; }));
    ASSERT_TRUE(SendWithTicket(*pA, 64, 21, m_addrs[2]));
    EXPECT_TRUE(WaitUntil([&] { return pA->SentCommandCount() == 0; }));
    receiverB.Release();
    ASSERT_TRUE(WaitUntil([&] { return receiverB.CommandCount() == 22; }));
    EXPECT_TRUE(ConfirmedDeliveredOnce(receiverA, m_addrs[1], receiverB, 22));
}

// The server thread hands its role to a deliverer and, idle past its idle time, ends: the
// deliverer that serves now is no deliverer of the pool, so the next command must still find
// one (it used to be confirmed and never delivered, with every later one), also where the pool's
// limit is one thread, and after the sender restarted and the pool went idle once more: every
// command confirmed to the sender was delivered once and intact.
class IdleServerThreadTest : public ReceiveTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(IdleServerThreadTest, ACommandAfterTheServerThreadEndedIdleIsDelivered) {
    CRecordingReceiver receiverA;
    std::unique_ptr<CRecordingReceiver> pReceiverB = MakeCheckingReceiver();
    CRecordingReceiver& receiverB = *pReceiverB;
    QzrTimeouts timeouts = ShortTimeouts();
    timeouts.nDelivererIdleTime = 200;
    auto pA = StartEngine(&receiverA, m_addrs[1]);
    auto pB = std::make_unique<CQzrProtocol>(&receiverB, TEST_PORT, 1, &timeouts, nullptr,
                                             TEST_PACKET_DATA, GetParam(), m_addrs[2]);
    pB->Resume();
    CQzrCore& coreB = QzrCore(*pB);
    auto serverThreads = [&] {
        CSingleLock lock(coreB.m_csServers);
        return coreB.m_serverThreads.size();
    };
    // Whether a thread other than the one started as server thread holds the role.
    auto handedOver = [&] {
        CSingleLock servers(coreB.m_csServers);
        std::lock_guard<std::mutex> lock(coreB.m_mutexWake);
        return coreB.m_vacantRoles.empty() && coreB.m_roleHolders.size() == 1 &&
               coreB.m_serverThreads.size() == 1 &&
               coreB.m_roleHolders[0] != coreB.m_serverThreads[0];
    };
    // The first command starts a deliverer. While the next one's call blocks in the server
    // thread that took it in, the deliverer serves; a deliverer that polled the storage just
    // then takes the command itself instead, and the round is made again.
    uint16_t nCommand = 0;
    ASSERT_TRUE(SendWithTicket(*pA, 64, nCommand++, m_addrs[2]));
    for (int nRound = 0; nRound < 10 && serverThreads() != 0; ++nRound) {
        ASSERT_TRUE(WaitUntil([&] { return receiverB.ReturnedCount() == nCommand; }));
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> lock(coreB.m_mutexWake);
            return coreB.m_nFollowers >= 1;
        }));
        receiverB.Hold();
        ASSERT_TRUE(SendWithTicket(*pA, 64, nCommand++, m_addrs[2]));
        ASSERT_TRUE(WaitUntil([&] { return receiverB.HeldCount() == 1; }));
        bool bHandedOver = WaitUntil(handedOver, 500);
        receiverB.Release();
        if (bHandedOver)
            WaitUntil([&] { return serverThreads() == 0; }, 2000);
    }
    ASSERT_EQ(serverThreads(), 0u) << "the thread started as server thread did not end idle";
    for (uint16_t i = 0; i < 3; ++i, ++nCommand) {
        ASSERT_TRUE(SendWithTicket(*pA, 64, nCommand, m_addrs[2]));
        ASSERT_TRUE(WaitUntil([&] { return pA->SentCommandCount() == 0; }));
        ASSERT_TRUE(WaitUntil([&] { return receiverB.CommandCount() == nCommand + 1u; }, 3000))
            << "command " << nCommand << " confirmed and not delivered";
    }
    EXPECT_EQ(receiverA.ErrorCount(), 0u);
    EXPECT_LE(pB->DelivererCount(), GetParam());

    // The sender restarts (its notices delivered first), the receiver's pool goes idle again,
    // and the new sender's commands still arrive.
    pA->Suspend();
    ASSERT_TRUE(pA->WaitForDeliveries(5000));
    pA.reset();
    CRecordingReceiver receiverA2;
    pA = StartEngine(&receiverA2, m_addrs[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * timeouts.nDelivererIdleTime));
    for (uint16_t i = 0; i < 3; ++i, ++nCommand) {
        ASSERT_TRUE(SendWithTicket(*pA, 64 + 1000u * i, nCommand, m_addrs[2]));
        ASSERT_TRUE(WaitUntil([&] { return pA->SentCommandCount() == 0; }));
    }
    EXPECT_EQ(receiverA2.ErrorCount(), 0u);
    EXPECT_TRUE(
        ConfirmedDeliveredOnce({&receiverA, &receiverA2}, m_addrs[1], {&receiverB}, nCommand));
}

INSTANTIATE_TEST_SUITE_P(PoolLimits, IdleServerThreadTest, ::testing::Values(1, 8));

constexpr uint32_t SMALL_PACKET = 1447;  // data bytes of a packet that fits an Ethernet path

// The packets of one large command as a peer cut it, each a whole datagram.
std::vector<std::vector<uint8_t>> CommandPackets(uint16_t nCommand, uint32_t dwFirstId,
                                                 const std::vector<uint8_t>& data,
                                                 uint32_t nPacketData) {
    uint32_t nCount = static_cast<uint32_t>((data.size() + nPacketData - 1) / nPacketData);
    std::vector<std::vector<uint8_t>> packets;
    for (uint32_t n = 0; n < nCount; ++n) {
        size_t nOffset = size_t{n} * nPacketData;
        size_t nBytes = std::min<size_t>(nPacketData, data.size() - nOffset);
        std::vector<uint8_t> packet =
            HandMadePacket(nCommand, n, nCount, dwFirstId + n, data.size(), nBytes);
        std::memcpy(packet.data() + QZR_HEADER_SIZE, data.data() + nOffset, nBytes);
        packets.push_back(std::move(packet));
    }
    return packets;
}

std::vector<uint8_t> Payload(uint16_t nCommand, uint32_t nBytes) {
    std::vector<uint8_t> data(nBytes);
    FillPayload(data.data(), data.size(), PayloadKey(nCommand, nBytes));
    return data;
}

// Waits for the confirmations of n command packets at a hand-played peer.
size_t AwaitConfirmations(CRawUdpSocket& peer, size_t n) {
    size_t nSeen = 0;
    RawDatagram datagram;
    while (nSeen < n && peer.Receive(&datagram, 5000))
        nSeen += QzrHeader::Decode(datagram.data.data()).IsConfirmation() ? 1 : 0;
    return nSeen;
}

// A command whose next packets the engine expects in place gets, where the next one would land,
// a packet of another command of the same size instead: both arrive intact.
TEST_F(ReceiveTest, ADatagramThatLandsWhereItDoesNotBelongIsTakenAsItIs) {
    auto pReceiver = MakeCheckingReceiver();
    auto pEngine = StartEngine(pReceiver.get(), m_addrs[1]);
    CRawUdpSocket peer(m_addrs[2], TEST_PORT);
    constexpr uint32_t DATA = 20 * SMALL_PACKET;
    auto first = CommandPackets(1, 1000, Payload(1, DATA), SMALL_PACKET);
    auto second = CommandPackets(2, 5000, Payload(2, DATA), SMALL_PACKET);
    for (size_t n = 0; n < 5; ++n)
        ASSERT_TRUE(peer.SendTo(first[n], m_addrs[1], TEST_PORT));
    ASSERT_EQ(AwaitConfirmations(peer, 5), 5u);
    // The engine now expects packet 5 of the first command: packet 5 of the second comes.
    ASSERT_TRUE(peer.SendTo(second[5], m_addrs[1], TEST_PORT));
    ASSERT_EQ(AwaitConfirmations(peer, 1), 1u);
    for (size_t n = 5; n < first.size(); ++n)
        ASSERT_TRUE(peer.SendTo(first[n], m_addrs[1], TEST_PORT));
    for (size_t n = 0; n < second.size(); ++n) {
        if (n == 5)
            continue;
        ASSERT_TRUE(peer.SendTo(second[n], m_addrs[1], TEST_PORT));
    }
    ASSERT_TRUE(WaitUntil([&] { return pReceiver->CommandCount() == 2; }));
    for (uint16_t nCommand : {uint16_t{1}, uint16_t{2}}) {
        DeliveryTally tally = Tally(*pReceiver, nCommand, m_addrs[2], DATA);
        EXPECT_EQ(tally.nTimes, 1u) << "command " << nCommand;
        EXPECT_TRUE(tally.bAllIntact) << "command " << nCommand;
    }
}

// Packets that come out of order where others were expected are placed where they belong, also
// when they are taken in together with the ones that do land in place: the engine is suspended
// meanwhile, so that one receive step takes them all.
TEST_F(ReceiveTest, PacketsOutOfOrderAmongThoseThatLandArePlacedWhereTheyBelong) {
    auto pReceiver = MakeCheckingReceiver();
    auto pEngine = StartEngine(pReceiver.get(), m_addrs[1]);
    CRawUdpSocket peer(m_addrs[2], TEST_PORT);
    constexpr uint32_t DATA = 30 * SMALL_PACKET - 5;
    auto packets = CommandPackets(4, 9000, Payload(4, DATA), SMALL_PACKET);
    for (size_t n = 0; n < 5; ++n)
        ASSERT_TRUE(peer.SendTo(packets[n], m_addrs[1], TEST_PORT));
    ASSERT_EQ(AwaitConfirmations(peer, 5), 5u);
    pEngine->m_bSuspended = true;
    // Taken in by its server thread's next look, still before the suspension: let it pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t order[] = {6, 5, 8, 7, 9, 10, 12, 11};
    for (size_t n : order)
        ASSERT_TRUE(peer.SendTo(packets[n], m_addrs[1], TEST_PORT));
    pEngine->m_bSuspended = false;
    ASSERT_EQ(AwaitConfirmations(peer, std::size(order)), std::size(order));
    for (size_t n = 13; n < packets.size(); ++n)
        ASSERT_TRUE(peer.SendTo(packets[n], m_addrs[1], TEST_PORT));
    ASSERT_TRUE(WaitUntil([&] { return pReceiver->CommandCount() == 1; }));
    DeliveryTally tally = Tally(*pReceiver, 4, m_addrs[2], DATA);
    EXPECT_EQ(tally.nTimes, 1u);
    EXPECT_TRUE(tally.bAllIntact);
}

// A peer that has the system cut its sends into packets (UDP GSO) reaches the engine with
// dozens of packets in one datagram, in groups of the size the engine expects and of others.
TEST_F(ReceiveTest, PacketsCoalescedByTheSystemArriveIntact) {
    auto pReceiver = MakeCheckingReceiver();
    auto pEngine = StartEngine(pReceiver.get(), m_addrs[1]);
    platform::Socket sock = platform::CreateDatagramSocket();
    ASSERT_NE(sock, platform::INVALID_SOCKET);
    ASSERT_TRUE(platform::Bind(sock, m_addrs[2].ToSocketAddress(TEST_PORT)));
    int nSegment = QZR_HEADER_SIZE + SMALL_PACKET;
    if (setsockopt(sock, SOL_UDP, UDP_SEGMENT, &nSegment, sizeof(nSegment)) != 0) {
        platform::CloseSocket(sock);
        GTEST_SKIP() << "the system cannot segment sends: " << platform::LastError();
    }
    constexpr uint32_t DATA = 500 * SMALL_PACKET - 300;
    auto packets = CommandPackets(3, 70000, Payload(3, DATA), SMALL_PACKET);
    // Groups of 44 (a full coalesced datagram), then of 10, and the short last packet alone.
    const size_t groups[] = {44, 44, 10, 44, 30, 44, 44, 44, 44, 44, 44, 44, 19, 1};
    size_t nNext = 0;
    for (size_t nGroup : groups) {
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < nGroup; ++i, ++nNext)
            joined.insert(joined.end(), packets[nNext].begin(), packets[nNext].end());
        ASSERT_EQ(platform::SendTo(sock, joined.data(), joined.size(),
                                   m_addrs[1].ToSocketAddress(TEST_PORT)),
                  static_cast<ssize_t>(joined.size()))
            << platform::LastError();
        // Paced a little, so that a small receive buffer of the engine drops nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(nNext, packets.size());
    ASSERT_TRUE(WaitUntil([&] { return pReceiver->CommandCount() == 1; }));
    DeliveryTally tally = Tally(*pReceiver, 3, m_addrs[2], DATA);
    EXPECT_EQ(tally.nTimes, 1u);
    EXPECT_TRUE(tally.bAllIntact);
    platform::CloseSocket(sock);
}

}  // namespace
