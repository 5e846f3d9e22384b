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

// The new incarnation arrives in a receive step that also brings its confirmation of the packet
// the old one had confirmed: that packet is not sent again, since the resends the change calls
// for wait for the step's end, when every confirmation of it is marked.
TEST(IncarnationTest, ANewIncarnationResendsNothingItsStepConfirms) {
    CUnitEngine unit(4, LongWait());
    QzrHeader first = SendCommand(unit, 3 * UNIT_PACKET_DATA, 5);
    Confirm(unit, first, 0, OLD_INCARNATION);
    ConfirmInOneStep(unit.engine, first, {1, 0, 2}, unit.Peer(), NEW_INCARNATION);
    EXPECT_EQ(unit.log.CountOf("has a new incarnation"), 1u);
    EXPECT_EQ(unit.engine.RetransmissionCount(), 0u);
    EXPECT_EQ(unit.engine.SentCommandCount(), 0u);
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

// A peer that carries no incarnation (0) is never taken to have restarted; once a destination
// has carried one, a confirmation without one is not its own and counts for nothing.
TEST(IncarnationTest, ConfirmationsWithoutAnIncarnation) {
    struct Case {
        uint64_t qwFirst;  // the incarnation packet 0's confirmation carries
        bool bCounted;     // whether packet 1's, carrying none, counts
    };
    for (Case c : {Case{0, true}, Case{OLD_INCARNATION, false}}) {
        SCOPED_TRACE(c.qwFirst);
        CUnitEngine unit;
        QzrHeader first = SendCommand(unit, 2 * UNIT_PACKET_DATA, 5);
        Confirm(unit, first, 0, c.qwFirst);
        Confirm(unit, first, 1, 0);
        EXPECT_EQ(unit.engine.SentCommandCount(), c.bCounted ? 0u : 1u);
        EXPECT_EQ(unit.engine.RetransmissionCount(), 0u);
        EXPECT_FALSE(SendCommand(unit, 10, 6).bOptions & StartSession);
    }
}

// Only a confirmation of a packet in flight may bring a new incarnation: one that names a packet
// already confirmed, or a command we never sent, is a stranger's, and must neither make us resend
// what the destination confirmed nor stop its real confirmations from counting.
TEST(IncarnationTest, ANewIncarnationComesOnlyWithAPacketInFlight) {
    CUnitEngine unit;
    QzrHeader first = SendCommand(unit, 3 * UNIT_PACKET_DATA, 5);
    Confirm(unit, first, 0, OLD_INCARNATION);
    Confirm(unit, first, 0, NEW_INCARNATION);
    QzrHeader stranger = first;
    stranger.dwId += 1000;
    Confirm(unit, stranger, 0, NEW_INCARNATION);
    EXPECT_TRUE(IsConfirmed(unit, 0));
    EXPECT_EQ(unit.engine.RetransmissionCount(), 0u);
    EXPECT_EQ(unit.log.CountOf("has a new incarnation"), 0u);
    Confirm(unit, first, 1, OLD_INCARNATION);
    Confirm(unit, first, 2, OLD_INCARNATION);
    EXPECT_EQ(unit.engine.SentCommandCount(), 0u);
    EXPECT_FALSE(SendCommand(unit, 10, 6).bOptions & StartSession);
}

// Hands a datagram from `from` to the receiver as one receive step and gives back the
// confirmations the step calls for, which go nowhere else.
std::vector<QzrHeader> ConfirmationsOfStep(CUnitEngine& receiver,
                                           const std::vector<uint8_t>& datagram, NetAddress from) {
    QzrReceiveStep step;
    receiver.Core().DispatchDatagram(datagram.data(), datagram.size(), from, &step);
    if (step.bQueued)
        receiver.Core().WakeManager();
    std::vector<QzrHeader> confirmations;
    for (const QzrReceiveStep::Confirmation& confirmation : step.confirmations)
        confirmations.push_back(QzrHeader::Decode(confirmation.bytes));
    return confirmations;
}

// A receiver that forgets what a key sent it (here the key went past its share of ranges)
// confirms under a new incarnation, so that the sender resends what it confirmed before. The
// confirmation it repeats behind the next one, made before it forgot, must not come under the
// new incarnation too: the sender would take the repeat for the new incarnation's and count
// delivered a command whose packet 0 the receiver no longer has. Off loopback, where
// confirmations are repeated.
// A command of three packets' worth of bytes k % 251, sent with a ticket; its packets as they
// would leave, and its packet 0 header.
struct SentCommand {
    uint64_t nTicket = 0;
    QzrHeader first;
    std::vector<std::vector<uint8_t>> packets;
};

SentCommand SendThreePackets(CUnitEngine& sender, uint16_t nCommand) {
    auto* pBuffer = new CDataBuffer(3 * UNIT_PACKET_DATA, true, QZR_HEADER_SIZE, UNIT_PACKET_DATA);
    for (uint32_t k = 0; k < pBuffer->m_nDataSize; ++k)
        pBuffer->PutByte(static_cast<uint8_t>(k % 251), false, k);
    SentCommand sent;
    sender.engine.Send(pBuffer, nCommand, sender.Peer(), 0, true, sent.nTicket);
    CSingleLock lock(sender.Core().m_csSent);
    const QzrSentCommand& entry = sender.Core().m_sentCommands.back();
    sent.first = entry.sentHeader;
    for (uint32_t i = 0; i < entry.nPackets; ++i)
        sent.packets.emplace_back(entry.Packet(i),
                                  entry.Packet(i) + QZR_HEADER_SIZE + entry.DataBytes(i));
    return sent;
}

// Whether the receiver delivered command nCommand once, whole and intact (SendThreePackets).
void ExpectDeliveredOnceIntact(CUnitEngine& receiver, uint16_t nCommand) {
    std::vector<ReceivedCommand> commands;
    for (const ReceivedCommand& command : receiver.receiver.Commands())
        if (command.nCommand == nCommand)
            commands.push_back(command);
    ASSERT_EQ(commands.size(), 1u);
    ASSERT_EQ(commands[0].data.size(), 3u * UNIT_PACKET_DATA);
    for (uint32_t k = 0; k < commands[0].data.size(); ++k)
        ASSERT_EQ(commands[0].data[k], k % 251) << k;
}

TEST(IncarnationTest, AReceiverThatForgotItsSenderRepeatsNoConfirmationItMadeBefore) {
    const NetAddress far(10, 1, 2, 3);
    CUnitEngine sender(4, LongWait());
    CUnitEngine receiver;
    SentCommand sent = SendThreePackets(sender, 5);
    const QzrHeader& first = sent.first;
    const std::vector<std::vector<uint8_t>>& packets = sent.packets;
    ASSERT_EQ(packets.size(), 3u);

    // An older numbering of the same peer left one range short of the key's share: packets of
    // a command of one-byte slices, every other one lost.
    const uint32_t nGapped = static_cast<uint32_t>(QZR_MAX_RANGES) - 1;
    const uint32_t dwOld = first.dwId + (1u << 20);
    for (uint32_t j = 0; j < nGapped; ++j) {
        QzrHeader header =
            CommandHeader(dwOld + 2 * j, 2 * j, 2 * nGapped, 2 * nGapped, StartSession);
        ConfirmationsOfStep(receiver, Datagram(header, 1), far);
    }

    // Packet 0 takes the key to its share; packet 1 finds it there and starts it afresh.
    std::vector<QzrHeader> confirmations[3];
    for (uint32_t i = 0; i < 3; ++i) {
        confirmations[i] = ConfirmationsOfStep(receiver, packets[i], far);
        ASSERT_FALSE(confirmations[i].empty()) << i;
        EXPECT_EQ(confirmations[i][0].dwNumber, i);
    }
    uint64_t qwFirst = confirmations[0][0].qwDataSize;
    uint64_t qwNew = confirmations[1][0].qwDataSize;
    EXPECT_NE(qwNew, qwFirst);
    for (uint32_t i = 1; i < 3; ++i)
        for (const QzrHeader& confirmation : confirmations[i])
            EXPECT_FALSE(confirmation.dwNumber == 0 && confirmation.qwDataSize == qwNew)
                << "packet 0 confirmed under an incarnation that never took it";
    // Made under the new incarnation, packet 1's confirmation is still repeated behind the next.
    ASSERT_EQ(confirmations[2].size(), 2u);
    EXPECT_EQ(confirmations[2][1].dwNumber, 1u);
    EXPECT_EQ(confirmations[2][1].qwDataSize, qwNew);

    auto confirmAtSender = [&](const std::vector<QzrHeader>& headers) {
        for (const QzrHeader& header : headers)
            Dispatch(sender.engine, Datagram(header), sender.Peer());
    };
    for (const std::vector<QzrHeader>& headers : confirmations)
        confirmAtSender(headers);
    // The sender holds packet 0 for the new incarnation, and its resend completes the command.
    EXPECT_EQ(sender.engine.SentCommandCount(), 1u);
    EXPECT_EQ(receiver.receiver.CommandCount(), 0u);
    confirmAtSender(ConfirmationsOfStep(receiver, packets[0], far));
    EXPECT_EQ(sender.engine.SentCommandCount(), 0u);
    ASSERT_TRUE(WaitUntil([&] { return receiver.receiver.CommandCount() == 1; }));
    ExpectDeliveredOnceIntact(receiver, 5);
    ASSERT_TRUE(WaitUntil([&] { return sender.receiver.Confirmations().size() == 1; }));
    EXPECT_EQ(sender.receiver.Confirmations()[0].nTicket, sent.nTicket);
}

// Strangers under the sender's address start sixteen numberings before the one in use and push
// it out, with the command half assembled in it. The receiver must say it forgot (a new
// incarnation), so that the sender resends what it had confirmed: else the sender counts
// delivered a command the receiver never completes.
TEST(IncarnationTest, AReceiverWhoseNumberingWasPushedOutConfirmsUnderANewIncarnation) {
    CUnitEngine sender(4, LongWait());
    CUnitEngine receiver;
    SentCommand sent = SendThreePackets(sender, 5);
    auto confirmAtSender = [&](const std::vector<QzrHeader>& headers) {
        for (const QzrHeader& header : headers)
            Dispatch(sender.engine, Datagram(header), sender.Peer());
    };
    for (uint32_t i = 0; i < 2; ++i)
        confirmAtSender(ConfirmationsOfStep(receiver, sent.packets[i], receiver.Peer()));
    for (uint32_t j = 0; j < QZR_MAX_NUMBERINGS; ++j)
        ConfirmationsOfStep(receiver,
                            Datagram(CommandHeader(0xC0000000u - j, 0, 1, 0, StartSession)),
                            receiver.Peer());
    confirmAtSender(ConfirmationsOfStep(receiver, sent.packets[2], receiver.Peer()));
    ASSERT_EQ(sender.engine.SentCommandCount(), 1u) << "confirmed whole, never delivered";
    // The sender resends what the old incarnation confirmed; the receiver completes the command.
    for (uint32_t i = 0; i < 2; ++i)
        confirmAtSender(ConfirmationsOfStep(receiver, sent.packets[i], receiver.Peer()));
    EXPECT_EQ(sender.engine.SentCommandCount(), 0u);
    ASSERT_TRUE(
        WaitUntil([&] { return receiver.receiver.CommandCount() == QZR_MAX_NUMBERINGS + 1; }));
    ExpectDeliveredOnceIntact(receiver, 5);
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
