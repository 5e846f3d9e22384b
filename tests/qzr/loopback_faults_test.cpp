// Faults during a run: the receiver suspended and resumed in the middle of a burst, the sender
// killed in the middle of a command and started again, the receiver's port closed and opened
// again. Nothing that was confirmed may be lost.

#include "confirmed_delivered.h"
#include "loopback_support.h"
#include "tools/lossy_relay.h"
#include "tools/raw_udp.h"

namespace {

class FaultTest : public ::testing::Test {
protected:
    NetAddress AddrA() const { return m_addrs[1]; }
    NetAddress RelayA() const { return m_addrs[2]; }
    NetAddress RelayB() const { return m_addrs[3]; }
    NetAddress AddrB() const { return m_addrs[4]; }

    static uint32_t SizeOf(uint16_t i) {
        const uint32_t sizes[] = {0, 10, 65400, 65401, 300000, 1000};
        return sizes[i % std::size(sizes)];
    }

    CTestAddresses m_addrs;
    CLossyRelay m_relay{
        AddrA(), RelayA(),  RelayB(),
        AddrB(), TEST_PORT, {.dLoss = 0.1, .dDuplicate = 0.05, .dReorder = 0.05, .nSeed = 3}};
    std::unique_ptr<CRecordingReceiver> m_pReceiverA = MakeCheckingReceiver();
    std::unique_ptr<CRecordingReceiver> m_pReceiverB = MakeCheckingReceiver();
};

TEST_F(FaultTest, ReceiverSuspendedAndResumedDuringABurst) {
    auto pA = StartEngine(m_pReceiverA.get(), AddrA());
    auto pB = StartEngine(m_pReceiverB.get(), AddrB());
    constexpr uint16_t COMMANDS = 120;
    for (uint16_t i = 0; i < COMMANDS; ++i) {
        ASSERT_TRUE(SendWithTicket(*pA, SizeOf(i), i, RelayA()));
        if (i == COMMANDS / 3)
            pB->m_bSuspended = true;
        if (i == 2 * COMMANDS / 3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            pB->m_bSuspended = false;
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return pA->SentCommandCount() == 0; }, 60000));
    EXPECT_TRUE(ConfirmedDeliveredOnce(*m_pReceiverA, RelayB(), *m_pReceiverB, COMMANDS));
    EXPECT_EQ(m_pReceiverB->CommandCount(), COMMANDS);
    EXPECT_EQ(m_pReceiverA->ErrorCount(), 0u);
}

TEST_F(FaultTest, SenderKilledMidCommandAndStartedAgain) {
    auto pB = StartEngine(m_pReceiverB.get(), AddrB());
    auto pA = StartEngine(m_pReceiverA.get(), AddrA());
    ASSERT_TRUE(SendWithTicket(*pA, 10, 1, RelayA()));
    ASSERT_TRUE(WaitUntil([&] { return Tally(*m_pReceiverB, 1, RelayB(), 10).nTimes == 1; }));
    ASSERT_TRUE(SendWithTicket(*pA, 8 << 20, 2, RelayA()));
    // Gone while its large command is half way across.
    ASSERT_TRUE(WaitUntil([&] { return pB->LargeCommandCount() == 1; }));
    pA.reset();
    auto pReceiverA2 = MakeCheckingReceiver();
    pA = StartEngine(pReceiverA2.get(), AddrA());
    for (uint16_t i = 10; i < 40; ++i)
        ASSERT_TRUE(SendWithTicket(*pA, SizeOf(i), i, RelayA()));
    ASSERT_TRUE(WaitUntil([&] { return pA->SentCommandCount() == 0; }, 60000));
    // The first engine may have gone before it heard of command 1, never of the one cut short;
    // the second hears of all it sent.
    const size_t nHeardByTheFirst = m_pReceiverA->Confirmations().size();
    EXPECT_TRUE(ConfirmedDeliveredOnce({m_pReceiverA.get(), pReceiverA2.get()}, RelayB(),
                                       {m_pReceiverB.get()}, nHeardByTheFirst + 30));
    EXPECT_EQ(Tally(*m_pReceiverB, 1, RelayB(), 10).nTimes, 1u);
    EXPECT_EQ(Tally(*m_pReceiverB, 2, RelayB(), 8 << 20).nTimes, 0u);
    EXPECT_EQ(pReceiverA2->ErrorCount(), 0u);
}

// Every command is delivered by the old receiver or the new one, or reported undelivered.
TEST_F(FaultTest, ReceiverPortClosedAndOpenedAgain) {
    auto pA = StartEngine(m_pReceiverA.get(), AddrA());
    auto pB = StartEngine(m_pReceiverB.get(), AddrB());
    auto pReceiverB2 = MakeCheckingReceiver();
    constexpr uint16_t COMMANDS = 120;
    for (uint16_t i = 0; i < COMMANDS; ++i) {
        ASSERT_TRUE(SendWithTicket(*pA, SizeOf(i), i, RelayA(), DelAfterError));
        if (i == COMMANDS / 2) {
            // What the old receiver confirmed reaches its application before it goes: queued
            // deliveries are dropped at shut-down by design, which is not the fault looked for.
            pB->m_bSuspended = true;
            ASSERT_TRUE(WaitUntil(
                [&] { return pB->DeliveryCount() == 0 && pB->BusyDelivererCount() == 0; }));
            pB.reset();
            pB = StartEngine(pReceiverB2.get(), AddrB());
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return pA->SentCommandCount() == 0; }, 60000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (uint16_t i = 0; i < COMMANDS; ++i) {
        DeliveryTally before = Tally(*m_pReceiverB, i, RelayB(), SizeOf(i));
        DeliveryTally after = Tally(*pReceiverB2, i, RelayB(), SizeOf(i));
        bool bReported = false;
        for (const ReceivedError& e : m_pReceiverA->Errors())
            bReported = bReported || e.nCommand == i;
        EXPECT_TRUE(before.nTimes + after.nTimes >= 1 || bReported)
            << "command " << i << " of " << SizeOf(i) << " bytes lost silently";
        EXPECT_LE(after.nTimes, 1u) << "command " << i;
        EXPECT_TRUE(before.bAllIntact && after.bAllIntact) << "command " << i;
    }
    // What was confirmed was delivered by the old receiver or the new one, by neither twice.
    EXPECT_TRUE(ConfirmedDeliveredOnce({m_pReceiverA.get()}, RelayB(),
                                       {m_pReceiverB.get(), pReceiverB2.get()}));
}

// The first command's packet lost, the second command overtakes it: once the first arrives and
// starts the session, a retransmission of the second is a duplicate like any other.
TEST(LateSessionStartTest, CommandThatOvertookTheStartIsNotDeliveredAgain) {
    CTestAddresses addrs;
    auto pReceiver = MakeCheckingReceiver();
    auto pEngine = StartEngine(pReceiver.get(), addrs[1]);
    CRawUdpSocket peer(addrs[2], TEST_PORT);
    const std::vector<uint8_t> datagrams[] = {
        HandMadePacket(1, 0, 1, 11, 3, 3),                // the second command, first to arrive
        HandMadePacket(0, 0, 1, 10, 3, 3, StartSession),  // the first, late
        HandMadePacket(1, 0, 1, 11, 3, 3),                // the second again: a duplicate
        HandMadePacket(2, 0, 1, 12, 3, 3),                // the third
    };
    for (const std::vector<uint8_t>& datagram : datagrams) {
        ASSERT_TRUE(peer.SendTo(datagram, addrs[1], TEST_PORT));
        RawDatagram confirmation;
        ASSERT_TRUE(peer.Receive(&confirmation, 5000));
    }
    ASSERT_TRUE(WaitUntil([&] { return pReceiver->CommandCount() >= 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (uint16_t nCommand = 0; nCommand < 3; ++nCommand) {
        EXPECT_EQ(Tally(*pReceiver, nCommand, addrs[2], 3).nTimes, 1u) << "command " << nCommand;
    }
}

// A restarted peer's second command overtakes its first, session-starting one. Numbered
// before the old numbering's start, it cannot belong to it: it is taken (and remembered) as a
// new numbering's, whose start then arrives.
TEST(LateSessionStartTest, RestartedPeersOvertakingCommandIsNotLost) {
    CTestAddresses addrs;
    auto pReceiver = MakeCheckingReceiver();
    auto pEngine = StartEngine(pReceiver.get(), addrs[1]);
    CRawUdpSocket peer(addrs[2], TEST_PORT);
    const std::vector<uint8_t> datagrams[] = {
        HandMadePacket(0, 0, 1, 1000, 3, 3, StartSession),  // before the restart
        HandMadePacket(5, 0, 1, 11, 3, 3),                  // after it: the second command first
        HandMadePacket(4, 0, 1, 10, 3, 3, StartSession),    // then the first
    };
    for (const std::vector<uint8_t>& datagram : datagrams) {
        ASSERT_TRUE(peer.SendTo(datagram, addrs[1], TEST_PORT));
        RawDatagram confirmation;
        // Whatever is confirmed, its sender takes as delivered.
        ASSERT_TRUE(peer.Receive(&confirmation, 5000));
    }
    WaitUntil([&] { return pReceiver->CommandCount() >= 3; }, 2000);
    for (uint16_t nCommand : {uint16_t{0}, uint16_t{4}, uint16_t{5}}) {
        EXPECT_EQ(Tally(*pReceiver, nCommand, addrs[2], 3).nTimes, 1u) << "command " << nCommand;
    }
}

}  // namespace
