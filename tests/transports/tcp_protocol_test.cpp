#include "qzr/transports/tcp_protocol.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "test_addresses.h"
#include "tools/recording_receiver.h"
#include "tools/wait_until.h"
#include "transport_test_support.h"

namespace {

// A connection made by hand, for peers that misbehave.
class CRawTcpClient {
public:
    CRawTcpClient(NetAddress addrLocal, NetAddress addrPeer, unsigned nTimeoutMs = 5000)
        : m_sock(platform::CreateStreamSocket()) {
        m_bConnected = platform::Bind(m_sock, addrLocal.ToSocketAddress(0)) &&
                       platform::Connect(m_sock, addrPeer.ToSocketAddress(TEST_PORT), nTimeoutMs);
        m_nError = m_bConnected ? 0 : platform::LastError();
    }
    ~CRawTcpClient() { platform::CloseSocket(m_sock); }
    bool Connected() const { return m_bConnected; }
    int Error() const { return m_nError; }
    bool SendBytes(const std::vector<uint8_t>& bytes) {
        return platform::Send(m_sock, bytes.data(), bytes.size()) ==
               static_cast<ssize_t>(bytes.size());
    }

private:
    platform::Socket m_sock;
    bool m_bConnected;
    int m_nError;
};

// A listener that never accepts, with its queue full: the system drops further connection
// requests, so connecting hangs as with a host that never answers. Clients from addrClient fill
// the queue.
class CUnansweringPeer {
public:
    CUnansweringPeer(NetAddress addr, NetAddress addrClient)
        : m_listener(platform::CreateStreamSocket()) {
        if (!platform::Bind(m_listener, addr.ToSocketAddress(TEST_PORT)) ||
            !platform::Listen(m_listener, 0))
            return;
        for (int i = 0; i < 16 && !m_bFull; ++i) {
            m_queued.push_back(std::make_unique<CRawTcpClient>(addrClient, addr, 300));
            m_bFull = m_queued.back()->Error() == ETIMEDOUT;
        }
    }
    ~CUnansweringPeer() {
        m_queued.clear();
        platform::CloseSocket(m_listener);
    }
    bool IsFull() const { return m_bFull; }

private:
    platform::Socket m_listener;
    std::vector<std::unique_ptr<CRawTcpClient>> m_queued;
    bool m_bFull = false;
};

// A peer that accepts one connection and never reads from it.
class CUnreadingPeer {
public:
    explicit CUnreadingPeer(NetAddress addr) : m_listener(platform::CreateStreamSocket()) {
        platform::Bind(m_listener, addr.ToSocketAddress(TEST_PORT));
        platform::Listen(m_listener, 1);
    }
    ~CUnreadingPeer() {
        platform::CloseSocket(m_conn);
        platform::CloseSocket(m_listener);
    }
    // Bytes that arrived and wait unread; accepts the connection once it is there.
    int BytesWaiting() {
        if (m_conn == platform::INVALID_SOCKET && platform::WaitReadable(m_listener, 0) == 1)
            m_conn = platform::Accept(m_listener, nullptr);
        int nBytes = 0;
        if (m_conn != platform::INVALID_SOCKET)
            ioctl(m_conn, FIONREAD, &nBytes);
        return nBytes;
    }

private:
    platform::Socket m_listener;
    platform::Socket m_conn = platform::INVALID_SOCKET;
};

class TcpProtocolTest : public testing::Test {
protected:
    // A sends to B; both work, bound to addresses of their own.
    void Start(TransportSettings settingsB = TransportSettings(), uint16_t nMaxDeliverersB = 1000) {
        m_pA = std::make_unique<CTcpProtocol>(&m_receiverA, TEST_PORT, 1000, m_addrs[1]);
        m_pB = std::make_unique<CTcpProtocol>(&m_receiverB, TEST_PORT, nMaxDeliverersB, m_addrs[2],
                                              settingsB);
        m_pA->m_bSuspended = false;
        m_pB->m_bSuspended = false;
    }
    void TearDown() override {
        m_receiverB.Release();
        m_pA.reset();
        m_pB.reset();
    }
    bool SendToB(const std::vector<uint8_t>& bytes) {
        return m_pA->Send(MakeBuffer(bytes), 0, m_addrs[2], 0, true);
    }

    CTestAddresses m_addrs;
    CRecordingReceiver m_receiverA;
    CRecordingReceiver m_receiverB;
    std::unique_ptr<CTcpProtocol> m_pA;
    std::unique_ptr<CTcpProtocol> m_pB;
};

TEST_F(TcpProtocolTest, DeliversEveryCommandWholeWithItsSender) {
    std::vector<uint8_t> text = {0};
    const std::string strText = "Hello over TCP";
    text.insert(text.end(), strText.begin(), strText.end() + 1);  // with its terminating zero
    std::vector<uint8_t> file = PayloadBytes(300001, 4);
    file[0] = 1;
    const std::vector<uint8_t> commands[] = {text, file, {}, PayloadBytes(65400 * 2 + 1, 5)};
    Start();
    size_t nDelivered = 0;
    for (const std::vector<uint8_t>& bytes : commands) {
        ASSERT_TRUE(SendToB(bytes)) << "command of " << bytes.size() << " bytes";
        ++nDelivered;
        ASSERT_TRUE(WaitUntil([&] { return m_receiverB.CommandCount() == nDelivered; }));
        ReceivedCommand received = m_receiverB.Commands().back();
        EXPECT_EQ(received.nSize, static_cast<int64_t>(bytes.size()));
        EXPECT_EQ(received.data, bytes);
        EXPECT_EQ(received.addr, m_addrs[1]);
    }
    EXPECT_EQ(m_receiverB.ErrorCount(), 0u);
}

TEST_F(TcpProtocolTest, TwoCommandsInQuickSuccessionArriveInOrder) {
    Start(TransportSettings(), 1);  // one deliverer keeps the order of the queue
    ASSERT_TRUE(SendToB(PayloadBytes(70000, 1)));
    ASSERT_TRUE(SendToB(PayloadBytes(10, 2)));
    ASSERT_TRUE(WaitUntil([&] { return m_receiverB.CommandCount() == 2; }));
    std::vector<ReceivedCommand> received = m_receiverB.Commands();
    EXPECT_EQ(received[0].data, PayloadBytes(70000, 1));
    EXPECT_EQ(received[1].data, PayloadBytes(10, 2));
}

TEST_F(TcpProtocolTest, ATwentyMebibyteCommandArrivesWhole) {
    Start();
    std::vector<uint8_t> bytes = PayloadBytes(20u << 20, 20);
    ASSERT_TRUE(SendToB(bytes));
    ASSERT_TRUE(WaitUntil([&] { return m_receiverB.CommandCount() == 1; }, 60000));
    ReceivedCommand received = m_receiverB.Commands()[0];
    EXPECT_EQ(received.nSize, static_cast<int64_t>(bytes.size()));
    EXPECT_TRUE(received.data == bytes);
}

TEST_F(TcpProtocolTest, ACommandBeyondTheLimitIsDroppedAndReported) {
    TransportSettings settings;
    settings.nMaxCommandSize = 1000;
    Start(settings, 1);
    // The receiver drops the connection with data unread, so the sender may see a reset.
    SendToB(PayloadBytes(1001, 1));
    ASSERT_TRUE(SendToB(PayloadBytes(1000, 2)));
    ASSERT_TRUE(WaitUntil([&] { return m_receiverB.CommandCount() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return m_receiverB.ErrorCount() == 1; }));
    EXPECT_EQ(m_receiverB.Commands()[0].data, PayloadBytes(1000, 2));
    ReceivedError error = m_receiverB.Errors()[0];
    EXPECT_EQ(error.nType, NETERR_RECEIVE);
    EXPECT_EQ(error.nError, EMSGSIZE);
    EXPECT_EQ(error.addr, m_addrs[1]);
}

TEST_F(TcpProtocolTest, ASilentConnectionTimesOutAndLaterCommandsStillArrive) {
    TransportSettings settings;
    settings.nSilenceTime = 200;
    Start(settings);
    CRawTcpClient silent(m_addrs[3], m_addrs[2]);
    ASSERT_TRUE(silent.Connected());
    ASSERT_TRUE(silent.SendBytes({1, 2, 3, 4, 5}));  // a start, then nothing
    ASSERT_TRUE(WaitUntil([&] { return m_receiverB.ErrorCount() == 1; }));
    ReceivedError error = m_receiverB.Errors()[0];
    EXPECT_EQ(error.nType, NETERR_RECEIVE);
    EXPECT_EQ(error.nError, ETIMEDOUT);
    EXPECT_EQ(error.addr, m_addrs[3]);
    ASSERT_TRUE(SendToB(PayloadBytes(100, 3)));
    ASSERT_TRUE(WaitUntil([&] { return m_receiverB.CommandCount() == 1; }));
    EXPECT_EQ(m_receiverB.Commands()[0].addr, m_addrs[1]);  // nothing of the silent peer's
}

TEST_F(TcpProtocolTest, SendToAClosedPortFailsAndQueuesNothing) {
    Start();
    bool bDeleted = false;
    EXPECT_FALSE(m_pA->Send(new CWatchedBuffer(PayloadBytes(10, 1), true, &bDeleted), 0, m_addrs[9],
                            0, true));
    EXPECT_TRUE(bDeleted);
    // A later command to a live peer arrives, and the failure reached no receiver.
    ASSERT_TRUE(SendToB(PayloadBytes(10, 2)));
    ASSERT_TRUE(WaitUntil([&] { return m_receiverB.CommandCount() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m_receiverA.ErrorCount() + m_receiverA.CommandCount(), 0u);
    EXPECT_EQ(m_receiverB.ErrorCount(), 0u);
}

TEST_F(TcpProtocolTest, SendToAPeerThatNeverAnswersFailsAfterTheConnectTimeout) {
    TransportSettings settings;
    settings.nConnectTimeout = 300;
    CTcpProtocol sender(&m_receiverA, TEST_PORT, 10, m_addrs[1], settings);
    sender.m_bSuspended = false;
    CUnansweringPeer peer(m_addrs[6], m_addrs[3]);
    ASSERT_TRUE(peer.IsFull());
    bool bDeleted = false;
    EXPECT_FALSE(sender.Send(new CWatchedBuffer(PayloadBytes(10, 1), true, &bDeleted), 0,
                             m_addrs[6], 0, true));
    EXPECT_TRUE(bDeleted);
}

// The owner's shut-down reaches a Send that waits on another thread, in its connect as in its
// write; neither wait has a time limit here, so only the stop can end them.
TEST_F(TcpProtocolTest, StopSendingEndsASendThatWaitsAndEveryLaterOne) {
    TransportSettings settings;
    settings.nConnectTimeout = UINT32_MAX;
    settings.nSilenceTime = UINT32_MAX;
    for (const bool bInWrite : {false, true}) {
        SCOPED_TRACE(bInWrite ? "in the write" : "in the connect");
        CTcpProtocol sender(&m_receiverA, TEST_PORT, 10, m_addrs[1], settings);
        sender.m_bSuspended = false;
        std::unique_ptr<CUnansweringPeer> pUnanswering;
        std::unique_ptr<CUnreadingPeer> pUnreading;
        NetAddress addrPeer;
        if (bInWrite) {
            pUnreading = std::make_unique<CUnreadingPeer>(m_addrs[7]);
            addrPeer = m_addrs[7];
        } else {
            pUnanswering = std::make_unique<CUnansweringPeer>(m_addrs[8], m_addrs[3]);
            ASSERT_TRUE(pUnanswering->IsFull());
            addrPeer = m_addrs[8];
        }
        std::atomic<bool> bReturned{false};
        bool bSent = true;
        std::thread sending([&] {
            bSent = sender.Send(MakeBuffer(PayloadBytes(20u << 20, 1)), 0, addrPeer, 0, true);
            bReturned = true;
        });
        if (bInWrite)
            EXPECT_TRUE(WaitUntil([&] { return pUnreading->BytesWaiting() > 0; }));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the connect
        EXPECT_FALSE(bReturned);
        sender.StopSending();
        sending.join();
        EXPECT_FALSE(bSent);
        EXPECT_FALSE(sender.Send(MakeBuffer(PayloadBytes(10, 2)), 0, addrPeer, 0, true));
    }
}

TEST_F(TcpProtocolTest, SendToAPeerThatTakesNothingFailsAfterTheSilenceTime) {
    TransportSettings settings;
    settings.nSilenceTime = 300;
    CTcpProtocol sender(&m_receiverA, TEST_PORT, 10, m_addrs[1], settings);
    sender.m_bSuspended = false;
    CUnreadingPeer peer(m_addrs[10]);
    // Far more than the socket buffers of both ends hold.
    EXPECT_FALSE(sender.Send(MakeBuffer(PayloadBytes(20u << 20, 1)), 0, m_addrs[10], 0, true));
    EXPECT_GT(peer.BytesWaiting(), 0);
}

TEST_F(TcpProtocolTest, SendFailsWhenThePeerResetsBeforeTakingEverything) {
    Start();
    platform::Socket listener = platform::CreateStreamSocket();
    ASSERT_TRUE(platform::Bind(listener, m_addrs[4].ToSocketAddress(TEST_PORT)));
    ASSERT_TRUE(platform::Listen(listener, 1));
    std::thread peer([listener] {
        platform::Socket conn = platform::Accept(listener, nullptr);
        linger reset{1, 0};
        setsockopt(conn, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        platform::CloseSocket(conn);
    });
    // Far more than the socket buffers of both ends hold, so the write is cut by the reset.
    EXPECT_FALSE(m_pA->Send(MakeBuffer(PayloadBytes(20u << 20, 1)), 0, m_addrs[4], 0, true));
    peer.join();
    platform::CloseSocket(listener);
}

TEST_F(TcpProtocolTest, DestructionEndsAReadOfASilentConnection) {
    TransportSettings settings;
    settings.nSilenceTime = 0xFFFFFFFFu;  // only the stop can end the read
    Start(settings);
    CRawTcpClient silent(m_addrs[3], m_addrs[2]);
    ASSERT_TRUE(silent.Connected());
    ASSERT_TRUE(silent.SendBytes({1, 2, 3}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the server take it up
    m_pB.reset();
    EXPECT_EQ(m_receiverB.EnteredCount() + m_receiverB.ErrorCount(), 0u);
}

TEST_F(TcpProtocolTest, ASilentConnectionDoesNotDelayAnotherPeersCommand) {
    TransportSettings settings;
    settings.nSilenceTime = 600000;  // far beyond the wait below
    Start(settings);
    CRawTcpClient silent(m_addrs[3], m_addrs[2]);
    ASSERT_TRUE(silent.Connected());
    ASSERT_TRUE(silent.SendBytes({1, 2, 3}));  // a start, then nothing
    CRawTcpClient silentEmpty(m_addrs[4], m_addrs[2]);
    ASSERT_TRUE(silentEmpty.Connected());
    ASSERT_TRUE(SendToB(PayloadBytes(200000, 7)));
    ASSERT_TRUE(WaitUntil([&] { return m_receiverB.CommandCount() == 1; }));
    ReceivedCommand received = m_receiverB.Commands()[0];
    EXPECT_EQ(received.addr, m_addrs[1]);
    EXPECT_EQ(received.data, PayloadBytes(200000, 7));
    EXPECT_EQ(m_receiverB.ErrorCount(), 0u);
}

// One peer's commands keep the order of its connections, even when a later one is finished
// first; another peer's command does not wait for them.
TEST_F(TcpProtocolTest, AFinishedCommandWaitsOnlyForEarlierConnectionsOfItsPeer) {
    Start(TransportSettings(), 1);  // one deliverer keeps the order of the queue
    auto pFirst = std::make_unique<CRawTcpClient>(m_addrs[3], m_addrs[2]);
    ASSERT_TRUE(pFirst->Connected());
    ASSERT_TRUE(pFirst->SendBytes(PayloadBytes(1000, 1)));
    {
        CRawTcpClient second(m_addrs[3], m_addrs[2]);
        ASSERT_TRUE(second.Connected());
        ASSERT_TRUE(second.SendBytes(PayloadBytes(10, 2)));
    }
    ASSERT_TRUE(SendToB(PayloadBytes(10, 3)));
    ASSERT_TRUE(WaitUntil([&] { return m_receiverB.CommandCount() == 1; }));
    EXPECT_EQ(m_receiverB.Commands()[0].addr, m_addrs[1]);
    pFirst.reset();
    ASSERT_TRUE(WaitUntil([&] { return m_receiverB.CommandCount() == 3; }));
    std::vector<ReceivedCommand> received = m_receiverB.Commands();
    EXPECT_EQ(received[1].data, PayloadBytes(1000, 1));
    EXPECT_EQ(received[2].data, PayloadBytes(10, 2));
    EXPECT_EQ(m_receiverB.ErrorCount(), 0u);
}

// More connections than are served at once: the ones beyond wait in the backlog until a place
// is free, and every command arrives whole, each peer's in the order of its connections.
TEST_F(TcpProtocolTest, MoreConnectionsThanAreServedAtOnceAreAllDelivered) {
    Start(TransportSettings(), 1);
    const size_t nServed = CTcpProtocol::MAX_CONNECTIONS;
    const size_t nBeyond = 20;
    const unsigned nServedPeers = 4;
    std::vector<std::unique_ptr<CRawTcpClient>> clients;
    for (size_t i = 0; i < nServed + nBeyond; ++i) {
        NetAddress addrFrom = i < nServed ? m_addrs[3 + i % nServedPeers] : m_addrs[9];
        clients.push_back(std::make_unique<CRawTcpClient>(addrFrom, m_addrs[2]));
        ASSERT_TRUE(clients.back()->Connected()) << i;
        ASSERT_TRUE(clients.back()->SendBytes(PayloadBytes(100 + i, i))) << i;
    }
    // The ones beyond are finished, but no place is free for them while the others stay open.
    for (size_t i = nServed; i < clients.size(); ++i)
        clients[i].reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(m_receiverB.CommandCount(), 0u);
    clients.clear();
    ASSERT_TRUE(WaitUntil([&] { return m_receiverB.CommandCount() == nServed + nBeyond; }, 30000));
    std::vector<size_t> lastOf(nServedPeers + 1, 0);
    for (const ReceivedCommand& received : m_receiverB.Commands()) {
        size_t i = received.data.size() - 100;
        ASSERT_LT(i, nServed + nBeyond);
        EXPECT_EQ(received.data, PayloadBytes(100 + i, i));
        size_t nPeer = i < nServed ? i % nServedPeers : nServedPeers;
        EXPECT_EQ(received.addr,
                  i < nServed ? m_addrs[3 + static_cast<unsigned>(nPeer)] : m_addrs[9]);
        EXPECT_GE(i + 1, lastOf[nPeer]) << "connection " << i << " overtook an earlier one";
        lastOf[nPeer] = i + 1;
    }
    EXPECT_EQ(m_receiverB.ErrorCount(), 0u);
}

// While suspended the server reads and accepts nothing, and the silence of open connections is
// not counted: it resumes where it stood.
TEST_F(TcpProtocolTest, SuspensionReadsNothingAndDoesNotCountSilence) {
    TransportSettings settings;
    settings.nSilenceTime = 2000;
    Start(settings, 1);
    const std::vector<uint8_t> bytes = PayloadBytes(5000, 1);
    const std::vector<uint8_t> start(bytes.begin(), bytes.begin() + 1000);
    const std::vector<uint8_t> rest(bytes.begin() + 1000, bytes.end());
    auto pFinishing = std::make_unique<CRawTcpClient>(m_addrs[3], m_addrs[2]);
    auto pSilent = std::make_unique<CRawTcpClient>(m_addrs[4], m_addrs[2]);
    ASSERT_TRUE(pFinishing->Connected() && pSilent->Connected());
    ASSERT_TRUE(pFinishing->SendBytes(start) && pSilent->SendBytes(start));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the server take them up
    m_pB->m_bSuspended = true;
    ASSERT_TRUE(SendToB(PayloadBytes(10, 2)));  // A's own socket: waits in B's backlog
    ASSERT_TRUE(pFinishing->SendBytes(rest));
    pFinishing.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // beyond the silence limit
    EXPECT_EQ(m_receiverB.CommandCount() + m_receiverB.ErrorCount(), 0u);
    m_pB->m_bSuspended = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server looks at it again
    ASSERT_TRUE(pSilent->SendBytes(rest));
    pSilent.reset();
    ASSERT_TRUE(WaitUntil([&] { return m_receiverB.CommandCount() == 3; }));
    for (const ReceivedCommand& received : m_receiverB.Commands())
        EXPECT_EQ(received.data, received.addr == m_addrs[1] ? PayloadBytes(10, 2) : bytes);
    EXPECT_EQ(m_receiverB.ErrorCount(), 0u);
}

// Connections together hold no more than the held-bytes limit; the one that would pass it is
// dropped alone and the others are delivered.
TEST_F(TcpProtocolTest, ConnectionsTogetherKeepToTheHeldBytesLimit) {
    TransportSettings settings;
    settings.nMaxHeldBytes = 100000;
    Start(settings, 1);
    auto pOpen = std::make_unique<CRawTcpClient>(m_addrs[3], m_addrs[2]);
    ASSERT_TRUE(pOpen->Connected());
    ASSERT_TRUE(pOpen->SendBytes(PayloadBytes(60000, 1)));
    // The 60000 bytes are held before the next connection starts taking its share.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        CRawTcpClient tooMuch(m_addrs[4], m_addrs[2]);
        ASSERT_TRUE(tooMuch.Connected());
        tooMuch.SendBytes(PayloadBytes(60000, 2));
        ASSERT_TRUE(WaitUntil([&] { return m_receiverB.ErrorCount() == 1; }));
    }
    ReceivedError error = m_receiverB.Errors()[0];
    EXPECT_EQ(error.nType, NETERR_RECEIVE);
    EXPECT_EQ(error.nError, ENOMEM);
    EXPECT_EQ(error.addr, m_addrs[4]);
    ASSERT_TRUE(SendToB(PayloadBytes(30000, 3)));
    ASSERT_TRUE(WaitUntil([&] { return m_receiverB.CommandCount() == 1; }));
    pOpen.reset();
    ASSERT_TRUE(WaitUntil([&] { return m_receiverB.CommandCount() == 2; }));
    std::vector<ReceivedCommand> received = m_receiverB.Commands();
    EXPECT_EQ(received[0].data, PayloadBytes(30000, 3));
    EXPECT_EQ(received[1].data, PayloadBytes(60000, 1));
}

}  // namespace
