// Sending-side faults: a probe that read its tick before the lock, command codes that look like
// confirmations, and a receiver slower than its sender.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "loopback_support.h"
#include "qzr/platform/tick.h"
#include "qzr_unit_support.h"

namespace {

// Progress made while the prober waited for m_csSent is newer than a tick read before the wait;
// the elapsed time must not wrap into a stall.
TEST(SendFaultsTest, ProgressMadeWhileTheProbeWaitsForTheLockIsNoStall) {
    CUnitEngine unit;
    CQzrCore& core = unit.Core();
    ASSERT_TRUE(unit.engine.Send(new CDataBuffer(10, true, QZR_HEADER_SIZE, UNIT_PACKET_DATA), 1,
                                 unit.Peer(), 0, true));
    std::thread prober;
    {
        CSingleLock sent(core.m_csSent);
        QzrDestination& window = core.WindowOf(unit.Peer().NetworkOrder());
        ASSERT_GT(window.InFlight(), 0u);
        // Heard from, with a probe wait of many seconds, so that only a wrapped elapsed time
        // ends it.
        QzrConfirmed confirmed;
        confirmed.nBytes = 100;
        confirmed.nRttMicros = 10'000'000;
        window.OnConfirmed(confirmed, platform::GetTickCount(), platform::GetTickMicros());
        prober = std::thread([&] { core.ProbeStalledWindows(); });
        // Time for the prober to reach the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        window.OnConfirmed(confirmed, platform::GetTickCount(), platform::GetTickMicros());
    }
    prober.join();
    EXPECT_EQ(unit.engine.RetransmissionCount(), 0u);
    EXPECT_EQ(unit.log.CountOf("is to be resent"), 0u);
}

// A code with bit 15 set would be taken for a confirmation by the receiver.
struct CodeCase {
    uint16_t nCommand;
    bool bAutoDelete;
};

void PrintTo(const CodeCase& c, std::ostream* pOs) {
    *pOs << c.nCommand << (c.bAutoDelete ? ", auto-deleted" : ", kept");
}

class ConfirmationCodeTest : public testing::TestWithParam<CodeCase> {};

TEST_P(ConfirmationCodeTest, IsRefusedBeforeAnythingIsSentOrStored) {
    const CodeCase& c = GetParam();
    std::atomic<bool> bDeleted{false};
    std::unique_ptr<CWatchedBuffer> pKept;  // the caller's buffer outlives the engine
    CUnitEngine unit;
    auto* pBuffer = new CWatchedBuffer(10, c.bAutoDelete, &bDeleted);
    if (!c.bAutoDelete)
        pKept.reset(pBuffer);
    EXPECT_FALSE(unit.engine.Send(pBuffer, c.nCommand, unit.Peer(), 0, true));
    EXPECT_EQ(bDeleted.load(), c.bAutoDelete);
    EXPECT_EQ(unit.engine.SentCommandCount(), 0u);
    EXPECT_EQ(unit.engine.SessionCount(), 0u);
    EXPECT_EQ(unit.log.CountOf("Send packet"), 0u);
    EXPECT_EQ(unit.log.CountOf("refused: bit 15"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Codes, ConfirmationCodeTest,
                         testing::Values(CodeCase{QZR_CONFIRMATION, true},
                                         CodeCase{QZR_CONFIRMATION | 1, false},
                                         CodeCase{0xFFFF, true}));

// Lets held receiver calls go on every way out of a test, before the engines stop.
struct CReleaseOnExit {
    ~CReleaseOnExit() { receiver.Release(); }
    CRecordingReceiver& receiver;
};

TEST(SendFaultsTest, AReceiverThatFallsBehindHoldsTheSenderBackAndLosesNothing) {
    constexpr uint16_t COMMANDS = 40;
    constexpr uint32_t SIZE = 2000;
    constexpr uint64_t LIMIT = 5 * SIZE;
    CTestAddresses addrs;
    // Resends every few tens of milliseconds until round trips are measured.
    QzrTimeouts timeouts = ShortTimeouts();
    timeouts.nDefaultTimeout = 50;
    std::unique_ptr<CRecordingReceiver> pReceiverA = MakeCheckingReceiver();
    std::unique_ptr<CRecordingReceiver> pReceiverB = MakeCheckingReceiver();
    CLogCapture logB;
    pReceiverB->Hold();
    std::unique_ptr<CQzrProtocol> pB =
        StartEngine(pReceiverB.get(), addrs[2], &logB, false, timeouts);
    std::unique_ptr<CQzrProtocol> pA =
        StartEngine(pReceiverA.get(), addrs[1], nullptr, false, timeouts);
    CReleaseOnExit release{*pReceiverB};
    CQzrCore& coreB = QzrCore(*pB);
    EXPECT_EQ(coreB.m_nDeliveryBacklogLimit.load(), uint64_t{256} << 20);
    pB->SetDeliveryBacklogLimit(LIMIT);

    for (uint16_t nCommand = 1; nCommand <= COMMANDS; ++nCommand)
        ASSERT_TRUE(SendPayload(*pA, SIZE, nCommand, addrs[2]));
    // Held until the first resends were dropped too: a packet is dropped so only while the
    // waiting commands reach the bound. The thread that queued them may take one off at once to
    // deliver it, so the bound itself may be seen only for a moment; never more than it.
    uint64_t nMostQueued = 0;
    ASSERT_TRUE(WaitUntil([&] {
        nMostQueued = std::max(nMostQueued, coreB.m_nQueuedCommandBytes.load());
        return logB.CountOf("dropped: deliveries waiting for the receiver") >= COMMANDS;
    }));
    EXPECT_GE(nMostQueued, LIMIT - SIZE);
    EXPECT_LE(nMostQueued, LIMIT + SIZE);
    EXPECT_EQ(pReceiverB->CommandCount(), 0u);

    pReceiverB->Release();
    ASSERT_TRUE(WaitUntil(
        [&] { return pReceiverB->CommandCount() >= COMMANDS && pA->SentCommandCount() == 0; },
        30000));
    for (uint16_t nCommand = 1; nCommand <= COMMANDS; ++nCommand) {
        DeliveryTally tally = Tally(*pReceiverB, nCommand, addrs[1], SIZE);
        EXPECT_EQ(tally.nTimes, 1u) << nCommand;
        EXPECT_TRUE(tally.bAllIntact) << nCommand;
    }
    EXPECT_EQ(pA->GiveUpCount(), 0u);
    EXPECT_EQ(pReceiverA->ErrorCount(), 0u);
    EXPECT_EQ(coreB.m_nQueuedCommandBytes.load(), 0u);
}

}  // namespace
