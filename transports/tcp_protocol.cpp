#include "transports/tcp_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/deliveries.h"
#include "platform/thread.h"
#include "platform/tick.h"

namespace {

constexpr int LISTEN_BACKLOG = 50;
constexpr unsigned SERVER_WAIT = 5;  // ms per readiness wait, so suspension is seen promptly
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
      m_pool(pReceiver, nMaxDeliverers, settings.nDelivererIdleTime, m_bStop) {
    CreateSockets();
    m_pServerThread.store(CThread::Begin(&CTcpProtocol::ServerThread, this));
}

CTcpProtocol::~CTcpProtocol() {
    m_bStop.Set();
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
    if (!m_bSuspended) {
        platform::Socket sock = platform::CreateStreamSocket();
        // A specific local address is also the source of what we send, so that the peer sees
        // which of several transports on one host sent it.
        bool bReady =
            sock != platform::INVALID_SOCKET &&
            (m_addrLocal == NetAddress::Any() ||
             platform::Bind(sock, m_addrLocal.ToSocketAddress(0))) &&
            platform::Connect(sock, addr.ToSocketAddress(m_nPort), m_settings.nConnectTimeout);
        if (bReady) {
            // One send call may write only part of the block; a shortfall is a failure.
            const uint8_t* pData = pBuffer->m_pBuffer;
            size_t nLeft = pBuffer->m_nTotalSize;
            while (nLeft > 0) {
                ssize_t n = platform::Send(sock, pData, nLeft);
                if (n <= 0)
                    break;
                pData += n;
                nLeft -= static_cast<size_t>(n);
            }
            bSent = nLeft == 0;
        }
        platform::CloseSocket(sock);
    }
    if (pBuffer->m_bAutoDelete)
        delete pBuffer;
    return bSent;
}

unsigned CTcpProtocol::ServerThread(void* pTransport) {
    static_cast<CTcpProtocol*>(pTransport)->Serve();
    return 0;
}

void CTcpProtocol::Serve() {
    while (!m_bStop.IsSet()) {
        if (m_bSuspended) {
            m_bStop.SleepFor(SUSPEND_POLL);
            continue;
        }
        int nReady = platform::WaitReadable(m_sockReceive, SERVER_WAIT, &m_bStop);
        if (nReady == 0)
            continue;
        sockaddr_in peer;
        platform::Socket conn =
            nReady > 0 ? platform::Accept(m_sockReceive, &peer) : platform::INVALID_SOCKET;
        if (conn == platform::INVALID_SOCKET) {
            m_bStop.SleepFor(1);  // a failing accept is retried without a report
            continue;
        }
        ReceiveCommand(conn, NetAddress(peer));
        platform::CloseSocket(conn);
    }
    m_pServerThread.store(nullptr);  // last use of the transport
}

void CTcpProtocol::ReceiveCommand(platform::Socket conn, NetAddress addrPeer) {
    CReceiveStorage storage(m_settings.nMaxCommandSize);
    for (;;) {
        // A silent peer would hold up every later connection, so silence has a limit.
        int nReady = platform::WaitReadable(conn, m_settings.nSilenceTime, &m_bStop);
        if (m_bStop.IsSet())
            return;
        if (nReady == 0) {
            QueueError(NETERR_RECEIVE, ETIMEDOUT, addrPeer);
            return;
        }
        ssize_t n = nReady > 0 ? platform::Receive(conn, m_pRecvBuffer.get(), READ_CHUNK)
                               : platform::SOCKET_ERROR;
        if (n < 0) {
            QueueError(NETERR_RECEIVE, platform::LastError(), addrPeer);
            return;
        }
        if (n == 0)
            break;
        if (int nError = storage.Append(m_pRecvBuffer.get(), static_cast<size_t>(n))) {
            QueueError(NETERR_RECEIVE, nError, addrPeer);
            return;
        }
    }
    try {
        m_pool.Append(
            {new CNetDelivery(static_cast<int64_t>(storage.Size()), addrPeer, storage.Data()),
             DELIVERY_COMMAND});
    } catch (const std::bad_alloc&) {
        QueueError(NETERR_RECEIVE, ENOMEM, addrPeer);
    }
}
