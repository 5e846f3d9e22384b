// What a sender learns from the incarnation its destination's confirmations carry, and what a
// receiver no longer confirms once it is stopping.

#include <gtest/gtest.h>

#include "qzr_unit_support.h"

namespace {

constexpr uint64_t OLD_INCARNATION = 0x1111;
constexpr uint64_t NEW_INCARNATION = 0x2222;

// Sends a command of nBytes and gives back its stored packet 0 header.
QzrHeader SendCommand(CUnitEngine& unit, uint32_t nBytes, uint16_t nCommand) {
    unit.engine.Send(new CDataBuffer(nBytes, true, QZR_HEADER_SIZE, UNIT_PACKET_DATA), nCommand,
                     unit.Peer(), 0, true);
    CSingleLock lock(unit.Core().m_csSent);
    return StoredHeaders(unit.Core().m_sentCommands.back())[0];
}

void Confirm(CUnitEngine& unit, QzrHeader first, uint32_t dwNumber, uint64_t qwIncarnation) {
    first.dwNumber = dwNumber;
    first.dwId += dwNumber;
    QzrHeader confirmation = ConfirmationOf(first);
    confirmation.qwDataSize = qwIncarnation;
    Dispatch(unit.engine, Datagram(confirmation), unit.Peer());
}

bool IsConfirmed(CUnitEngine& unit, uint32_t nPacket) {
    CSingleLock lock(unit.Core().m_csSent);
    return unit.Core().m_sentCommands.front().pPackets[nPacket].bConfirmed;
}

// The destination restarted half way through a command: what the old incarnation confirmed is
// sent again, its late confirmations count for nothing, and the numbering starts again.
TEST(IncarnationTest, ANewIncarnationGetsWhatTheOldOneConfirmedAgain) {
    CUnitEngine unit;
    QzrHeader first = SendCommand(unit, 3 * UNIT_PACKET_DATA, 5);
    Confirm(unit, first, 0, OLD_INCARNATION);
    ASSERT_TRUE(IsConfirmed(unit, 0));
    EXPECT_EQ(unit.engine.RetransmissionCount(), 0u);

    Confirm(unit, first, 1, NEW_INCARNATION);
    EXPECT_TRUE(IsConfirmed(unit, 1));
    EXPECT_FALSE(IsConfirmed(unit, 0));
    EXPECT_EQ(unit.engine.RetransmissionCount(), 1u);
    EXPECT_EQ(unit.log.CountOf("has a new incarnation"), 1u);

    Confirm(unit, first, 2, OLD_INCARNATION);
    EXPECT_FALSE(IsConfirmed(unit, 2));
    Confirm(unit, first, 0, NEW_INCARNATION);
    Confirm(unit, first, 2, NEW_INCARNATION);
    EXPECT_EQ(unit.engine.SentCommandCount(), 0u);

    QzrHeader next = SendCommand(unit, 10, 6);
    EXPECT_TRUE(next.bOptions & StartSession);
    EXPECT_EQ(next.dwId, first.dwId + 3);
}

// What was taken for the destination's new incarnation was a late answer of its old engine's
// other session, reordered behind the new engine's first ones. The live incarnation's answers
// count again once the late one has been silent for a time-out, and from scratch.
TEST(IncarnationTest, AnIncarnationTakenForGoneIsTakenBackOnceItsSuccessorFallsSilent) {
    constexpr uint64_t LATE_INCARNATION = 0x3333;
    CUnitEngine unit;
    QzrHeader first = SendCommand(unit, 3 * UNIT_PACKET_DATA, 5);
    Confirm(unit, first, 0, OLD_INCARNATION);
    Confirm(unit, first, 1, NEW_INCARNATION);
    Confirm(unit, first, 2, LATE_INCARNATION);
    EXPECT_EQ(unit.log.CountOf("has a new incarnation"), 2u);

    Confirm(unit, first, 0, NEW_INCARNATION);
    EXPECT_FALSE(IsConfirmed(unit, 0));
    {
        CSingleLock lock(unit.Core().m_csSent);
        QzrDestination& destination = unit.Core().m_windows.at(unit.Peer().NetworkOrder());
        destination.dwIncarnationHeard -= destination.Timeout() + 1;
    }
    Confirm(unit, first, 0, NEW_INCARNATION);
    EXPECT_EQ(unit.log.CountOf("has a new incarnation"), 3u);
    EXPECT_TRUE(IsConfirmed(unit, 0));
    EXPECT_FALSE(IsConfirmed(unit, 2));
    Confirm(unit, first, 1, NEW_INCARNATION);
    Confirm(unit, first, 2, LATE_INCARNATION);
    EXPECT_FALSE(IsConfirmed(unit, 2));
    Confirm(unit, first, 2, NEW_INCARNATION);
    EXPECT_EQ(unit.engine.SentCommandCount(), 0u);
}

// A peer that carries no incarnation (0) is never taken to have restarted.
TEST(IncarnationTest, ConfirmationsWithoutAnIncarnationChangeNothing) {
    CUnitEngine unit;
    QzrHeader first = SendCommand(unit, 2 * UNIT_PACKET_DATA, 5);
    Confirm(unit, first, 0, OLD_INCARNATION);
    Confirm(unit, first, 1, 0);
    EXPECT_EQ(unit.engine.SentCommandCount(), 0u);
    EXPECT_EQ(unit.engine.RetransmissionCount(), 0u);
    EXPECT_FALSE(SendCommand(unit, 10, 6).bOptions & StartSession);
}

// Every confirmation carries the incarnation of the session it was judged in; a stopping
// engine confirms nothing, since its deliverers take nothing more.
TEST(IncarnationTest, ConfirmationsCarryTheIncarnationAndStopAtTheStopRequest) {
    CUnitEngine unit;
    Dispatch(unit.engine, Datagram(CommandHeader(40, 0, 1, 0, StartSession)), unit.Peer());
    EXPECT_EQ(unit.log.CountOf("Send packet {confirm: 1, id: 40"), 1u);
    uint64_t qwIncarnation;
    {
        CSingleLock lock(unit.Core().m_csSessions);
        qwIncarnation = unit.Core().GetReceivingSession(unit.Peer(), false).qwIncarnation;
    }
    EXPECT_NE(qwIncarnation, 0u);
    unit.Core().m_bStop.Set();
    Dispatch(unit.engine, Datagram(CommandHeader(41)), unit.Peer());
    EXPECT_EQ(unit.log.CountOf("Send packet {confirm: 1, id: 41"), 0u);
}

}  // namespace
