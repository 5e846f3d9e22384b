// What the TCP and UDP transports share: suspension, start-up failures and destruction.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "qzr/transports/tcp_protocol.h"
#include "qzr/transports/udp_protocol.h"
#include "test_addresses.h"
#include "tools/recording_receiver.h"
#include "tools/wait_until.h"
#include "transport_test_support.h"

namespace {

// Runs each test below once per transport in Transports. The base class depends on the template
// parameter, so the tests have to reach m_addrs through this->.
template <class Transport>
class TransportTest : public testing::Test {
protected:
    CTestAddresses m_addrs;
};

using Transports = testing::Types<CTcpProtocol, CUdpProtocol>;
TYPED_TEST_SUITE(TransportTest, Transports);

TYPED_TEST(TransportTest, SendWhileSuspendedFailsAndDeletesOnlyAnAutoDeleteBuffer) {
    CRecordingReceiver receiverA;
    CRecordingReceiver receiverB;
    TypeParam a(&receiverA, TEST_PORT, 10, this->m_addrs[1]);
    TypeParam b(&receiverB, TEST_PORT, 10, this->m_addrs[2]);
    b.m_bSuspended = false;
    for (bool bAutoDelete : {true, false}) {
        bool bDeleted = false;
        auto* pBuffer = new CWatchedBuffer(PayloadBytes(10, 1), bAutoDelete, &bDeleted);
        EXPECT_FALSE(a.Send(pBuffer, 0, this->m_addrs[2], 0, true));  // born suspended
        EXPECT_EQ(bDeleted, bAutoDelete);
        // A failed Send leaves a buffer without auto-delete to its caller. The auto-delete one is
        // already gone here, so deleting it too would free it twice.
        if (!bAutoDelete)
            delete pBuffer;
    }
    a.m_bSuspended = false;
    EXPECT_TRUE(a.Send(MakeBuffer(PayloadBytes(10, 2)), 0, this->m_addrs[2], 0, true));
    a.m_bSuspended = true;
    EXPECT_FALSE(a.Send(MakeBuffer(PayloadBytes(10, 3)), 0, this->m_addrs[2], 0, true));
    ASSERT_TRUE(WaitUntil([&] { return receiverB.CommandCount() == 1; }));
    // The key shows which send arrived: those with keys 1 and 3 were refused while a was
    // suspended.
    EXPECT_EQ(receiverB.Commands()[0].data, PayloadBytes(10, 2));
}

TYPED_TEST(TransportTest, ATakenPortIsReportedAsABindFailureWhileSuspended) {
    CRecordingReceiver receiverFirst;
    CRecordingReceiver receiverSecond;
    TypeParam first(&receiverFirst, TEST_PORT, 10, this->m_addrs[1]);
    // Same address and port as first, which has to be built earlier to hold the port. This one is
    // never resumed, so the report has to come from a suspended transport.
    TypeParam second(&receiverSecond, TEST_PORT, 10, this->m_addrs[1]);
    ASSERT_TRUE(WaitUntil([&] { return receiverSecond.ErrorCount() == 1; }));
    ReceivedError error = receiverSecond.Errors()[0];
    EXPECT_EQ(error.nType, NETERR_BIND);
    EXPECT_EQ(error.nCommand, 0);
    EXPECT_EQ(error.nError, EADDRINUSE);
    EXPECT_EQ(error.addr, NetAddress());
    EXPECT_TRUE(second.m_bSuspended);
    EXPECT_EQ(receiverFirst.ErrorCount(), 0u);
}

TYPED_TEST(TransportTest, DestructionWaitsForABlockedReceiverAndDeliversNoMore) {
    CRecordingReceiver receiverA;
    CRecordingReceiver receiverB;
    TypeParam a(&receiverA, TEST_PORT, 10, this->m_addrs[1]);
    a.m_bSuspended = false;
    // One deliverer: while the receiver holds the first command, the other two cannot enter it.
    auto pB = std::make_unique<TypeParam>(&receiverB, TEST_PORT, 1, this->m_addrs[2]);
    pB->m_bSuspended = false;
    // Has to come before the sends, or a command could pass through before the hold is in place.
    receiverB.Hold();
    for (uint64_t nKey = 1; nKey <= 3; ++nKey)
        ASSERT_TRUE(a.Send(MakeBuffer(PayloadBytes(100, nKey)), 0, this->m_addrs[2], 0, true));
    ASSERT_TRUE(WaitUntil([&] { return receiverB.HeldCount() == 1; }));
    std::atomic<bool> bDestroying{false};
    // The main thread is stuck in pB.reset() until the held call returns, so another thread has to
    // release it. The 50 ms give the destructor time to start waiting first.
    std::thread releaser([&] {
        while (!bDestroying)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        receiverB.Release();
    });
    bDestroying = true;
    pB.reset();  // returns once the held call has returned; the rest is freed undelivered
    releaser.join();
    EXPECT_EQ(receiverB.EnteredCount(), 1u);
    EXPECT_EQ(receiverB.ReturnedCount(), 1u);
}

}  // namespace
