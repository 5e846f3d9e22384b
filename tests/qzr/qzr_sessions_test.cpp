// Sessions: the serial order of ids, the received-ids rules of AcceptCommand, and AssignId.

#include <gtest/gtest.h>

#include <deque>

#include "platform/tick.h"
#include "qzr_unit_support.h"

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

// One packet arriving: from which peer (address index), its header fields, whether it must be
// accepted, and the remembered ids of its session afterwards (empty: not checked).
struct Arrival {
    unsigned nPeer;
    uint32_t dwId;
    uint32_t dwNumber;
    uint32_t dwCount;
    uint8_t bOptions;
    bool bAccepted;
    std::deque<uint32_t> ids;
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
        if (!a.ids.empty()) {
            CSingleLock lock(unit.Core().m_csSessions);
            EXPECT_EQ(unit.Core().GetReceivingSession(from, (a.bOptions & B) != 0).receivedIds,
                      a.ids)
                << "step " << nStep;
        }
        ++nStep;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptCommandTest,
    testing::Values(
        AcceptCase{"first_packet_remembered", {{2, 77, 0, 1, 0, true, {77}}}},
        AcceptCase{"started_session",
                   {{2, 10, 0, 1, S, true, {10}},
                    {2, 11, 0, 1, 0, true, {11}},
                    {2, 12, 0, 1, 0, true, {12}},
                    {2, 11, 0, 1, 0, false, {12}},
                    {2, 14, 0, 1, 0, true, {12, 14}},
                    {2, 13, 0, 1, 0, true, {14}},
                    {2, 12, 0, 1, 0, false, {14}}}},
        AcceptCase{"never_started",
                   {{2, 10, 0, 1, 0, true, {10}},
                    {2, 11, 0, 1, 0, true, {10, 11}},
                    {2, 12, 0, 1, 0, true, {10, 11, 12}},
                    {2, 5, 0, 1, 0, true, {5, 10, 11, 12}},
                    {2, 11, 0, 1, 0, false, {5, 10, 11, 12}}}},
        AcceptCase{
            "wrap_never_started",
            {{2, 0xFFFFFFFF, 0, 1, 0, true, {0xFFFFFFFF}}, {2, 0, 0, 1, 0, true, {0xFFFFFFFF, 0}}}},
        AcceptCase{"wrap_started",
                   {{2, 0xFFFFFFFF, 0, 1, S, true, {0xFFFFFFFF}}, {2, 0, 0, 1, 0, true, {0}}}},
        // The first command's packet 0 overtaken: packets 1, 0, 2 and 2, 1, 0 all count.
        AcceptCase{"start_packet_one_first",
                   {{2, 101, 1, 3, S, true, {99, 101}},
                    {2, 100, 0, 3, S, true, {101}},
                    {2, 102, 2, 3, S, true, {102}},
                    {2, 100, 0, 3, S, false, {102}}}},
        AcceptCase{"start_packets_reversed",
                   {{2, 102, 2, 3, S, true, {99, 102}},
                    {2, 101, 1, 3, S, true, {99, 101, 102}},
                    {2, 100, 0, 3, S, true, {102}},
                    {2, 101, 1, 3, S, false, {102}}}},
        // The second command overtakes the first, session-starting one: it stays remembered,
        // so its retransmission is a duplicate.
        AcceptCase{"command_overtook_the_start",
                   {{2, 11, 0, 1, 0, true, {11}},
                    {2, 10, 0, 1, S, true, {11}},
                    {2, 11, 0, 1, 0, false, {11}},
                    {2, 12, 0, 1, 0, true, {12}}}},
        // Ids from before the start are forgotten, those after it kept.
        AcceptCase{"start_drops_only_older_ids",
                   {{2, 7, 0, 1, 0, true, {7}},
                    {2, 13, 0, 1, 0, true, {7, 13}},
                    {2, 10, 0, 1, S, true, {10, 13}},
                    {2, 10, 0, 1, S, false, {10, 13}},
                    {2, 12, 0, 1, 0, true, {10, 12, 13}}}},
        // A restarted peer numbers anew, here below its old ids; a retransmission of its
        // starting command stays a duplicate.
        AcceptCase{"peer_restart",
                   {{2, 5000, 0, 1, S, true, {5000}},
                    {2, 5001, 0, 1, 0, true, {5001}},
                    {2, 300, 0, 1, S, true, {300}},
                    {2, 301, 0, 1, 0, true, {301}},
                    {2, 300, 0, 1, S, false, {301}},
                    {2, 5002, 0, 1, 0, true, {301, 5002}}}},
        // A restarted peer's second command overtakes its first: numbered before the old
        // start, it is judged apart until the new start arrives, and stays remembered then.
        AcceptCase{"restarted_peer_overtaken_below",
                   {{2, 1000, 0, 1, S, true, {1000}},
                    {2, 11, 0, 1, 0, true, {1000}},
                    {2, 11, 0, 1, 0, false, {1000}},
                    {2, 10, 0, 1, S, true, {11}},
                    {2, 11, 0, 1, 0, false, {11}},
                    {2, 12, 0, 1, 0, true, {12}}}},
        // The same with the new numbering beyond the old one.
        AcceptCase{"restarted_peer_overtaken_beyond",
                   {{2, 100, 0, 1, S, true, {100}},
                    {2, 5001, 0, 1, 0, true, {100, 5001}},
                    {2, 5000, 0, 1, S, true, {5001}},
                    {2, 5001, 0, 1, 0, false, {5001}},
                    {2, 101, 0, 1, 0, true, {5001}}}},
        // Broadcasts of two senders, and one sender's unicast, are judged apart.
        AcceptCase{"broadcasts_per_sender",
                   {{2, 9000, 0, 1, S | B, true, {9000}},
                    {3, 100, 0, 1, S | B, true, {100}},
                    {3, 101, 0, 1, B, true, {101}},
                    {2, 100, 0, 1, S, true, {100}},
                    {2, 9000, 0, 1, B, false, {9000}},
                    {3, 100, 0, 1, B, false, {101}}}}),
    [](const testing::TestParamInfo<AcceptCase>& param) { return std::string(param.param.pName); });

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

TEST(AssignIdTest, IdsWrapAndFirstIdsStayBelowTwoToTheThirty) {
    CUnitEngine unit;
    for (uint8_t n = 1; n < 200; ++n) {
        NetAddress addr(10, 1, n, 1);
        EXPECT_LE(LastId(unit.Core(), addr, false), 32767u * 32767u);
    }
    NetAddress peer = unit.Peer();
    {
        CSingleLock lock(unit.Core().m_csSessions);
        unit.Core().GetSession(peer, false).dwLastId = 0xFFFFFFFE;
    }
    EXPECT_EQ(Assign(unit.Core(), peer).dwId, 0xFFFFFFFFu);
    EXPECT_EQ(Assign(unit.Core(), peer).dwId, 0u);
    EXPECT_EQ(Assign(unit.Core(), peer).dwId, 1u);
}

size_t LongestReceivedIdsOf(CQzrCore& core) {
    CSingleLock lock(core.m_csSessions);
    size_t nLongest = 0;
    for (const auto& entry : core.m_sessions)
        nLongest = std::max(nLongest, entry.second.receivedIds.size());
    return nLongest;
}

// At the bound of remembered ids a new id beyond the gap is refused, to be dropped unconfirmed;
// remembered ones are still judged, and the id that extends the unbroken run is always taken.
TEST(ReceivedIdsBoundTest, NewIdsBeyondTheBoundAreRefused) {
    CUnitEngine unit;
    CQzrCore& core = unit.Core();
    NetAddress peer = unit.Peer();
    auto judge = [&](uint32_t dwId, uint8_t bOptions = 0) {
        return core.JudgeCommand(peer, CommandHeader(dwId, 0, 1, 0, bOptions));
    };
    ASSERT_EQ(judge(100, S), QzrVerdict::New);
    uint32_t dwId = 102;
    for (size_t i = 1; i < QZR_MAX_RECEIVED_IDS; ++i, dwId += 2)
        ASSERT_EQ(judge(dwId), QzrVerdict::New) << dwId;
    EXPECT_EQ(judge(dwId), QzrVerdict::Refused);
    EXPECT_EQ(unit.log.CountOf("dropped: too many ids received beyond a gap"), 1u);
    EXPECT_EQ(judge(102), QzrVerdict::Duplicate);
    EXPECT_EQ(judge(101), QzrVerdict::New);
    EXPECT_EQ(judge(dwId), QzrVerdict::New);
}

// A session at the bound whose oldest gap has waited past the horizon takes that gap as
// received, started or not, rather than refusing its peer for good.
TEST(ReceivedIdsBoundTest, AGapPastWaitingForIsTakenAsReceived) {
    for (bool bStarted : {true, false}) {
        CUnitEngine unit;
        CQzrCore& core = unit.Core();
        NetAddress peer = unit.Peer();
        auto judge = [&](uint32_t dwId, uint8_t bOptions = 0) {
            return core.JudgeCommand(peer, CommandHeader(dwId, 0, 1, 0, bOptions));
        };
        ASSERT_EQ(judge(100, bStarted ? S : 0), QzrVerdict::New);
        uint32_t dwId = 102;
        for (size_t i = 1; i < QZR_MAX_RECEIVED_IDS; ++i, dwId += 2)
            ASSERT_EQ(judge(dwId), QzrVerdict::New) << dwId;
        ASSERT_EQ(judge(dwId), QzrVerdict::Refused);
        {
            CSingleLock lock(core.m_csSessions);
            QzrSession& session = core.GetReceivingSession(peer, false);
            session.dwFrontSince = platform::GetTickCount() - QZR_GAP_HORIZON - 1;
        }
        EXPECT_EQ(judge(dwId), QzrVerdict::New) << bStarted;
        EXPECT_EQ(judge(101), QzrVerdict::Duplicate) << bStarted;
        // Only the oldest gap went: the next one is waited for in its turn.
        EXPECT_EQ(judge(105), QzrVerdict::Refused) << bStarted;
        EXPECT_EQ(LongestReceivedIdsOf(core), QZR_MAX_RECEIVED_IDS) << bStarted;
    }
}

// Packets from a peer without a session are refused while the storage is full; known peers
// are still judged, and sending still makes sessions of its own.
TEST(SessionsBoundTest, UnknownPeersAreRefusedWhileTheStorageIsFull) {
    CUnitEngine unit;
    CQzrCore& core = unit.Core();
    auto source = [](uint32_t i) {
        return NetAddress(10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                          static_cast<uint8_t>(i));
    };
    for (uint32_t i = 0; i < QZR_MAX_SESSIONS; ++i)
        ASSERT_EQ(core.JudgeCommand(source(i), CommandHeader(1, 0, 1, 0, S)), QzrVerdict::New);
    EXPECT_EQ(core.JudgeCommand(source(QZR_MAX_SESSIONS), CommandHeader(1)), QzrVerdict::Refused);
    EXPECT_EQ(unit.log.CountOf("dropped: no room for another session"), 1u);
    EXPECT_EQ(core.JudgeCommand(source(7), CommandHeader(1)), QzrVerdict::Duplicate);
    EXPECT_EQ(core.JudgeCommand(source(7), CommandHeader(2)), QzrVerdict::New);
    EXPECT_EQ(unit.engine.SessionCount(), QZR_MAX_SESSIONS);
    EXPECT_TRUE(Assign(core, unit.Peer()).bStart);
    EXPECT_EQ(unit.engine.SessionCount(), QZR_MAX_SESSIONS + 1);
}

}  // namespace
