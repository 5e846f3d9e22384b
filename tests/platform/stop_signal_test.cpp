// The stop signal ends socket waits and sleeps as soon as it is set, long before their time-out.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "qzr/foundation/net_address.h"
#include "qzr/platform/socket_ops.h"
#include "qzr/platform/stop_signal.h"
#include "test_addresses.h"
#include "tools/wait_until.h"

namespace {

constexpr unsigned LONG_WAIT_MS = 120000;  // far beyond the deadline below
constexpr unsigned DEADLINE_MS = 20000;

TEST(StopSignalTest, SetWakesAWaitReadable) {
    CTestAddresses addresses;
    platform::Socket sock = platform::CreateDatagramSocket();
    ASSERT_NE(sock, platform::INVALID_SOCKET);
    sockaddr_in local = addresses[1].ToSocketAddress(TEST_PORT);
    ASSERT_TRUE(platform::Bind(sock, local)) << platform::LastError();

    CStopSignal stop;
    std::atomic<bool> bDone{false};
    std::atomic<int> nResult{-2};
    std::thread waiter([&] {
        nResult = platform::WaitReadable(sock, LONG_WAIT_MS, &stop);
        bDone = true;
    });
    stop.Set();
    bool bWoken = WaitUntil([&] { return bDone.load(); }, DEADLINE_MS);
    if (!bWoken) {
        // Release the waiter with a datagram so that the failure does not hang the run.
        platform::Socket sender = platform::CreateDatagramSocket();
        uint8_t b = 0;
        platform::SendTo(sender, &b, 1, local);
        platform::CloseSocket(sender);
    }
    waiter.join();
    platform::CloseSocket(sock);
    EXPECT_TRUE(bWoken);
    EXPECT_EQ(nResult, 0);  // stopped, not readable
}

TEST(StopSignalTest, SetWakesASleepFor) {
    // Shared with the sleeper, so that a failing run can abandon it safely.
    auto pStop = std::make_shared<CStopSignal>();
    auto pDone = std::make_shared<std::atomic<bool>>(false);
    auto pResult = std::make_shared<std::atomic<bool>>(false);
    std::thread sleeper([pStop, pDone, pResult] {
        *pResult = pStop->SleepFor(LONG_WAIT_MS);
        *pDone = true;
    });
    pStop->Set();
    bool bWoken = WaitUntil([&] { return pDone->load(); }, DEADLINE_MS);
    if (bWoken)
        sleeper.join();
    else
        sleeper.detach();
    EXPECT_TRUE(bWoken);
    EXPECT_TRUE(*pResult);
}

TEST(StopSignalTest, AlreadySetEndsWaitsAtOnceAndWakesEveryWaiter) {
    CStopSignal stop;
    EXPECT_FALSE(stop.IsSet());
    EXPECT_FALSE(stop.SleepFor(1));
    stop.Set();
    stop.Set();  // setting twice is harmless
    EXPECT_TRUE(stop.IsSet());
    EXPECT_TRUE(stop.SleepFor(LONG_WAIT_MS));
    EXPECT_TRUE(stop.SleepFor(LONG_WAIT_MS));

    // Even with a datagram waiting, a set stop makes the wait return the stop.
    CTestAddresses addresses;
    platform::Socket sock = platform::CreateDatagramSocket();
    sockaddr_in local = addresses[1].ToSocketAddress(TEST_PORT);
    ASSERT_TRUE(platform::Bind(sock, local)) << platform::LastError();
    platform::Socket sender = platform::CreateDatagramSocket();
    uint8_t b = 7;
    ASSERT_EQ(platform::SendTo(sender, &b, 1, local), 1) << platform::LastError();
    EXPECT_EQ(platform::WaitReadable(sock, LONG_WAIT_MS), 1);
    EXPECT_EQ(platform::WaitReadable(sock, LONG_WAIT_MS, &stop), 0);
    platform::CloseSocket(sender);
    platform::CloseSocket(sock);
}

}  // namespace
