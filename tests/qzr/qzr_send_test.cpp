// Send: packets cut from the buffer, options, the stored entry, failures and refusals. The
// destination runs no engine, so nothing is ever confirmed.

#include <gtest/gtest.h>

#include <thread>

#include "qzr/platform/tick.h"
#include "qzr_unit_support.h"

namespace {

// With the 25-byte header a full packet is 65425 bytes, below the 65507 bytes that UDP over IPv4
// can carry, and it still fits the 16-bit wSize.
constexpr uint16_t FULL = 65400;

// The lock covers only the lookup. The reference is read after it is released, so it is good only
// while that entry stays stored, and at least one command must be stored before the call.
const QzrSentCommand& LastStored(CUnitEngine& unit) {
    CSingleLock lock(unit.Core().m_csSent);
    return unit.Core().m_sentCommands.back();
}

// wLastSize counts the header too: one byte left over for the last packet gives 26.
struct SizeCase {
    uint32_t nDataSize;
    uint32_t nPackets;
    uint16_t wLastSize;
};

class SendSizeTest : public testing::TestWithParam<SizeCase> {};

// The headers are read back from the stored entry, so no receiver is needed to check how the
// buffer was cut.
TEST_P(SendSizeTest, CutsTheBufferIntoNumberedPackets) {
    const SizeCase& c = GetParam();
    CUnitEngine unit(4, ShortTimeouts(), FULL);
    std::atomic<bool> bDeleted{false};
    ASSERT_TRUE(
        unit.engine.Send(new CWatchedBuffer(c.nDataSize, true, &bDeleted, QZR_HEADER_SIZE, FULL), 7,
                         unit.Peer(), UniqueCmd, true));
    const QzrSentCommand& entry = LastStored(unit);
    ASSERT_EQ(entry.nPackets, c.nPackets);
    std::vector<QzrHeader> headers = StoredHeaders(entry);
    for (uint32_t i = 0; i < c.nPackets; ++i) {
        const QzrHeader& h = headers[i];
        EXPECT_EQ(h.wSize, i + 1 < c.nPackets ? QZR_HEADER_SIZE + FULL : c.wLastSize) << i;
        EXPECT_EQ(h.wCommand, 7);
        EXPECT_EQ(h.dwNumber, i);
        EXPECT_EQ(h.dwCount, c.nPackets);
        // Each packet has its own id, running on from the command's first, so an id alone tells
        // the packets of one command apart.
        EXPECT_EQ(h.dwId, headers[0].dwId + i);
        EXPECT_EQ(h.qwDataSize, c.nDataSize);
        // The first command to this peer: StartSession everywhere; UniqueCmd only when single.
        EXPECT_EQ(h.bOptions, c.nPackets == 1 ? (UniqueCmd | StartSession) : StartSession) << i;
    }
    EXPECT_EQ(unit.engine.SentCommandCount(), 1u);
    // The stored entry still needs the bytes for retransmission, so an auto-deleted buffer must
    // survive a successful Send.
    EXPECT_FALSE(bDeleted);
}

// The edges of the cut: no data still makes one packet of header alone, and an exact multiple adds
// no empty packet, so 2 * FULL gives two packets, the last 65425 bytes long. One byte more gives a
// third packet of 26.
INSTANTIATE_TEST_SUITE_P(Sizes, SendSizeTest,
                         testing::Values(SizeCase{0, 1, 25}, SizeCase{1, 1, 26},
                                         SizeCase{FULL, 1, 25 + FULL}, SizeCase{FULL + 1, 2, 26},
                                         SizeCase{2 * FULL, 2, 25 + FULL},
                                         SizeCase{2 * FULL + 1, 3, 26}));

TEST(SendTest, StartSessionOnTheFirstCommandOnlyAndNeverFromTheCaller) {
    CUnitEngine unit;
    ASSERT_TRUE(unit.engine.Send(new CDataBuffer(10, true, QZR_HEADER_SIZE, UNIT_PACKET_DATA), 1,
                                 unit.Peer(), 0, true));
    // Copied out before the next Send, after which LastStored returns the second command.
    QzrHeader first = StoredHeaders(LastStored(unit))[0];
    ASSERT_TRUE(unit.engine.Send(new CDataBuffer(2500, true, QZR_HEADER_SIZE, UNIT_PACKET_DATA), 2,
                                 unit.Peer(), StartSession | DelAfterError, true));
    std::vector<QzrHeader> second = StoredHeaders(LastStored(unit));
    EXPECT_EQ(first.bOptions, StartSession);
    ASSERT_EQ(second.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(second[i].bOptions, DelAfterError);
        // Ids run on across commands to the same peer: the one-packet first command used one id,
        // so the second starts at the next.
        EXPECT_EQ(second[i].dwId, first.dwId + 1 + i);
    }
}

// The header gap and the slice size must both match the engine's exactly: a gap of 24 is one byte
// short, and slices one byte too large or too small are refused alike.
TEST(SendTest, RefusesBuffersThatDoNotFitThePackets) {
    CUnitEngine unit;
    std::atomic<bool> bGapDeleted{false}, bSliceDeleted{false}, bKeptDeleted{false};
    EXPECT_FALSE(
        unit.engine.Send(new CWatchedBuffer(10, true, &bGapDeleted, 24), 1, unit.Peer(), 0, true));
    EXPECT_FALSE(unit.engine.Send(
        new CWatchedBuffer(10, true, &bSliceDeleted, QZR_HEADER_SIZE, UNIT_PACKET_DATA + 1), 1,
        unit.Peer(), 0, true));
    // This buffer lives on the stack and is not auto-deleted, so a refusal that deleted it would
    // free memory that was never on the heap.
    CWatchedBuffer kept(10, false, &bKeptDeleted, QZR_HEADER_SIZE, UNIT_PACKET_DATA - 1);
    EXPECT_FALSE(unit.engine.Send(&kept, 1, unit.Peer(), 0, true));
    EXPECT_TRUE(bGapDeleted);
    EXPECT_TRUE(bSliceDeleted);
    EXPECT_FALSE(bKeptDeleted);
    EXPECT_EQ(unit.engine.SentCommandCount(), 0u);
    // No session either: a refused first command must not use up the StartSession mark that the
    // next one has to carry.
    EXPECT_EQ(unit.engine.SessionCount(), 0u);
    EXPECT_EQ(unit.log.CountOf("Send packet"), 0u);
}

// Packets of 65500 data bytes exceed the largest datagram, so their sendto fails; the short last
// packet of a command would go out.
class SendFailureTest : public testing::TestWithParam<bool> {};

TEST_P(SendFailureTest, FirstFailureReportsOnceAndKeepsOrDropsTheCommand) {
    bool bKeep = GetParam();
    // With the header this makes 65525 bytes, which wSize can still hold but a UDP datagram
    // cannot. The buffer below cuts into two such packets and a last one of 26 bytes.
    constexpr uint16_t TOO_LARGE = 65500;
    CUnitEngine unit(4, ShortTimeouts(), TOO_LARGE);
    std::atomic<bool> bDeleted{false};
    EXPECT_FALSE(unit.engine.Send(
        new CWatchedBuffer(2 * TOO_LARGE + 1, true, &bDeleted, QZR_HEADER_SIZE, TOO_LARGE), 9,
        unit.Peer(), 0, bKeep));
    ASSERT_TRUE(WaitUntil([&] { return unit.receiver.ErrorCount() == 1; }));
    ReceivedError error = unit.receiver.Errors()[0];
    EXPECT_EQ(error.nType, NETERR_SEND);
    EXPECT_EQ(error.nCommand, 9);
    EXPECT_EQ(error.addr, unit.Peer());
    EXPECT_NE(error.nError, 0);
    // Nothing after the failed packet 0 left now.
    EXPECT_EQ(unit.log.CountOf("Send packet"), 1u);
    EXPECT_EQ(unit.engine.SentCommandCount(), bKeep ? 1u : 0u);
    // A dropped command releases its auto-deleted buffer, while a kept one holds on to it for
    // later resends.
    EXPECT_EQ(bDeleted.load(), !bKeep);
    if (bKeep) {
        const QzrSentCommand& entry = LastStored(unit);
        ASSERT_EQ(entry.nPackets, 3u);
        for (uint32_t i = 0; i < 3; ++i)
            EXPECT_FALSE(entry.pPackets[i].bConfirmed);
    }
}

INSTANTIATE_TEST_SUITE_P(KeepOnFailure, SendFailureTest, testing::Bool());

// While Send is still transmitting a command, another thread may give it up and delete it
// (DelAfterError); the buffer must outlive the transmission. Run under the address sanitizer.
TEST(SendTest, CommandGivenUpWhileBeingSentIsReleasedAfterwardsOnly) {
    constexpr int COMMANDS = 200;
    std::atomic<int> nDeleted{0};
    class CCountedBuffer : public CDataBuffer {
    public:
        explicit CCountedBuffer(std::atomic<int>* pCount)
            : CDataBuffer(3 * UNIT_PACKET_DATA, true, QZR_HEADER_SIZE, UNIT_PACKET_DATA),
              m_pCount(pCount) {}
        ~CCountedBuffer() override { m_pCount->fetch_add(1); }

    private:
        std::atomic<int>* m_pCount;
    };
    {
        // The engine is destroyed at the end of this scope, before the count is checked, so
        // buffers of commands still stored by then are counted as well.
        CUnitEngine unit;
        std::atomic<bool> bSending{true};
        // Passes while the commands are sent, and one that begins after the last Send, however
        // late this thread gets to run.
        std::thread giver([&] {
            for (bool bLast = false; !bLast;) {
                // Read before the pass, not after it: once this sees false, every command has been
                // sent, and the pass that follows still finds what is stored. Read afterwards, the
                // loop could end on a pass that ran before the last Send.
                bLast = !bSending;
                {
                    CSingleLock lock(unit.Core().m_csSent);
                    for (QzrSentCommand& entry : unit.Core().m_sentCommands)
                        for (uint32_t i = 0; i < entry.nPackets; ++i) {
                            // 128 is the backoff after seven doublings, so the next due check is
                            // the eighth and gives the command up at once.
                            entry.pPackets[i].nBackoff = 128;
                            // About 12 days back in milliseconds, far enough to be due even at
                            // this backoff, yet under half the 32-bit tick range.
                            entry.pPackets[i].dwLastSent = platform::GetTickCount() - 0x40000000;
                        }
                }
                unit.Core().ResendCommands();
            }
        });
        for (int i = 0; i < COMMANDS; ++i)
            unit.engine.Send(new CCountedBuffer(&nDeleted), 1, unit.Peer(), DelAfterError, true);
        // Cleared only after the last Send, and joined before the engine goes away, since the
        // thread uses it until its last pass ends.
        bSending = false;
        giver.join();
        EXPECT_GT(unit.engine.GiveUpCount(), 0u);
    }
    // Equality catches both a leaked buffer and one released twice.
    EXPECT_EQ(nDeleted.load(), COMMANDS);
}

}  // namespace
