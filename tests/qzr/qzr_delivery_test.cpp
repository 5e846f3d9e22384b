// The delivery manager and the deliverers: growth while all are busy, the limit, the idle end,
// kinds, suspension, and no delivery after the stop request.

#include <gtest/gtest.h>

#include <thread>

#include "qzr_unit_support.h"

namespace {

// Queues records straight into the core, so no datagram has to be received first. Ids start at 0
// on every call, so two calls reuse the same ids.
void QueueCommands(CUnitEngine& unit, int nCount) {
    for (int i = 0; i < nCount; ++i)
        unit.Core().QueueDelivery(
            new CQzrDelivery(static_cast<uint16_t>(i), 3, unit.Peer(), nullptr), DELIVERY_COMMAND);
}

TEST(DeliveryTest, PoolGrowsWhileAllAreBusyUpToTheLimit) {
    CUnitEngine unit(3);
    unit.receiver.Hold();
    // Twice as many commands as the limit of 3, so that the receiver holds three while three stay
    // queued.
    QueueCommands(unit, 6);
    // A new deliverer may be inside the receiver a moment before the manager has counted it.
    ASSERT_TRUE(WaitUntil(
        [&] { return unit.receiver.HeldCount() == 3 && unit.engine.DelivererCount() == 3; }));
    EXPECT_EQ(unit.engine.BusyDelivererCount(), 3u);
    // A command inside the receiver no longer counts as queued: 6 - 3 = 3.
    EXPECT_EQ(unit.engine.DeliveryCount(), 3u);
    // Many manager periods later the pool is still at its limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(unit.engine.DelivererCount(), 3u);
    unit.receiver.Release();
    ASSERT_TRUE(WaitUntil([&] { return unit.receiver.ReturnedCount() == 6; }));
    EXPECT_EQ(unit.engine.DeliveryCount(), 0u);
    EXPECT_EQ(unit.log.CountOf("Delivery is beeing processed"), 6u);
}

TEST(DeliveryTest, IdleDelivererEndsAndAFreeOneTakesNewWork) {
    QzrTimeouts timeouts = ShortTimeouts();
    // Must outlast the gap between the two commands, or the first deliverer could end early and a
    // second creation would be logged.
    timeouts.nDelivererIdleTime = 300;
    CUnitEngine unit(4, timeouts);
    QueueCommands(unit, 1);
    // Waiting for the return alone is not enough: until the deliverer is also counted as free, the
    // manager could find all busy and create another for the second command.
    ASSERT_TRUE(WaitUntil([&] {
        return unit.receiver.ReturnedCount() == 1 && unit.engine.BusyDelivererCount() == 0;
    }));
    QueueCommands(unit, 1);
    ASSERT_TRUE(WaitUntil([&] { return unit.receiver.ReturnedCount() == 2; }));
    ASSERT_TRUE(WaitUntil([&] { return unit.engine.DelivererCount() == 0; }));
    // Log lines may trail what they describe on a busy machine.
    WaitUntil([&] { return unit.log.CountOf(" stopped") >= 1; });
    EXPECT_EQ(unit.log.CountOf("Delivery manager have created deliverer with handle "), 1u);
    EXPECT_EQ(unit.log.CountOf(" stopped"), 1u);
}

TEST(DeliveryTest, NoDeliverersMeansNothingIsDelivered) {
    CUnitEngine unit(0);
    QueueCommands(unit, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(unit.engine.DelivererCount(), 0u);
    EXPECT_EQ(unit.engine.DeliveryCount(), 3u);
    EXPECT_EQ(unit.receiver.EnteredCount(), 0u);
}

TEST(DeliveryTest, ErrorsGoToOnErrorAndOtherKindsAreFreedUndelivered) {
    CUnitEngine unit(1);
    // The kind passed to the queue decides, not the class of the record: this error object queued
    // as kind 2 never reaches the receiver's errors.
    unit.Core().QueueDelivery(new ErrorDelivery(NETERR_SEND, 4, 0, unit.Peer()), 2);
    unit.Core().QueueError(NETERR_RECEIVE, 0, 5, unit.Peer());
    // With a single deliverer, this last command marks the end of the work queued before it.
    QueueCommands(unit, 1);
    ASSERT_TRUE(WaitUntil([&] { return unit.receiver.ReturnedCount() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return unit.engine.DeliveryCount() == 0; }));
    ASSERT_EQ(unit.receiver.ErrorCount(), 1u);
    EXPECT_EQ(unit.receiver.Errors()[0].nType, NETERR_RECEIVE);
    EXPECT_EQ(unit.receiver.Errors()[0].nError, 5);
}

TEST(DeliveryTest, SuspendedEngineStartsNoDelivererUntilResumed) {
    CUnitEngine unit(2);
    // Set before anything is queued, since a running manager could otherwise start a deliverer at
    // once.
    unit.engine.m_bSuspended = true;
    QueueCommands(unit, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(unit.engine.DelivererCount(), 0u);
    EXPECT_EQ(unit.engine.DeliveryCount(), 2u);
    unit.engine.m_bSuspended = false;
    ASSERT_TRUE(WaitUntil([&] { return unit.receiver.ReturnedCount() == 2; }));
}

TEST(DeliveryTest, NothingIsDeliveredAfterTheStopRequest) {
    CTestAddresses addrs;
    CRecordingReceiver receiver;
    CLogCapture log;
    QzrTimeouts timeouts = ShortTimeouts();
    // The engine is held by pointer so that another thread can destroy it while the receiver and
    // log, declared earlier, outlive it.
    auto pEngine = std::make_unique<CQzrProtocol>(&receiver, TEST_PORT, 0, &timeouts, &log,
                                                  UNIT_PACKET_DATA, 1, addrs[1]);
    pEngine->m_bSuspended = false;
    // Shared ownership keeps the core alive, so its stop flag can still be read while the engine
    // is being destroyed.
    std::shared_ptr<CQzrCore> pCore = QzrCore(*pEngine).shared_from_this();
    receiver.Hold();
    for (uint16_t i = 0; i < 3; ++i)
        pCore->QueueDelivery(new CQzrDelivery(i, 3, addrs[2], nullptr), DELIVERY_COMMAND);
    ASSERT_TRUE(WaitUntil([&] { return receiver.HeldCount() == 1; }));
    // The destructor waits for the held deliverer; the stop is requested before it returns.
    std::thread destroyer([&] { pEngine.reset(); });
    // The release must come after the stop request, otherwise the freed deliverer could take the
    // next of the three commands.
    ASSERT_TRUE(WaitUntil([&] { return pCore->m_bStop.IsSet(); }));
    receiver.Release();
    destroyer.join();
    // Only the command held before the stop ever entered; the two behind it did not.
    EXPECT_EQ(receiver.EnteredCount(), 1u);
    EXPECT_EQ(log.CountOf("forcedly"), 0u);
    EXPECT_EQ(log.CountOf("Deliveries storage freed"), 1u);
}

}  // namespace
