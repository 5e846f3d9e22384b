#include "qzr/transports/tcp_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qzr/foundation/deliveries.h"
#include "qzr/platform/thread.h"
#include "qzr/platform/tick.h"

namespace {

constexpr int LISTEN_BACKLOG = 50;
constexpr unsigned SERVER_WAIT =
    5;  // ms per readiness wait, so suspension and silence are seen promptly
constexpr unsigned SUSPEND_POLL = 50;

}  // namespace

CReceiveStorage::CReceiveStorage(uint64_t nLimit) : m_nLimit(nLimit) {}

CReceiveStorage::~CReceiveStorage() {
    std::free(m_pData);
}

int CReceiveStorage::Append(const uint8_t* pData, size_t nBytes) {
    if (nBytes > m_nLimit - m_nSize)
        return EMSGSIZE;
    size_t nNeeded = m_nSize + nBytes;
    if (nNeeded > m_nCapacity) {
        // Doubling keeps the copies few; the limit keeps a peer from making us allocate more
        // than a command can be.
        uint64_t nCapacity = std::max<uint64_t>(nNeeded, uint64_t{m_nCapacity} * 2);
        if (nCapacity > m_nLimit)
            nCapacity = m_nLimit;
        auto* pGrown = static_cast<uint8_t*>(std::realloc(m_pData, static_cast<size_t>(nCapacity)));
        if (!pGrown)
            return ENOMEM;
        m_pData = pGrown;
        m_nCapacity = static_cast<size_t>(nCapacity);
    }
    if (nBytes)
        std::memcpy(m_pData + m_nSize, pData, nBytes);
    m_nSize = nNeeded;
    return 0;
}

CTcpProtocol::CTcpProtocol(CReceiver* pReceiver, uint16_t nPort, uint16_t nMaxDeliverers,
                           NetAddress addrLocal, TransportSettings settings)
    : m_bSuspended(true),
      m_pRecvBuffer(new uint8_t[READ_CHUNK]),
      m_addrLocal(addrLocal),
      m_nPort(nPort),
      m_settings(settings),
      m_pool(pReceiver, nMaxDeliverers, settings.nDelivererIdleTime, m_bStop),
      m_pReadable(new bool[MAX_CONNECTIONS + 1]) {
    m_waitSockets.reserve(MAX_CONNECTIONS + 1);
    m_addrsWaitedFor.reserve(MAX_CONNECTIONS);
    CreateSockets();
    m_pServerThread.store(CThread::Begin(&CTcpProtocol::ServerThread, this));
}

CTcpProtocol::~CTcpProtocol() {
    m_bStop.Set();
    m_pool.WakeAll();
    // Every wait of the server thread ends on the stop, so it needs no forced termination.
    while (m_pServerThread.load() != nullptr || !m_pool.ThreadsEnded())
        platform::Sleep(2);
    platform::CloseSocket(m_sockReceive);
}

void CTcpProtocol::QueueError(uint8_t nType, int nError, NetAddress addr) {
    try {
        m_pool.Append({new ErrorDelivery(nType, 0, nError, addr), DELIVERY_ERROR});
    } catch (const std::bad_alloc&) {
        // Out of memory: the report is lost, the transport goes on.
    }
}

bool CTcpProtocol::CreateSockets() {
    m_sockReceive = platform::CreateStreamSocket();
    if (m_sockReceive == platform::INVALID_SOCKET) {
        QueueError(NETERR_SOCKETS, platform::LastError(), NetAddress());
        m_bSuspended = true;
        return false;
    }
    // Lets a restarted program listen again while connections of its predecessor linger in
    // TIME_WAIT; a second listener on the port is still refused.
    platform::SetReuseAddress(m_sockReceive);
    if (!platform::Bind(m_sockReceive, m_addrLocal.ToSocketAddress(m_nPort)) ||
        !platform::Listen(m_sockReceive, LISTEN_BACKLOG)) {
        QueueError(NETERR_BIND, platform::LastError(), NetAddress());
        m_bSuspended = true;
        return false;
    }
    return true;
}

bool CTcpProtocol::Send(CDataBuffer* pBuffer, uint16_t, NetAddress addr, uint8_t, bool) {
    bool bSent = false;
    if (!m_bSuspended && !m_bStopSending.IsSet()) {
        platform::Socket sock = platform::CreateStreamSocket();
        // A specific local address is also the source of what we send, so that the peer sees
        // which of several transports on one host sent it.
        bSent = sock != platform::INVALID_SOCKET &&
                (m_addrLocal == NetAddress::Any() ||
                 platform::Bind(sock, m_addrLocal.ToSocketAddress(0))) &&
                platform::Connect(sock, addr.ToSocketAddress(m_nPort), m_settings.nConnectTimeout,
                                  &m_bStopSending) &&
                platform::SendAll(sock, pBuffer->m_pBuffer, pBuffer->m_nTotalSize,
                                  m_settings.nSilenceTime, &m_bStopSending);
        platform::CloseSocket(sock);
    }
    if (pBuffer->m_bAutoDelete)
        delete pBuffer;
    return bSent;
}

void CTcpProtocol::StopSending() {
    m_bStopSending.Set();
}

unsigned CTcpProtocol::ServerThread(void* pTransport) {
    static_cast<CTcpProtocol*>(pTransport)->Serve();
    return 0;
}

CTcpProtocol::Connection::Connection(platform::Socket sockConn, NetAddress addr, uint64_t nLimit,
                                     uint32_t dwNow)
    : sock(sockConn),
      addrPeer(addr),
      pStorage(std::make_unique<CReceiveStorage>(nLimit)),
      dwLastData(dwNow) {}

CTcpProtocol::Connection::~Connection() {
    platform::CloseSocket(sock);
}

void CTcpProtocol::Serve() {
    bool bWasSuspended = false;
    uint32_t dwSuspended = 0;
    while (!m_bStop.IsSet()) {
        if (m_bSuspended) {
            if (!bWasSuspended)
                dwSuspended = platform::GetTickCount();
            bWasSuspended = true;
            m_bStop.SleepFor(SUSPEND_POLL);
            continue;
        }
        if (bWasSuspended) {
            // Nothing was read meanwhile, so the peers' silence did not run on either.
            uint32_t nPaused = platform::TickElapsed(platform::GetTickCount(), dwSuspended);
            for (Connection& conn : m_connections)
                conn.dwLastData += nPaused;
            bWasSuspended = false;
        }
        ServePass();
    }
    m_connections.clear();           // closes what is open; nothing more is delivered
    m_pServerThread.store(nullptr);  // last use of the transport
}

void CTcpProtocol::ServePass() {
    // The listening socket joins the wait only while a connection may be taken on.
    m_waitSockets.clear();
    bool bListening = m_connections.size() < MAX_CONNECTIONS;
    for (const Connection& conn : m_connections) {
        if (!conn.bFinished)
            m_waitSockets.push_back(conn.sock);
    }
    if (bListening)
        m_waitSockets.push_back(m_sockReceive);
    int nReady = platform::WaitReadableAny(m_waitSockets.data(), m_waitSockets.size(),
                                           m_pReadable.get(), SERVER_WAIT, &m_bStop);
    if (m_bStop.IsSet())
        return;
    if (nReady < 0) {
        m_bStop.SleepFor(1);  // a failed wait is retried without a report, and without spinning
        return;
    }
    uint32_t dwNow = platform::GetTickCount();
    size_t nIndex = 0;
    bool bAnyFinished = false;
    for (Connection& conn : m_connections) {
        if (conn.bFinished)
            continue;
        if (m_pReadable[nIndex++])
            Read(conn, dwNow);
        else if (platform::TickElapsed(dwNow, conn.dwLastData) >= m_settings.nSilenceTime)
            Finish(conn, ETIMEDOUT);
        bAnyFinished = bAnyFinished || conn.bFinished;
    }
    if (bListening && m_pReadable[nIndex])
        Accept(dwNow);
    if (bAnyFinished)
        QueueFinished();
}

void CTcpProtocol::Accept(uint32_t dwNow) {
    sockaddr_in peer;
    platform::Socket sock = platform::Accept(m_sockReceive, &peer);
    if (sock == platform::INVALID_SOCKET) {
        m_bStop.SleepFor(1);  // a failing accept is retried without a report
        return;
    }
    try {
        m_connections.emplace_back(sock, NetAddress(peer), m_settings.nMaxCommandSize, dwNow);
    } catch (const std::bad_alloc&) {
        platform::CloseSocket(sock);
        QueueError(NETERR_RECEIVE, ENOMEM, NetAddress(peer));
    }
}

void CTcpProtocol::Read(Connection& conn, uint32_t dwNow) {
    // The socket is readable, so one receive call does not block.
    ssize_t n = platform::Receive(conn.sock, m_pRecvBuffer.get(), READ_CHUNK);
    if (n <= 0) {
        Finish(conn, n < 0 ? platform::LastError() : 0);
        return;
    }
    conn.dwLastData = dwNow;
    size_t nBytes = static_cast<size_t>(n);
    // Each connection keeps to the command limit; all together keep to the held-bytes limit, so
    // many connections at once cannot make us hold more than one large command could.
    int nError = nBytes > m_settings.nMaxHeldBytes - m_nHeldBytes
                     ? ENOMEM
                     : conn.pStorage->Append(m_pRecvBuffer.get(), nBytes);
    if (nError) {
        Finish(conn, nError);
        return;
    }
    m_nHeldBytes += nBytes;
}

void CTcpProtocol::Finish(Connection& conn, int nError) {
    platform::CloseSocket(conn.sock);
    conn.sock = platform::INVALID_SOCKET;
    conn.bFinished = true;
    conn.nError = nError;
    if (nError) {
        m_nHeldBytes -= conn.pStorage->Size();
        conn.pStorage.reset();
    }
}

void CTcpProtocol::QueueFinished() {
    // A finished connection waits while an earlier one from its address is open, so that one
    // peer's commands keep the order of its connections.
    m_addrsWaitedFor.clear();
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        bool bWaits = std::find(m_addrsWaitedFor.begin(), m_addrsWaitedFor.end(), it->addrPeer) !=
                      m_addrsWaitedFor.end();
        if (!it->bFinished || bWaits) {
            if (!bWaits)
                m_addrsWaitedFor.push_back(it->addrPeer);
            ++it;
            continue;
        }
        QueueOutcome(*it);
        it = m_connections.erase(it);
    }
}

void CTcpProtocol::QueueOutcome(Connection& conn) {
    if (conn.nError) {
        QueueError(NETERR_RECEIVE, conn.nError, conn.addrPeer);
        return;
    }
    const CReceiveStorage& storage = *conn.pStorage;
    m_nHeldBytes -= storage.Size();
    try {
        m_pool.Append(
            {new CNetDelivery(static_cast<int64_t>(storage.Size()), conn.addrPeer, storage.Data()),
             DELIVERY_COMMAND});
    } catch (const std::bad_alloc&) {
        QueueError(NETERR_RECEIVE, ENOMEM, conn.addrPeer);
    }
}
