// The sender's window: a large command between two engines whose receive buffers keep the
// system's default size, directly and through a lossy link; packets waiting for the window are
// never due; a peer that stops confirming mid-command is still given up on schedule.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "qzr/platform/tick.h"
#include "qzr_unit_support.h"
#include "tools/lossy_relay.h"
#include "tools/payload.h"

namespace {

// Against a default receive buffer, which holds about three full packets.
constexpr uint32_t LARGE_COMMAND = 64u << 20;
constexpr uint16_t FULL = 65400;
constexpr uint16_t COMMAND = 77;

uint64_t KeyOf(uint16_t nCommand, NetAddress, int64_t nSize) {
    return (uint64_t{nCommand} << 40) ^ static_cast<uint64_t>(nSize);
}

// Two engines on addresses 1 and 4 of one group with default receive buffers; the relay, when
// there is one, sits on addresses 2 and 3.
struct CEnginePair {
    explicit CEnginePair(const QzrTimeouts& given = QzrTimeouts{})
        : timeouts(given),
          receiverA(false, KeyOf),
          receiverB(false, KeyOf),
          a(&receiverA, SettingsAt(addrs[1])),
          b(&receiverB, SettingsAt(addrs[4])) {
        a.m_bSuspended = false;
        b.m_bSuspended = false;
    }
    QzrSettings SettingsAt(NetAddress addr) const {
        QzrSettings settings;
        settings.nPort = TEST_PORT;
        settings.addrLocal = addr;
        settings.nMaxPacketData = FULL;
        settings.nMaxDeliverers = 8;
        settings.timeouts = timeouts;
        settings.nReceiveBuffer = 0;
        return settings;
    }
    bool Send(uint32_t nBytes, NetAddress to) {
        return a.Send(MakePayloadBuffer(nBytes, KeyOf(COMMAND, to, nBytes), true, FULL), COMMAND,
                      to, 0, true);
    }

    CTestAddresses addrs;
    QzrTimeouts timeouts;
    CRecordingReceiver receiverA;
    CRecordingReceiver receiverB;
    CQzrProtocol a;
    CQzrProtocol b;
};

void ExpectOneIntactDelivery(const CRecordingReceiver& receiver, NetAddress from) {
    std::vector<ReceivedCommand> commands = receiver.Commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].nCommand, COMMAND);
    EXPECT_EQ(commands[0].addr, from);
    EXPECT_EQ(commands[0].nSize, LARGE_COMMAND);
    EXPECT_TRUE(commands[0].bIntact);
}

TEST(WindowTest, LargeCommandArrivesThroughADefaultReceiveBuffer) {
    CEnginePair pair;
    ASSERT_TRUE(pair.Send(LARGE_COMMAND, pair.addrs[4]));
    ASSERT_TRUE(WaitUntil([&] { return pair.receiverB.CommandCount() == 1; }, 60000));
    ExpectOneIntactDelivery(pair.receiverB, pair.addrs[1]);
    ASSERT_TRUE(WaitUntil([&] { return pair.a.SentCommandCount() == 0; }));
    EXPECT_EQ(pair.a.GiveUpCount(), 0u);
    EXPECT_EQ(pair.receiverA.ErrorCount(), 0u);
}

TEST(WindowTest, LargeCommandArrivesThroughALossyLink) {
    CEnginePair pair;
    LossyRelaySettings settings;
    settings.dLoss = 0.05;
    settings.dDuplicate = 0.01;
    settings.dReorder = 0.01;
    CLossyRelay relay(pair.addrs[1], pair.addrs[2], pair.addrs[3], pair.addrs[4], TEST_PORT,
                      settings);
    ASSERT_TRUE(pair.Send(LARGE_COMMAND, pair.addrs[2]));
    ASSERT_TRUE(WaitUntil([&] { return pair.receiverB.CommandCount() == 1; }, 60000));
    ExpectOneIntactDelivery(pair.receiverB, pair.addrs[3]);
    ASSERT_TRUE(WaitUntil([&] { return pair.a.SentCommandCount() == 0; }, 30000));
    EXPECT_EQ(pair.a.GiveUpCount(), 0u);
    EXPECT_GT(relay.Counters().nDropped, 0u);
    EXPECT_GT(pair.a.RetransmissionCount(), 0u);
}

TEST(WindowTest, SmallCommandDoesNotWaitForTheRestOfALargeOne) {
    CEnginePair pair(ShortTimeouts());
    ASSERT_TRUE(pair.Send(LARGE_COMMAND, pair.addrs[4]));
    constexpr uint16_t SMALL = COMMAND + 1;
    ASSERT_TRUE(pair.a.Send(MakePayloadBuffer(100, KeyOf(SMALL, pair.addrs[4], 100), true, FULL),
                            SMALL, pair.addrs[4], 0, true));
    ASSERT_TRUE(WaitUntil([&] { return pair.receiverB.CommandCount() == 2; }, 60000));
    std::vector<ReceivedCommand> commands = pair.receiverB.Commands();
    EXPECT_EQ(commands[0].nCommand, SMALL);
    EXPECT_EQ(commands[1].nCommand, COMMAND);
    EXPECT_TRUE(commands[0].bIntact && commands[1].bIntact);
}

TEST(WindowTest, WaitingPacketsAreNeitherDueNorGivenUpBeforeTheyAreSent) {
    // A wait long enough that only the packets aged by hand below are ever due.
    QzrTimeouts timeouts = ShortTimeouts();
    timeouts.nDefaultTimeout = 60000;
    CUnitEngine unit(4, timeouts);
    unit.engine.Send(
        new CDataBuffer(400 * UNIT_PACKET_DATA, true, QZR_HEADER_SIZE, UNIT_PACKET_DATA), 3,
        unit.Peer(), 0, true);
    CQzrCore& core = unit.Core();
    uint32_t nSentAtFirst = 0;
    for (int nRun = 1; nRun <= 8; ++nRun) {
        CSingleLock lock(core.m_csSent);
        QzrSentCommand& entry = core.m_sentCommands.front();
        if (nRun == 1)
            nSentAtFirst = entry.nNextUnsent;
        // Every packet looks long overdue, sent or not.
        for (uint32_t i = 0; i < entry.nPackets; ++i)
            entry.pPackets[i].dwLastSent = platform::GetTickCount() - 0x40000000;
        lock.Unlock();
        core.ResendCommands();
    }
    // Nothing is due now, and the command's other packets owe nothing for the run they shared.
    core.ResendCommands();
    CSingleLock lock(core.m_csSent);
    const QzrSentCommand& entry = core.m_sentCommands.front();
    ASSERT_GT(entry.nPackets, nSentAtFirst);
    uint64_t nResends = 0;
    for (uint32_t i = 0; i < entry.nPackets; ++i) {
        const QzrSentPacket& packet = entry.pPackets[i];
        EXPECT_EQ(packet.bSent, i < entry.nNextUnsent) << i;
        if (!packet.bSent) {
            EXPECT_EQ(packet.nBackoff, 1u) << i;
            EXPECT_FALSE(packet.bResent) << i;
        }
        for (uint32_t n = packet.nBackoff; n > 1; n /= 2)
            ++nResends;
    }
    // Every retransmission belongs to a due check of a packet that had been sent; the shrunk
    // window held some back, but none the eighth, the give-up's own. That check gave the first
    // window up, once for the command, and only then made room for the packets behind it,
    // whose wait starts now.
    EXPECT_LE(unit.engine.RetransmissionCount(), nResends);
    EXPECT_GE(unit.engine.RetransmissionCount(), nSentAtFirst);
    EXPECT_EQ(unit.engine.GiveUpCount(), 1u);
    ASSERT_GT(entry.nNextUnsent, nSentAtFirst);
    EXPECT_EQ(entry.pPackets[nSentAtFirst].nBackoff, 1u);
    EXPECT_EQ(entry.pPackets[nSentAtFirst - 1].nBackoff, 256u);
}

// The peer is played by hand: it confirms the first packets it gets and then falls silent.
TEST(WindowTest, PeerThatStopsConfirmingMidCommandIsGivenUp) {
    CUnitEngine unit(4, ShortTimeouts(), FULL, 1);
    platform::Socket sock = platform::CreateDatagramSocket();
    ASSERT_TRUE(platform::Bind(sock, unit.Peer().ToSocketAddress(TEST_PORT)));
    ASSERT_TRUE(unit.engine.Send(new CDataBuffer(4u << 20, true, QZR_HEADER_SIZE, FULL), COMMAND,
                                 unit.Peer(), 0, true));
    constexpr int CONFIRMED = 20;
    std::vector<uint8_t> buffer(QZR_HEADER_SIZE + FULL);
    for (int nConfirmed = 0; nConfirmed < CONFIRMED;) {
        ASSERT_EQ(platform::WaitReadable(sock, 10000), 1);
        sockaddr_in from{};
        ASSERT_GT(platform::ReceiveFrom(sock, buffer.data(), buffer.size(), &from), 0);
        std::vector<uint8_t> confirmation =
            Datagram(ConfirmationOf(QzrHeader::Decode(buffer.data())));
        platform::SendTo(sock, confirmation.data(), confirmation.size(),
                         unit.Self().ToSocketAddress(TEST_PORT));
        ++nConfirmed;
    }
    ASSERT_TRUE(
        WaitUntil([&] { return unit.receiver.ErrorCount(NETERR_UNDELIVERED) >= 1; }, 30000));
    ReceivedError error = unit.receiver.Errors()[0];
    EXPECT_EQ(error.nType, NETERR_UNDELIVERED);
    EXPECT_EQ(error.nCommand, COMMAND);
    EXPECT_EQ(error.addr, unit.Peer());
    // Given up at the eighth retransmission of the packets left hanging; the command stays.
    EXPECT_GE(unit.engine.RetransmissionCount(), 8u);
    EXPECT_EQ(unit.engine.SentCommandCount(), 1u);
    {
        CSingleLock lock(unit.Core().m_csSent);
        const QzrSentCommand& entry = unit.Core().m_sentCommands.front();
        EXPECT_GT(entry.nFirstUnconfirmed, 0u);
        EXPECT_LT(entry.nNextUnsent, entry.nPackets);
    }
    platform::CloseSocket(sock);
}

// The last packets of a command are lost on their first way: no later packet can show the loss,
// and the time-out before a round trip is measured is made far too long to help.
TEST(WindowTest, LostTailIsProbedWithoutWaitingForTheTimeOut) {
    QzrTimeouts timeouts = ShortTimeouts();
    timeouts.nDefaultTimeout = 60000;
    CUnitEngine unit(4, timeouts, FULL, 1);
    platform::Socket sock = platform::CreateDatagramSocket();
    ASSERT_TRUE(platform::Bind(sock, unit.Peer().ToSocketAddress(TEST_PORT)));
    constexpr uint32_t PACKETS = 12;
    ASSERT_TRUE(unit.engine.Send(new CDataBuffer(PACKETS * FULL, true, QZR_HEADER_SIZE, FULL),
                                 COMMAND, unit.Peer(), 0, true));
    std::vector<uint8_t> buffer(QZR_HEADER_SIZE + FULL);
    std::vector<bool> seen(PACKETS, false);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (unit.engine.SentCommandCount() != 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the tail was never resent";
        if (platform::WaitReadable(sock, 20) != 1)
            continue;
        sockaddr_in from{};
        ASSERT_GT(platform::ReceiveFrom(sock, buffer.data(), buffer.size(), &from), 0);
        QzrHeader header = QzrHeader::Decode(buffer.data());
        ASSERT_LT(header.dwNumber, PACKETS);
        bool bFirstOfTail = header.dwNumber + 2 >= PACKETS && !seen[header.dwNumber];
        seen[header.dwNumber] = true;
        if (bFirstOfTail)
            continue;
        std::vector<uint8_t> confirmation = Datagram(ConfirmationOf(header));
        platform::SendTo(sock, confirmation.data(), confirmation.size(),
                         unit.Self().ToSocketAddress(TEST_PORT));
    }
    EXPECT_GE(unit.engine.RetransmissionCount(), 2u);
    EXPECT_EQ(unit.engine.GiveUpCount(), 0u);
    platform::CloseSocket(sock);
}

// Packets that waited for the window are stamped when they go out, even when the confirmation
// that lets them go had to wait for the sent commands storage first.
TEST(WindowTest, WaitingPacketsAreStampedWhenTheyGoOut) {
    CUnitEngine unit;
    CQzrCore& core = unit.Core();
    unit.engine.Send(
        new CDataBuffer(400 * UNIT_PACKET_DATA, true, QZR_HEADER_SIZE, UNIT_PACKET_DATA), 3,
        unit.Peer(), 0, true);
    QzrHeader first;
    uint32_t nSent = 0;
    {
        CSingleLock lock(core.m_csSent);
        first = core.m_sentCommands.front().sentHeader;
        nSent = core.m_sentCommands.front().nNextUnsent;
    }
    ASSERT_LT(nSent, 400u);
    CSingleLock held(core.m_csSent);
    std::thread confirmer(
        [&] { Dispatch(unit.engine, Datagram(ConfirmationOf(first)), unit.Peer()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint32_t dwReleased = platform::GetTickCount();
    held.Unlock();
    confirmer.join();
    CSingleLock lock(core.m_csSent);
    const QzrSentCommand& entry = core.m_sentCommands.front();
    ASSERT_GT(entry.nNextUnsent, nSent);
    for (uint32_t i = nSent; i < entry.nNextUnsent; ++i) {
        EXPECT_LT(platform::TickElapsed(entry.pPackets[i].dwFirstSent, dwReleased), 0x80000000u)
            << i;
        EXPECT_EQ(entry.pPackets[i].dwLastSent, entry.pPackets[i].dwFirstSent) << i;
    }
}

// A due round finds a whole window lost: the window shrinks, and the retransmissions go out as
// the shrunk window allows, the rest as confirmations make room, each packet once.
TEST(WindowTest, DueRetransmissionsKeepToTheShrunkWindow) {
    QzrTimeouts timeouts = ShortTimeouts();
    timeouts.nDefaultTimeout = 60000;
    CUnitEngine unit(4, timeouts);
    CQzrCore& core = unit.Core();
    unit.engine.Send(
        new CDataBuffer(400 * UNIT_PACKET_DATA, true, QZR_HEADER_SIZE, UNIT_PACKET_DATA), 3,
        unit.Peer(), 0, true);
    uint32_t nSent = 0;
    {
        CSingleLock lock(core.m_csSent);
        QzrSentCommand& entry = core.m_sentCommands.front();
        nSent = entry.nNextUnsent;
        for (uint32_t i = 0; i < nSent; ++i)
            entry.pPackets[i].dwLastSent = platform::GetTickCount() - 0x40000000;
    }
    core.ResendCommands();
    uint64_t nPacketBytes = QZR_HEADER_SIZE + UNIT_PACKET_DATA;
    {
        CSingleLock lock(core.m_csSent);
        const QzrWindow& window = core.m_windows.at(unit.Peer().NetworkOrder());
        EXPECT_LE(unit.engine.RetransmissionCount() * nPacketBytes, window.Window());
        EXPECT_LT(unit.engine.RetransmissionCount(), nSent);
        EXPECT_GT(unit.engine.RetransmissionCount(), 0u);
        const QzrSentCommand& entry = core.m_sentCommands.front();
        EXPECT_EQ(entry.nNextUnsent, nSent);
        for (uint32_t i = 0; i < nSent; ++i)
            EXPECT_EQ(entry.pPackets[i].nBackoff, 2u) << i;
    }
    // The peer confirms whatever was resent; the held-back retransmissions follow, in order.
    QzrHeader first;
    {
        CSingleLock lock(core.m_csSent);
        first = core.m_sentCommands.front().sentHeader;
    }
    std::vector<bool> confirmed(nSent, false);
    for (int nRound = 0; nRound < 100 && unit.engine.RetransmissionCount() < nSent; ++nRound) {
        std::vector<uint32_t> resent;
        {
            CSingleLock lock(core.m_csSent);
            const QzrSentCommand& entry = core.m_sentCommands.front();
            for (uint32_t i = 0; i < nSent; ++i)
                if (entry.pPackets[i].bResent && !confirmed[i])
                    resent.push_back(i);
        }
        for (uint32_t i : resent) {
            QzrHeader header = first;
            header.dwNumber = i;
            header.dwId = first.dwId + i;
            Dispatch(unit.engine, Datagram(ConfirmationOf(header)), unit.Peer());
            confirmed[i] = true;
        }
    }
    EXPECT_EQ(unit.engine.RetransmissionCount(), nSent);
    EXPECT_EQ(unit.engine.GiveUpCount(), 0u);
}

}  // namespace
