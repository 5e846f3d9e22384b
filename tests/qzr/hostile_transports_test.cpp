// Hostile peers against the TCP transport: connections that stay silent, a connection that
// streams without end. A well-behaved peer must still get its commands through; resident memory
// is measured before, during and after.

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "qzr/transports/tcp_protocol.h"
#include "test_addresses.h"
#include "tools/payload.h"
#include "tools/process_memory.h"
#include "tools/recording_receiver.h"
#include "tools/wait_until.h"

namespace {

class HostileTcpTest : public ::testing::Test {
protected:
    NetAddress AddrServer() const { return m_addrs[1]; }
    NetAddress AddrGood() const { return m_addrs[2]; }
    NetAddress AddrHostile() const { return m_addrs[3]; }

    void Start(const TransportSettings& settings) {
        platform::StartSockets();
        m_pServer =
            std::make_unique<CTcpProtocol>(&m_receiver, TEST_PORT, 8, AddrServer(), settings);
        m_pServer->m_bSuspended = false;
        m_pGood = std::make_unique<CTcpProtocol>(&m_goodReceiver, TEST_PORT, 8, AddrGood());
        m_pGood->m_bSuspended = false;
    }

    // A connection from the hostile address, open, nothing sent yet.
    platform::Socket Connect() {
        platform::Socket sock = platform::CreateStreamSocket();
        EXPECT_TRUE(platform::Bind(sock, AddrHostile().ToSocketAddress(0)));
        EXPECT_TRUE(platform::Connect(sock, AddrServer().ToSocketAddress(TEST_PORT), 5000));
        return sock;
    }

    // The well-behaved peer's command (sent from a thread of its own, since Send waits for the
    // connection to be taken in) arrives within nTimeoutMs.
    bool GoodCommandArrives(unsigned nTimeoutMs) {
        std::thread sender([this] {
            // The TCP transport sends the whole block: no gaps.
            auto* pBuffer = new CDataBuffer(10000, true, 0, 65400);
            FillPayload(pBuffer->m_pBuffer, 10000, 77);
            m_pGood->Send(pBuffer, 0, AddrServer(), 0, true);
        });
        bool bArrived = WaitUntil(
            [&] {
                for (const ReceivedCommand& c : m_receiver.Commands()) {
                    if (c.addr == AddrGood() && c.nSize == 10000)
                        return true;
                }
                return false;
            },
            nTimeoutMs);
        sender.join();
        return bArrived;
    }

    CTestAddresses m_addrs;
    CRecordingReceiver m_receiver{false,
                                  [](uint16_t, NetAddress, int64_t) { return uint64_t{77}; }};
    CRecordingReceiver m_goodReceiver{false};
    std::unique_ptr<CTcpProtocol> m_pServer;
    std::unique_ptr<CTcpProtocol> m_pGood;
};

// With the silence limit short, silent connections are dropped and reported, each on its own
// deadline; the well-behaved peer is heard meanwhile.
TEST_F(HostileTcpTest, SilentConnectionsGiveWayAfterTheSilenceLimit) {
    TransportSettings settings;
    settings.nSilenceTime = 300;
    Start(settings);
    uint64_t nBefore = ResidentMemoryKiB();
    std::vector<platform::Socket> silent;
    for (int i = 0; i < 5; ++i)
        silent.push_back(Connect());
    EXPECT_TRUE(GoodCommandArrives(20000));
    EXPECT_TRUE(WaitUntil([&] { return m_receiver.ErrorCount(NETERR_RECEIVE) == 5; }));
    std::cout << "silent connections: resident KiB before " << nBefore << ", after "
              << ResidentMemoryKiB() << std::endl;
    for (platform::Socket sock : silent)
        platform::CloseSocket(sock);
}

// With the program's settings (30 s of silence allowed) silent connections are served beside
// the well-behaved peer's and do not hold it up.
TEST_F(HostileTcpTest, SilentConnectionsDoNotHoldUpOthers) {
    Start(TransportSettings());
    std::vector<platform::Socket> silent;
    for (int i = 0; i < 3; ++i)
        silent.push_back(Connect());
    EXPECT_TRUE(GoodCommandArrives(10000));
    for (platform::Socket sock : silent)
        platform::CloseSocket(sock);
}

// A peer that streams without end, reconnecting whenever it is cut off.
class CEndlessStreamer {
public:
    CEndlessStreamer(NetAddress addrFrom, NetAddress addrTo)
        : m_thread([this, addrFrom, addrTo] { Run(addrFrom, addrTo); }) {}
    ~CEndlessStreamer() {
        m_bStop = true;
        m_thread.join();
    }
    uint64_t BytesSent() const { return m_nSent.load(); }
    unsigned Connections() const { return m_nConnections.load(); }

private:
    void Run(NetAddress addrFrom, NetAddress addrTo) {
        std::vector<uint8_t> chunk(65536, 0xEE);
        while (!m_bStop) {
            platform::Socket sock = platform::CreateStreamSocket();
            if (platform::Bind(sock, addrFrom.ToSocketAddress(0)) &&
                platform::Connect(sock, addrTo.ToSocketAddress(TEST_PORT), 2000)) {
                ++m_nConnections;
                ssize_t n;
                while (!m_bStop && (n = platform::Send(sock, chunk.data(), chunk.size())) > 0)
                    m_nSent += uint64_t(n);
            }
            platform::CloseSocket(sock);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::atomic<bool> m_bStop{false};
    std::atomic<uint64_t> m_nSent{0};
    std::atomic<unsigned> m_nConnections{0};
    std::thread m_thread;
};

// A command size limit cuts the stream off, so memory stays bounded by the limit and the
// well-behaved peer is heard while the hostile one keeps at it.
TEST_F(HostileTcpTest, EndlessStreamIsCutOffAtTheCommandLimit) {
    TransportSettings settings;
    settings.nMaxCommandSize = 16 << 20;
    Start(settings);
    uint64_t nBefore = ResidentMemoryKiB();
    uint64_t nPeak = nBefore;
    CEndlessStreamer streamer(AddrHostile(), AddrServer());
    ASSERT_TRUE(WaitUntil([&] { return streamer.BytesSent() > (64u << 20); }, 30000));
    EXPECT_TRUE(GoodCommandArrives(20000));
    nPeak = std::max(nPeak, ResidentMemoryKiB());
    EXPECT_GE(m_receiver.ErrorCount(NETERR_RECEIVE), 1u);
    std::cout << "endless stream: " << streamer.BytesSent() << " bytes in "
              << streamer.Connections() << " connections; resident KiB before " << nBefore
              << ", peak " << nPeak << ", after " << ResidentMemoryKiB() << std::endl;
}

// With the program's settings the limit is 4 GiB: memory grows with the stream until it reaches
// the limit, while the well-behaved peer is heard beside it. Disabled because it needs several
// GiB of memory.
TEST_F(HostileTcpTest, DISABLED_EndlessStreamWithTheProgramsLimit) {
    Start(TransportSettings());
    uint64_t nBefore = ResidentMemoryKiB();
    uint64_t nPeak = nBefore;
    CEndlessStreamer streamer(AddrHostile(), AddrServer());
    ASSERT_TRUE(WaitUntil([&] { return streamer.BytesSent() > (64u << 20); }, 30000));
    EXPECT_TRUE(GoodCommandArrives(20000));
    uint64_t nSentWhenHeard = streamer.BytesSent();
    ASSERT_TRUE(WaitUntil(
        [&] {
            nPeak = std::max(nPeak, ResidentMemoryKiB());
            return streamer.Connections() >= 2;
        },
        60000));
    std::cout << "endless stream, program's settings: good command heard after " << nSentWhenHeard
              << " bytes of " << streamer.BytesSent() << "; resident KiB before " << nBefore
              << ", peak " << nPeak << ", after " << ResidentMemoryKiB() << std::endl;
}

}  // namespace
