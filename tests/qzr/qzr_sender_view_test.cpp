// The sender's view: tickets, the notice of a command confirmed in full, the progress of a
// stored command, the error records' tickets, and the figures of a destination.

#include <gtest/gtest.h>

#include <algorithm>

#include "loopback_support.h"
#include "qzr_unit_support.h"
#include "tools/lossy_relay.h"

namespace {

uint64_t SendTracked(CUnitEngine& unit, uint32_t nBytes, uint16_t nCommand, uint8_t nOptions = 0) {
    uint64_t nTicket = 0;
    unit.engine.Send(new CDataBuffer(nBytes, true, QZR_HEADER_SIZE, UNIT_PACKET_DATA), nCommand,
                     unit.Peer(), nOptions, true, nTicket);
    return nTicket;
}

QzrHeader StoredFirst(CUnitEngine& unit, uint64_t nTicket) {
    CSingleLock lock(unit.Core().m_csSent);
    return unit.Core().m_sentByTicket.at(nTicket)->sentHeader;
}

void Confirm(CUnitEngine& unit, QzrHeader first, uint32_t dwNumber) {
    first.dwNumber = dwNumber;
    first.dwId += dwNumber;
    Dispatch(unit.engine, Datagram(ConfirmationOf(first)), unit.Peer());
}

void ConfirmAll(CUnitEngine& unit, QzrHeader first) {
    for (uint32_t i = 0; i < first.dwCount; ++i)
        Confirm(unit, first, i);
}

QzrProgress ProgressOf(CUnitEngine& unit, uint64_t nTicket) {
    QzrProgress progress;
    EXPECT_TRUE(unit.engine.GetProgress(nTicket, &progress)) << "ticket " << nTicket;
    return progress;
}

// A sentinel command confirmed at once: with one deliverer, records reach the receiver in the
// order they were queued, so once its notice is in, everything queued before it is too.
void Drain(CUnitEngine& unit) {
    uint64_t nSentinel = SendTracked(unit, 1, 999);
    ConfirmAll(unit, StoredFirst(unit, nSentinel));
    ASSERT_TRUE(WaitUntil([&] {
        std::vector<ReceivedConfirmation> all = unit.receiver.Confirmations();
        return !all.empty() && all.back().nTicket == nSentinel;
    }));
}

size_t NoticesFor(const CUnitEngine& unit, uint64_t nTicket) {
    std::vector<ReceivedConfirmation> all = unit.receiver.Confirmations();
    return static_cast<size_t>(std::count_if(
        all.begin(), all.end(), [&](const auto& notice) { return notice.nTicket == nTicket; }));
}

TEST(SenderViewTest, ProgressFollowsConfirmationsAndOneNoticeEndsIt) {
    CUnitEngine unit(1);
    uint64_t nTicket = SendTracked(unit, 2500, 7);
    uint64_t nOther = SendTracked(unit, 10, 8);
    EXPECT_NE(nTicket, 0u);
    EXPECT_NE(nOther, nTicket);
    QzrHeader first = StoredFirst(unit, nTicket);
    QzrProgress progress = ProgressOf(unit, nTicket);
    EXPECT_EQ(progress.nPackets, 3u);
    EXPECT_EQ(progress.nSentPackets, 3u);
    EXPECT_EQ(progress.nBytes, 2500u);
    EXPECT_FALSE(progress.bGivenUp);

    // Packet 2 holds the last 500 bytes; a repeated confirmation counts once.
    const struct {
        uint32_t nPacket;
        uint32_t nConfirmed;
        uint64_t nBytes;
    } steps[] = {{2, 1, 500}, {0, 2, 1500}, {0, 2, 1500}};
    EXPECT_EQ(ProgressOf(unit, nTicket).nConfirmedPackets, 0u);
    for (const auto& step : steps) {
        Confirm(unit, first, step.nPacket);
        progress = ProgressOf(unit, nTicket);
        EXPECT_EQ(progress.nConfirmedPackets, step.nConfirmed) << "after packet " << step.nPacket;
        EXPECT_EQ(progress.nConfirmedBytes, step.nBytes) << "after packet " << step.nPacket;
    }
    Confirm(unit, first, 1);
    EXPECT_FALSE(unit.engine.GetProgress(nTicket, &progress));
    // A late confirmation finds nothing to notify about.
    Confirm(unit, first, 1);
    Drain(unit);
    ASSERT_EQ(NoticesFor(unit, nTicket), 1u);
    ReceivedConfirmation notice = unit.receiver.Confirmations()[0];
    EXPECT_EQ(notice.nCommand, 7);
    EXPECT_EQ(notice.nSize, 2500);
    EXPECT_EQ(notice.nPackets, 3u);
    EXPECT_EQ(notice.addr, unit.Peer());
    EXPECT_FALSE(notice.bAfterGiveUp);
    EXPECT_EQ(NoticesFor(unit, nOther), 0u);  // not confirmed yet
    EXPECT_TRUE(unit.engine.GetProgress(nOther, nullptr));
}

TEST(SenderViewTest, PlainSendGetsNoNotice) {
    CUnitEngine unit(1);
    unit.engine.Send(new CDataBuffer(10, true, QZR_HEADER_SIZE, UNIT_PACKET_DATA), 5, unit.Peer(),
                     0, true);
    QzrHeader first;
    {
        CSingleLock lock(unit.Core().m_csSent);
        first = unit.Core().m_sentCommands.front().sentHeader;
    }
    ConfirmAll(unit, first);
    EXPECT_EQ(unit.engine.SentCommandCount(), 0u);
    Drain(unit);
    EXPECT_EQ(unit.receiver.Confirmations().size(), 1u);  // the sentinel's
}

struct GiveUpCase {
    const char* pName;
    uint8_t nOptions;
    bool bKept;
};

void PrintTo(const GiveUpCase& c, std::ostream* pOs) {
    *pOs << c.pName;
}

class SenderViewGiveUpTest : public testing::TestWithParam<GiveUpCase> {};

// Given up: the error names the ticket. Deleted with DelAfterError, the command never gets a
// notice, even when its confirmations turn up; kept, it is still retransmitted, and a late
// confirmation in full is told as such.
TEST_P(SenderViewGiveUpTest, ErrorCarriesTheTicketAndOnlyAKeptCommandCanStillBeConfirmed) {
    const GiveUpCase& c = GetParam();
    CUnitEngine unit(1, LongWait());
    uint64_t nTicket = SendTracked(unit, 2500, 11, c.nOptions);
    QzrHeader first = StoredFirst(unit, nTicket);
    for (int nCheck = 0; nCheck < 8; ++nCheck) {
        MakeDue(unit);
        unit.Core().ResendCommands();
    }
    ASSERT_TRUE(WaitUntil([&] { return unit.receiver.ErrorCount(NETERR_UNDELIVERED) == 1; }));
    ReceivedError error = unit.receiver.Errors()[0];
    EXPECT_EQ(error.nTicket, nTicket);
    EXPECT_EQ(error.nCommand, 11);
    EXPECT_EQ(error.addr, unit.Peer());

    QzrProgress progress;
    ASSERT_EQ(unit.engine.GetProgress(nTicket, &progress), c.bKept);
    if (c.bKept) {
        EXPECT_TRUE(progress.bGivenUp);
        EXPECT_EQ(progress.nConfirmedPackets, 0u);
    }
    ConfirmAll(unit, first);
    Drain(unit);
    ASSERT_EQ(NoticesFor(unit, nTicket), c.bKept ? 1u : 0u);
    if (c.bKept) {
        EXPECT_TRUE(unit.receiver.Confirmations()[0].bAfterGiveUp);
    }
}

INSTANTIATE_TEST_SUITE_P(Options, SenderViewGiveUpTest,
                         testing::Values(GiveUpCase{"DelAfterError", DelAfterError, false},
                                         GiveUpCase{"Kept", 0, true}),
                         [](const auto& param) { return std::string(param.param.pName); });

class PeerFiguresTest : public CRelayedPairTest {};

// Through a lossy relay every command is confirmed and noticed once, each command's confirmed
// packets only grow while it is stored, and the destination's figures show the traffic.
TEST_F(PeerFiguresTest, NoticesProgressAndFiguresThroughALossyRelay) {
    CLossyRelay relay(AddrA(), RelayA(), RelayB(), AddrB(), TEST_PORT, {.dLoss = 0.1, .nSeed = 3});
    auto pA = StartEngine(m_pReceiverA.get(), AddrA());
    auto pB = StartEngine(m_pReceiverB.get(), AddrB());
    EXPECT_FALSE(pA->GetPeerFigures(RelayA(), nullptr));
    constexpr uint16_t COMMANDS = 20;
    constexpr uint32_t SIZE = 4 * TEST_PACKET_DATA;
    std::vector<uint64_t> tickets;
    for (uint16_t i = 0; i < COMMANDS; ++i) {
        uint64_t nTicket = 0;
        ASSERT_TRUE(pA->Send(MakePayloadBuffer(SIZE, PayloadKey(i, SIZE), true, TEST_PACKET_DATA),
                             i, RelayA(), 0, true, nTicket));
        tickets.push_back(nTicket);
    }
    std::vector<uint32_t> confirmed(COMMANDS, 0);
    bool bMonotone = true;
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (uint16_t i = 0; i < COMMANDS; ++i) {
                QzrProgress progress;
                if (!pA->GetProgress(tickets[i], &progress))
                    continue;
                bMonotone = bMonotone && progress.nConfirmedPackets >= confirmed[i] &&
                            progress.nPackets == 4 && progress.nBytes == SIZE;
                confirmed[i] = progress.nConfirmedPackets;
            }
            return m_pReceiverA->Confirmations().size() >= COMMANDS;
        },
        60000));
    EXPECT_TRUE(bMonotone);
    // Confirmed means delivered, or on the way to the receiver.
    WaitUntil([&] { return m_pReceiverB->CommandCount() >= COMMANDS; });
    std::vector<ReceivedConfirmation> notices = m_pReceiverA->Confirmations();
    EXPECT_EQ(notices.size(), size_t{COMMANDS});
    for (uint16_t i = 0; i < COMMANDS; ++i) {
        auto found = std::find_if(notices.begin(), notices.end(),
                                  [&](const auto& notice) { return notice.nTicket == tickets[i]; });
        ASSERT_NE(found, notices.end()) << "command " << i;
        EXPECT_EQ(found->nCommand, i);
        EXPECT_EQ(found->nPackets, 4u);
        EXPECT_EQ(Tally(*m_pReceiverB, i, RelayB(), SIZE).nTimes, 1u) << "command " << i;
    }

    QzrPeerFigures figures;
    ASSERT_TRUE(pA->GetPeerFigures(RelayA(), &figures));
    EXPECT_EQ(figures.addr, RelayA());
    EXPECT_GT(figures.nRttMicros, 0u);
    EXPECT_GT(figures.nMinRttMicros, 0u);
    EXPECT_LE(figures.nMinRttMicros, figures.nRttMicros);
    EXPECT_GE(figures.nTimeout, ShortTimeouts().nDefaultTimeout);
    EXPECT_GE(figures.nWindow, CQzrCongestion::MIN_WINDOW);
    EXPECT_EQ(figures.nInFlight, 0u);
    EXPECT_EQ(figures.nWaitingPackets, 0u);
    EXPECT_GT(figures.nRetransmissions, 0u);
    EXPECT_GT(figures.nLosses, 0u);
    std::vector<QzrPeerFigures> all = pA->AllPeerFigures();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].addr, RelayA());
    // B only confirmed: it has sent no command, so it has no destination.
    EXPECT_FALSE(pB->GetPeerFigures(RelayB(), nullptr));
    EXPECT_TRUE(pB->AllPeerFigures().empty());
}

}  // namespace
