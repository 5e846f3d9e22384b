// Confirmations: MarkConfirmed, matching by first id, unique and broadcast confirmations, and
// the time-out that follows the destination's round trips.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "qzr/platform/tick.h"
#include "qzr_unit_support.h"

namespace {

// Sends a command of nBytes and gives back its stored packet 0 header.
QzrHeader SendCommand(CUnitEngine& unit, uint32_t nBytes, uint16_t nCommand, NetAddress to,
                      uint8_t bOptions = 0) {
    unit.engine.Send(new CDataBuffer(nBytes, true, QZR_HEADER_SIZE, UNIT_PACKET_DATA), nCommand, to,
                     bOptions, true);
    CSingleLock lock(unit.Core().m_csSent);
    return StoredHeaders(unit.Core().m_sentCommands.back())[0];
}

void Confirm(CUnitEngine& unit, QzrHeader first, uint32_t dwNumber, NetAddress from) {
    first.dwNumber = dwNumber;
    first.dwId += dwNumber;
    Dispatch(unit.engine, Datagram(ConfirmationOf(first)), from);
}

TEST(MarkConfirmedTest, TrueOnceEveryPacketIsConfirmed) {
    CDataBuffer buffer(0, false, QZR_HEADER_SIZE, UNIT_PACKET_DATA);
    QzrSentCommand entry(NetAddress(), &buffer, 3, QzrHeader{});
    EXPECT_FALSE(entry.MarkConfirmed(2));
    EXPECT_FALSE(entry.MarkConfirmed(3));
    EXPECT_FALSE(entry.MarkConfirmed(0));
    EXPECT_FALSE(entry.pPackets[1].bConfirmed);
    EXPECT_TRUE(entry.MarkConfirmed(1));
    EXPECT_TRUE(entry.MarkConfirmed(1));
}

TEST(ProcessConfirmationTest, ExcludesOnTheLastPacket) {
    CUnitEngine unit;
    QzrHeader first = SendCommand(unit, 2500, 4, unit.Peer());
    Confirm(unit, first, 2, unit.Peer());
    Confirm(unit, first, 0, unit.Peer());
    // From another address: ignored.
    Confirm(unit, first, 1, unit.Peer(3));
    EXPECT_EQ(unit.engine.SentCommandCount(), 1u);
    Confirm(unit, first, 1, unit.Peer());
    EXPECT_EQ(unit.engine.SentCommandCount(), 0u);
    std::ostringstream text;
    first.Print(text);
    EXPECT_EQ(unit.log.CountOf("Sent commands storage excluded entry " + text.str() + ", sent to " +
                               AddressText(unit.Peer())),
              1u);
    // A late duplicate finds nothing.
    Confirm(unit, first, 1, unit.Peer());
    EXPECT_EQ(unit.log.CountOf("Sent commands storage excluded entry"), 1u);
}

// A receive step's confirmations are all taken before any packet is judged lost by them: the
// confirmation of a command's last transmission finds lost only what no confirmation of the step
// vouches for, whatever their order in the step.
struct StepLossCase {
    const char* pName;
    // Packets of a three-packet command confirmed, one receive step each, in order.
    std::vector<std::vector<uint32_t>> steps;
    std::vector<uint32_t> resent;  // the packets sent again meanwhile
};

void PrintTo(const StepLossCase& c, std::ostream* pOs) {
    *pOs << c.pName;
}

class StepLossTest : public testing::TestWithParam<StepLossCase> {};

TEST_P(StepLossTest, NoPacketConfirmedInTheStepIsSentAgain) {
    const StepLossCase& c = GetParam();
    CUnitEngine unit(4, LongWait());
    QzrHeader first = SendCommand(unit, 3 * UNIT_PACKET_DATA, 4, unit.Peer());
    ASSERT_EQ(first.dwCount, 3u);
    for (const std::vector<uint32_t>& confirmed : c.steps) {
        ConfirmInOneStep(unit.engine, first, confirmed, unit.Peer());
    }
    std::vector<uint32_t> resent;
    for (uint32_t nPacket = 0; nPacket < first.dwCount; ++nPacket) {
        QzrHeader header = first;
        header.dwNumber = nPacket;
        header.dwId += nPacket;
        header.wSize = QZR_HEADER_SIZE + UNIT_PACKET_DATA;
        std::ostringstream text;
        text << "Packet ";
        header.Print(text) << " is to be resent";
        if (unit.log.CountOf(text.str()) != 0)
            resent.push_back(nPacket);
    }
    EXPECT_EQ(resent, c.resent);
    EXPECT_EQ(unit.engine.RetransmissionCount(), c.resent.size());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StepLossTest,
    testing::Values(StepLossCase{"last_then_first_in_one_step", {{2, 0}}, {1}},
                    StepLossCase{"first_then_last_in_one_step", {{0, 2}}, {1}},
                    StepLossCase{"last_then_the_others_in_one_step", {{2, 1, 0}}, {}},
                    // A confirmation that comes a step later comes too late to vouch.
                    StepLossCase{"last_then_first_a_step_later", {{2}, {0}}, {0, 1}}),
    [](const testing::TestParamInfo<StepLossCase>& param) {
        return std::string(param.param.pName);
    });

// Round trips of a length the test sets: each command is confirmed after the tick was moved on
// by the round trip, so the machine's own speed adds only a little.
struct RoundTrips {
    uint32_t nMillis;
    int nCount;
};

struct TimeoutCase {
    const char* pName;
    std::vector<RoundTrips> rounds;
    bool bResent;  // each command is resent before its confirmation, which then gives no sample
    uint32_t nLow;
    uint32_t nHigh;
};

void PrintTo(const TimeoutCase& c, std::ostream* pOs) {
    *pOs << c.pName;
}

class TimeOutTest : public testing::TestWithParam<TimeoutCase> {};

TEST_P(TimeOutTest, FollowsTheRoundTrip) {
    const TimeoutCase& c = GetParam();
    QzrTimeouts timeouts = ShortTimeouts();
    timeouts.nDefaultTimeout = 50;
    CUnitEngine unit(4, timeouts);
    for (const RoundTrips& rounds : c.rounds) {
        for (int n = 0; n < rounds.nCount; ++n) {
            QzrHeader first = SendCommand(unit, 10, 4, unit.Peer());
            if (c.bResent) {
                {
                    CSingleLock lock(unit.Core().m_csSent);
                    unit.Core().m_sentCommands.back().pPackets[0].dwLastSent -= 1000;
                }
                unit.Core().ResendCommands();
                ASSERT_EQ(unit.engine.RetransmissionCount(), static_cast<uint64_t>(n) + 1);
            }
            platform::AdvanceTickForTest(rounds.nMillis);
            Confirm(unit, first, 0, unit.Peer());
            ASSERT_EQ(unit.engine.SentCommandCount(), 0u);
        }
    }
    uint32_t nTimeout = unit.Core().GetTimeout(unit.Peer(), false);
    EXPECT_GE(nTimeout, c.nLow);
    EXPECT_LE(nTimeout, c.nHigh);
}

// SRTT + 4 RTTVAR, RTTVAR starting at half the first round trip and shrinking while it holds,
// never below the default.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeOutTest,
    testing::Values(TimeoutCase{"none", {}, false, 50, 50},
                    TimeoutCase{"first", {{300, 1}}, false, 900, 960},
                    TimeoutCase{"steady", {{300, 40}}, false, 300, 340},
                    TimeoutCase{"rises", {{100, 40}, {400, 10}}, false, 400, 900},
                    TimeoutCase{"falls", {{400, 10}, {100, 40}}, false, 100, 140},
                    TimeoutCase{"resent_gives_no_sample", {{300, 3}}, true, 50, 50},
                    // A path faster than the default keeps the default's patience.
                    TimeoutCase{"never_below_the_default", {{5, 40}}, false, 50, 50}),
    [](const testing::TestParamInfo<TimeoutCase>& param) {
        return std::string(param.param.pName);
    });

TEST(ProcessConfirmationTest, UniqueConfirmsOnlyOnePacketCommandsThatAskedForIt) {
    CUnitEngine unit;
    QzrHeader unique = SendCommand(unit, 10, 7, unit.Peer(), UniqueCmd);
    SendCommand(unit, 20, 7, unit.Peer(), UniqueCmd);
    SendCommand(unit, 30, 7, unit.Peer());               // one packet, no UniqueCmd
    SendCommand(unit, 2500, 7, unit.Peer(), UniqueCmd);  // several packets: bit cleared
    SendCommand(unit, 10, 8, unit.Peer(), UniqueCmd);    // another code
    SendCommand(unit, 10, 7, unit.Peer(3), UniqueCmd);   // another peer
    ASSERT_EQ(unit.engine.SentCommandCount(), 6u);
    Confirm(unit, unique, 0, unit.Peer());
    EXPECT_EQ(unit.engine.SentCommandCount(), 4u);
    CSingleLock lock(unit.Core().m_csSent);
    for (const QzrSentCommand& entry : unit.Core().m_sentCommands)
        EXPECT_FALSE(entry.sentHeader.wCommand == 7 && entry.nPackets == 1 &&
                     (entry.sentHeader.bOptions & UniqueCmd) && entry.addr == unit.Peer());
}

// Hands in, from `from`, a copy of packet 0 of the last stored command, of nBytes data bytes.
void DispatchCopyOfLast(CUnitEngine& unit, uint32_t nBytes, NetAddress from) {
    std::vector<uint8_t> copy(QZR_HEADER_SIZE + nBytes);
    CSingleLock lock(unit.Core().m_csSent);
    std::memcpy(copy.data(), unit.Core().m_sentCommands.back().Packet(0), copy.size());
    lock.Unlock();
    Dispatch(unit.engine, copy, from);
}

TEST(ProcessConfirmationTest, BroadcastCountsConfirmationsFromOthersNotFromItself) {
    CUnitEngine unit;
    NetAddress subnet(127, 255, 255, 255);
    QzrHeader first = SendCommand(unit, 10, 3, subnet, Broadcast);
    // Our own broadcast comes back to us from our address, and we confirm it.
    DispatchCopyOfLast(unit, 10, unit.Self());
    ASSERT_TRUE(WaitUntil([&] { return unit.receiver.CommandCount() == 1; }));
    Confirm(unit, first, 0, unit.Self());
    EXPECT_EQ(unit.engine.SentCommandCount(), 1u);
    // Any other host's confirmation counts.
    Confirm(unit, first, 0, unit.Peer(5));
    EXPECT_EQ(unit.engine.SentCommandCount(), 0u);
}

// Anyone can send us a copy of our broadcast under a receiver's address: that receiver's
// confirmations still count.
TEST(ProcessConfirmationTest, ACopyOfOurBroadcastFromAPeerLeavesItsConfirmationsCounted) {
    CUnitEngine unit;
    NetAddress subnet(127, 255, 255, 255);
    QzrHeader first = SendCommand(unit, 10, 3, subnet, Broadcast);
    DispatchCopyOfLast(unit, 10, unit.Peer(5));
    Confirm(unit, first, 0, unit.Peer(5));
    EXPECT_EQ(unit.engine.SentCommandCount(), 0u);
}

// A broadcast of three packets counts as delivered only once one receiver, in one incarnation,
// has confirmed every packet: parts confirmed by different receivers, or by one receiver before
// and after it restarted, make the command nowhere, and what the receiver that confirmed most
// lacks is sent again.
TEST(ProcessConfirmationTest, ABroadcastOfSeveralPacketsIsDeliveredWhenOneReceiverHasThemAll) {
    struct Step {
        uint32_t dwNumber;
        int nPeer;
        uint64_t qwIncarnation;
    };
    struct Case {
        const char* pszName;
        std::vector<Step> steps;
        size_t nStored;           // commands stored after the steps
        uint64_t nRetransmitted;  // packets sent again
    };
    const Case cases[] = {
        {"one_receiver", {{0, 5, 7}, {1, 5, 7}, {2, 5, 7}}, 0, 0},
        {"restarted_receiver", {{0, 5, 7}, {1, 5, 8}, {2, 5, 8}}, 1, 1},
        {"restarted_receiver_then_the_rest", {{0, 5, 7}, {1, 5, 8}, {2, 5, 8}, {0, 5, 8}}, 0, 1},
        {"two_receivers", {{0, 5, 7}, {1, 6, 7}, {2, 6, 7}}, 1, 1},
        {"two_receivers_then_the_rest", {{0, 5, 7}, {1, 6, 7}, {2, 6, 7}, {0, 6, 7}}, 0, 1},
    };
    NetAddress subnet(127, 255, 255, 255);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        CUnitEngine unit;
        QzrHeader first = SendCommand(unit, 3 * UNIT_PACKET_DATA, 3, subnet, Broadcast);
        for (const Step& step : c.steps) {
            QzrHeader packet = first;
            packet.dwNumber = step.dwNumber;
            packet.dwId += step.dwNumber;
            QzrHeader confirmation = ConfirmationOf(packet);
            confirmation.qwDataSize = step.qwIncarnation;
            Dispatch(unit.engine, Datagram(confirmation), unit.Peer(step.nPeer));
        }
        EXPECT_EQ(unit.engine.SentCommandCount(), c.nStored);
        EXPECT_EQ(unit.engine.RetransmissionCount(), c.nRetransmitted);
    }
}

// A broadcast and a unicast command numbered by different sessions may share a first id; as in
// the storage's order, the older of them takes the confirmation.
// The unicast and the broadcast numbering hand out the same first id here: the Broadcast bit of
// the confirmation tells which command it is for.
TEST(ProcessConfirmationTest, TheBroadcastBitTellsWhichCommandAConfirmationIsFor) {
    CUnitEngine unit;
    NetAddress subnet(127, 255, 255, 255);
    SendCommand(unit, 10, 3, unit.Peer());
    SendCommand(unit, 10, 3, subnet, Broadcast);
    {
        CSingleLock lock(unit.Core().m_csSessions);
        unit.Core().GetSession(unit.Peer(), false).dwLastId = 5000;
        unit.Core().GetSession(subnet, true).dwLastId = 5000;
    }
    QzrHeader broadcast = SendCommand(unit, 10, 3, subnet, Broadcast);
    QzrHeader unicast = SendCommand(unit, 10, 4, unit.Peer());
    ASSERT_EQ(broadcast.dwId, unicast.dwId);
    auto bStored = [&](uint16_t nCommand, uint32_t dwId) {
        CSingleLock lock(unit.Core().m_csSent);
        for (const QzrSentCommand& entry : unit.Core().m_sentCommands)
            if (entry.sentHeader.wCommand == nCommand && entry.sentHeader.dwId == dwId)
                return true;
        return false;
    };
    Confirm(unit, unicast, 0, unit.Peer());
    EXPECT_TRUE(bStored(3, broadcast.dwId));
    EXPECT_FALSE(bStored(4, unicast.dwId));
    Confirm(unit, broadcast, 0, unit.Peer());
    EXPECT_FALSE(bStored(3, broadcast.dwId));
    EXPECT_EQ(unit.engine.SentCommandCount(), 2u);
}

// Commands still waiting for the window when a unique confirmation takes them out leave the
// window's queue sound: later commands go out at once.
TEST(ProcessConfirmationTest, UniqueConfirmationLeavesCommandsThatHaveNotGoneOut) {
    CUnitEngine unit;
    constexpr uint32_t COMMANDS = 400;
    QzrHeader first = SendCommand(unit, UNIT_PACKET_DATA, 7, unit.Peer(), UniqueCmd);
    for (uint32_t n = 1; n < COMMANDS; ++n)
        SendCommand(unit, UNIT_PACKET_DATA, 7, unit.Peer(), UniqueCmd);
    auto nUnsent = [&] {
        CSingleLock lock(unit.Core().m_csSent);
        size_t nCount = 0;
        for (const QzrSentCommand& entry : unit.Core().m_sentCommands)
            nCount += entry.nNextUnsent < entry.nPackets ? 1 : 0;
        return nCount;
    };
    size_t nWaiting = nUnsent();
    ASSERT_GT(nWaiting, 0u);
    // A confirmation can only stand for what reached the peer: the commands still waiting for
    // the window stay, go out as it frees, and are confirmed in their turn.
    Confirm(unit, first, 0, unit.Peer());
    EXPECT_EQ(unit.engine.SentCommandCount(), nWaiting);
    for (uint32_t nRound = 0; nRound < COMMANDS && unit.engine.SentCommandCount() > 0; ++nRound)
        Confirm(unit, first, 0, unit.Peer());
    EXPECT_EQ(unit.engine.SentCommandCount(), 0u);
    QzrHeader later = SendCommand(unit, 3 * UNIT_PACKET_DATA, 8, unit.Peer());
    EXPECT_EQ(nUnsent(), 0u);
    for (uint32_t k = 0; k < later.dwCount; ++k)
        Confirm(unit, later, k, unit.Peer());
    EXPECT_EQ(unit.engine.SentCommandCount(), 0u);
}

// A unique confirmation from a peer confirms its unicast and broadcast commands of the code;
// both windows it frees send what waits in them.
TEST(ProcessConfirmationTest, UniqueConfirmationFreesEveryWindowItConfirmsIn) {
    CUnitEngine unit;
    NetAddress subnet(127, 255, 255, 255);
    QzrHeader first;
    for (NetAddress to : {unit.Peer(), subnet}) {
        uint8_t bBroadcast = to == subnet ? Broadcast : 0;
        for (int n = 0; n < 130; ++n) {
            QzrHeader header = SendCommand(unit, UNIT_PACKET_DATA, 7, to,
                                           static_cast<uint8_t>(UniqueCmd | bBroadcast));
            if (n == 0 && to == unit.Peer())
                first = header;
        }
        SendCommand(unit, UNIT_PACKET_DATA, 9, to, bBroadcast);
    }
    auto nWaiting = [&] {
        CSingleLock lock(unit.Core().m_csSent);
        size_t nCount = 0;
        for (const QzrSentCommand& entry : unit.Core().m_sentCommands)
            nCount += entry.sentHeader.wCommand == 9 && entry.nNextUnsent == 0 ? 1 : 0;
        return nCount;
    };
    ASSERT_EQ(nWaiting(), 2u);
    Confirm(unit, first, 0, unit.Peer());
    EXPECT_LT(unit.engine.SentCommandCount(), 2u + 2 * 130u);
    EXPECT_EQ(nWaiting(), 0u);
}

}  // namespace
