// Hostile peers against an engine: large commands opened and never completed, huge announced
// sizes, floods from many source addresses and of unordered ids. The engine must keep serving
// a well-behaved peer throughout; resident memory is measured before, during and after.

#include <iostream>
#include <random>

#include "confirmed_delivered.h"
#include "hostile_support.h"
#include "loopback_support.h"
#include "tools/process_memory.h"
#include "tools/raw_udp.h"

namespace {

constexpr uint32_t S = TEST_PACKET_DATA;

// Resident growth a flood may cause beyond what the engine keeps of it: the two engines, the
// good peer's probes and the allocator's own share.
constexpr uint64_t ALLOWANCE_KIB = 16 * 1024;

class HostilePeerTest : public ::testing::Test {
protected:
    NetAddress AddrEngine() const { return m_addrs[1]; }
    NetAddress AddrGood() const { return m_addrs[2]; }
    NetAddress AddrHostile() const { return m_addrs[3]; }

    void SetUp() override {
        m_nMemoryBefore = ResidentMemoryKiB();
        m_pEngine = StartEngine(m_pReceiver.get(), AddrEngine());
        m_pGood = StartEngine(m_pGoodReceiver.get(), AddrGood());
    }

    // The well-behaved peer sends one command and gets one back: both must be confirmed, and
    // every command confirmed either way so far delivered once.
    testing::AssertionResult GoodPeerServed() {
        uint16_t nCommand = m_nProbe++;
        if (!SendWithTicket(*m_pGood, 70000, nCommand, AddrEngine()) ||
            !SendWithTicket(*m_pEngine, 10, nCommand, AddrGood())) {
            return testing::AssertionFailure() << "command " << nCommand << " not sent";
        }
        size_t nProbes = m_nProbe - 30000u;
        testing::AssertionResult there =
            ConfirmedDeliveredOnce(*m_pGoodReceiver, AddrGood(), *m_pReceiver, nProbes, 20000);
        if (!there)
            return there;
        testing::AssertionResult back =
            ConfirmedDeliveredOnce(*m_pReceiver, AddrEngine(), *m_pGoodReceiver, nProbes, 20000);
        if (back && m_pGoodReceiver->CommandCount() != nProbes) {
            return testing::AssertionFailure()
                   << m_pGoodReceiver->CommandCount() << " deliveries to the good peer after "
                   << nProbes << " commands";
        }
        return back;
    }

    // nKeptBytes: the most the case may leave resident for what the hostile peer sent.
    void Report(const char* pszCase, uint64_t nBytesSent, uint64_t nPeakKiB, uint64_t nKeptBytes) {
        uint64_t nAfter = ResidentMemoryKiB();
        uint64_t nGrowth = nPeakKiB > m_nMemoryBefore ? nPeakKiB - m_nMemoryBefore : 0;
        uint64_t nBound = SANITIZER_FACTOR * (nKeptBytes / 1024 + ALLOWANCE_KIB) + SANITIZER_KIB;
        EXPECT_LT(nGrowth, nBound) << pszCase << ": resident KiB grew past the bound";
        std::cout << pszCase << ": sent " << nBytesSent << " bytes; resident KiB before "
                  << m_nMemoryBefore << ", peak " << nPeakKiB << " (bound "
                  << m_nMemoryBefore + nBound << "), after flood " << nAfter << "; sessions "
                  << m_pEngine->SessionCount() << ", large commands "
                  << m_pEngine->LargeCommandCount() << std::endl;
        m_pEngine.reset();
        std::cout << pszCase << ": resident KiB after the engine is gone " << ResidentMemoryKiB()
                  << std::endl;
    }

    CTestAddresses m_addrs;
    std::unique_ptr<CRecordingReceiver> m_pReceiver = std::make_unique<CRecordingReceiver>(
        false,
        [](uint16_t nCommand, NetAddress, int64_t nSize) { return PayloadKey(nCommand, nSize); });
    std::unique_ptr<CRecordingReceiver> m_pGoodReceiver = MakeCheckingReceiver();
    std::unique_ptr<CQzrProtocol> m_pEngine;
    std::unique_ptr<CQzrProtocol> m_pGood;
    uint64_t m_nMemoryBefore = 0;
    uint16_t m_nProbe = 30000;
};

TEST_F(HostilePeerTest, ManyLargeCommandsOpenedNeverCompleted) {
    CRawUdpSocket hostile(AddrHostile(), TEST_PORT);
    ASSERT_TRUE(GoodPeerServed());
    uint64_t nPeak = 0, nSent = 0;
    std::vector<uint8_t> packet = HandMadePacket(1, 0, 2, 0, S + 1000, S);
    for (uint32_t i = 0; i < 3000; ++i) {
        // Each a command of its own: ids two apart, so packet 1 is never there.
        packet[12] = static_cast<uint8_t>(2 * i);
        packet[13] = static_cast<uint8_t>((2 * i) >> 8);
        if (hostile.SendTo(packet, AddrEngine(), TEST_PORT))
            nSent += packet.size();
        if (i % 10 == 9)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (i % 1000 == 999) {
            ASSERT_TRUE(GoodPeerServed()) << "after " << i + 1 << " open commands";
            nPeak = std::max(nPeak, ResidentMemoryKiB());
        }
    }
    ASSERT_TRUE(GoodPeerServed());
    EXPECT_EQ(m_pReceiver->Commands().size(), size_t{m_nProbe - 30000u});
    // Each open command holds at most its announced S + 1000 bytes, little more than it sent.
    Report("open large commands", nSent, std::max(nPeak, ResidentMemoryKiB()), 2 * nSent);
}

TEST_F(HostilePeerTest, HugeAnnouncedSizes) {
    CRawUdpSocket hostile(AddrHostile(), TEST_PORT);
    uint64_t nPeak = 0, nSent = 0;
    // The largest size a packet may announce, with its packet count: consistent, never sent.
    const uint64_t nHuge = 0xFFFFFFFFull;
    const uint32_t nCount = static_cast<uint32_t>((nHuge + S - 1) / S);
    for (uint32_t i = 0; i < 40; ++i) {
        std::vector<uint8_t> packet = HandMadePacket(2, 0, nCount, i * 100000, nHuge, S);
        if (hostile.SendTo(packet, AddrEngine(), TEST_PORT))
            nSent += packet.size();
        if (i % 10 == 9) {
            ASSERT_TRUE(GoodPeerServed()) << "after " << i + 1 << " huge commands";
            nPeak = std::max(nPeak, ResidentMemoryKiB());
        }
    }
    ASSERT_TRUE(GoodPeerServed());
    // The per-peer byte bound leaves room for one of them, of which only what arrived may be
    // resident, not the 4 GiB announced.
    Report("huge announced sizes", nSent, std::max(nPeak, ResidentMemoryKiB()), 2 * nSent);
}

TEST_F(HostilePeerTest, FloodFromManySourceAddresses) {
    CRawUdpSocket hostile(AddrHostile(), 0);
    uint64_t nPeak = 0, nSent = 0;
    constexpr uint32_t SOURCES = 60000;
    for (uint32_t i = 0; i < SOURCES; ++i) {
        std::vector<uint8_t> packet = HandMadePacket(3, 0, 1, 1000 + i, 0, 0, StartSession);
        if (hostile.SendFrom(packet.data(), packet.size(), FloodSource(i), AddrEngine(),
                             TEST_PORT)) {
            nSent += packet.size();
        }
        if (i % 200 == 199)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (i % 20000 == 19999) {
            ASSERT_TRUE(GoodPeerServed()) << "after " << i + 1 << " sources";
            nPeak = std::max(nPeak, ResidentMemoryKiB());
        }
    }
    ASSERT_TRUE(GoodPeerServed());
    // The flood was taken in, not only lost on the way (a busy machine drops much of it).
    EXPECT_GT(m_pEngine->SessionCount(), SOURCES / 10);
    // Each datagram may leave a session, with its id lists, and a record in the receiver: a few
    // KiB at most.
    Report("flood from many addresses", nSent, std::max(nPeak, ResidentMemoryKiB()),
           nSent / QZR_HEADER_SIZE * 4096);
}

TEST_F(HostilePeerTest, FloodOfUnorderedIdsFromOnePeer) {
    CRawUdpSocket hostile(AddrHostile(), TEST_PORT);
    uint64_t nPeak = 0, nSent = 0;
    std::mt19937 random(3);
    auto start = std::chrono::steady_clock::now();
    // Never a session start, so the engine remembers every id; in random order, so each new
    // one is looked for among all it remembers.
    for (uint32_t i = 0; i < 40000; ++i) {
        std::vector<uint8_t> packet =
            HandMadePacket(4, 0, 1, static_cast<uint32_t>(random()), 0, 0);
        if (hostile.SendTo(packet, AddrEngine(), TEST_PORT))
            nSent += packet.size();
        if (i % 200 == 199)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (i % 10000 == 9999) {
            ASSERT_TRUE(GoodPeerServed()) << "after " << i + 1 << " ids";
            nPeak = std::max(nPeak, ResidentMemoryKiB());
        }
    }
    ASSERT_TRUE(GoodPeerServed());
    std::cout << "unordered ids: "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
              << " s, longest received-ids list " << MostReceivedRanges(*m_pEngine) << std::endl;
    // What the engine keeps of one peer's ids is bounded far below this; the receiver's record
    // of each command, with its vector's growth, costs a few times the datagram.
    Report("unordered ids", nSent, std::max(nPeak, ResidentMemoryKiB()), 8 * nSent);
}

}  // namespace

namespace {

// The engine's bounds (qzr/qzr_records.h), which no well-behaved peer reaches: a packet beyond
// one is dropped unconfirmed, as if lost, so its sender tries again and at last reports it
// undelivered; nothing is lost silently.
TEST_F(HostilePeerTest, OpenLargeCommandsStayBounded) {
    CRawUdpSocket hostile(AddrHostile(), TEST_PORT);
    std::vector<uint8_t> packet = HandMadePacket(1, 0, 2, 0, S + 1000, S);
    for (uint32_t i = 0; i < 2 * QZR_MAX_LARGE_COMMANDS_PER_PEER; ++i) {
        packet[12] = static_cast<uint8_t>(2 * i);
        packet[13] = static_cast<uint8_t>((2 * i) >> 8);
        ASSERT_TRUE(hostile.SendTo(packet, AddrEngine(), TEST_PORT));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(GoodPeerServed());
    EXPECT_LE(m_pEngine->LargeCommandCount(), QZR_MAX_LARGE_COMMANDS_PER_PEER);
    // The well-behaved peer's large commands still find room.
    EXPECT_TRUE(GoodPeerServed());
}

TEST_F(HostilePeerTest, SessionsStayBounded) {
    CRawUdpSocket hostile(AddrHostile(), 0);
    // Peers known before the storage fills keep being heard; new ones wait for room.
    ASSERT_TRUE(GoodPeerServed());
    for (uint32_t i = 0; i < QZR_MAX_SESSIONS + 5000; ++i) {
        std::vector<uint8_t> packet = HandMadePacket(3, 0, 1, 1000 + i, 0, 0, StartSession);
        ASSERT_TRUE(hostile.SendFrom(packet.data(), packet.size(), FloodSource(i), AddrEngine(),
                                     TEST_PORT));
        if (i % 200 == 199)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(GoodPeerServed());
    EXPECT_LE(m_pEngine->SessionCount(), QZR_MAX_SESSIONS);
}

TEST_F(HostilePeerTest, ReceivedIdsStayBounded) {
    CRawUdpSocket hostile(AddrHostile(), TEST_PORT);
    std::mt19937 random(4);
    for (uint32_t i = 0; i < 3 * QZR_MAX_RANGES; ++i) {
        std::vector<uint8_t> packet =
            HandMadePacket(4, 0, 1, static_cast<uint32_t>(random()), 0, 0);
        ASSERT_TRUE(hostile.SendTo(packet, AddrEngine(), TEST_PORT));
        if (i % 200 == 199)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(GoodPeerServed());
    EXPECT_LE(MostReceivedRanges(*m_pEngine), QZR_MAX_RANGES);
}

// Not hostile at all: a packet that is never sent again (NoResend, or a command given up with
// DelAfterError) leaves a gap that never fills; what follows it costs one range, and so does
// each datagram the flood loses on the way.
TEST_F(HostilePeerTest, ReceivedIdsStayBoundedAfterAGapThatNeverFills) {
    CRawUdpSocket peer(AddrHostile(), TEST_PORT);
    ASSERT_TRUE(
        peer.SendTo(HandMadePacket(5, 0, 1, 10, 0, 0, StartSession), AddrEngine(), TEST_PORT));
    for (uint32_t nId = 12; nId < 12 + 3 * QZR_MAX_RANGES; ++nId) {
        ASSERT_TRUE(peer.SendTo(HandMadePacket(5, 0, 1, nId, 0, 0), AddrEngine(), TEST_PORT));
        if (nId % 200 == 199)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(GoodPeerServed());
    EXPECT_LE(MostReceivedRanges(*m_pEngine), 1024u);
}

}  // namespace
