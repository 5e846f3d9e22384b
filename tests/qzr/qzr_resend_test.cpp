// The resend check: the doubling schedule, the give-up at the eighth retransmission, NoResend,
// DelAfterError, and give-ups owed to a later run. Each run is made due by moving the packets'
// last transmission back by their wait, so the schedule is followed step by step; the bound on
// a command's outcome is followed with the tick moved on by hand.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qzr/platform/tick.h"
#include "qzr_unit_support.h"

namespace {

uint32_t Backoff(CUnitEngine& unit, size_t nEntry = 0) {
    CSingleLock lock(unit.Core().m_csSent);
    auto it = unit.Core().m_sentCommands.begin();
    std::advance(it, static_cast<long>(nEntry));
    return it->pPackets[0].nBackoff;
}

void SendSmall(CUnitEngine& unit, uint16_t nCommand, uint8_t bOptions) {
    unit.engine.Send(new CDataBuffer(10, true, QZR_HEADER_SIZE, UNIT_PACKET_DATA), nCommand,
                     unit.Peer(), bOptions, true);
}

struct ScheduleCase {
    const char* pName;
    uint8_t bOptions;
};

class ResendScheduleTest : public testing::TestWithParam<ScheduleCase> {};

TEST_P(ResendScheduleTest, DoublesTheWaitAndGivesUpAtTheEighthDueCheck) {
    const uint8_t bOptions = GetParam().bOptions;
    const bool bResend = !(bOptions & NoResend);
    CUnitEngine unit(4, LongWait());
    SendSmall(unit, 5, bOptions);
    // Not due yet: the first wait is one session time-out.
    unit.Core().ResendCommands();
    EXPECT_EQ(unit.engine.RetransmissionCount(), 0u);
    for (uint32_t nCheck = 1; nCheck <= 7; ++nCheck) {
        MakeDue(unit);
        unit.Core().ResendCommands();
        EXPECT_EQ(unit.engine.RetransmissionCount(), bResend ? nCheck : 0u);
        EXPECT_EQ(Backoff(unit), 1u << nCheck);
        EXPECT_EQ(unit.engine.GiveUpCount(), 0u);
    }
    MakeDue(unit);
    unit.Core().ResendCommands();
    EXPECT_EQ(unit.engine.RetransmissionCount(), bResend ? 8u : 0u);
    EXPECT_EQ(unit.engine.GiveUpCount(), 1u);
    ASSERT_TRUE(WaitUntil([&] { return unit.receiver.ErrorCount(NETERR_UNDELIVERED) == 1; }));
    ReceivedError error = unit.receiver.Errors()[0];
    EXPECT_EQ(error.nCommand, 5);
    EXPECT_EQ(error.addr, unit.Peer());
    EXPECT_EQ(unit.log.CountOf("is to be resent to " + AddressText(unit.Peer())),
              bResend ? 8u : 0u);
    EXPECT_EQ(unit.log.CountOf("Send packet"), bResend ? 9u : 1u);

    if (bOptions & DelAfterError) {
        EXPECT_EQ(unit.engine.SentCommandCount(), 0u);
        EXPECT_EQ(unit.log.CountOf(
                      "is delete from sent commands storage after generating error delivery"),
                  1u);
        return;
    }
    // Kept: the capped schedule goes on, with another error at each due check.
    EXPECT_EQ(unit.engine.SentCommandCount(), 1u);
    for (uint32_t nCheck = 9; nCheck <= 16; ++nCheck) {
        MakeDue(unit);
        unit.Core().ResendCommands();
    }
    EXPECT_EQ(Backoff(unit), 0x4000u);
    EXPECT_EQ(unit.engine.GiveUpCount(), 9u);
}

INSTANTIATE_TEST_SUITE_P(
    Options, ResendScheduleTest,
    testing::Values(ScheduleCase{"plain", 0}, ScheduleCase{"del_after_error", DelAfterError},
                    ScheduleCase{"no_resend", NoResend},
                    ScheduleCase{"no_resend_del_after_error", NoResend | DelAfterError}),
    [](const testing::TestParamInfo<ScheduleCase>& param) {
        return std::string(param.param.pName);
    });

TEST(ResendTest, ConfirmedPacketIsNeverResent) {
    CUnitEngine unit(4, LongWait());
    SendSmall(unit, 5, 0);
    {
        CSingleLock lock(unit.Core().m_csSent);
        unit.Core().m_sentCommands.front().pPackets[0].bConfirmed = true;
    }
    MakeDue(unit);
    unit.Core().ResendCommands();
    EXPECT_EQ(unit.engine.RetransmissionCount(), 0u);
}

// Two commands whose schedules line up reach the give-up in one run; the second's error is
// owed and comes at the very next run, even when nothing is due then.
class OwedErrorTest : public testing::TestWithParam<uint8_t> {};

TEST_P(OwedErrorTest, HeldBackGiveUpComesAtTheNextRun) {
    const uint8_t bOptions = GetParam();
    CUnitEngine unit(4, LongWait());
    SendSmall(unit, 1, bOptions);
    SendSmall(unit, 2, bOptions);
    for (int nCheck = 1; nCheck <= 8; ++nCheck) {
        MakeDue(unit);
        unit.Core().ResendCommands();
    }
    EXPECT_EQ(unit.engine.GiveUpCount(), 1u);
    unit.Core().ResendCommands();
    EXPECT_EQ(unit.engine.GiveUpCount(), 2u);
    ASSERT_TRUE(WaitUntil([&] { return unit.receiver.ErrorCount(NETERR_UNDELIVERED) == 2; }));
    std::vector<ReceivedError> errors = unit.receiver.Errors();
    EXPECT_NE(errors[0].nCommand, errors[1].nCommand);
    EXPECT_EQ(unit.engine.SentCommandCount(), (bOptions & DelAfterError) ? 0u : 2u);
    // Once paid, nothing more is owed.
    unit.Core().ResendCommands();
    EXPECT_EQ(unit.engine.GiveUpCount(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Options, OwedErrorTest,
                         testing::Values(uint8_t{0}, uint8_t{DelAfterError}));

TEST(ResendTest, MeasuredTimeOutSetsTheFirstWait) {
    // The default is also the least time-out: below the round trip measured here.
    QzrTimeouts timeouts = ShortTimeouts();
    timeouts.nDefaultTimeout = 50;
    CUnitEngine unit(4, timeouts);
    SendSmall(unit, 4, 0);
    QzrHeader first;
    {
        CSingleLock lock(unit.Core().m_csSent);
        first = unit.Core().m_sentCommands.front().sentHeader;
    }
    // A round trip of at least 100 ms: a time-out of about three of them.
    platform::AdvanceTickForTest(100);
    Dispatch(unit.engine, Datagram(ConfirmationOf(first)), unit.Peer());
    ASSERT_EQ(unit.engine.SentCommandCount(), 0u);
    uint32_t nTimeout = unit.Core().GetTimeout(unit.Peer(), false);
    ASSERT_GE(nTimeout, 300u);
    ASSERT_LT(nTimeout, 1000u);
    SendSmall(unit, 5, 0);
    auto waitedFor = [&](uint32_t nMillis) {
        CSingleLock lock(unit.Core().m_csSent);
        unit.Core().m_sentCommands.front().pPackets[0].dwLastSent =
            platform::GetTickCount() - nMillis;
    };
    waitedFor(nTimeout / 2);
    unit.Core().ResendCommands();
    EXPECT_EQ(unit.engine.RetransmissionCount(), 0u);
    waitedFor(nTimeout + 1);
    unit.Core().ResendCommands();
    EXPECT_EQ(unit.engine.RetransmissionCount(), 1u);
}

// A packet resent because later ones were confirmed waits a whole time-out from that
// retransmission, not from the transmission that was lost.
TEST(ResendTest, SkippedPacketResentEarlyWaitsFromItsRetransmission) {
    CUnitEngine unit(4, LongWait());
    unit.engine.Send(new CDataBuffer(5 * UNIT_PACKET_DATA, true, QZR_HEADER_SIZE, UNIT_PACKET_DATA),
                     5, unit.Peer(), 0, true);
    QzrHeader first;
    {
        CSingleLock lock(unit.Core().m_csSent);
        first = unit.Core().m_sentCommands.front().sentHeader;
    }
    const uint32_t nTimeout = unit.Core().GetTimeout(unit.Peer(), false);
    platform::AdvanceTickForTest(nTimeout / 2);
    for (uint32_t k = 1; k < 5; ++k) {
        QzrHeader packet = first;
        packet.dwNumber = k;
        packet.dwId += k;
        Dispatch(unit.engine, Datagram(ConfirmationOf(packet)), unit.Peer());
    }
    ASSERT_EQ(unit.engine.RetransmissionCount(), 1u);
    ASSERT_EQ(unit.engine.SentCommandCount(), 1u);
    // Past the lost transmission's time-out, within the retransmission's.
    platform::AdvanceTickForTest(nTimeout / 2 + 2);
    unit.Core().ResendCommands();
    EXPECT_EQ(unit.engine.RetransmissionCount(), 1u);
    platform::AdvanceTickForTest(nTimeout / 2);
    unit.Core().ResendCommands();
    EXPECT_EQ(unit.engine.RetransmissionCount(), 2u);
}

// Packets missing before the destination's last transmission when that is confirmed: nothing
// later can overtake them, so they are resent at once instead of waiting for a probe. Not while
// a later transmission may still be confirmed, nor when the last one is what is missing.
struct TailCase {
    const char* pName;
    std::vector<uint32_t> confirmed;  // packets of the five confirmed, in this order
    bool bLaterCommand;               // a one-packet command transmitted after the five
    uint64_t nResent;
};

class TailLossTest : public testing::TestWithParam<TailCase> {};

TEST_P(TailLossTest, LastTransmissionConfirmedResendsWhatItOvertook) {
    const TailCase& tail = GetParam();
    CUnitEngine unit(4, LongWait());
    unit.engine.Send(new CDataBuffer(5 * UNIT_PACKET_DATA, true, QZR_HEADER_SIZE, UNIT_PACKET_DATA),
                     5, unit.Peer(), 0, true);
    if (tail.bLaterCommand)
        SendSmall(unit, 6, 0);
    QzrHeader first;
    {
        CSingleLock lock(unit.Core().m_csSent);
        first = unit.Core().m_sentCommands.front().sentHeader;
    }
    for (uint32_t k : tail.confirmed) {
        QzrHeader packet = first;
        packet.dwNumber = k;
        packet.dwId += k;
        Dispatch(unit.engine, Datagram(ConfirmationOf(packet)), unit.Peer());
    }
    EXPECT_EQ(unit.engine.RetransmissionCount(), tail.nResent);
    EXPECT_EQ(unit.engine.SentCommandCount(), tail.bLaterCommand ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TailLossTest,
                         testing::Values(TailCase{"OneMissing", {0, 1, 2, 4}, false, 1},
                                         TailCase{"TwoMissing", {0, 1, 4}, false, 2},
                                         TailCase{"LastMissing", {0, 1, 2, 3}, false, 0},
                                         TailCase{"LaterCommandStillOut", {0, 1, 2, 4}, true, 0}),
                         [](const testing::TestParamInfo<TailCase>& param) {
                             return std::string(param.param.pName);
                         });

// A NoResend packet that is due was lost for good: it no longer holds its destination's window,
// so a command waiting behind it goes out at that check, not at the give-up.
TEST(ResendTest, DueNoResendPacketsFreeTheWindow) {
    CUnitEngine unit(4, LongWait());
    unit.engine.Send(
        new CDataBuffer(400 * UNIT_PACKET_DATA, true, QZR_HEADER_SIZE, UNIT_PACKET_DATA), 5,
        unit.Peer(), NoResend, true);
    unit.engine.Send(new CDataBuffer(UNIT_PACKET_DATA, true, QZR_HEADER_SIZE, UNIT_PACKET_DATA), 6,
                     unit.Peer(), 0, true);
    auto bWaiting = [&] {
        CSingleLock lock(unit.Core().m_csSent);
        return unit.Core().m_sentCommands.back().nNextUnsent == 0;
    };
    ASSERT_TRUE(bWaiting());
    MakeDue(unit);
    unit.Core().ResendCommands();
    EXPECT_FALSE(bWaiting());
    EXPECT_EQ(unit.engine.RetransmissionCount(), 0u);
    EXPECT_EQ(unit.engine.GiveUpCount(), 0u);
}

// How often the bound's tests run the resend check, in ms of the moved tick: the engines'
// nResendCheckPeriod.
constexpr uint32_t CHECK_STEP = 5;
// The longest time-out the bound's tests allow.
constexpr uint32_t MAX_TIMEOUT = 20;

QzrTimeouts CappedTimeouts() {
    QzrTimeouts timeouts = ShortTimeouts();
    timeouts.nResendCheckPeriod = CHECK_STEP;
    timeouts.nMaxTimeout = MAX_TIMEOUT;
    return timeouts;
}

uint64_t SendWithTicket(CUnitEngine& unit, uint32_t nPackets, uint16_t nCommand, uint8_t bOptions) {
    uint64_t nTicket = 0;
    unit.engine.Send(
        new CDataBuffer(nPackets * UNIT_PACKET_DATA, true, QZR_HEADER_SIZE, UNIT_PACKET_DATA),
        nCommand, unit.Peer(), bOptions, true, nTicket);
    return nTicket;
}

// The command's outcome is known: given up (kept, or deleted with DelAfterError); none of
// these tests confirms it.
bool HasOutcome(CUnitEngine& unit, uint64_t nTicket) {
    QzrProgress progress;
    return !unit.engine.GetProgress(nTicket, &progress) || progress.bGivenUp;
}

// Moves the tick on a check step at a time, running the resend check, until the command has
// its outcome or nLimit ms have passed since tick dwFrom; the ms since dwFrom, if it came. The
// tick also goes on in real time, which a slow run adds.
std::optional<uint32_t> OutcomeWithin(CUnitEngine& unit, uint64_t nTicket, uint32_t dwFrom,
                                      uint32_t nLimit) {
    for (;;) {
        uint32_t nElapsed = platform::TickElapsed(platform::GetTickCount(), dwFrom);
        if (HasOutcome(unit, nTicket))
            return nElapsed;
        if (nElapsed > nLimit)
            return std::nullopt;
        platform::AdvanceTickForTest(CHECK_STEP);
        unit.Core().ResendCommands();
    }
}

void ExpectReported(CUnitEngine& unit, uint64_t nTicket) {
    EXPECT_TRUE(WaitUntil([&] { return unit.receiver.HasError(NETERR_UNDELIVERED, nTicket); }));
}

// A peer that held its confirmations back (a long queue, or on purpose) and then vanished: its
// round trips give no bound, the time-out has one, and so has the give-up, 255 time-outs.
struct SlowPeerCase {
    const char* pName;
    uint32_t nDelay;  // ms the peer held its one confirmation back
    uint8_t bOptions;
};

void PrintTo(const SlowPeerCase& c, std::ostream* pOs) {
    *pOs << c.pName;
}

class SlowPeerTest : public testing::TestWithParam<SlowPeerCase> {};

TEST_P(SlowPeerTest, GiveUpComesWithinTheCappedTimeOuts) {
    const SlowPeerCase& c = GetParam();
    CUnitEngine unit(4, CappedTimeouts());
    SendSmall(unit, 4, 0);
    QzrHeader first;
    {
        CSingleLock lock(unit.Core().m_csSent);
        first = unit.Core().m_sentCommands.front().sentHeader;
    }
    platform::AdvanceTickForTest(c.nDelay);
    Dispatch(unit.engine, Datagram(ConfirmationOf(first)), unit.Peer());
    ASSERT_EQ(unit.engine.SentCommandCount(), 0u);
    QzrPeerFigures figures;
    ASSERT_TRUE(unit.engine.GetPeerFigures(unit.Peer(), &figures));
    ASSERT_GE(figures.nRttMicros, uint64_t{c.nDelay} * 1000);

    uint32_t dwSent = platform::GetTickCount();
    uint64_t nTicket = SendWithTicket(unit, 3, 5, c.bOptions);
    std::optional<uint32_t> nTaken =
        OutcomeWithin(unit, nTicket, dwSent, 255 * MAX_TIMEOUT + 9 * CHECK_STEP);
    ASSERT_TRUE(nTaken.has_value()) << "time-out " << unit.Core().GetTimeout(unit.Peer(), false);
    // The doubling schedule stays whole: eight due checks, each up to a check late.
    EXPECT_GE(*nTaken, 255 * MAX_TIMEOUT);
    EXPECT_LE(*nTaken, 255 * MAX_TIMEOUT + 9 * CHECK_STEP);
    EXPECT_EQ(unit.engine.SentCommandCount(), (c.bOptions & DelAfterError) ? 0u : 1u);
    ExpectReported(unit, nTicket);
}

INSTANTIATE_TEST_SUITE_P(Cases, SlowPeerTest,
                         testing::Values(SlowPeerCase{"five_seconds", 5000, 0},
                                         SlowPeerCase{"two_minutes_del_after_error", 120000,
                                                      DelAfterError}),
                         [](const testing::TestParamInfo<SlowPeerCase>& param) {
                             return std::string(param.param.pName);
                         });

// A command queued behind a long transfer to a peer that confirms it slowly waits as long as
// the transfer goes on; once the peer falls silent with the window's packets still out, the
// window may never open for it again, and its outcome comes as a packet's would have: within
// 255 time-outs (and one more for a packet of it sent late) of the peer's last confirmation,
// or of its Send when the peer was never heard.
struct QueuedCase {
    const char* pName;
    uint32_t nProgress;  // ms the peer confirms the transfer, a packet per check, before silence
    uint8_t bOptions;    // of the queued command
};

void PrintTo(const QueuedCase& c, std::ostream* pOs) {
    *pOs << c.pName;
}

// Long enough to queue behind the rest of a long command.
constexpr uint32_t QUEUED_PACKETS = 10;

uint32_t SentPackets(CUnitEngine& unit, uint64_t nTicket) {
    QzrProgress progress;
    return unit.engine.GetProgress(nTicket, &progress) ? progress.nSentPackets : 0;
}

class QueuedBehindTest : public testing::TestWithParam<QueuedCase> {};

TEST_P(QueuedBehindTest, OutcomeComesWithinTheGiveUpOfTheLastConfirmation) {
    const QueuedCase& c = GetParam();
    CUnitEngine unit(4, CappedTimeouts());
    // Far more than the window can take in the test's time.
    uint64_t nTransfer = SendWithTicket(unit, 6000, 3, 0);
    // The queued command's Send, then each confirmation: where its wait starts.
    uint32_t dwFrom = platform::GetTickCount();
    uint64_t nQueued = SendWithTicket(unit, QUEUED_PACKETS, 4, c.bOptions);
    CQzrCore& core = unit.Core();
    ASSERT_EQ(SentPackets(unit, nQueued), 0u);
    for (uint32_t nElapsed = 0; nElapsed < c.nProgress; nElapsed += CHECK_STEP) {
        platform::AdvanceTickForTest(CHECK_STEP);
        QzrHeader header;
        {
            CSingleLock lock(core.m_csSent);
            const QzrSentCommand& entry = *core.m_sentByTicket.at(nTransfer);
            ASSERT_TRUE(entry.pPackets[entry.nFirstUnconfirmed].bSent);
            header = entry.HeaderOf(entry.nFirstUnconfirmed);
        }
        dwFrom = platform::GetTickCount();
        Dispatch(unit.engine, Datagram(ConfirmationOf(header)), unit.Peer());
        core.ResendCommands();
        ASSERT_FALSE(HasOutcome(unit, nQueued)) << "at " << nElapsed << " ms of progress";
    }
    ASSERT_EQ(SentPackets(unit, nQueued), 0u);
    uint32_t nTimeout = core.GetTimeout(unit.Peer(), false);
    std::optional<uint32_t> nTaken = OutcomeWithin(unit, nQueued, dwFrom, 2 * 256 * MAX_TIMEOUT);
    ASSERT_TRUE(nTaken.has_value());
    EXPECT_GE(*nTaken, 255 * nTimeout);
    EXPECT_LE(*nTaken, 256 * nTimeout + 9 * CHECK_STEP);
    // The window never opened for it.
    EXPECT_EQ(SentPackets(unit, nQueued), 0u);
    EXPECT_EQ(unit.engine.SentCommandCount(), (c.bOptions & DelAfterError) ? 1u : 2u);
    ExpectReported(unit, nQueued);
}

INSTANTIATE_TEST_SUITE_P(Cases, QueuedBehindTest,
                         testing::Values(QueuedCase{"never_heard", 0, 0},
                                         QueuedCase{"silent_after_progress", 300 * MAX_TIMEOUT, 0},
                                         QueuedCase{"silent_after_progress_del_after_error",
                                                    300 * MAX_TIMEOUT, DelAfterError}),
                         [](const testing::TestParamInfo<QueuedCase>& param) {
                             return std::string(param.param.pName);
                         });

// A command queued behind one to a peer silent from the start goes out when that one's packets
// are given up and leave the window, long after its own wait began: its packets take up the
// schedule its wait had reached, and its outcome still comes within 256 time-outs of its Send.
TEST(ResendTest, PacketsSentLateKeepTheirCommandsSchedule) {
    CUnitEngine unit(4, CappedTimeouts());
    uint64_t nFirst = SendWithTicket(unit, 100, 3, 0);
    ASSERT_EQ(SentPackets(unit, nFirst), 100u);
    const uint32_t nTimeout = unit.Core().GetTimeout(unit.Peer(), false);
    for (uint32_t nElapsed = 0; nElapsed < 200 * nTimeout; nElapsed += CHECK_STEP) {
        platform::AdvanceTickForTest(CHECK_STEP);
        unit.Core().ResendCommands();
    }
    uint32_t dwSent = platform::GetTickCount();
    uint64_t nQueued = SendWithTicket(unit, QUEUED_PACKETS, 4, 0);
    ASSERT_EQ(SentPackets(unit, nQueued), 0u);
    std::optional<uint32_t> nTaken = OutcomeWithin(unit, nQueued, dwSent, 2 * 256 * nTimeout);
    ASSERT_TRUE(nTaken.has_value());
    EXPECT_EQ(SentPackets(unit, nQueued), QUEUED_PACKETS);
    EXPECT_GE(*nTaken, 255 * nTimeout);
    EXPECT_LE(*nTaken, 256 * nTimeout + 9 * CHECK_STEP);
    ExpectReported(unit, nQueued);
}

}  // namespace
