// The delivery manager and the deliverers: the only threads that call the receiver.

#include <algorithm>
#include <chrono>

#include "qzr/platform/tick.h"
#include "qzr/qzr_core.h"

namespace {

std::shared_ptr<CQzrCore> TakeCore(void* pArgument) {
    auto* pShared = static_cast<std::shared_ptr<CQzrCore>*>(pArgument);
    std::shared_ptr<CQzrCore> pCore = std::move(*pShared);
    delete pShared;
    return pCore;
}

// How long an idle manager sleeps when no producer wakes it.
constexpr unsigned MANAGER_IDLE_WAIT = 1000;

}  // namespace

unsigned CQzrCore::DeliveryManagerThread(void* pArgument) {
    TakeCore(pArgument)->ManagerLoop();
    return 0;
}

unsigned CQzrCore::DelivererThread(void* pArgument) {
    TakeCore(pArgument)->DelivererLoop();
    return 0;
}

void CQzrCore::ManagerLoop() {
    while (!m_bStop.IsSet()) {
        if (!IsSuspended()) {
            CSingleLock lock(m_csDeliverers);
            // Every deliverer busy (an empty pool counts as all busy) and work waiting; no new
            // deliverer once the stop is requested.
            if (!m_bStop.IsSet() && m_nDeliveryCount.load() > 0 &&
                m_deliverers.size() < m_nMaxDeliverers &&
                m_deliverers.size() == m_nBusyDeliverers.load())
                StartDeliverer();
        }
        if (m_nDeliveryCount.load() > 0) {
            m_bStop.SleepFor(m_timeouts.nManagerPeriod);
            continue;
        }
        // Nothing waits: sleep until a producer queues something (or the stop), so that an idle
        // engine costs next to nothing, and still look round now and then.
        std::unique_lock<std::mutex> lock(m_mutexWake);
        m_cvWake.wait_for(lock, std::chrono::milliseconds(MANAGER_IDLE_WAIT),
                          [this] { return m_nDeliveryCount.load() > 0 || m_bStop.IsSet(); });
    }
    Log([](std::ostream& os) { os << "Delivery manager thread stopped"; });
    CSingleLock lock(m_csDeliverers);
    if (m_pManagerThread.load() == CThread::Current())
        m_pManagerThread.store(nullptr);
}

bool CQzrCore::StartDeliverer() {
    auto* pArgument = new std::shared_ptr<CQzrCore>(shared_from_this());
    CThread* pThread = CThread::Begin(&CQzrCore::DelivererThread, pArgument);
    if (!pThread) {
        delete pArgument;
        return false;
    }
    m_deliverers.push_back(pThread);
    m_nDelivererCount.store(m_deliverers.size());
    void* pHandle = pThread->Handle();
    Log([&](std::ostream& os) {
        os << "Delivery manager have created deliverer with handle " << pHandle;
    });
    return true;
}

void CQzrCore::DelivererLoop() {
    uint32_t dwLastWork = platform::GetTickCount();
    while (!m_bStop.IsSet()) {
        bool bIdle = true;
        // Each delivery is taken only after a look at the stop request: none is made after it.
        while (!m_bStop.IsSet()) {
            QzrPendingDelivery delivery;
            {
                CSingleLock lock(m_csDeliveries);
                if (m_deliveries.empty())
                    break;
                delivery = m_deliveries.front();
                m_deliveries.pop_front();
                m_nDeliveryCount.store(m_deliveries.size());
                m_nQueuedCommandBytes.fetch_sub(CommandBytes(delivery.pRecord, delivery.nKind));
            }
            bIdle = false;
            Log([](std::ostream& os) { os << "Delivery is beeing processed"; });
            m_nBusyDeliverers.fetch_add(1);
            DeliverRecord(delivery.pReceiver, delivery.pRecord, delivery.nKind);
            m_nBusyDeliverers.fetch_sub(1);
            FreeRecord(delivery.pRecord, delivery.nKind);
            dwLastWork = platform::GetTickCount();
        }
        if (m_bStop.IsSet())
            break;
        if (m_nDeliveryCount.load() == 0 &&
            platform::TickElapsed(platform::GetTickCount(), dwLastWork) >
                m_timeouts.nDelivererIdleTime)
            break;
        if (bIdle) {
            // A queued delivery (or the stop) ends the pause at once rather than at its end.
            std::unique_lock<std::mutex> lock(m_mutexWake);
            m_cvWake.wait_for(lock, std::chrono::milliseconds(m_timeouts.nDelivererPollPeriod),
                              [this] { return m_nDeliveryCount.load() > 0 || m_bStop.IsSet(); });
        }
    }
    void* pHandle = CThread::Current() ? CThread::Current()->Handle() : nullptr;
    Log([&](std::ostream& os) { os << "Deliverer thread with handle " << pHandle << " stopped"; });
    CSingleLock lock(m_csDeliverers);
    auto it = std::find(m_deliverers.begin(), m_deliverers.end(), CThread::Current());
    if (it != m_deliverers.end()) {
        m_deliverers.erase(it);
        m_nDelivererCount.store(m_deliverers.size());
    }
}
