#include "qzr/transports/delivery_pool.h"

#include <algorithm>
#include <chrono>

#include "qzr/platform/thread.h"
#include "qzr/platform/tick.h"

CDeliveryPool::CDeliveryPool(CReceiver* pReceiver, uint16_t nMaxDeliverers,
                             uint32_t nDelivererIdleTime, const CStopSignal& stop)
    : m_pReceiver(pReceiver),
      m_nMaxDeliverers(nMaxDeliverers),
      m_nDelivererIdleTime(nDelivererIdleTime),
      m_bStop(stop) {
    m_pManagerThread.store(CThread::Begin(&CDeliveryPool::DeliveryManagerThread, this));
}

CDeliveryPool::~CDeliveryPool() {
    WakeAll();
    while (!ThreadsEnded())
        platform::Sleep(2);
    for (const PendingDelivery& delivery : m_deliveries)
        FreeRecord(delivery.pRecord, delivery.nKind);
}

void CDeliveryPool::Append(PendingDelivery delivery) {
    if (!delivery.pRecord)
        return;
    {
        CSingleLock lock(m_lock);
        m_deliveries.push_back(delivery);
        m_nWaiting.store(m_deliveries.size());
    }
    // One idle deliverer is enough for one delivery; the manager decides whether to grow.
    std::lock_guard<std::mutex> lock(m_mutexWake);
    m_cvDeliverers.notify_one();
    m_cvManager.notify_one();
}

void CDeliveryPool::WakeAll() {
    std::lock_guard<std::mutex> lock(m_mutexWake);
    m_cvDeliverers.notify_all();
    m_cvManager.notify_all();
}

void CDeliveryPool::WaitForWork(std::condition_variable& cv, uint32_t nMs) {
    std::unique_lock<std::mutex> lock(m_mutexWake);
    cv.wait_for(lock, std::chrono::milliseconds(nMs),
                [this] { return m_nWaiting.load() > 0 || m_bStop.IsSet(); });
}

bool CDeliveryPool::ThreadsEnded() {
    CSingleLock lock(m_lock);
    return m_deliverers.empty() && m_pManagerThread.load() == nullptr;
}

size_t CDeliveryPool::DeliveryCount() {
    CSingleLock lock(m_lock);
    return m_deliveries.size();
}

size_t CDeliveryPool::DelivererCount() {
    CSingleLock lock(m_lock);
    return m_deliverers.size();
}

unsigned CDeliveryPool::DeliveryManagerThread(void* pPool) {
    static_cast<CDeliveryPool*>(pPool)->ManageDeliverers();
    return 0;
}

unsigned CDeliveryPool::DelivererThread(void* pPool) {
    static_cast<CDeliveryPool*>(pPool)->Deliver();
    return 0;
}

void CDeliveryPool::ManageDeliverers() {
    while (!m_bStop.IsSet()) {
        {
            CSingleLock lock(m_lock);
            // An empty pool counts as all busy. No deliverer starts once the stop is seen; one
            // started just before it ends without taking a delivery.
            if (!m_deliveries.empty() && m_deliverers.size() < m_nMaxDeliverers &&
                m_deliverers.size() == m_nBusyDeliverers.load() && !m_bStop.IsSet()) {
                if (CThread* pThread = CThread::Begin(&CDeliveryPool::DelivererThread, this))
                    m_deliverers.push_back(pThread);
            }
        }
        // While deliveries wait the pool may grow once a period; with none it waits for one.
        if (m_nWaiting.load() > 0)
            m_bStop.SleepFor(MANAGER_PERIOD);
        else
            WaitForWork(m_cvManager, MANAGER_IDLE_WAIT);
    }
    m_pManagerThread.store(nullptr);  // last use of the pool
}

void CDeliveryPool::Deliver() {
    uint32_t dwLast = platform::GetTickCount();
    for (;;) {
        bool bIdle = true;
        CSingleLock lock(m_lock);
        // The stop is tested before every delivery taken, so that the destructor never waits on
        // a receiver call that began after it.
        while (!m_bStop.IsSet() && !m_deliveries.empty()) {
            bIdle = false;
            PendingDelivery delivery = m_deliveries.front();
            m_deliveries.pop_front();
            m_nWaiting.store(m_deliveries.size());
            lock.Unlock();
            if (delivery.nKind == DELIVERY_COMMAND || delivery.nKind == DELIVERY_ERROR) {
                ++m_nBusyDeliverers;
                dwLast = platform::GetTickCount();
                DeliverRecord(m_pReceiver, delivery.pRecord, delivery.nKind);
                FreeRecord(delivery.pRecord, delivery.nKind);
                --m_nBusyDeliverers;
            } else {
                FreeRecord(delivery.pRecord, delivery.nKind);
            }
            lock.Lock();
        }
        lock.Unlock();
        if (m_bStop.IsSet() ||
            platform::TickElapsed(platform::GetTickCount(), dwLast) > m_nDelivererIdleTime)
            break;
        if (bIdle)
            WaitForWork(m_cvDeliverers, DELIVERER_POLL_PERIOD);
    }
    CSingleLock lock(m_lock);
    auto it = std::find(m_deliverers.begin(), m_deliverers.end(), CThread::Current());
    if (it != m_deliverers.end())
        m_deliverers.erase(it);
    // Unlocking is the last use of the pool.
}
