// Sessions: the serial order of ids, the received-ids rules of AcceptCommand, AssignId, and the
// confirmations a receive step sends.

#include <gtest/gtest.h>

#include <deque>
#include <utility>
#include <vector>

#include "qzr/platform/tick.h"
#include "qzr_unit_support.h"
#include "tools/raw_udp.h"

namespace {

TEST(IsNewerTest, SerialOrderOfIds) {
    struct Case {
        uint32_t a, b;
        bool bNewer;
    };
    const Case cases[] = {
        {1, 0, true},           {0, 1, false},          {5, 5, false},
        {0, 0xFFFFFFFF, true},  {0xFFFFFFFF, 0, false}, {0x7FFFFFFF, 0, true},
        {0x80000000, 0, false}, {0, 0x80000000, true},  {0x80000001, 1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CQzrCore::IsNewer(c.a, c.b), c.bNewer) << c.a << " vs " << c.b;
        if (c.a != c.b) {
            EXPECT_NE(CQzrCore::IsNewer(c.a, c.b), CQzrCore::IsNewer(c.b, c.a));
        }
    }
}

// One packet arriving: from which peer (address index), its header fields, and whether it must
// be accepted as new.
struct Arrival {
    unsigned nPeer;
    uint32_t dwId;
    uint32_t dwNumber;
    uint32_t dwCount;
    uint8_t bOptions;
    bool bAccepted;
};

struct AcceptCase {
    const char* pName;
    std::vector<Arrival> arrivals;
};

constexpr uint8_t S = StartSession;
constexpr uint8_t B = Broadcast;

class AcceptCommandTest : public testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptCommandTest, RemembersAndJudgesIds) {
    CUnitEngine unit;
    int nStep = 0;
    for (const Arrival& a : GetParam().arrivals) {
        QzrHeader header = CommandHeader(a.dwId, a.dwNumber, a.dwCount, 0, a.bOptions);
        NetAddress from = unit.Peer(a.nPeer);
        EXPECT_EQ(unit.Core().AcceptCommand(from, header), a.bAccepted) << "step " << nStep;
        ++nStep;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptCommandTest,
    testing::Values(
        AcceptCase{"first_packet_remembered", {{2, 77, 0, 1, 0, true}}},
        AcceptCase{"started_session",
                   {{2, 10, 0, 1, S, true},
                    {2, 11, 0, 1, 0, true},
                    {2, 12, 0, 1, 0, true},
                    {2, 11, 0, 1, 0, false},
                    {2, 14, 0, 1, 0, true},
                    {2, 13, 0, 1, 0, true},
                    {2, 12, 0, 1, 0, false}}},
        AcceptCase{"never_started",
                   {{2, 10, 0, 1, 0, true},
                    {2, 11, 0, 1, 0, true},
                    {2, 12, 0, 1, 0, true},
                    {2, 5, 0, 1, 0, true},
                    {2, 11, 0, 1, 0, false}}},
        AcceptCase{"wrap_never_started", {{2, 0xFFFFFFFF, 0, 1, 0, true}, {2, 0, 0, 1, 0, true}}},
        AcceptCase{"wrap_started", {{2, 0xFFFFFFFF, 0, 1, S, true}, {2, 0, 0, 1, 0, true}}},
        // The first command's packet 0 overtaken: packets 1, 0, 2 and 2, 1, 0 all count.
        AcceptCase{"start_packet_one_first",
                   {{2, 101, 1, 3, S, true},
                    {2, 100, 0, 3, S, true},
                    {2, 102, 2, 3, S, true},
                    {2, 100, 0, 3, S, false}}},
        AcceptCase{"start_packets_reversed",
                   {{2, 102, 2, 3, S, true},
                    {2, 101, 1, 3, S, true},
                    {2, 100, 0, 3, S, true},
                    {2, 101, 1, 3, S, false}}},
        // The second command overtakes the first, session-starting one: it stays remembered,
        // so its retransmission is a duplicate.
        AcceptCase{"command_overtook_the_start",
                   {{2, 11, 0, 1, 0, true},
                    {2, 10, 0, 1, S, true},
                    {2, 11, 0, 1, 0, false},
                    {2, 12, 0, 1, 0, true}}},
        // Ids from before the start are forgotten, those after it kept.
        AcceptCase{"start_drops_only_older_ids",
                   {{2, 7, 0, 1, 0, true},
                    {2, 13, 0, 1, 0, true},
                    {2, 10, 0, 1, S, true},
                    {2, 10, 0, 1, S, false},
                    {2, 12, 0, 1, 0, true}}},
        // A restarted peer numbers anew, here below its old ids; a retransmission of its
        // starting command stays a duplicate.
        AcceptCase{"peer_restart",
                   {{2, 5000, 0, 1, S, true},
                    {2, 5001, 0, 1, 0, true},
                    {2, 300, 0, 1, S, true},
                    {2, 301, 0, 1, 0, true},
                    {2, 300, 0, 1, S, false},
                    {2, 5002, 0, 1, 0, true}}},
        // A restarted peer's second command overtakes its first: numbered before the old
        // start, it is judged apart until the new start arrives, and stays remembered then.
        AcceptCase{"restarted_peer_overtaken_below",
                   {{2, 1000, 0, 1, S, true},
                    {2, 11, 0, 1, 0, true},
                    {2, 11, 0, 1, 0, false},
                    {2, 10, 0, 1, S, true},
                    {2, 11, 0, 1, 0, false},
                    {2, 12, 0, 1, 0, true}}},
        // The same with the new numbering beyond the old one.
        AcceptCase{"restarted_peer_overtaken_beyond",
                   {{2, 100, 0, 1, S, true},
                    {2, 5001, 0, 1, 0, true},
                    {2, 5000, 0, 1, S, true},
                    {2, 5001, 0, 1, 0, false},
                    {2, 101, 0, 1, 0, true}}},
        // A restart whose first id lands among ids received already is a numbering of its own:
        // its ids are new although the old numbering had them.
        AcceptCase{"restart_inside_the_used_range",
                   {{2, 100, 0, 1, S, true},
                    {2, 101, 0, 1, 0, true},
                    {2, 102, 0, 1, 0, true},
                    {2, 103, 0, 1, 0, true},
                    {2, 102, 0, 1, S, true},
                    {2, 103, 0, 1, 0, true},
                    {2, 104, 0, 1, 0, true},
                    {2, 103, 0, 1, 0, false},
                    {2, 102, 0, 1, S, false}}},
        // A late copy of the old numbering's start is judged in its own numbering and changes
        // nothing for the new one.
        AcceptCase{"late_copy_of_the_old_start",
                   {{2, 1000, 0, 1, S, true},
                    {2, 1001, 0, 1, 0, true},
                    {2, 10, 0, 1, S, true},
                    {2, 11, 0, 1, 0, true},
                    {2, 1000, 0, 1, S, false},
                    {2, 12, 0, 1, 0, true},
                    {2, 11, 0, 1, 0, false},
                    {2, 12, 0, 1, 0, false}}},
        // A restarted broadcaster's new numbering is heard, its old one still known.
        AcceptCase{"broadcaster_restart",
                   {{2, 5000, 0, 1, S | B, true},
                    {2, 5001, 0, 1, B, true},
                    {2, 300, 0, 1, S | B, true},
                    {2, 301, 0, 1, B, true},
                    {2, 5000, 0, 1, S | B, false},
                    {2, 301, 0, 1, B, false},
                    {2, 302, 0, 1, B, true}}},
        // One host reached under two of its addresses numbers each apart; both reach us from
        // one source address.
        AcceptCase{"two_numberings_of_one_host",
                   {{2, 500, 0, 1, S, true},
                    {2, 90000, 0, 1, S, true},
                    {2, 501, 0, 1, 0, true},
                    {2, 90001, 0, 1, 0, true},
                    {2, 500, 0, 1, S, false},
                    {2, 90000, 0, 1, S, false},
                    {2, 501, 0, 1, 0, false},
                    {2, 90001, 0, 1, 0, false},
                    {2, 502, 0, 1, 0, true},
                    {2, 90002, 0, 1, 0, true}}},
        // A subnet broadcaster announces every command; reordered, each is still taken once.
        AcceptCase{"subnet_broadcasts_each_announce",
                   {{2, 200, 0, 1, S | B, true},
                    {2, 201, 0, 1, S | B, true},
                    {2, 203, 0, 1, S | B, true},
                    {2, 202, 0, 1, S | B, true},
                    {2, 201, 0, 1, S | B, false},
                    {2, 203, 0, 1, S | B, false},
                    {2, 204, 0, 1, S | B, true}}},
        // Broadcasts of two senders, and one sender's unicast, are judged apart.
        AcceptCase{"broadcasts_per_sender",
                   {{2, 9000, 0, 1, S | B, true},
                    {3, 100, 0, 1, S | B, true},
                    {3, 101, 0, 1, B, true},
                    {2, 100, 0, 1, S, true},
                    {2, 9000, 0, 1, B, false},
                    {3, 100, 0, 1, B, false}}}),
    [](const testing::TestParamInfo<AcceptCase>& param) { return std::string(param.param.pName); });

// A subnet broadcaster announces every command, more of them than a numbering keeps starts
// of: what follows such a run of two-packet broadcasts (the third's packet 1 lost on the way),
// each step with its verdict, and the numberings the key holds at the end.
struct ForgottenStartStep {
    uint32_t dwId;
    uint32_t dwNumber;
    uint8_t bOptions;
    QzrVerdict verdict;
};

struct ForgottenStartsCase {
    const char* pName;
    std::vector<ForgottenStartStep> steps;
    size_t nNumberings;
};

constexpr uint32_t RUN_FIRST = 1000;
constexpr uint32_t RUN_COMMANDS = 1102;
static_assert(RUN_COMMANDS > QZR_MAX_STARTS + 2, "the second broadcast's start is forgotten");
constexpr uint32_t RUN_LOST = RUN_FIRST + 5;
constexpr uint32_t RUN_NEXT = RUN_FIRST + 2 * RUN_COMMANDS;
constexpr uint8_t SB = S | B;
constexpr QzrVerdict NEW = QzrVerdict::New;
constexpr QzrVerdict DUPLICATE = QzrVerdict::Duplicate;

class ForgottenStartsTest : public testing::TestWithParam<ForgottenStartsCase> {};

TEST_P(ForgottenStartsTest, LateCopiesStayDuplicates) {
    CUnitEngine unit;
    CQzrCore& core = unit.Core();
    for (uint32_t dwId = RUN_FIRST; dwId < RUN_NEXT; ++dwId) {
        if (dwId != RUN_LOST) {
            ASSERT_EQ(core.JudgeCommand(unit.Peer(), CommandHeader(dwId, dwId % 2, 2, 0, SB)), NEW)
                << dwId;
        }
    }
    int nStep = 0;
    for (const ForgottenStartStep& step : GetParam().steps) {
        QzrHeader header = CommandHeader(step.dwId, step.dwNumber, 2, 0, step.bOptions);
        EXPECT_EQ(core.JudgeCommand(unit.Peer(), header), step.verdict) << "step " << nStep;
        ++nStep;
    }
    CSingleLock lock(core.m_csSessions);
    EXPECT_EQ(core.GetReceivingSession(unit.Peer(), true).received.Numberings().size(),
              GetParam().nNumberings);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForgottenStartsTest,
    testing::Values(
        // The second broadcast, 1,100 broadcasts old: either packet, either twice.
        ForgottenStartsCase{"copies_of_a_broadcast_1100_old",
                            {{RUN_FIRST + 2, 0, SB, DUPLICATE},
                             {RUN_FIRST + 3, 1, SB, DUPLICATE},
                             {RUN_FIRST + 2, 0, SB, DUPLICATE},
                             {RUN_FIRST + 3, 1, SB, DUPLICATE}},
                            1},
        ForgottenStartsCase{"copies_amid_new_broadcasts",
                            {{RUN_NEXT, 0, SB, NEW},
                             {RUN_FIRST + 2, 0, SB, DUPLICATE},
                             {RUN_NEXT + 1, 1, SB, NEW},
                             {RUN_FIRST + 3, 1, SB, DUPLICATE},
                             {RUN_NEXT, 0, SB, DUPLICATE},
                             {RUN_FIRST + 2, 0, SB, DUPLICATE}},
                            1},
        // The lost packet's retransmission is taken once; its command's other packet stays
        // a duplicate.
        ForgottenStartsCase{"retransmission_of_the_lost_packet",
                            {{RUN_LOST, 1, SB, NEW},
                             {RUN_LOST, 1, SB, DUPLICATE},
                             {RUN_LOST - 1, 0, SB, DUPLICATE}},
                            1},
        // A restarted broadcaster numbers anew below its old ids (a numbering of its own) or
        // beyond them (going on in the old one); late copies of old broadcasts stay duplicates.
        ForgottenStartsCase{"after_a_restart_below",
                            {{10, 0, SB, NEW},
                             {11, 1, SB, NEW},
                             {RUN_FIRST + 2, 0, SB, DUPLICATE},
                             {RUN_FIRST + 3, 1, SB, DUPLICATE},
                             {12, 0, SB, NEW},
                             {13, 1, SB, NEW},
                             {10, 0, SB, DUPLICATE}},
                            2},
        ForgottenStartsCase{"after_a_restart_beyond",
                            {{RUN_NEXT + 500, 0, SB, NEW},
                             {RUN_FIRST + 2, 0, SB, DUPLICATE},
                             {RUN_FIRST + 3, 1, SB, DUPLICATE},
                             {RUN_NEXT + 501, 1, SB, NEW},
                             {RUN_NEXT + 502, 0, SB, NEW}},
                            1}),
    [](const testing::TestParamInfo<ForgottenStartsCase>& param) {
        return std::string(param.param.pName);
    });

TEST(AcceptCommandLogTest, DuplicateIsLoggedAndStartIsAnnounced) {
    CUnitEngine unit;
    ASSERT_TRUE(unit.Core().AcceptCommand(unit.Peer(), CommandHeader(40, 0, 1, 0, S)));
    ASSERT_FALSE(unit.Core().AcceptCommand(unit.Peer(), CommandHeader(40, 0, 1, 0, S)));
    std::string strPeer = AddressText(unit.Peer());
    EXPECT_EQ(
        unit.log.CountOf("Session starting packet with ID:40 have been received from " + strPeer),
        1u);
    EXPECT_EQ(unit.log.CountOf("Packet {command: 1, id: 40, size: 25, opt: 16} from " + strPeer +
                               " have been already received"),
              1u);
}

// The ids AssignId gives one header per call, and whether it carried StartSession.
struct Assigned {
    uint32_t dwId;
    bool bStart;
};

Assigned Assign(CQzrCore& core, NetAddress addr, uint8_t bOptions = 0) {
    QzrHeader header = CommandHeader(0, 0, 1, 0, bOptions);
    core.AssignId(&header, addr);
    return {header.dwId, (header.bOptions & StartSession) != 0};
}

uint32_t LastId(CQzrCore& core, NetAddress addr, bool bBroadcast) {
    CSingleLock lock(core.m_csSessions);
    return core.GetSession(addr, bBroadcast).dwLastId;
}

TEST(AssignIdTest, FirstCommandToANewDestinationStartsItsSession) {
    CUnitEngine unit;
    NetAddress peer = unit.Peer();
    QzrHeader header = CommandHeader(0);
    unit.Core().AssignId(&header, peer);
    uint32_t dwFirst = header.dwId;
    EXPECT_TRUE(header.bOptions & StartSession);
    EXPECT_EQ(dwFirst, LastId(unit.Core(), peer, false));
    // The same header object for the command's further packets keeps the bit; a new command
    // does not get it.
    unit.Core().AssignId(&header, peer);
    EXPECT_EQ(header.dwId, dwFirst + 1);
    EXPECT_TRUE(header.bOptions & StartSession);
    Assigned next = Assign(unit.Core(), peer);
    EXPECT_EQ(next.dwId, dwFirst + 2);
    EXPECT_FALSE(next.bStart);
}

TEST(AssignIdTest, SessionMadeByReceptionStillAnnouncesTheNumbering) {
    CUnitEngine unit;
    unit.Core().AcceptCommand(unit.Peer(), CommandHeader(5));
    EXPECT_TRUE(Assign(unit.Core(), unit.Peer()).bStart);
    EXPECT_FALSE(Assign(unit.Core(), unit.Peer()).bStart);
}

TEST(AssignIdTest, BroadcastsDrawFromTheBroadcastSession) {
    CUnitEngine unit;
    NetAddress subnet(10, 255, 255, 255);
    uint32_t dwLast = LastId(unit.Core(), NetAddress::Broadcast(), true);
    Assigned a = Assign(unit.Core(), subnet, Broadcast);
    Assigned b = Assign(unit.Core(), subnet, Broadcast);
    Assigned c = Assign(unit.Core(), NetAddress::Broadcast(), Broadcast);
    Assigned d = Assign(unit.Core(), NetAddress::Broadcast(), Broadcast);
    EXPECT_EQ(a.dwId, dwLast + 1);
    EXPECT_EQ(b.dwId, dwLast + 2);
    EXPECT_EQ(c.dwId, dwLast + 3);
    EXPECT_EQ(d.dwId, dwLast + 4);
    // No session is ever kept under a subnet broadcast address; one to 255.255.255.255 starts
    // its numbering the first time only.
    EXPECT_TRUE(a.bStart);
    EXPECT_TRUE(b.bStart);
    EXPECT_TRUE(c.bStart);
    EXPECT_FALSE(d.bStart);
}

bool IsPrime(uint32_t n) {
    for (uint32_t d = 2; d * d <= n; ++d)
        if (n % d == 0)
            return false;
    return n > 1;
}

// First ids lie below 2^30, far from the wrap, and are not the product of two draws of
// 0..32767 (a prime above 32767 never is; about one id in 21 below 2^30 is prime).
TEST(AssignIdTest, IdsWrapAndFirstIdsStayBelowTwoToTheThirty) {
    CUnitEngine unit;
    size_t nPrimes = 0;
    for (uint32_t n = 0; n < 2000; ++n) {
        NetAddress addr(10, 1, static_cast<uint8_t>(n / 250 + 1),
                        static_cast<uint8_t>(n % 250 + 1));
        uint32_t dwFirst = LastId(unit.Core(), addr, false) + 1;
        EXPECT_LT(dwFirst, QZR_FIRST_ID_LIMIT);
        nPrimes += dwFirst > 32767 && IsPrime(dwFirst) ? 1 : 0;
    }
    EXPECT_GT(nPrimes, 20u);
    NetAddress peer = unit.Peer();
    {
        CSingleLock lock(unit.Core().m_csSessions);
        unit.Core().GetSession(peer, false).dwLastId = 0xFFFFFFFE;
    }
    EXPECT_EQ(Assign(unit.Core(), peer).dwId, 0xFFFFFFFFu);
    EXPECT_EQ(Assign(unit.Core(), peer).dwId, 0u);
    EXPECT_EQ(Assign(unit.Core(), peer).dwId, 1u);
}

// Ranges of one numbering as ids merge: a table of arrivals and the ranges after each.
TEST(NumberingTest, ReceivedIdsMergeIntoRanges) {
    using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Step {
        uint32_t dwId;
        Ranges ranges;
    };
    const Step steps[] = {
        {10, {{10, 10}}},
        {12, {{10, 10}, {12, 12}}},
        {11, {{10, 12}}},
        {9, {{9, 12}}},
        {20, {{9, 12}, {20, 20}}},
        {14, {{9, 12}, {14, 14}, {20, 20}}},
        {13, {{9, 14}, {20, 20}}},
        {5, {{5, 5}, {9, 14}, {20, 20}}},
        {0xFFFFFFFF - 3, {{0xFFFFFFFF - 3, 0xFFFFFFFF - 3}, {5, 5}, {9, 14}, {20, 20}}},
    };
    CQzrNumbering numbering(1, 10);
    for (const Step& step : steps) {
        ASSERT_FALSE(numbering.Contains(step.dwId)) << step.dwId;
        numbering.Insert(step.dwId);
        EXPECT_TRUE(numbering.Contains(step.dwId)) << step.dwId;
        EXPECT_EQ(numbering.Ranges(), step.ranges) << step.dwId;
    }
    EXPECT_FALSE(numbering.Contains(15));
    EXPECT_FALSE(numbering.Contains(21));
}

// The span of dropped starts moves with the base: starts dropped just before a rebase are
// still told from the ids around them after it.
TEST(NumberingTest, DroppedStartsAreKnownAcrossARebase) {
    constexpr uint32_t FIRST = 100;
    CQzrNumbering numbering(1, FIRST);
    numbering.AddStart(FIRST);
    numbering.Insert(FIRST);
    // Near the top of the offsets, which begin 2^30 behind the first id, a run of starts.
    const uint32_t dwRun = FIRST + 3 * (1u << 30) - 4000;
    for (uint32_t dwStep = FIRST + (1u << 29); dwStep < dwRun; dwStep += 1u << 29)
        numbering.Insert(dwStep);
    for (uint32_t i = 0; i < QZR_MAX_STARTS + 10; ++i) {
        numbering.AddStart(dwRun + i);
        numbering.Insert(dwRun + i);
    }
    const uint32_t dwBeyond = dwRun + 5000;  // beyond the top: the base moves
    numbering.Insert(dwBeyond);
    ASSERT_TRUE(numbering.Contains(dwBeyond));
    struct Case {
        uint32_t dwFirstId;
        bool bDropped;
    };
    const Case cases[] = {
        {dwRun - 1, false},   // never received
        {dwRun, true},        // the first dropped
        {dwRun + 5, true},    // among them
        {dwRun + 10, true},   // the last dropped
        {dwRun + 11, false},  // still a remembered start
        {dwRun + 20, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(numbering.MayHaveDropped(c.dwFirstId), c.bDropped) << c.dwFirstId - dwRun;
}

// What a receiver that restarted sees: an honest sender's old numbering going on without its
// start, and a stream whose lost packets are never sent again. Neither fills the storage.
TEST(ReceivedIdsTest, LongStreamsWithoutStartOrWithGapsCostRangesNotIds) {
    CUnitEngine unit;
    CQzrCore& core = unit.Core();
    for (uint32_t i = 0; i < 20000; ++i)
        ASSERT_EQ(core.JudgeCommand(unit.Peer(2), CommandHeader(7000 + i)), QzrVerdict::New) << i;
    for (uint32_t i = 0; i < 20000; ++i) {
        if (i % 100 == 50)
            continue;  // lost, never sent again
        ASSERT_EQ(core.JudgeCommand(unit.Peer(3), CommandHeader(900 + i, 0, 1, 0, i ? 0 : S)),
                  QzrVerdict::New)
            << i;
    }
    CSingleLock lock(core.m_csSessions);
    EXPECT_EQ(core.GetReceivingSession(unit.Peer(2), false).received.RangeCount(), 1u);
    EXPECT_EQ(core.GetReceivingSession(unit.Peer(3), false).received.RangeCount(), 201u);
}

// One numbering for more than 2^31 ids: steps of 2^20 take the ids round the counter three
// halves of a time; each step is new and the one before it a duplicate.
TEST(ReceivedIdsTest, ANumberingOutlivesHalfTheIdSpace) {
    CUnitEngine unit;
    CQzrCore& core = unit.Core();
    uint32_t dwId = 100;
    ASSERT_EQ(core.JudgeCommand(unit.Peer(), CommandHeader(dwId, 0, 1, 0, S)), QzrVerdict::New);
    for (uint32_t i = 0; i < 3 * 2048; ++i) {
        uint32_t dwNext = dwId + (1u << 20);
        ASSERT_EQ(core.JudgeCommand(unit.Peer(), CommandHeader(dwNext)), QzrVerdict::New) << i;
        ASSERT_EQ(core.JudgeCommand(unit.Peer(), CommandHeader(dwId)), QzrVerdict::Duplicate) << i;
        dwId = dwNext;
    }
    EXPECT_EQ(core.JudgeCommand(unit.Peer(), CommandHeader(dwId + 1)), QzrVerdict::New);
}

// A gap is waited for however long its sender takes: no time turns it into a received id.
TEST(ReceivedIdsTest, AGapStaysOpenWhateverTheTime) {
    CUnitEngine unit;
    CQzrCore& core = unit.Core();
    ASSERT_EQ(core.JudgeCommand(unit.Peer(), CommandHeader(100, 0, 1, 0, S)), QzrVerdict::New);
    for (uint32_t dwId = 102; dwId < 102 + 3 * QZR_MAX_RANGES / 4; ++dwId)
        ASSERT_EQ(core.JudgeCommand(unit.Peer(), CommandHeader(dwId)), QzrVerdict::New);
    platform::AdvanceTickForTest(200000);
    EXPECT_EQ(core.JudgeCommand(unit.Peer(), CommandHeader(101)), QzrVerdict::New);
    EXPECT_EQ(core.JudgeCommand(unit.Peer(), CommandHeader(101)), QzrVerdict::Duplicate);
}

// A key beyond its share of ranges starts afresh under a new incarnation, which its sender
// learns from our confirmations; nothing is refused.
TEST(ReceivedIdsTest, AKeyBeyondItsRangesStartsAfreshUnderANewIncarnation) {
    CUnitEngine unit;
    CQzrCore& core = unit.Core();
    QzrJudgement first;
    ASSERT_EQ(core.JudgeCommand(unit.Peer(), CommandHeader(100, 0, 1, 0, S), nullptr, &first),
              QzrVerdict::New);
    uint32_t dwId = 102;
    for (size_t i = 1; i < QZR_MAX_RANGES; ++i, dwId += 2)
        ASSERT_EQ(core.JudgeCommand(unit.Peer(), CommandHeader(dwId)), QzrVerdict::New) << dwId;
    QzrJudgement after;
    EXPECT_EQ(core.JudgeCommand(unit.Peer(), CommandHeader(dwId), nullptr, &after),
              QzrVerdict::New);
    EXPECT_NE(after.qwIncarnation, first.qwIncarnation);
    EXPECT_NE(after.qwIncarnation, 0u);
    EXPECT_EQ(unit.log.CountOf(" forgotten: "), 1u);
    CSingleLock lock(core.m_csSessions);
    EXPECT_EQ(core.GetReceivingSession(unit.Peer(), false).received.RangeCount(), 1u);
}

// A full sessions storage makes room by forgetting the least recently used key: new peers are
// heard, recent ones keep what they had.
TEST(SessionsBoundTest, TheLeastRecentlyUsedSessionMakesRoom) {
    CUnitEngine unit;
    CQzrCore& core = unit.Core();
    auto source = [](uint32_t i) {
        return NetAddress(10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                          static_cast<uint8_t>(i));
    };
    for (uint32_t i = 0; i < QZR_MAX_SESSIONS; ++i)
        ASSERT_EQ(core.JudgeCommand(source(i), CommandHeader(1, 0, 1, 0, S)), QzrVerdict::New);
    // Source 7 is used again, so source 0 is now the least recent.
    EXPECT_EQ(core.JudgeCommand(source(7), CommandHeader(2)), QzrVerdict::New);
    EXPECT_EQ(core.JudgeCommand(source(QZR_MAX_SESSIONS), CommandHeader(1)), QzrVerdict::New);
    EXPECT_EQ(unit.engine.SessionCount(), QZR_MAX_SESSIONS);
    EXPECT_EQ(core.JudgeCommand(source(7), CommandHeader(2)), QzrVerdict::Duplicate);
    EXPECT_EQ(core.JudgeCommand(source(1), CommandHeader(1, 0, 1, 0, S)), QzrVerdict::Duplicate);
    EXPECT_EQ(core.JudgeCommand(source(0), CommandHeader(1, 0, 1, 0, S)), QzrVerdict::New);
}

// A receive step that ends after the engine was suspended sends none of its confirmations: its
// owner may be waiting for the deliveries to end before it stops. Resumed, the engine confirms
// again; the first confirmation the peer gets is the one sent after the resumption.
TEST(StepConfirmationsTest, NoneLeaveWhileTheEngineIsSuspended) {
    CUnitEngine unit;
    CRawUdpSocket peer(unit.Peer(), TEST_PORT);
    QzrReceiveStep step;
    unit.Core().SendConfirmation(unit.Peer(), CommandHeader(5), 1, &step);
    unit.engine.m_bSuspended = true;
    unit.Core().SendConfirmations(step);
    unit.engine.m_bSuspended = false;
    unit.Core().SendConfirmation(unit.Peer(), CommandHeader(6), 1, &step);
    unit.Core().SendConfirmations(step);
    RawDatagram datagram;
    ASSERT_TRUE(peer.Receive(&datagram, 5000));
    QzrHeader header = QzrHeader::Decode(datagram.data.data());
    EXPECT_TRUE(header.IsConfirmation());
    EXPECT_EQ(header.dwId, 6u);
}

}  // namespace
