#pragma once
// The delivery arrangement of the TCP and UDP transports: received commands and errors wait in
// a first-in, first-out list, and a pool of deliverer threads hands them to the receiver, so a
// slow receiver never holds up the network thread. One delivery manager thread sizes the pool:
// it starts a deliverer when deliveries wait and every deliverer is busy, one per pass, up to a
// maximum; a deliverer that has started no delivery for the idle time ends itself. An idle
// deliverer and an idle manager wait for Append to wake them, so a delivery reaches the receiver
// as soon as it is queued and an idle pool costs nothing.
//
// Locks: m_lock alone guards m_deliveries and m_deliverers. No other lock is taken while it is
// held, and it is never held across a receiver call. The manager holds it while it starts a
// deliverer, so that the new thread cannot look for its own entry before it is listed.
// m_mutexWake (with m_cvManager and m_cvDeliverers) serves only the idle waits: it is taken
// alone, and nothing is taken while it is held.
// Suspension does not pause deliveries: errors queued at start-up reach the receiver while the
// transport is still suspended.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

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

    // Queues a record and wakes an idle deliverer; the pool owns the record from then on. A null
    // record is ignored. Any thread.
    void Append(PendingDelivery delivery);
    // Wakes every idle thread of the pool, so that a stop set just before is seen at once. Any
    // thread.
    void WakeAll();

    // True once the manager and every deliverer have ended and will touch the pool no more.
    // Any thread.
    bool ThreadsEnded();

    // Momentary values; safe from any thread.
    size_t DeliveryCount();
    size_t DelivererCount();
    unsigned BusyDelivererCount() const { return m_nBusyDeliverers.load(); }

private:
    static constexpr uint32_t MANAGER_PERIOD = 10;
    // Idle waits end early when Append wakes them; the periods only bound them.
    static constexpr uint32_t DELIVERER_POLL_PERIOD = 50;
    static constexpr uint32_t MANAGER_IDLE_WAIT = 1000;

    static unsigned DeliveryManagerThread(void* pPool);
    static unsigned DelivererThread(void* pPool);
    void ManageDeliverers();
    void Deliver();
    // Waits on cv up to nMs until a delivery is queued or the stop is set.
    void WaitForWork(std::condition_variable& cv, uint32_t nMs);

    CReceiver* const m_pReceiver;
    const uint16_t m_nMaxDeliverers;
    const uint32_t m_nDelivererIdleTime;
    const CStopSignal& m_bStop;

    CCriticalSection m_lock;
    std::list<PendingDelivery> m_deliveries;
    std::list<CThread*> m_deliverers;
    std::atomic<unsigned> m_nBusyDeliverers{0};
    std::atomic<CThread*> m_pManagerThread{nullptr};
    std::atomic<size_t> m_nWaiting{0};  // m_deliveries.size(), for the idle waits
    std::mutex m_mutexWake;
    std::condition_variable m_cvManager;
    std::condition_variable m_cvDeliverers;
};
