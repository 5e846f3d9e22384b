#include "qzr/transports/udp_protocol.h"

#include <cerrno>
#include <new>

#include "qzr/platform/thread.h"
#include "qzr/platform/tick.h"

namespace {

constexpr unsigned SERVER_WAIT = 5;  // ms per readiness wait: idle without spinning
constexpr unsigned SUSPEND_POLL = 50;

}  // namespace

PendingDelivery MakeDatagramDelivery(const uint8_t* pData, ssize_t nResult, bool bTruncated,
                                     int nError, NetAddress addrFrom) {
    try {
        // The system cuts a datagram longer than the buffer silently; delivering the rest
        // would pass corrupted data off as a command.
        if (nResult < 0 || bTruncated)
            return {new ErrorDelivery(NETERR_RECEIVE, 0, nResult < 0 ? nError : EMSGSIZE, addrFrom),
                    DELIVERY_ERROR};
        return {new CNetDelivery(nResult, addrFrom, pData), DELIVERY_COMMAND};
    } catch (const std::bad_alloc&) {
        return {nullptr, DELIVERY_ERROR};
    }
}

CUdpProtocol::CUdpProtocol(CReceiver* pReceiver, uint16_t nPort, uint16_t nMaxDeliverers,
                           NetAddress addrLocal, TransportSettings settings)
    : m_bSuspended(true),
      m_pRecvBuffer(new uint8_t[UDP_RECEIVE_BUFFER]),
      m_addrLocal(addrLocal),
      m_nPort(nPort),
      m_pool(pReceiver, nMaxDeliverers, settings.nDelivererIdleTime, m_bStop) {
    CreateSockets();
    m_pServerThread.store(CThread::Begin(&CUdpProtocol::ServerThread, this));
}

CUdpProtocol::~CUdpProtocol() {
    m_bStop.Set();
    m_pool.WakeAll();
    while (m_pServerThread.load() != nullptr || !m_pool.ThreadsEnded())
        platform::Sleep(2);
    platform::CloseSocket(m_sockSend);
    platform::CloseSocket(m_sockReceive);
}

void CUdpProtocol::QueueError(uint8_t nType, int nError) {
    try {
        m_pool.Append({new ErrorDelivery(nType, 0, nError, NetAddress()), DELIVERY_ERROR});
    } catch (const std::bad_alloc&) {
        // Out of memory: the report is lost, the transport goes on.
    }
}

bool CUdpProtocol::CreateSockets() {
    m_sockSend = platform::CreateDatagramSocket();
    m_sockReceive = platform::CreateDatagramSocket();
    if (m_sockSend == platform::INVALID_SOCKET || m_sockReceive == platform::INVALID_SOCKET) {
        QueueError(NETERR_SOCKETS, platform::LastError());
        m_bSuspended = true;
        return false;
    }
    platform::SetBroadcast(m_sockSend);
    platform::SetBroadcast(m_sockReceive);
    // The sending socket takes a system-chosen port on a specific local address, so that the
    // peer sees which of several transports on one host sent a datagram.
    if (!platform::Bind(m_sockReceive, m_addrLocal.ToSocketAddress(m_nPort)) ||
        (!(m_addrLocal == NetAddress::Any()) &&
         !platform::Bind(m_sockSend, m_addrLocal.ToSocketAddress(0)))) {
        QueueError(NETERR_BIND, platform::LastError());
        m_bSuspended = true;
        return false;
    }
    return true;
}

bool CUdpProtocol::Send(CDataBuffer* pBuffer, uint16_t, NetAddress addr, uint8_t, bool) {
    bool bSent = false;
    if (!m_bSuspended) {
        ssize_t n = platform::SendTo(m_sockSend, pBuffer->m_pBuffer, pBuffer->m_nTotalSize,
                                     addr.ToSocketAddress(m_nPort));
        bSent = n >= 0 && static_cast<size_t>(n) == pBuffer->m_nTotalSize;
    }
    if (pBuffer->m_bAutoDelete)
        delete pBuffer;
    return bSent;
}

unsigned CUdpProtocol::ServerThread(void* pTransport) {
    static_cast<CUdpProtocol*>(pTransport)->Serve();
    return 0;
}

void CUdpProtocol::Serve() {
    while (!m_bStop.IsSet()) {
        if (m_bSuspended) {
            m_bStop.SleepFor(SUSPEND_POLL);
            continue;
        }
        // A failed wait is not reported; the next pass waits again, after a pause so that a
        // lasting failure does not spin.
        int nReady = platform::WaitReadable(m_sockReceive, SERVER_WAIT, &m_bStop);
        if (nReady < 0)
            m_bStop.SleepFor(1);
        if (nReady <= 0)
            continue;
        sockaddr_in from;
        bool bTruncated = false;
        ssize_t n = platform::ReceiveFrom(m_sockReceive, m_pRecvBuffer.get(), UDP_RECEIVE_BUFFER,
                                          &from, &bTruncated);
        m_pool.Append(MakeDatagramDelivery(m_pRecvBuffer.get(), n, bTruncated,
                                           platform::LastError(), NetAddress(from)));
    }
    m_pServerThread.store(nullptr);  // last use of the transport
}
