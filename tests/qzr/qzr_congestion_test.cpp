// Congestion control: the rate, the window and the answer to loss, driven alone across a path
// the test simulates; and the engine's probes of a stalled destination, with the tick moved on
// by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "qzr/platform/tick.h"
#include "qzr/qzr_congestion.h"
#include "qzr_unit_support.h"

namespace {

constexpr uint64_t FULL = 65400 + QZR_HEADER_SIZE;
constexpr uint64_t SMALL = 1447 + QZR_HEADER_SIZE;  // a packet cut to a 1500-byte MTU

struct PathCase {
    const char* pName;
    uint64_t nBytes;      // per packet
    uint64_t nRate;       // bytes per second at the bottleneck
    uint64_t nRttMicros;  // without queues
    uint64_t nBuffer;     // the bottleneck's queue, bytes
    double dLoss;         // random loss per packet
};

void PrintTo(const PathCase& c, std::ostream* pOs) {
    *pOs << c.pName;
}

// A sender with always more to send, across one bottleneck that serves nRate and drops what
// its full queue cannot take, plus random loss. Confirmations come back half a round trip
// after a packet leaves the bottleneck, in bursts; a lost packet is found when the third one sent
// after it is confirmed, as the engine finds it.
struct CSimulatedPath {
    struct Packet {
        uint64_t nSequence;
        uint64_t nSentMicros;
        uint64_t nDoneMicros;  // its confirmation comes back, or its loss is certain
        bool bLost;
        QzrDeliveryStamp stamp;
    };

    explicit CSimulatedPath(const PathCase& c) : path(c), random(7) {}

    void Run(uint64_t nUntilMicros) {
        std::bernoulli_distribution lose(path.dLoss);
        for (; nNow < nUntilMicros; nNow += STEP) {
            while (!flight.empty() && flight.front().nDoneMicros <= nNow) {
                Packet packet = flight.front();
                flight.pop_front();
                congestion.OnLeaveFlight(path.nBytes);
                if (packet.bLost) {
                    bReduced = congestion.OnLoss(packet.nSequence, true) || bReduced;
                    continue;
                }
                QzrConfirmed confirmed{
                    path.nBytes, packet.nSequence, nNow - packet.nSentMicros, packet.nSentMicros,
                    true,        packet.stamp};
                congestion.OnConfirmed(confirmed, static_cast<uint32_t>(nNow / 1000), nNow);
                if (nNow >= nMeasureFrom)
                    nDelivered += path.nBytes;
            }
            while (congestion.HasRoom(path.nBytes) && congestion.PacingAllows(nNow)) {
                congestion.OnEnterFlight(path.nBytes, static_cast<uint32_t>(nNow / 1000), false);
                QzrDeliveryStamp stamp;
                uint64_t nSequence = congestion.OnTransmit(path.nBytes, nNow, &stamp);
                nServed = std::max(nServed, nNow);
                uint64_t nQueued = (nServed - nNow) * path.nRate / 1'000'000;
                bool bOverflow = nQueued + path.nBytes > path.nBuffer;
                if (bOverflow && nNow >= nMeasureFrom)
                    ++nOverflows;
                bool bLost = bOverflow || lose(random);
                if (!bOverflow)
                    nServed += path.nBytes * 1'000'000 / path.nRate;
                // Found lost about when the packets behind it come back. Confirmations are
                // taken in every ACK_BATCH, as by a thread that wakes now and then: in bursts,
                // faster than the path.
                uint64_t nDone = (bOverflow ? nNow : nServed) + path.nRttMicros;
                nDone += ACK_BATCH - nDone % ACK_BATCH;
                flight.push_back({nSequence, nNow, nDone, bLost, stamp});
                if (nNow >= nMeasureFrom)
                    ++nSent;
            }
        }
    }

    double Utilisation() const {
        double dSeconds = static_cast<double>(nNow - nMeasureFrom) / 1e6;
        return static_cast<double>(nDelivered) / (static_cast<double>(path.nRate) * dSeconds);
    }

    static constexpr uint64_t STEP = 50;  // microseconds
    static constexpr uint64_t ACK_BATCH = 1000;
    PathCase path;
    CQzrCongestion congestion;
    std::mt19937 random;
    std::deque<Packet> flight;  // in the order their outcomes are known
    uint64_t nNow = 0;
    uint64_t nServed = 0;  // when the bottleneck has sent what it holds
    uint64_t nMeasureFrom = 0;
    uint64_t nDelivered = 0;
    uint64_t nSent = 0;
    uint64_t nOverflows = 0;
    bool bReduced = false;
};

class PathTest : public testing::TestWithParam<PathCase> {};

// Past start-up the sender keeps the bottleneck busy whatever the random loss, keeps its queue
// from overflowing, and takes none of that loss for congestion.
TEST_P(PathTest, FillsTheBottleneckWithoutOverrunningItsQueue) {
    const PathCase& c = GetParam();
    CSimulatedPath sim(c);
    sim.nMeasureFrom = 40 * c.nRttMicros;
    sim.Run(sim.nMeasureFrom);
    sim.bReduced = false;
    sim.Run(sim.nMeasureFrom + 100 * c.nRttMicros);
    EXPECT_GT(sim.Utilisation(), 0.9);
    EXPECT_LE(sim.nOverflows * 1000, sim.nSent) << "more than 0.1 % lost at the queue";
    EXPECT_FALSE(sim.bReduced);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PathTest,
    testing::Values(PathCase{"wan_bdp_buffer", SMALL, 12'500'000, 40'000, 500'000, 0},
                    PathCase{"wan_random_loss", SMALL, 12'500'000, 40'000, 500'000, 0.005},
                    PathCase{"long_wan_random_loss", SMALL, 6'250'000, 100'000, 625'000, 0.01},
                    PathCase{"fast_short_path", SMALL, 62'500'000, 2'700, 168'750, 0},
                    PathCase{"full_packets_small_buffer", FULL, 12'500'000, 40'000, 500'000, 0}),
    [](const testing::TestParamInfo<PathCase>& param) { return std::string(param.param.pName); });

// A small share of a receiver, one of many senders into it or one short of CPU: less than a
// 64 KiB datagram fits its queue. The window comes down to what the queue holds instead of
// overrunning it round after round, as a floor of a full packet would, and what the floor is for
// many senders at once must fit one receiver's socket buffer.
TEST(CongestionTest, SmallShareOfAReceiverIsNotOverrun) {
    const PathCase cases[] = {
        {"share", SMALL, 200'000, 2'000, 16'000, 0},
        {"share_of_a_slow_receiver", SMALL, 100'000, 5'000, 30'000, 0},
        {"share_with_random_loss", SMALL, 200'000, 2'000, 16'000, 0.2},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.pName);
        CSimulatedPath sim(c);
        sim.nMeasureFrom = 2'000'000;
        sim.Run(sim.nMeasureFrom);
        sim.Run(sim.nMeasureFrom + 4'000'000);
        EXPECT_GT(sim.Utilisation(), 0.8 * (1 - c.dLoss));
        EXPECT_LE(sim.nOverflows * 5, sim.nSent) << "more than a fifth lost at the queue";
        EXPECT_LT(sim.congestion.Window(), CQzrCongestion::FULL_PACKET / 2);
    }
}

// Heavy loss is congestion whatever the round trip: the window halves, once per episode, as a
// packet sent before the halving was lost to the same congestion.
TEST(CongestionTest, HeavyLossHalvesTheWindowOncePerEpisode) {
    CSimulatedPath sim({"heavy", SMALL, 12'500'000, 40'000, 500'000, 0});
    sim.Run(2'000'000);
    CQzrCongestion& congestion = sim.congestion;
    std::vector<uint64_t> sequences;
    for (int n = 0; n < 1000; ++n)
        sequences.push_back(congestion.OnTransmit(SMALL, sim.nNow));
    uint64_t nWindow = congestion.Window();
    bool bReduced = false;
    size_t nLost = 0;
    while (!bReduced && nLost < sequences.size())
        bReduced = congestion.OnLoss(sequences[nLost++], true);
    ASSERT_TRUE(bReduced);
    uint64_t nHalved = congestion.Window();
    EXPECT_LE(nHalved, std::max(nWindow / 2, CQzrCongestion::MIN_WINDOW));
    EXPECT_FALSE(congestion.OnLoss(sequences[nLost], true));
    EXPECT_EQ(congestion.Window(), nHalved);
    EXPECT_TRUE(congestion.OnLoss(congestion.OnTransmit(SMALL, sim.nNow), true));
}

// Round trips in which the sender had too little to send measure the sender: the bandwidth it
// learned before stays, so a large command after a run of small ones goes at the path's rate.
TEST(CongestionTest, AppLimitedRoundTripsKeepTheBandwidth) {
    CSimulatedPath sim({"wan", SMALL, 12'500'000, 40'000, 500'000, 0});
    sim.Run(2'000'000);
    uint64_t nBandwidth = sim.congestion.Bandwidth();
    ASSERT_GT(nBandwidth, 12'500'000 * 8 / 10);
    CQzrCongestion& congestion = sim.congestion;
    uint64_t nNow = sim.nNow + 1'000'000;
    for (int nRound = 0; nRound < 3 * CQzrCongestion::BANDWIDTH_ROUNDS; ++nRound) {
        congestion.OnEnterFlight(SMALL, static_cast<uint32_t>(nNow / 1000), false);
        QzrDeliveryStamp stamp;
        uint64_t nSequence = congestion.OnTransmit(SMALL, nNow, &stamp);
        congestion.OnAppLimited();
        nNow += 40'000;
        congestion.OnLeaveFlight(SMALL);
        congestion.OnConfirmed({SMALL, nSequence, 40'000, nNow - 40'000, true, stamp},
                               static_cast<uint32_t>(nNow / 1000), nNow);
    }
    EXPECT_EQ(congestion.Bandwidth(), nBandwidth);
    EXPECT_GE(congestion.PacingRate(), nBandwidth * 7 / 10);
}

// The pacing spreads a window over the round trip: past a burst of one quantum, packets go at
// the pacing rate.
TEST(CongestionTest, PacingHoldsPacketsToTheRate) {
    CSimulatedPath sim({"wan", SMALL, 12'500'000, 40'000, 500'000, 0});
    sim.Run(2'000'000);
    CQzrCongestion& congestion = sim.congestion;
    uint64_t nRate = congestion.PacingRate();
    ASSERT_GT(nRate, 0u);
    uint64_t nNow = sim.nNow + 1'000'000;
    uint64_t nSent = 0;
    for (uint64_t nAt = nNow; nAt < nNow + 100'000; nAt += 10)
        while (congestion.PacingAllows(nAt)) {
            congestion.OnTransmit(SMALL, nAt);
            nSent += SMALL;
        }
    uint64_t nExpected = nRate / 10 + nRate * CQzrCongestion::PACING_QUANTUM / 1'000'000;
    EXPECT_NEAR(static_cast<double>(nSent), static_cast<double>(nExpected), 2.0 * SMALL);
}

// The engine, with no server threads: probes happen when the test calls for them.

QzrHeader StoredFirst(CUnitEngine& unit) {
    CSingleLock lock(unit.Core().m_csSent);
    return unit.Core().m_sentCommands.front().sentHeader;
}

// Sends a command of nBytes to the peer, followed by its ticket; the header of its first packet.
QzrHeader SendFollowed(CUnitEngine& unit, uint32_t nBytes) {
    unit.engine.Send(new CDataBuffer(nBytes, true, QZR_HEADER_SIZE, UNIT_PACKET_DATA), 4,
                     unit.Peer(), 0, true);
    return StoredFirst(unit);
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
    QzrHeader first = SendFollowed(unit, 2500);
    if (c.bHeard) {
        platform::AdvanceTickForTest(50);
        Confirm(unit, first, 0);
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
    QzrHeader first = SendFollowed(unit, 3500);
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

// A receive step's confirmations are judged together: a probe's answer alone says the path was
// cut and what went before it was lost; with confirmations of packets sent before the probe it
// says the receiver fell behind, and what it has not confirmed yet is not resent.
struct StepCase {
    const char* pName;
    // Packets confirmed, one receive step each, in order; 0 was confirmed before, 1 probed.
    std::vector<std::vector<uint32_t>> steps;
    uint64_t nResent;  // after the probe
};

void PrintTo(const StepCase& c, std::ostream* pOs) {
    *pOs << c.pName;
}

class StallAnswerTest : public testing::TestWithParam<StepCase> {};

TEST_P(StallAnswerTest, IsJudgedWithTheConfirmationsThatCameWithIt) {
    const StepCase& c = GetParam();
    CUnitEngine unit(4, LongWait());
    QzrHeader first = SendFollowed(unit, 3500);
    platform::AdvanceTickForTest(50);
    Confirm(unit, first, 0);
    uint64_t nBefore = unit.engine.RetransmissionCount();
    platform::AdvanceTickForTest(1000);
    unit.Core().ProbeStalledWindows();
    ASSERT_EQ(unit.engine.RetransmissionCount(), nBefore + 1);
    for (const std::vector<uint32_t>& confirmed : c.steps) {
        platform::AdvanceTickForTest(50);
        ConfirmInOneStep(unit.engine, first, confirmed, unit.Peer());
    }
    EXPECT_EQ(unit.log.CountOf("is back"), c.nResent != 0 ? 1u : 0u);
    EXPECT_EQ(unit.engine.RetransmissionCount(), nBefore + 1 + c.nResent);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StallAnswerTest,
    testing::Values(StepCase{"probe_answered_alone", {{1}}, 2},
                    StepCase{"with_a_packet_sent_before_it", {{1, 2}}, 0},
                    StepCase{"after_a_packet_sent_before_it", {{2, 1}}, 0},
                    // The stall was called off; the probed packet, confirmed last, shows the
                    // one left lost.
                    StepCase{"a_step_after_a_packet_sent_before_it", {{2}, {1}}, 1}),
    [](const testing::TestParamInfo<StepCase>& param) { return std::string(param.param.pName); });

}  // namespace
