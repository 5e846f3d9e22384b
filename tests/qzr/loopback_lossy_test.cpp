// Two engines that meet only through the lossy relay: every command arrives exactly once and
// intact although datagrams are dropped, duplicated and reordered on the way.

#include "confirmed_delivered.h"
#include "loopback_support.h"
#include "tools/lossy_relay.h"

namespace {

// Runs two engines against each other through a relay that loses, copies and swaps datagrams, then
// compares what each receiver recorded with what was sent. Each side sends to the relay address on
// its own side, and the other side sees the command come from the relay's far address, so the
// tallies look for RelayB at B and RelayA at A. Sending ends before checking starts: a test first
// waits until the sender has nothing unconfirmed, then until the receiver has the commands.
class LossyLinkTest : public CRelayedPairTest {};

TEST_F(LossyLinkTest, HundredsOfMixedCommandsEachDeliveredOnceIntact) {
    CLossyRelay relay(AddrA(), RelayA(), RelayB(), AddrB(), TEST_PORT,
                      {.dLoss = 0.1, .dDuplicate = 0.1, .dReorder = 0.1, .nSeed = 7});
    auto pA = StartEngine(m_pReceiverA.get(), AddrA());
    auto pB = StartEngine(m_pReceiverB.get(), AddrB());
    const uint32_t sizes[] = {0, 1, 25, 1000, 65399, 65400, 65401, 140000, 400000};
    const uint8_t options[] = {0, 0, UniqueCmd, 0, DelAfterError};
    constexpr uint16_t COMMANDS = 300;
    auto sizeOf = [&](uint16_t i) { return sizes[(i * 7u) % std::size(sizes)]; };
    for (uint16_t i = 0; i < COMMANDS; ++i) {
        uint8_t nOptions = options[i % std::size(options)];
        ASSERT_TRUE(SendWithTicket(*pA, sizeOf(i), i, RelayA(), nOptions));
        if (i % 3 == 0) {
            ASSERT_TRUE(SendWithTicket(*pB, sizeOf(i), static_cast<uint16_t>(10000 + i), RelayB(),
                                       nOptions));
        }
    }
    ASSERT_TRUE(WaitUntil(
        [&] { return pA->SentCommandCount() == 0 && pB->SentCommandCount() == 0; }, 120000))
        << pA->SentCommandCount() << " and " << pB->SentCommandCount() << " still unconfirmed";
    // Every command confirmed, each once at its receiver; and nothing else arrived.
    EXPECT_TRUE(ConfirmedDeliveredOnce(*m_pReceiverA, RelayB(), *m_pReceiverB, COMMANDS));
    EXPECT_TRUE(ConfirmedDeliveredOnce(*m_pReceiverB, RelayA(), *m_pReceiverA, COMMANDS / 3));
    EXPECT_EQ(m_pReceiverB->CommandCount(), COMMANDS);
    EXPECT_EQ(m_pReceiverA->CommandCount(), COMMANDS / 3);
    EXPECT_EQ(m_pReceiverA->ErrorCount() + m_pReceiverB->ErrorCount(), 0u);
    EXPECT_EQ(pB->LargeCommandCount(), 0u);
    LossyRelayCounters counters = relay.Counters();
    EXPECT_GT(counters.nDropped, 0u);
    EXPECT_GT(counters.nDuplicated, 0u);
    EXPECT_GT(counters.nReordered, 0u);
    EXPECT_GT(pA->RetransmissionCount(), 0u);
}

// The first packets of a peer's first command lost or overtaken: the command must still come
// whole, never be taken as received before it is.
TEST_F(LossyLinkTest, FirstCommandSurvivesReorderedStart) {
    for (uint32_t nSeed = 1; nSeed <= 8; ++nSeed) {
        CTestAddresses addrs;
        NetAddress a = addrs[1], ra = addrs[2], rb = addrs[3], b = addrs[4];
        auto pReceiverA = MakeCheckingReceiver();
        auto pReceiverB = MakeCheckingReceiver();
        CLossyRelay relay(a, ra, rb, b, TEST_PORT,
                          {.dLoss = 0.2, .dReorder = 0.5, .nReorderDepth = 4, .nSeed = nSeed});
        auto pA = StartEngine(pReceiverA.get(), a);
        auto pB = StartEngine(pReceiverB.get(), b);
        ASSERT_TRUE(SendWithTicket(*pA, 4 * 65400 + 9, 42, ra));
        ASSERT_TRUE(WaitUntil([&] { return pA->SentCommandCount() == 0; }, 30000))
            << "seed " << nSeed;
        ASSERT_TRUE(WaitUntil([&] { return pReceiverB->CommandCount() == 1; })) << "seed " << nSeed;
        EXPECT_TRUE(ConfirmedDeliveredOnce(*pReceiverA, rb, *pReceiverB, 1)) << "seed " << nSeed;
        EXPECT_EQ(pReceiverA->ErrorCount(), 0u) << "seed " << nSeed;
    }
}

}  // namespace
