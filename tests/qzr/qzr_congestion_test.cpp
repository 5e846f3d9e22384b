// Congestion control: the window's answer to loss and to a rising round trip, driven alone with
// the time passed in; and the engine's probes of a stalled destination, with the tick moved on
// by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "qzr/platform/tick.h"
#include "qzr/qzr_congestion.h"
#include "qzr_unit_support.h"

namespace {

constexpr uint64_t FULL = 65400 + QZR_HEADER_SIZE;
constexpr uint64_t SMALL = 1447 + QZR_HEADER_SIZE;  // a packet cut to a 1500-byte MTU
constexpr uint64_t ROUND_BYTES = uint64_t{1} << 20;

// One destination's congestion control on a path the test makes up: each round trip a
// mebibyte of packets goes out at once and comes back after nRttMicros, some of it lost.
struct CPath {
    // True when a loss of this round trip reduced the window.
    bool Round(uint64_t nBytes, uint64_t nRttMicros, uint32_t nLost = 0) {
        uint64_t nPackets = ROUND_BYTES / nBytes;
        std::vector<uint64_t> sequences;
        for (uint64_t n = 0; n < nPackets; ++n) {
            sequences.push_back(congestion.OnTransmit());
            congestion.OnEnterFlight(nBytes, dwNow, false);
        }
        dwNow += static_cast<uint32_t>(nRttMicros / 1000);
        bool bReduced = false;
        for (uint64_t n = 0; n < nPackets; ++n) {
            congestion.OnLeaveFlight(nBytes);
            // Losses spread over the round trip, found as the packets after them come back.
            if (nLost > 0 && n % (nPackets / nLost) == 1) {
                bReduced = congestion.OnLoss(sequences[n], true) || bReduced;
                continue;
            }
            congestion.OnConfirmed({nBytes, sequences[n], nRttMicros, true}, dwNow);
        }
        return bReduced;
    }

    CQzrCongestion congestion;
    uint32_t dwNow = 0;
};

struct LossCase {
    const char* pName;
    uint64_t nBytes;
    uint64_t nRttAfter;  // microseconds; the path starts at 40 ms
    uint32_t nLost;      // packets lost per round trip
    bool bReduced;
};

void PrintTo(const LossCase& c, std::ostream* pOs) {
    *pOs << c.pName;
}

class LossTest : public testing::TestWithParam<LossCase> {};

TEST_P(LossTest, ReducesTheWindowOnlyWhenTheLossLooksLikeCongestion) {
    const LossCase& c = GetParam();
    CPath path;
    for (int n = 0; n < 30; ++n)
        ASSERT_FALSE(path.Round(c.nBytes, 40000));
    uint64_t nBefore = path.congestion.Window();
    bool bReduced = false;
    for (int n = 0; n < 10; ++n)
        bReduced = path.Round(c.nBytes, c.nRttAfter, c.nLost) || bReduced;
    EXPECT_EQ(bReduced, c.bReduced);
    if (!c.bReduced) {
        EXPECT_GE(path.congestion.Window(), nBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LossTest,
    testing::Values(LossCase{"random_loss_steady_rtt", FULL, 40000, 1, false},
                    LossCase{"random_loss_steady_rtt_small_packets", SMALL, 40000, 7, false},
                    LossCase{"random_loss_rtt_within_jitter", SMALL, 42000, 7, false},
                    LossCase{"rtt_rises", FULL, 80000, 1, true},
                    LossCase{"rtt_rises_small_packets", SMALL, 80000, 7, true},
                    LossCase{"heavy_loss_steady_rtt", SMALL, 40000, 140, true}),
    [](const testing::TestParamInfo<LossCase>& param) { return std::string(param.param.pName); });

// A queue that builds shows in the round trips of packets of any size: the window stops growing
// and comes down, with no loss at all.
class DelayBrakeTest : public testing::TestWithParam<uint64_t> {};

TEST_P(DelayBrakeTest, ShrinksTheWindowWhenTheRoundTripRises) {
    CPath path;
    for (int n = 0; n < 30; ++n)
        path.Round(GetParam(), 40000);
    uint64_t nBefore = path.congestion.Window();
    path.Round(GetParam(), 80000);
    EXPECT_LT(path.congestion.Window(), nBefore);
    EXPECT_LE(path.congestion.Threshold(), nBefore);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DelayBrakeTest, testing::Values(FULL, SMALL));

// One reduction per episode: a packet sent before it was lost to the same congestion.
TEST(CongestionTest, ReducesOncePerEpisode) {
    CPath path;
    for (int n = 0; n < 30; ++n)
        path.Round(SMALL, 40000);
    path.Round(SMALL, 80000);
    uint64_t nEarlier = path.congestion.OnTransmit();
    uint64_t nLater = path.congestion.OnTransmit();
    uint64_t nWindow = path.congestion.Window();
    EXPECT_TRUE(path.congestion.OnLoss(nLater, true));
    EXPECT_EQ(path.congestion.Window(), std::max(nWindow / 2, CQzrCongestion::MIN_WINDOW));
    EXPECT_FALSE(path.congestion.OnLoss(nEarlier, true));
    EXPECT_TRUE(path.congestion.OnLoss(path.congestion.OnTransmit(), true));
}

// The engine, with no server threads: probes happen when the test calls for them.

QzrHeader StoredFirst(CUnitEngine& unit) {
    CSingleLock lock(unit.Core().m_csSent);
    return unit.Core().m_sentCommands.front().sentHeader;
}

void Confirm(CUnitEngine& unit, QzrHeader first, uint32_t dwNumber) {
    first.dwNumber = dwNumber;
    first.dwId += dwNumber;
    Dispatch(unit.engine, Datagram(ConfirmationOf(first)), unit.Peer());
}

// Runs the resend check until the command's unconfirmed packets are given up; nothing of the
// destination is in flight then.
void GiveUpUnconfirmed(CUnitEngine& unit) {
    CQzrCore& core = unit.Core();
    for (int nCheck = 0; nCheck < 8; ++nCheck) {
        {
            CSingleLock lock(core.m_csSent);
            for (QzrSentCommand& entry : core.m_sentCommands)
                for (uint32_t i = 0; i < entry.nPackets; ++i) {
                    QzrSentPacket& packet = entry.pPackets[i];
                    packet.dwLastSent = platform::GetTickCount() -
                                        core.GetTimeout(entry.addr, false) * packet.nBackoff - 1;
                }
        }
        core.ResendCommands();
    }
    CSingleLock lock(core.m_csSent);
    ASSERT_EQ(core.WindowOf(unit.Peer().NetworkOrder()).InFlight(), 0u);
}

// What the resend schedule holds of each packet: probes must leave it as it is.
std::vector<std::pair<uint32_t, uint32_t>> Schedule(CUnitEngine& unit) {
    CSingleLock lock(unit.Core().m_csSent);
    const QzrSentCommand& entry = unit.Core().m_sentCommands.front();
    std::vector<std::pair<uint32_t, uint32_t>> schedule;
    for (uint32_t i = 0; i < entry.nPackets; ++i)
        schedule.emplace_back(entry.pPackets[i].nBackoff, entry.pPackets[i].dwLastSent);
    return schedule;
}

struct ProbeCase {
    const char* pName;
    bool bHeard;    // the peer confirmed a packet before it fell silent
    bool bGivenUp;  // its other packets were given up, so none is in flight
};

void PrintTo(const ProbeCase& c, std::ostream* pOs) {
    *pOs << c.pName;
}

class ProbeTest : public testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeTest, GoesOnPastFourProbesAtABoundedInterval) {
    const ProbeCase& c = GetParam();
    CUnitEngine unit(4, LongWait());
    unit.engine.Send(new CDataBuffer(2500, true, QZR_HEADER_SIZE, UNIT_PACKET_DATA), 4, unit.Peer(),
                     0, true);
    if (c.bHeard) {
        platform::AdvanceTickForTest(50);
        Confirm(unit, StoredFirst(unit), 0);
    }
    if (c.bGivenUp)
        GiveUpUnconfirmed(unit);
    uint64_t nBefore = unit.engine.RetransmissionCount();
    uint64_t nGiveUps = unit.engine.GiveUpCount();
    auto schedule = Schedule(unit);
    constexpr uint64_t STEPS = 12;
    for (uint64_t nStep = 0; nStep < STEPS; ++nStep) {
        // Well within the first interval (two round trips and a little): nothing.
        platform::AdvanceTickForTest(50);
        unit.Core().ProbeStalledWindows();
        EXPECT_EQ(unit.engine.RetransmissionCount(), nBefore + (c.bHeard ? nStep : 0));
        // Past the longest interval, about a second: one probe.
        platform::AdvanceTickForTest(1000);
        unit.Core().ProbeStalledWindows();
    }
    EXPECT_EQ(unit.engine.RetransmissionCount(), nBefore + (c.bHeard ? STEPS : 0));
    EXPECT_EQ(Schedule(unit), schedule);
    EXPECT_EQ(unit.engine.GiveUpCount(), nGiveUps);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProbeTest,
                         testing::Values(ProbeCase{"in_flight", true, false},
                                         ProbeCase{"given_up", true, true},
                                         ProbeCase{"never_heard", false, false},
                                         ProbeCase{"never_heard_given_up", false, true}),
                         [](const testing::TestParamInfo<ProbeCase>& param) {
                             return std::string(param.param.pName);
                         });

// The answer to a probe shows the path is back: what went before it and is still unconfirmed
// was lost and goes again at once, not at its next due check.
class RecoveryTest : public testing::TestWithParam<bool> {};

TEST_P(RecoveryTest, AnsweredProbeBringsBackWhatWentBeforeIt) {
    const bool bGivenUp = GetParam();
    CUnitEngine unit(4, LongWait());
    unit.engine.Send(new CDataBuffer(3500, true, QZR_HEADER_SIZE, UNIT_PACKET_DATA), 4, unit.Peer(),
                     0, true);
    QzrHeader first = StoredFirst(unit);
    platform::AdvanceTickForTest(50);
    Confirm(unit, first, 0);
    if (bGivenUp)
        GiveUpUnconfirmed(unit);
    auto schedule = Schedule(unit);
    uint64_t nBefore = unit.engine.RetransmissionCount();
    platform::AdvanceTickForTest(1000);
    unit.Core().ProbeStalledWindows();
    ASSERT_EQ(unit.engine.RetransmissionCount(), nBefore + 1);
    platform::AdvanceTickForTest(50);
    Confirm(unit, first, 1);
    EXPECT_EQ(unit.engine.RetransmissionCount(), nBefore + 3);
    EXPECT_EQ(unit.log.CountOf("is back: 2 packets"), 1u);
    EXPECT_EQ(unit.engine.SentCommandCount(), 1u);
    auto after = Schedule(unit);
    for (uint32_t i = 2; i < 4; ++i)
        EXPECT_EQ(after[i].first, schedule[i].first) << i;
    // Confirmed, the rest leaves the storage.
    Confirm(unit, first, 2);
    Confirm(unit, first, 3);
    EXPECT_EQ(unit.engine.SentCommandCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Flights, RecoveryTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "given_up" : "in_flight");
                         });

}  // namespace
