// The socket layer: datagram truncation, batches of datagrams in and out, coalesced receipt,
// connection refusal and time-out, readiness waits, the host's addresses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "qzr/foundation/net_address.h"
#include "qzr/platform/socket_ops.h"
#include "test_addresses.h"

namespace {

// Exercises the platform socket functions on real sockets, with the test addresses standing in for
// separate hosts that share one port. The datagram tests bind a receiver, send it a computed byte
// pattern, wait for it to become readable, then compare lengths, bytes and, in some, the sender.
// The stream tests go through refusal, success and time-out of Connect. Sockets handed to Keep
// belong to the fixture, which closes them after the test body. Tests that need the system to cut
// sends skip themselves where it cannot.
class SocketOpsTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT left the test body early, so kept sockets do not leak into the next
    // test, which binds the same addresses and port.
    void TearDown() override {
        for (platform::Socket sock : m_sockets)
            platform::CloseSocket(sock);
    }
    // Takes over the closing of the socket and hands it back, so a creation call can be wrapped in
    // place. A failed creation is recorded with EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    platform::Socket Keep(platform::Socket sock) {
        EXPECT_NE(sock, platform::INVALID_SOCKET) << platform::LastError();
        m_sockets.push_back(sock);
        return sock;
    }
    // TEST_PORT is the same for each socket bound here, so two of them in one test need different
    // addresses.
    platform::Socket BoundDatagramSocket(NetAddress addr) {
        platform::Socket sock = Keep(platform::CreateDatagramSocket());
        EXPECT_TRUE(platform::Bind(sock, addr.ToSocketAddress(TEST_PORT))) << platform::LastError();
        return sock;
    }
    // If fcntl fails, its -1 has every bit set, so a bad descriptor reads as not blocking and
    // fails the expectation.
    static bool IsBlocking(platform::Socket sock) {
        return (fcntl(sock, F_GETFL, 0) & O_NONBLOCK) == 0;
    }

    CTestAddresses m_addresses;
    std::vector<platform::Socket> m_sockets;
};

// One datagram of nSent bytes received into a buffer of nRoom bytes. In the rows below nReceived
// is the smaller of the two.
struct TruncationCase {
    size_t nSent;
    size_t nRoom;
    ssize_t nReceived;
    bool bTruncated;
};

TEST_F(SocketOpsTest, ReceiveFromTellsTruncationAndTheSender) {
    platform::Socket receiver = BoundDatagramSocket(m_addresses[1]);
    platform::Socket sender = BoundDatagramSocket(m_addresses[2]);
    // 100 bytes into 10 must give 10 and the flag, while 64 into 64 is an exact fit and no
    // truncation. The empty datagram must come back as 0 bytes with a sender, not as an error.
    const TruncationCase cases[] = {
        {100, 10, 10, true},
        {10, 100, 10, false},
        {64, 64, 64, false},
        {0, 16, 0, false},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> sent(c.nSent);
        for (size_t i = 0; i < sent.size(); ++i)
            sent[i] = static_cast<uint8_t>(i * 7 + 1);
        ASSERT_EQ(platform::SendTo(sender, sent.data(), sent.size(),
                                   m_addresses[1].ToSocketAddress(TEST_PORT)),
                  static_cast<ssize_t>(c.nSent))
            << platform::LastError();
        // An empty datagram makes the socket readable too, so this holds for the last case as
        // well.
        ASSERT_EQ(platform::WaitReadable(receiver, 10000), 1);
        std::vector<uint8_t> room(c.nRoom, 0);
        sockaddr_in from{};
        // Starts as the opposite of the expected value, so a ReceiveFrom that leaves the flag
        // unwritten fails the check below.
        bool bTruncated = !c.bTruncated;
        ssize_t n = platform::ReceiveFrom(receiver, room.data(), room.size(), &from, &bTruncated);
        EXPECT_EQ(n, c.nReceived) << c.nSent << " into " << c.nRoom;
        EXPECT_EQ(bTruncated, c.bTruncated) << c.nSent << " into " << c.nRoom;
        EXPECT_EQ(NetAddress(from), m_addresses[2]);
        EXPECT_EQ(ntohs(from.sin_port), TEST_PORT);
        for (ssize_t i = 0; i < n; ++i)
            EXPECT_EQ(room[static_cast<size_t>(i)], sent[static_cast<size_t>(i)]);
    }
}

// Bytes that tell datagram d and position i apart.
uint8_t PatternByte(size_t d, size_t i) {
    // The sum is cut to 8 bits; datagram 2, position 3 gives 62 + 21 + 1 = 84.
    return static_cast<uint8_t>(d * 31 + i * 7 + 1);
}

TEST_F(SocketOpsTest, BatchesGoOutAndComeInWithTheirSendersAndPieces) {
    platform::Socket receiver = BoundDatagramSocket(m_addresses[1]);
    platform::Socket other = BoundDatagramSocket(m_addresses[3]);
    platform::Socket sender = BoundDatagramSocket(m_addresses[2]);
    // The sizes are chosen against the pieces below (4 + 8 bytes, then a 16-byte rest).
    const size_t sizes[] = {3, 12, 20, 40, 0};
    std::vector<std::vector<uint8_t>> sent;
    std::vector<platform::OutgoingDatagram> out;
    for (size_t d = 0; d < std::size(sizes); ++d) {
        sent.emplace_back(sizes[d]);
        for (size_t i = 0; i < sizes[d]; ++i)
            sent[d][i] = PatternByte(d, i);
    }
    for (size_t d = 0; d < sent.size(); ++d)
        out.push_back({sent[d].data(), sent[d].size(), m_addresses[1].ToSocketAddress(TEST_PORT)});
    // One more, to the other socket, in the middle of the batch.
    uint8_t bOther = 9;
    // Six datagrams go out but the receiver gets five, still in the order of sent, so slot d below
    // can be compared with sent[d].
    out.insert(out.begin() + 2, {&bOther, 1, m_addresses[3].ToSocketAddress(TEST_PORT)});
    ASSERT_EQ(platform::SendDatagrams(sender, out.data(), out.size()), static_cast<int>(out.size()))
        << platform::LastError();

    ASSERT_EQ(platform::WaitReadable(receiver, 10000), 1);
    constexpr size_t SLOTS = 8;
    // Slot k owns the three buffers at k * 3 to k * 3 + 2, and pieces is laid out the same way.
    std::vector<std::vector<uint8_t>> room(SLOTS * 3);
    std::vector<iovec> pieces(SLOTS * 3);
    platform::DatagramSlot slots[SLOTS];
    for (size_t k = 0; k < SLOTS; ++k) {
        // Each slot has room for 4 + 8 + 16 = 28 bytes. Of the sizes sent, 3 ends inside the first
        // piece, 12 fills the first two exactly, 20 reaches into the third, 40 overflows the slot
        // and 0 touches none.
        const size_t lengths[] = {4, 8, 16};
        for (size_t j = 0; j < 3; ++j) {
            // The buffer gets its size before its address goes into the piece; resizing it later
            // could leave the piece pointing at freed memory.
            room[k * 3 + j].assign(lengths[j], 0);
            pieces[k * 3 + j] = {room[k * 3 + j].data(), lengths[j]};
        }
        slots[k].pPieces = &pieces[k * 3];
        slots[k].nPieces = 3;
    }
    // Loopback queues them all before SendDatagrams returns, so one call takes them all.
    int nTaken = platform::ReceiveDatagrams(receiver, slots, SLOTS);
    // Five of eight slots filled: the call returns with what is queued instead of waiting for the
    // rest.
    ASSERT_EQ(nTaken, static_cast<int>(sent.size()));
    for (size_t d = 0; d < sent.size(); ++d) {
        const platform::DatagramSlot& slot = slots[d];
        EXPECT_EQ(NetAddress(slot.from), m_addresses[2]);
        EXPECT_EQ(slot.bTruncated, sent[d].size() > 28) << "datagram " << d;
        EXPECT_EQ(slot.nBytes, std::min<size_t>(sent[d].size(), 28)) << "datagram " << d;
        // Zero marks a slot that holds one plain datagram rather than several coalesced ones.
        EXPECT_EQ(slot.nSegmentSize, 0u);
        std::vector<uint8_t> got;
        // The pieces fill in order, so joining all 28 bytes and cutting to nBytes restores the
        // datagram: 20 bytes are 4 + 8 and the first 8 of the third piece.
        for (size_t j = 0; j < 3; ++j)
            got.insert(got.end(), room[d * 3 + j].begin(), room[d * 3 + j].end());
        got.resize(slot.nBytes);
        EXPECT_EQ(got, std::vector<uint8_t>(sent[d].begin(), sent[d].begin() + slot.nBytes))
            << "datagram " << d;
    }
    // Nothing waiting is no failure: the last error stays what it was.
    errno = 0;
    EXPECT_EQ(platform::ReceiveDatagrams(receiver, slots, SLOTS), 0);
    EXPECT_EQ(platform::LastError(), 0);
    // The slots still point at their pieces, so the first can be reused for the one datagram that
    // went to the other address.
    ASSERT_EQ(platform::WaitReadable(other, 10000), 1);
    EXPECT_EQ(platform::ReceiveDatagrams(other, slots, 1), 1);
    EXPECT_EQ(slots[0].nBytes, 1u);
}

// A sender that has the system cut one send into equal datagrams (UDP GSO) reaches a receiver
// that coalesces either as one datagram with its segment length or as separate datagrams; in
// both cases every byte arrives in order.
TEST_F(SocketOpsTest, CoalescedDatagramsTellTheirSegmentLength) {
    platform::Socket receiver = BoundDatagramSocket(m_addresses[1]);
    platform::Socket sender = BoundDatagramSocket(m_addresses[2]);
    // Not asserted, since a receiver without coalescing is a valid outcome; the result is only
    // held against the slots that report a segment length.
    bool bCoalescing = platform::EnableReceiveCoalescing(receiver);
    constexpr int SEGMENT = 100;
    if (setsockopt(sender, SOL_UDP, UDP_SEGMENT, &SEGMENT, sizeof(SEGMENT)) != 0)
        GTEST_SKIP() << "the system cannot segment sends: " << platform::LastError();
    // 430 bytes, to be cut into four datagrams of 100 and one of 30.
    std::vector<uint8_t> sent(SEGMENT * 4 + 30);
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = PatternByte(0, i);
    ASSERT_EQ(platform::SendTo(sender, sent.data(), sent.size(),
                               m_addresses[1].ToSocketAddress(TEST_PORT)),
              static_cast<ssize_t>(sent.size()))
        << platform::LastError();
    ASSERT_EQ(platform::WaitReadable(receiver, 10000), 1);
    constexpr size_t SLOTS = 8;
    // 1024 bytes a slot, enough for all 430 bytes should they arrive coalesced into one.
    std::vector<uint8_t> room(SLOTS * 1024);
    iovec pieces[SLOTS];
    platform::DatagramSlot slots[SLOTS];
    for (size_t k = 0; k < SLOTS; ++k) {
        pieces[k] = {room.data() + k * 1024, 1024};
        slots[k].pPieces = &pieces[k];
        slots[k].nPieces = 1;
    }
    std::vector<uint8_t> got;
    // One pass may take everything or only some of the datagrams. If bytes go missing, the wait
    // times out and the comparison after the loop fails instead of the test hanging.
    while (got.size() < sent.size() && platform::WaitReadable(receiver, 10000) == 1) {
        int nTaken = platform::ReceiveDatagrams(receiver, slots, SLOTS);
        ASSERT_GT(nTaken, 0);
        for (int k = 0; k < nTaken; ++k) {
            const platform::DatagramSlot& slot = slots[k];
            if (slot.nSegmentSize != 0) {
                EXPECT_TRUE(bCoalescing);
                EXPECT_EQ(slot.nSegmentSize, size_t{SEGMENT});
            } else {
                EXPECT_LE(slot.nBytes, size_t{SEGMENT});
            }
            // Slot k starts at k * 1024 and only its first nBytes are data; the remainder must
            // stay out of the result.
            got.insert(got.end(), room.begin() + static_cast<ptrdiff_t>(k * 1024),
                       room.begin() + static_cast<ptrdiff_t>(k * 1024 + slot.nBytes));
        }
    }
    EXPECT_EQ(got, sent);
}

// One send cut by the system: a receiver that does not coalesce sees the datagrams one by one.
TEST_F(SocketOpsTest, ASegmentedSendArrivesAsDatagramsOfTheSegmentLength) {
    platform::Socket receiver = BoundDatagramSocket(m_addresses[1]);
    platform::Socket sender = BoundDatagramSocket(m_addresses[2]);
    std::vector<uint8_t> sent(25 * 6 + 10);
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = PatternByte(1, i);
    // The segment length of 25 goes with this one call, not with the socket as in the test before.
    ssize_t n = platform::SendSegmented(sender, sent.data(), sent.size(), 25,
                                        m_addresses[1].ToSocketAddress(TEST_PORT));
    // Only EINVAL counts as a missing ability and skips; another error fails the assertion that
    // follows.
    if (n < 0 && platform::LastError() == EINVAL)
        GTEST_SKIP() << "the system cannot segment sends";
    ASSERT_EQ(n, static_cast<ssize_t>(sent.size())) << platform::LastError();
    std::vector<uint8_t> got;
    std::vector<size_t> lengths;
    // Larger than a segment but smaller than the whole send, so an uncut send would show up as a
    // length of 100.
    std::vector<uint8_t> room(100);
    while (got.size() < sent.size() && platform::WaitReadable(receiver, 10000) == 1) {
        ssize_t nGot = platform::ReceiveFrom(receiver, room.data(), room.size(), nullptr);
        ASSERT_GT(nGot, 0);
        lengths.push_back(static_cast<size_t>(nGot));
        got.insert(got.end(), room.begin(), room.begin() + nGot);
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(lengths, (std::vector<size_t>{25, 25, 25, 25, 25, 25, 10}));
}

// One call of several sends, gathered from pieces: a run the system cuts and single datagrams
// arrive as datagrams of their own lengths, in order. With checksums off the system refuses to
// cut a send, and says so in a way SegmentingRefused knows, while single datagrams still go.
TEST_F(SocketOpsTest, SendMessagesCutsRunsAndReportsARefusal) {
    platform::Socket receiver = BoundDatagramSocket(m_addresses[1]);
    platform::Socket sender = BoundDatagramSocket(m_addresses[2]);
    std::vector<uint8_t> bytes(1000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = PatternByte(2, i);
    sockaddr_in to = m_addresses[1].ToSocketAddress(TEST_PORT);
    // A run of 40 + 60 bytes, sent as segments of 30 (30, 30, 30, 10); then 7 bytes alone.
    iovec run[2] = {{bytes.data(), 40}, {bytes.data() + 40, 60}};
    // Starts right behind the run, at byte 100, so what arrives in order is simply the first 107
    // bytes.
    iovec single[1] = {{bytes.data() + 100, 7}};
    // The third value is the segment length, with 0 for a message sent whole. The run's second
    // segment covers bytes 30 to 59 and so crosses from its first piece into its second at byte
    // 40.
    platform::OutgoingMessage messages[2] = {{run, 2, 30, to}, {single, 1, 0, to}};
    // The result counts messages, not datagrams: 2 here, although five datagrams arrive.
    int n = platform::SendMessages(sender, messages, 2);
    if (n == platform::SOCKET_ERROR && platform::SegmentingRefused(platform::LastError()))
        GTEST_SKIP() << "the system cannot segment sends";
    ASSERT_EQ(n, 2) << platform::LastError();
    std::vector<uint8_t> got;
    std::vector<size_t> lengths;
    std::vector<uint8_t> room(100);
    while (got.size() < 107 && platform::WaitReadable(receiver, 10000) == 1) {
        ssize_t nGot = platform::ReceiveFrom(receiver, room.data(), room.size(), nullptr);
        ASSERT_GT(nGot, 0);
        lengths.push_back(static_cast<size_t>(nGot));
        got.insert(got.end(), room.begin(), room.begin() + nGot);
    }
    EXPECT_EQ(got, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 107));
    EXPECT_EQ(lengths, (std::vector<size_t>{30, 30, 30, 10, 7}));

    // SO_NO_CHECK is set to 1 to turn the sender's checksums off.
    int nOff = 1;
    ASSERT_EQ(setsockopt(sender, SOL_SOCKET, SO_NO_CHECK, &nOff, sizeof(nOff)), 0);
    EXPECT_EQ(platform::SendMessages(sender, messages, 2), platform::SOCKET_ERROR);
    EXPECT_TRUE(platform::SegmentingRefused(platform::LastError())) << platform::LastError();
    EXPECT_EQ(platform::SendMessages(sender, &messages[1], 1), 1) << platform::LastError();
    ASSERT_EQ(platform::WaitReadable(receiver, 10000), 1);
    EXPECT_EQ(platform::ReceiveFrom(receiver, room.data(), room.size(), nullptr), 7);
}

TEST_F(SocketOpsTest, WaitReadableTimesOutThenSeesADatagram) {
    platform::Socket receiver = BoundDatagramSocket(m_addresses[1]);
    // Nothing has been sent yet, so the wait ends with 0, which is distinct from an error.
    EXPECT_EQ(platform::WaitReadable(receiver, 20), 0);
    platform::Socket sender = Keep(platform::CreateDatagramSocket());
    uint8_t b = 1;
    ASSERT_EQ(platform::SendTo(sender, &b, 1, m_addresses[1].ToSocketAddress(TEST_PORT)), 1);
    EXPECT_EQ(platform::WaitReadable(receiver, 10000), 1);
}

TEST_F(SocketOpsTest, WaitReadableOnAClosedDescriptorFails) {
    // Not handed to Keep, because the test closes it itself and TearDown would close the same
    // number again.
    platform::Socket sock = platform::CreateDatagramSocket();
    platform::CloseSocket(sock);
    EXPECT_EQ(platform::WaitReadable(sock, 10000), platform::SOCKET_ERROR);
    EXPECT_EQ(platform::LastError(), EBADF);
}

TEST_F(SocketOpsTest, ConnectWithoutListenerIsRefusedAndLeavesTheSocketBlocking) {
    platform::Socket sock = Keep(platform::CreateStreamSocket());
    EXPECT_FALSE(platform::Connect(sock, m_addresses[1].ToSocketAddress(TEST_PORT), 10000));
    EXPECT_EQ(platform::LastError(), ECONNREFUSED);
    // A Connect with a time-out must not leave the socket non-blocking, on failure as on success;
    // later calls would otherwise return early.
    EXPECT_TRUE(IsBlocking(sock));
}

TEST_F(SocketOpsTest, ConnectSucceedsAndAcceptTellsThePeer) {
    platform::Socket listener = Keep(platform::CreateStreamSocket());
    ASSERT_TRUE(platform::Bind(listener, m_addresses[1].ToSocketAddress(TEST_PORT)));
    ASSERT_TRUE(platform::Listen(listener, 4));
    platform::Socket client = Keep(platform::CreateStreamSocket());
    // Port 0 lets the system choose one; the fixed address is what the accepted peer is recognised
    // by.
    ASSERT_TRUE(platform::Bind(client, m_addresses[2].ToSocketAddress(0)));
    // The system completes the connection into the listener's queue, so Connect can return before
    // Accept is called and one thread suffices.
    ASSERT_TRUE(platform::Connect(client, m_addresses[1].ToSocketAddress(TEST_PORT), 10000))
        << platform::LastError();
    EXPECT_TRUE(IsBlocking(client));
    sockaddr_in peer{};
    platform::Socket conn = Keep(platform::Accept(listener, &peer));
    EXPECT_EQ(NetAddress(peer), m_addresses[2]);
    const char szText[] = "hello";
    // The size includes the terminating zero, so 6 bytes travel and szGot ends up a proper string.
    ASSERT_EQ(platform::Send(client, szText, sizeof(szText)), static_cast<ssize_t>(sizeof(szText)));
    char szGot[sizeof(szText)] = {};
    ASSERT_EQ(platform::Receive(conn, szGot, sizeof(szGot)), static_cast<ssize_t>(sizeof(szText)));
    EXPECT_STREQ(szGot, szText);
}

// A listener that never accepts, with the smallest backlog, stops answering new connection
// requests once its queue is full, so a further Connect runs into its time-out.
TEST_F(SocketOpsTest, ConnectToAFullQueueTimesOut) {
    platform::Socket listener = Keep(platform::CreateStreamSocket());
    ASSERT_TRUE(platform::Bind(listener, m_addresses[1].ToSocketAddress(TEST_PORT)));
    ASSERT_TRUE(platform::Listen(listener, 0));
    bool bTimedOut = false;
    // How many connections fit before the queue is full is up to the system, so clients are added
    // until one times out, 16 at most. Each stays open until TearDown.
    for (int i = 0; i < 16 && !bTimedOut; ++i) {
        platform::Socket client = Keep(platform::CreateStreamSocket());
        if (!platform::Connect(client, m_addresses[1].ToSocketAddress(TEST_PORT), 300)) {
            EXPECT_EQ(platform::LastError(), ETIMEDOUT);
            EXPECT_TRUE(IsBlocking(client));
            bTimedOut = true;
        }
    }
    EXPECT_TRUE(bTimedOut);
}

// The addresses given to interfaces, exactly: loopback's own, but not the other addresses of
// 127/8 that reach the host, even while a socket is bound to one.
TEST_F(SocketOpsTest, HostAddressesAreThoseGivenToInterfaces) {
    BoundDatagramSocket(m_addresses[1]);
    std::vector<uint32_t> addresses = platform::HostAddresses();
    auto bListed = [&](NetAddress addr) {
        return std::find(addresses.begin(), addresses.end(), addr.NetworkOrder()) !=
               addresses.end();
    };
    EXPECT_TRUE(bListed(NetAddress(127, 0, 0, 1)));
    EXPECT_FALSE(bListed(m_addresses[1]));
}

}  // namespace
