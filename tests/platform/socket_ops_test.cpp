// The socket layer: datagram truncation, connection refusal and time-out, readiness waits.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "qzr/foundation/net_address.h"
#include "qzr/platform/socket_ops.h"
#include "test_addresses.h"

namespace {

class SocketOpsTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (platform::Socket sock : m_sockets)
            platform::CloseSocket(sock);
    }
    platform::Socket Keep(platform::Socket sock) {
        EXPECT_NE(sock, platform::INVALID_SOCKET) << platform::LastError();
        m_sockets.push_back(sock);
        return sock;
    }
    platform::Socket BoundDatagramSocket(NetAddress addr) {
        platform::Socket sock = Keep(platform::CreateDatagramSocket());
        EXPECT_TRUE(platform::Bind(sock, addr.ToSocketAddress(TEST_PORT))) << platform::LastError();
        return sock;
    }
    static bool IsBlocking(platform::Socket sock) {
        return (fcntl(sock, F_GETFL, 0) & O_NONBLOCK) == 0;
    }

    CTestAddresses m_addresses;
    std::vector<platform::Socket> m_sockets;
};

struct TruncationCase {
    size_t nSent;
    size_t nRoom;
    ssize_t nReceived;
    bool bTruncated;
};

TEST_F(SocketOpsTest, ReceiveFromTellsTruncationAndTheSender) {
    platform::Socket receiver = BoundDatagramSocket(m_addresses[1]);
    platform::Socket sender = BoundDatagramSocket(m_addresses[2]);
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
        ASSERT_EQ(platform::WaitReadable(receiver, 10000), 1);
        std::vector<uint8_t> room(c.nRoom, 0);
        sockaddr_in from{};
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

TEST_F(SocketOpsTest, WaitReadableTimesOutThenSeesADatagram) {
    platform::Socket receiver = BoundDatagramSocket(m_addresses[1]);
    EXPECT_EQ(platform::WaitReadable(receiver, 20), 0);
    platform::Socket sender = Keep(platform::CreateDatagramSocket());
    uint8_t b = 1;
    ASSERT_EQ(platform::SendTo(sender, &b, 1, m_addresses[1].ToSocketAddress(TEST_PORT)), 1);
    EXPECT_EQ(platform::WaitReadable(receiver, 10000), 1);
}

TEST_F(SocketOpsTest, WaitReadableOnAClosedDescriptorFails) {
    platform::Socket sock = platform::CreateDatagramSocket();
    platform::CloseSocket(sock);
    EXPECT_EQ(platform::WaitReadable(sock, 10000), platform::SOCKET_ERROR);
    EXPECT_EQ(platform::LastError(), EBADF);
}

TEST_F(SocketOpsTest, ConnectWithoutListenerIsRefusedAndLeavesTheSocketBlocking) {
    platform::Socket sock = Keep(platform::CreateStreamSocket());
    EXPECT_FALSE(platform::Connect(sock, m_addresses[1].ToSocketAddress(TEST_PORT), 10000));
    EXPECT_EQ(platform::LastError(), ECONNREFUSED);
    EXPECT_TRUE(IsBlocking(sock));
}

TEST_F(SocketOpsTest, ConnectSucceedsAndAcceptTellsThePeer) {
    platform::Socket listener = Keep(platform::CreateStreamSocket());
    ASSERT_TRUE(platform::Bind(listener, m_addresses[1].ToSocketAddress(TEST_PORT)));
    ASSERT_TRUE(platform::Listen(listener, 4));
    platform::Socket client = Keep(platform::CreateStreamSocket());
    ASSERT_TRUE(platform::Bind(client, m_addresses[2].ToSocketAddress(0)));
    ASSERT_TRUE(platform::Connect(client, m_addresses[1].ToSocketAddress(TEST_PORT), 10000))
        << platform::LastError();
    EXPECT_TRUE(IsBlocking(client));
    sockaddr_in peer{};
    platform::Socket conn = Keep(platform::Accept(listener, &peer));
    EXPECT_EQ(NetAddress(peer), m_addresses[2]);
    const char szText[] = "hello";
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

}  // namespace
