#include "qzr/transports/delivery_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "tools/recording_receiver.h"
#include "tools/wait_until.h"

namespace {

// A delivered-command record that counts its destruction.
class CCountedDelivery : public CNetDelivery {
public:
    explicit CCountedDelivery(std::atomic<int>* pnFreed)
        : CNetDelivery(1, NetAddress(), nullptr), m_pnFreed(pnFreed) {
        m_pData[0] = 7;
    }
    ~CCountedDelivery() override { ++*m_pnFreed; }

private:
    std::atomic<int>* m_pnFreed;
};

class DeliveryPoolTest : public testing::Test {
protected:
    void Start(uint16_t nMaxDeliverers, uint32_t nIdleTime = 20000) {
        m_pPool = std::make_unique<CDeliveryPool>(&m_receiver, nMaxDeliverers, nIdleTime, m_stop);
    }
    void QueueCommands(int nCount) {
        for (int i = 0; i < nCount; ++i)
            m_pPool->Append({new CCountedDelivery(&m_nFreed), DELIVERY_COMMAND});
    }
    void TearDown() override {
        m_receiver.Release();
        m_stop.Set();
        m_pPool.reset();
    }
    // Polls a condition for a while, keeping the largest deliverer count seen meanwhile.
    void Watch(unsigned nMilliseconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMilliseconds);
        while (std::chrono::steady_clock::now() < deadline) {
            m_nMostDeliverers = std::max(m_nMostDeliverers, m_pPool->DelivererCount());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    CRecordingReceiver m_receiver;
    CStopSignal m_stop;
    std::atomic<int> m_nFreed{0};
    std::unique_ptr<CDeliveryPool> m_pPool;
    size_t m_nMostDeliverers = 0;
};

TEST_F(DeliveryPoolTest, GrowsWhileAllAreBusyButNeverBeyondTheMaximum) {
    m_receiver.Hold();
    Start(3);
    QueueCommands(6);
    ASSERT_TRUE(WaitUntil([&] { return m_receiver.HeldCount() == 3; }));
    Watch(150);  // many manager passes with deliveries waiting and every deliverer busy
    EXPECT_EQ(m_nMostDeliverers, 3u);
    EXPECT_EQ(m_pPool->BusyDelivererCount(), 3u);
    EXPECT_EQ(m_pPool->DeliveryCount(), 3u);
    m_receiver.Release();
    ASSERT_TRUE(WaitUntil([&] { return m_nFreed == 6; }));
    EXPECT_EQ(m_receiver.CommandCount(), 6u);
    EXPECT_LE(m_pPool->DelivererCount(), 3u);
}

TEST_F(DeliveryPoolTest, AnIdleDelivererTakesNewDeliveriesWithoutASecondStarting) {
    Start(5);
    for (int i = 1; i <= 5; ++i) {
        QueueCommands(1);
        // A single waiting delivery is taken off the list before its deliverer counts as busy,
        // so the manager never sees it waiting while every deliverer is busy.
        ASSERT_TRUE(WaitUntil([&] { return m_nFreed == i && m_pPool->BusyDelivererCount() == 0; }));
        EXPECT_EQ(m_pPool->DelivererCount(), 1u) << "after delivery " << i;
    }
}

TEST_F(DeliveryPoolTest, ShrinksAfterTheIdleTimeAndGrowsAgainOnDemand) {
    Start(4, 200);
    QueueCommands(1);
    ASSERT_TRUE(WaitUntil([&] { return m_nFreed == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return m_pPool->DelivererCount() == 0; }));
    QueueCommands(1);
    ASSERT_TRUE(WaitUntil([&] { return m_nFreed == 2; }));
    EXPECT_EQ(m_receiver.CommandCount(), 2u);
}

TEST_F(DeliveryPoolTest, NoDeliveryIsTakenAfterTheStopRequest) {
    m_receiver.Hold();
    Start(1);
    QueueCommands(4);
    ASSERT_TRUE(WaitUntil([&] { return m_receiver.HeldCount() == 1; }));
    m_stop.Set();
    m_receiver.Release();
    m_pPool.reset();  // waits for the deliverer to return from its call
    EXPECT_EQ(m_receiver.EnteredCount(), 1u);
    EXPECT_EQ(m_nFreed, 4);
}

TEST_F(DeliveryPoolTest, EachKindReachesItsCallAndOtherKindsReachNone) {
    Start(1);  // one deliverer keeps the order of the list
    // Any other kind is freed as a plain record, unseen by the receiver.
    m_pPool->Append({new ErrorDelivery(NETERR_BIND, 0, 98, NetAddress()), 2});
    m_pPool->Append({new CCountedDelivery(&m_nFreed), DELIVERY_COMMAND});
    m_pPool->Append(
        {new ErrorDelivery(NETERR_RECEIVE, 0, 104, NetAddress(10, 0, 0, 9)), DELIVERY_ERROR});
    ASSERT_TRUE(WaitUntil([&] { return m_receiver.ErrorCount() == 1; }));
    EXPECT_EQ(m_receiver.CommandCount(), 1u);
    EXPECT_EQ(m_nFreed, 1);
    std::vector<ReceivedError> errors = m_receiver.Errors();
    EXPECT_EQ(errors[0].nType, NETERR_RECEIVE);
    EXPECT_EQ(errors[0].nError, 104);
    EXPECT_EQ(errors[0].addr, NetAddress(10, 0, 0, 9));
    EXPECT_EQ(m_pPool->DeliveryCount(), 0u);
}

TEST_F(DeliveryPoolTest, WithoutDeliverersNothingIsDeliveredAndTheRestIsFreed) {
    Start(0);
    QueueCommands(3);
    Watch(100);
    EXPECT_EQ(m_nMostDeliverers, 0u);
    EXPECT_EQ(m_pPool->DeliveryCount(), 3u);
    m_stop.Set();
    m_pPool.reset();
    EXPECT_EQ(m_receiver.EnteredCount(), 0u);
    EXPECT_EQ(m_nFreed, 3);
}

}  // namespace
