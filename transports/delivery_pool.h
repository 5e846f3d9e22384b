#pragma once
// The delivery arrangement of the TCP and UDP transports: received commands and errors wait in
// a first-in, first-out list, and a pool of deliverer threads hands them to the receiver, so a
// slow receiver never holds up the network thread. One delivery manager thread sizes the pool:
// it starts a deliverer when deliveries wait and every deliverer is busy, one per pass, up to a
// maximum; a deliverer that has started no delivery for the idle time ends itself.
//
// Locks: m_lock alone guards m_deliveries and m_deliverers. No other lock is taken while it is
// held, and it is never held across a receiver call. The manager holds it while it starts a
// deliverer, so that the new thread cannot look for its own entry before it is listed.
// Suspension does not pause deliveries: errors queued at start-up reach the receiver while the
// transport is still suspended.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>

#include "qzr/foundation/deliveries.h"
#include "qzr/platform/lock.h"
#include "qzr/platform/stop_signal.h"

class CReceiver;
class CThread;

// Timing and size limits of a TCP or UDP transport; the defaults are those of the program.
struct TransportSettings {
    uint32_t nDelivererIdleTime = 20000;  // ms without starting a delivery before a deliverer ends
    uint32_t nSilenceTime = 30000;  // TCP: ms without data before a connection is dropped, and
                                    // before a Send gives up on a peer that takes none
    uint64_t nMaxCommandSize = 0xFFFFFFFFu;      // TCP: largest command a connection may carry
    uint64_t nMaxHeldBytes = uint64_t{1} << 32;  // TCP: most bytes all connections hold at once
    uint32_t nConnectTimeout = 20000;            // TCP: ms a Send waits for its connection
};

class CDeliveryPool {
public:
    // Starts the delivery manager. pReceiver (not owned) outlives the pool. The threads end once
    // stop is set; stop (not owned) outlives the pool. Owner's thread.
    CDeliveryPool(CReceiver* pReceiver, uint16_t nMaxDeliverers, uint32_t nDelivererIdleTime,
                  const CStopSignal& stop);
    // Waits until every thread of the pool has ended (stop must be set before), then destroys the
    // deliveries still waiting without delivering them. Owner's thread.
    ~CDeliveryPool();
    CDeliveryPool(const CDeliveryPool&) = delete;
    CDeliveryPool& operator=(const CDeliveryPool&) = delete;

    // Queues a record; the pool owns it from then on. A null record is ignored. Any thread.
    void Append(PendingDelivery delivery);

    // True once the manager and every deliverer have ended and will touch the pool no more.
    // Any thread.
    bool ThreadsEnded();

    // Momentary values; safe from any thread.
    size_t DeliveryCount();
    size_t DelivererCount();
    unsigned BusyDelivererCount() const { return m_nBusyDeliverers.load(); }

private:
    static constexpr uint32_t MANAGER_PERIOD = 10;
    static constexpr uint32_t DELIVERER_POLL_PERIOD = 50;

    static unsigned DeliveryManagerThread(void* pPool);
    static unsigned DelivererThread(void* pPool);
    void ManageDeliverers();
    void Deliver();

    CReceiver* const m_pReceiver;
    const uint16_t m_nMaxDeliverers;
    const uint32_t m_nDelivererIdleTime;
    const CStopSignal& m_bStop;

    CCriticalSection m_lock;
    std::list<PendingDelivery> m_deliveries;
    std::list<CThread*> m_deliverers;
    std::atomic<unsigned> m_nBusyDeliverers{0};
    std::atomic<CThread*> m_pManagerThread{nullptr};
};
