// Construction, sockets, the single exit to the network, and shut-down.

#include "qzr/qzr_core.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <random>
#include <thread>

#include "qzr/platform/tick.h"

namespace {

// How often the destructor looks at the thread lists (the threads see the stop at once, so
// shut-down should take milliseconds rather than a poll period), and WaitForDeliveries at the
// deliveries.
constexpr uint32_t STOP_LOOK_PERIOD = 1;

// A value that no earlier run of an engine on this host is likely to have drawn; never 0, which
// confirmations of peers that carry none have.
uint64_t DrawIncarnation() {
    std::random_device device;
    uint64_t x = (uint64_t{device()} << 32) ^ device();
    x ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    x ^= static_cast<uint64_t>(std::time(nullptr)) << 20;
    return x | 1;
}

}  // namespace

CQzrCore::CQzrCore(CReceiver* pReceiver, uint16_t nPort, const QzrTimeouts* pTimeouts,
                   std::ostream* pLog, uint16_t nMaxPacketData, uint16_t nMaxDeliverers,
                   NetAddress addrLocal, int nReceiveBuffer, std::atomic<bool>* pSuspended)
    : m_nMaxDeliverers(nMaxDeliverers),
      m_pLog(pLog),
      m_qwIncarnation(DrawIncarnation()),
      m_pReceiver(pReceiver),
      m_addrBind(addrLocal),
      m_nPort(nPort),
      m_nMaxPacketData(nMaxPacketData),
      m_timeouts(pTimeouts ? *pTimeouts : QzrTimeouts{}),
      m_nReceiveBuffer(nReceiveBuffer),
      m_pSuspended(pSuspended) {
    ReadOwnAddresses();
}

void CQzrCore::ReadOwnAddresses() {
    // Bound, the engine sends from its address alone and takes in no broadcast.
    std::vector<uint32_t> addresses{m_addrBind.NetworkOrder()};
    if (m_addrBind == NetAddress::Any())
        addresses = platform::HostAddresses();
    CSingleLock sent(m_csSent);
    m_ownAddresses = std::set<uint32_t>(addresses.begin(), addresses.end());
    m_dwOwnAddressesRead = platform::GetTickCount();
}

CQzrCore::~CQzrCore() {
    // What a thread abandoned at shut-down queued after the deliveries storage was freed.
    for (const QzrPendingDelivery& delivery : m_deliveries)
        FreeRecord(delivery.pRecord, delivery.nKind);
    if (m_sockSend != platform::INVALID_SOCKET)
        platform::CloseSocket(m_sockSend);
    if (m_sockReceive != platform::INVALID_SOCKET)
        platform::CloseSocket(m_sockReceive);
}

bool CQzrCore::IsSuspended() const {
    m_nSuspendedReaders.fetch_add(1);
    std::atomic<bool>* pFlag = m_pSuspended.load();
    bool bSuspended = pFlag ? pFlag->load() : true;
    m_nSuspendedReaders.fetch_sub(1);
    return bSuspended;
}

void CQzrCore::SetSuspended(bool bSuspended) {
    if (std::atomic<bool>* pFlag = m_pSuspended.load())
        pFlag->store(bSuspended);
}

void CQzrCore::QueueDelivery(void* pRecord, int32_t nKind, bool bWake) {
    {
        CSingleLock lock(m_csDeliveries);
        m_deliveries.push_back({m_pReceiver, pRecord, nKind});
        m_nDeliveryCount.store(m_deliveries.size());
        m_nQueuedCommandBytes.fetch_add(CommandBytes(pRecord, nKind));
    }
    if (bWake)
        WakeManager();
}

// The record and the list entry alone; the allocator's headers take the rest.
static_assert(sizeof(CQzrDelivery) + sizeof(QzrPendingDelivery) + 2 * sizeof(void*) <=
              QZR_DELIVERY_RECORD_COST);

uint64_t CQzrCore::CommandBytes(const void* pRecord, int32_t nKind) {
    if (nKind != DELIVERY_COMMAND || !pRecord)
        return 0;
    // A command record is any CDelivery; only the engine's own carry a size.
    auto* pDelivery = dynamic_cast<const CQzrDelivery*>(static_cast<const CDelivery*>(pRecord));
    uint64_t nData =
        pDelivery && pDelivery->m_nSize > 0 ? static_cast<uint64_t>(pDelivery->m_nSize) : 0;
    return QZR_DELIVERY_RECORD_COST + nData;
}

void CQzrCore::WakeManager() {
    std::lock_guard<std::mutex> lock(m_mutexWake);
    m_cvWake.notify_all();
    m_cvFollowers.notify_all();
}

void CQzrCore::ForgetRoleHolder() {
    auto it = std::find(m_roleHolders.begin(), m_roleHolders.end(), CThread::Current());
    if (it != m_roleHolders.end())
        m_roleHolders.erase(it);
}

void CQzrCore::QueueError(uint8_t nType, uint16_t nCommand, int32_t nError, NetAddress addr) {
    QueueDelivery(new ErrorDelivery(nType, nCommand, nError, addr), DELIVERY_ERROR);
}

std::unique_ptr<CommandErrorDelivery> CQzrCore::CommandError(const QzrSentCommand& entry,
                                                             uint8_t nType, int32_t nError) {
    return std::make_unique<CommandErrorDelivery>(nType, entry.nTicket, entry.sentHeader.wCommand,
                                                  nError, entry.addr);
}

void CQzrCore::QueueCommandError(std::unique_ptr<CommandErrorDelivery> pError) {
    if (pError->m_nType == NETERR_UNDELIVERED)
        m_nGiveUps.fetch_add(1);
    QueueDelivery(pError.release(), DELIVERY_COMMAND_ERROR);
}

bool CQzrCore::CreateSockets() {
    Log([](std::ostream& os) { os << "Creating sockets"; });
    // Packets whose length wSize cannot hold: a configuration error, reported as sockets that
    // could not be made, so that nothing is ever sent or received with it.
    if (m_nMaxPacketData > QZR_PACKET_DATA_LIMIT) {
        QueueError(NETERR_SOCKETS, 0, EMSGSIZE, NetAddress());
        Log([&](std::ostream& os) {
            os << "Failed to create sockets: " << m_nMaxPacketData
               << " data bytes per packet are more than a packet can hold";
        });
        SetSuspended(true);
        return false;
    }
    m_sockSend = platform::CreateDatagramSocket();
    m_sockReceive = platform::CreateDatagramSocket();
    if (m_sockSend == platform::INVALID_SOCKET || m_sockReceive == platform::INVALID_SOCKET) {
        QueueError(NETERR_SOCKETS, 0, platform::LastError(), NetAddress());
        Log([](std::ostream& os) { os << "Failed to create sockets"; });
        SetSuspended(true);
        return false;
    }
    platform::SetBroadcast(m_sockSend);
    platform::SetBroadcast(m_sockReceive);
    // One large command leaves as a burst of full packets; the system may grant less.
    if (m_nReceiveBuffer > 0)
        platform::SetReceiveBufferSize(m_sockReceive, m_nReceiveBuffer);
    // Packets cut to a small path's MTU then come in dozens per receive call.
    m_bCoalescing = platform::EnableReceiveCoalescing(m_sockReceive);
    bool bBound = platform::Bind(m_sockReceive, m_addrBind.ToSocketAddress(m_nPort));
    // With a local address of its own the engine also sends from it, so that peers on the same
    // host see its true address.
    if (bBound && !(m_addrBind == NetAddress::Any()))
        bBound = platform::Bind(m_sockSend, m_addrBind.ToSocketAddress(0));
    if (!bBound) {
        QueueError(NETERR_BIND, 0, platform::LastError(), NetAddress());
        Log([](std::ostream& os) { os << "Failed to bind receiving socket"; });
        SetSuspended(true);
        return false;
    }
    m_bStarted.store(true);
    return true;
}

bool CQzrCore::SendPacket(const uint8_t* pPacket, NetAddress addr) {
    QzrHeader header = QzrHeader::Decode(pPacket);
    Log([&](std::ostream& os) {
        os << "Send packet ";
        header.Print(os) << " to " << addr;
    });
    return platform::SendTo(m_sockSend, pPacket, header.wSize, addr.ToSocketAddress(m_nPort)) !=
           platform::SOCKET_ERROR;
}

bool CQzrCore::SendPacket(const QzrHeader& header, const uint8_t* const* ppPieces,
                          const size_t* pSizes, size_t nPieces, NetAddress addr) {
    Log([&](std::ostream& os) {
        os << "Send packet ";
        header.Print(os) << " to " << addr;
    });
    uint8_t bytes[QZR_HEADER_SIZE];
    header.Encode(bytes);
    const void* pieces[3] = {bytes};
    size_t sizes[3] = {QZR_HEADER_SIZE};
    for (size_t i = 0; i < nPieces && i < 2; ++i) {
        pieces[i + 1] = ppPieces[i];
        sizes[i + 1] = pSizes[i];
    }
    return platform::SendToGathered(m_sockSend, pieces, sizes, 1 + std::min<size_t>(nPieces, 2),
                                    addr.ToSocketAddress(m_nPort)) != platform::SOCKET_ERROR;
}

void CQzrCore::StartThreads(uint16_t nServers) {
    {
        // Held across each start so that a thread ending at once cannot remove itself before
        // it is entered, in its list and as a role holder.
        CSingleLock lock(m_csServers);
        uint32_t dwNow = platform::GetTickCount();
        for (uint16_t i = 0; i < nServers; ++i) {
            auto pRole = std::make_unique<QzrServerRole>();
            pRole->dwLastCheck = pRole->dwLastProbe = dwNow;
            auto* pStart = new QzrThreadStart{shared_from_this(), pRole.get()};
            std::lock_guard<std::mutex> roles(m_mutexWake);
            if (CThread* pThread = CThread::Begin(&CQzrCore::ServerThread, pStart)) {
                m_serverThreads.push_back(pThread);
                m_roleHolders.push_back(pThread);
                m_roles.push_back(std::move(pRole));
                m_nThreads.fetch_add(1);
                m_nRoles.fetch_add(1);
            } else {
                delete pStart;
            }
        }
    }
    CSingleLock lock(m_csDeliverers);
    auto* pStart = new QzrThreadStart{shared_from_this(), nullptr};
    if (CThread* pThread = CThread::Begin(&CQzrCore::DeliveryManagerThread, pStart))
        m_pManagerThread.store(pThread);
    else
        delete pStart;
}

void CQzrCore::Stop() {
    Log([](std::ostream& os) { os << "QZR is shuting down"; });
    m_bStop.Set();
    WakeManager();
    uint32_t dwStart = platform::GetTickCount();
    for (;;) {
        bool bRunning;
        {
            CSingleLock servers(m_csServers);
            bRunning = !m_serverThreads.empty();
        }
        {
            CSingleLock deliverers(m_csDeliverers);
            bRunning = bRunning || !m_deliverers.empty() || m_pManagerThread.load() != nullptr;
        }
        if (!bRunning)
            break;
        platform::Sleep(STOP_LOOK_PERIOD);
        if (platform::TickElapsed(platform::GetTickCount(), dwStart) <= m_timeouts.nStopWaitTime)
            continue;
        // Threads cannot be killed safely here: those still running are forgotten. They hold
        // the core, so whatever they touch on their way out stays valid.
        // Threads trade roles, so each is named for the one it holds now.
        auto forget = [&](CThread* pThread) {
            void* pHandle = pThread->Handle();
            const char* pKind = HoldsRole(pThread) ? "Server thread" : "Deliverer thread";
            Log([&](std::ostream& os) {
                os << pKind << " with handle " << pHandle << " was stopped forcedly";
            });
            m_bAbandoned = true;
        };
        {
            CSingleLock lock(m_csServers);
            std::for_each(m_serverThreads.begin(), m_serverThreads.end(), forget);
            m_serverThreads.clear();
        }
        CSingleLock lock(m_csDeliverers);
        std::for_each(m_deliverers.begin(), m_deliverers.end(), forget);
        m_deliverers.clear();
        m_nThreads.store(0);
        if (m_pManagerThread.load() != nullptr) {
            Log([](std::ostream& os) { os << "Delivery manager thread was stopped forcedly"; });
            m_pManagerThread.store(nullptr);
            m_bAbandoned = true;
        }
    }
    // An abandoned thread may still be in a receive call; the core closes the sockets when the
    // last thread lets go of it, so that no descriptor is reused under it.
    if (!m_bAbandoned) {
        platform::CloseSocket(m_sockSend);
        platform::CloseSocket(m_sockReceive);
        m_sockSend = m_sockReceive = platform::INVALID_SOCKET;
    }
    FreeSentCommands();
    FreeSessions();
    FreeLargeCommands();
    FreeDeliveries();
    Log([](std::ostream& os) { os << "QZR stopped"; });
    {
        CSingleLock lock(m_csLog);
        m_pLog.store(nullptr);
    }
    m_pSuspended.store(nullptr);
    while (m_nSuspendedReaders.load() != 0)
        std::this_thread::yield();
}

void CQzrCore::FreeSentCommands() {
    {
        CSingleLock lock(m_csSent);
        m_sentByTicket.clear();
        m_sentCommands.clear();
        m_windows.clear();
        m_nSentCount.store(0);
    }
    Log([](std::ostream& os) { os << "Sent commands storage freed"; });
}

void CQzrCore::FreeSessions() {
    {
        CSingleLock lock(m_csSessions);
        m_sessions.clear();
        m_sessionOrder.clear();
        m_nRangeCount = 0;
        m_evictedNumberings.clear();
        m_nSessionCount.store(0);
    }
    Log([](std::ostream& os) { os << "Sessions information storage freed"; });
}

void CQzrCore::FreeLargeCommands() {
    {
        CSingleLock lock(m_csLarge);
        m_pHotLarge = nullptr;
        EndLanding();
        for (QzrLargeCommand& entry : m_largeCommands)
            m_faultAhead.Forget(entry.pDelivery->m_pData);
        ClearLargeCommands();
    }
    Log([](std::ostream& os) { os << "Large commands storage freed"; });
}

void CQzrCore::FreeDeliveries() {
    {
        // Normally no engine thread is left; the lock is for one that was abandoned.
        CSingleLock lock(m_csDeliveries);
        for (const QzrPendingDelivery& delivery : m_deliveries)
            FreeRecord(delivery.pRecord, delivery.nKind);
        m_deliveries.clear();
        m_nDeliveryCount.store(0);
        m_nQueuedCommandBytes.store(0);
    }
    Log([](std::ostream& os) { os << "Deliveries storage freed"; });
}

CQzrProtocol::CQzrProtocol(CReceiver* pReceiver, uint16_t nPort, uint16_t nServers,
                           const QzrTimeouts* pTimeouts, std::ostream* pLog,
                           uint16_t nMaxPacketData, uint16_t nMaxDeliverers, NetAddress addrLocal)
    : CQzrProtocol(pReceiver, nPort, nServers, pTimeouts, pLog, nMaxPacketData, nMaxDeliverers,
                   addrLocal, QZR_RECEIVE_BUFFER) {}

CQzrProtocol::CQzrProtocol(CReceiver* pReceiver, const QzrSettings& settings)
    : CQzrProtocol(pReceiver, settings.nPort, settings.nServers, &settings.timeouts, settings.pLog,
                   settings.nMaxPacketData, settings.nMaxDeliverers, settings.addrLocal,
                   settings.nReceiveBuffer) {}

CQzrProtocol::CQzrProtocol(CReceiver* pReceiver, uint16_t nPort, uint16_t nServers,
                           const QzrTimeouts* pTimeouts, std::ostream* pLog,
                           uint16_t nMaxPacketData, uint16_t nMaxDeliverers, NetAddress addrLocal,
                           int nReceiveBuffer)
    : m_bSuspended(true) {
    m_pCore = std::make_shared<CQzrCore>(pReceiver, nPort, pTimeouts, pLog, nMaxPacketData,
                                         nMaxDeliverers, addrLocal, nReceiveBuffer, &m_bSuspended);
    m_pCore->CreateSockets();
    m_pCore->StartThreads(nServers);
    m_pCore->Log([&](std::ostream& os) {
        os << "QZR started on port " << unsigned{nPort} << " with " << unsigned{nServers}
           << " servers\n";
    });
}

CQzrProtocol::~CQzrProtocol() {
    m_pCore->Stop();
}

bool CQzrProtocol::Send(CDataBuffer* pBuffer, uint16_t nCommand, NetAddress addr, uint8_t nOptions,
                        bool bKeepOnFailure) {
    return m_pCore->Send(pBuffer, nCommand, addr, nOptions, bKeepOnFailure);
}

bool CQzrProtocol::Send(CDataBuffer* pBuffer, uint16_t nCommand, NetAddress addr, uint8_t nOptions,
                        bool bKeepOnFailure, uint64_t& nTicket) {
    return m_pCore->Send(pBuffer, nCommand, addr, nOptions, bKeepOnFailure, &nTicket);
}

bool CQzrProtocol::GetProgress(uint64_t nTicket, QzrProgress* pProgress) const {
    return m_pCore->GetProgress(nTicket, pProgress);
}

bool CQzrProtocol::GetPeerFigures(NetAddress addr, QzrPeerFigures* pFigures) const {
    return m_pCore->GetPeerFigures(addr.NetworkOrder(), pFigures);
}

std::vector<QzrPeerFigures> CQzrProtocol::AllPeerFigures() const {
    return m_pCore->AllPeerFigures();
}

void CQzrProtocol::SetPeersOfThisEngine(bool bAll) {
    m_pCore->m_bPeersOfThisEngine.store(bAll);
}

void CQzrProtocol::SetDeliveryBacklogLimit(uint64_t nBytes) {
    m_pCore->m_nDeliveryBacklogLimit.store(nBytes);
}

bool CQzrProtocol::WaitForDeliveries(uint32_t nMillis) {
    uint32_t dwStart = platform::GetTickCount();
    for (;;) {
        if (m_pCore->m_nDeliveryCount.load() == 0 && m_pCore->m_nBusyDeliverers.load() == 0)
            return true;
        if (platform::TickElapsed(platform::GetTickCount(), dwStart) >= nMillis)
            return false;
        platform::Sleep(STOP_LOOK_PERIOD);
    }
}

bool CQzrProtocol::IsStarted() const {
    return m_pCore->m_bStarted.load();
}

bool CQzrProtocol::IsActive() {
    return !m_bSuspended.load();
}

size_t CQzrProtocol::SessionCount() const {
    return m_pCore->m_nSessionCount.load();
}
size_t CQzrProtocol::SentCommandCount() const {
    return m_pCore->m_nSentCount.load();
}
size_t CQzrProtocol::LargeCommandCount() const {
    return m_pCore->m_nLargeCount.load();
}
size_t CQzrProtocol::DeliveryCount() const {
    return m_pCore->m_nDeliveryCount.load();
}
size_t CQzrProtocol::DelivererCount() const {
    return m_pCore->PoolSize();
}
unsigned CQzrProtocol::BusyDelivererCount() const {
    return m_pCore->m_nBusyDeliverers.load();
}
uint64_t CQzrProtocol::RetransmissionCount() const {
    return m_pCore->m_nRetransmissions.load();
}
uint64_t CQzrProtocol::GiveUpCount() const {
    return m_pCore->m_nGiveUps.load();
}
