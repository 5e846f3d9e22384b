// The engine's threads and their roles. A thread either holds one of the nServers server roles
// and serves the socket, or belongs to the deliverer pool and delivers; the delivery manager
// sizes the pool. A server thread whose receive step queued deliveries leaves its role to the
// idle deliverers (followers) and delivers them itself, so a received command reaches the
// receiver on the thread that took it in; it takes the role back afterwards unless a follower
// took it to serve on while the deliveries lasted. The threads trade roles, not places:
// m_serverThreads lists those started as server threads, m_deliverers those the manager
// started. The pool is therefore every thread that holds no role, whichever list it is in
// (PoolSize): the manager grows it and bounds it by that count, and only a thread without a role
// ends idle, so a deliverer that serves is never taken for an idle one of the pool.
// Only a thread without a role calls the receiver, always with no engine lock held, but while
// the engine is suspended: a role holder then takes nothing in and delivers what was queued.

#include <algorithm>
#include <chrono>

#include "qzr/platform/tick.h"
#include "qzr/qzr_core.h"

namespace {

// How long an idle manager sleeps when no producer wakes it.
constexpr unsigned MANAGER_IDLE_WAIT = 1000;
// While commands come in, one follower (the watcher) looks for a vacant role this often, in
// microseconds, so that a holder that leaves its role to deliver need wake no one: waking a
// thread costs the waker about as long as a short delivery. The holder takes the role back when
// its deliveries are done first, as they mostly are; longer ones leave the socket unattended
// for no longer than this.
constexpr unsigned WATCH_PERIOD = 200;
// How long after the last hand-over the followers keep a watcher (milliseconds). Watching costs
// the watcher a wake-up per period, which pays only while hand-overs come more often than about
// once a millisecond; slower traffic wakes a follower at each hand-over, as before.
constexpr uint32_t WATCH_SPAN = 1;

}  // namespace

unsigned CQzrCore::DeliveryManagerThread(void* pArgument) {
    auto* pStart = static_cast<QzrThreadStart*>(pArgument);
    std::shared_ptr<CQzrCore> pCore = std::move(pStart->pCore);
    delete pStart;
    pCore->ManagerLoop();
    return 0;
}

unsigned CQzrCore::DelivererThread(void* pArgument) {
    return ServerThread(pArgument);
}

void CQzrCore::ManagerLoop() {
    while (!m_bStop.IsSet()) {
        if (!IsSuspended()) {
            CSingleLock lock(m_csDeliverers);
            // Every thread of the pool busy (an empty pool counts as all busy) and work waiting;
            // no new deliverer once the stop is requested. A thread that holds a role is none of
            // the pool, whichever list it was started in: it never delivers while it serves.
            size_t nPool = PoolSize();
            if (!m_bStop.IsSet() && m_nDeliveryCount.load() > 0 && nPool < m_nMaxDeliverers &&
                nPool <= m_nBusyDeliverers.load())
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

size_t CQzrCore::PoolSize() const {
    // Every role is held or handed over until the stop: a thread holding one ends only then.
    size_t nThreads = m_nThreads.load();
    size_t nRoles = m_nRoles.load();
    return nThreads > nRoles ? nThreads - nRoles : 0;
}

bool CQzrCore::StartDeliverer() {
    m_csDeliverers.AssertHeld();
    auto* pStart = new QzrThreadStart{shared_from_this(), nullptr};
    CThread* pThread = CThread::Begin(&CQzrCore::DelivererThread, pStart);
    if (!pThread) {
        delete pStart;
        return false;
    }
    m_deliverers.push_back(pThread);
    m_nThreads.fetch_add(1);
    void* pHandle = pThread->Handle();
    Log([&](std::ostream& os) {
        os << "Delivery manager have created deliverer with handle " << pHandle;
    });
    return true;
}

void CQzrCore::ThreadLoop(QzrServerRole* pRole) {
    uint32_t dwLastWork = platform::GetTickCount();
    while (!m_bStop.IsSet()) {
        if (pRole) {
            if (!Serve(*pRole))
                break;
            // Handed over; the step's deliveries are waiting. Once they are delivered the role
            // comes back, unless a follower took it meanwhile.
            DeliverWaiting();
            dwLastWork = platform::GetTickCount();
            pRole = Reclaim(*pRole);
            if (pRole)
                continue;
        }
        if (DeliverWaiting())
            dwLastWork = platform::GetTickCount();
        if (m_bStop.IsSet())
            break;
        bool bExpired = platform::TickElapsed(platform::GetTickCount(), dwLastWork) >
                        m_timeouts.nDelivererIdleTime;
        bool bWatched = false;
        pRole = Follow(bExpired, &bWatched);
        // Watching for the roles of commands coming in is work.
        if (bWatched)
            dwLastWork = platform::GetTickCount();
        if (!pRole && bExpired && !bWatched && m_nDeliveryCount.load() == 0)
            break;
    }
    void* pHandle = CThread::Current() ? CThread::Current()->Handle() : nullptr;
    const char* pKind = pRole ? "Server thread" : "Deliverer thread";
    Log([&](std::ostream& os) { os << pKind << " with handle " << pHandle << " stopped"; });
    if (pRole) {
        std::lock_guard<std::mutex> lock(m_mutexWake);
        ForgetRoleHolder();
    }
    {
        CSingleLock lock(m_csServers);
        auto it = std::find(m_serverThreads.begin(), m_serverThreads.end(), CThread::Current());
        if (it != m_serverThreads.end()) {
            m_serverThreads.erase(it);
            m_nThreads.fetch_sub(1);
            return;
        }
    }
    CSingleLock lock(m_csDeliverers);
    auto it = std::find(m_deliverers.begin(), m_deliverers.end(), CThread::Current());
    if (it != m_deliverers.end()) {
        m_deliverers.erase(it);
        m_nThreads.fetch_sub(1);
    }
}

bool CQzrCore::DeliverWaiting() {
    bool bDelivered = false;
    // Each delivery is taken only after a look at the stop request: none is made after it.
    while (!m_bStop.IsSet()) {
        QzrPendingDelivery delivery;
        {
            CSingleLock lock(m_csDeliveries);
            if (m_deliveries.empty())
                break;
            delivery = m_deliveries.front();
            m_deliveries.pop_front();
            // Busy before the record leaves the count, so that an owner waiting for no record
            // waiting and no deliverer busy (WaitForDeliveries) never sees both at 0 meanwhile.
            m_nBusyDeliverers.fetch_add(1);
            m_nDeliveryCount.store(m_deliveries.size());
            m_nQueuedCommandBytes.fetch_sub(CommandBytes(delivery.pRecord, delivery.nKind));
        }
        bDelivered = true;
        Log([](std::ostream& os) { os << "Delivery is beeing processed"; });
        DeliverRecord(delivery.pReceiver, delivery.pRecord, delivery.nKind);
        m_nBusyDeliverers.fetch_sub(1);
        FreeRecord(delivery.pRecord, delivery.nKind);
    }
    return bDelivered;
}

bool CQzrCore::HandOff(QzrServerRole& role) {
    std::lock_guard<std::mutex> lock(m_mutexWake);
    if (m_nFollowers == 0 || m_bStop.IsSet())
        return false;
    // The follower is counted out now, so that no second role is handed to it.
    --m_nFollowers;
    m_vacantRoles.push_back(&role);
    ForgetRoleHolder();
    m_dwLastHandOff = platform::GetTickCount();
    // A watcher finds the role within its period; the others must be woken.
    if (!m_bWatched)
        m_cvFollowers.notify_one();
    return true;
}

QzrServerRole* CQzrCore::Reclaim(QzrServerRole& role) {
    std::lock_guard<std::mutex> lock(m_mutexWake);
    auto it = std::find(m_vacantRoles.begin(), m_vacantRoles.end(), &role);
    if (it == m_vacantRoles.end())
        return nullptr;
    m_vacantRoles.erase(it);
    // The follower that the hand-over counted out still waits, free again.
    ++m_nFollowers;
    m_roleHolders.push_back(CThread::Current());
    return &role;
}

QzrServerRole* CQzrCore::Follow(bool bExpired, bool* pWatched) {
    std::unique_lock<std::mutex> lock(m_mutexWake);
    // A deliverer past its idle time with nothing to deliver ends unless commands are coming in:
    // it is not counted as a follower, so no role is handed to it.
    bool bWatch = !m_bWatched &&
                  platform::TickElapsed(platform::GetTickCount(), m_dwLastHandOff) <= WATCH_SPAN;
    *pWatched = bWatch;
    if (bExpired && !bWatch && m_nDeliveryCount.load() == 0)
        return nullptr;
    ++m_nFollowers;
    if (bWatch)
        m_bWatched = true;
    auto ready = [this] {
        return !m_vacantRoles.empty() || m_nDeliveryCount.load() > 0 || m_bStop.IsSet();
    };
    std::chrono::microseconds wait =
        bWatch ? std::chrono::microseconds(WATCH_PERIOD)
               : std::chrono::milliseconds(m_timeouts.nDelivererPollPeriod);
    m_cvFollowers.wait_for(lock, wait, ready);
    if (bWatch)
        m_bWatched = false;
    if (m_vacantRoles.empty()) {
        --m_nFollowers;
        return nullptr;
    }
    // The hand-off counted a follower out already. A role is taken even once the stop is
    // requested: its new holder sees the stop at once and ends as the server thread it became.
    QzrServerRole* pRole = m_vacantRoles.back();
    m_vacantRoles.pop_back();
    m_roleHolders.push_back(CThread::Current());
    return pRole;
}

bool CQzrCore::HoldsRole(CThread* pThread) {
    std::lock_guard<std::mutex> lock(m_mutexWake);
    return std::find(m_roleHolders.begin(), m_roleHolders.end(), pThread) != m_roleHolders.end();
}
