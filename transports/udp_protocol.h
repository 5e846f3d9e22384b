#pragma once
// The plain UDP transport: one datagram per command, carrying the command's raw bytes, with no
// confirmation, resending or splitting. Received datagrams and errors reach the receiver
// through a CDeliveryPool.
//
// Threads: the owner's thread (constructor, Send, destructor, m_bSuspended), one server thread
// that reads datagrams, the pool's manager and deliverers.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "qzr/foundation/deliveries.h"
#include "qzr/foundation/net_protocol.h"
#include "qzr/platform/socket_ops.h"
#include "qzr/platform/stop_signal.h"
#include "qzr/transports/delivery_pool.h"

class CReceiver;
class CThread;

// The largest datagram the transport delivers; a longer one is reported, not delivered.
constexpr size_t UDP_RECEIVE_BUFFER = 65467;

// Turns the outcome of one receive call into the record that reports it: nResult bytes of pData
// from addrFrom as a command, or, when the call failed (nResult < 0, nError its code) or the
// datagram was truncated, a NETERR_RECEIVE error (EMSGSIZE for truncation). The caller owns the
// record; pRecord is null when memory ran out. Any thread.
PendingDelivery MakeDatagramDelivery(const uint8_t* pData, ssize_t nResult, bool bTruncated,
                                     int nError, NetAddress addrFrom);

class CUdpProtocol : public CNetProtocol {
public:
    // Born suspended, with the receiving socket bound to addrLocal (any interface by default) at
    // nPort, or with an error queued for pReceiver (not owned, outlives the transport), and its
    // threads running. A specific addrLocal is also the source address of every Send.
    // Owner's thread.
    CUdpProtocol(CReceiver* pReceiver, uint16_t nPort, uint16_t nMaxDeliverers,
                 NetAddress addrLocal = NetAddress::Any(),
                 TransportSettings settings = TransportSettings());
    // Stops the threads, waiting for deliverers to return from their receiver calls; records
    // still queued are destroyed undelivered. Owner's thread.
    virtual ~CUdpProtocol();
    CUdpProtocol(const CUdpProtocol&) = delete;
    CUdpProtocol& operator=(const CUdpProtocol&) = delete;

    // Sends the whole block as one datagram to addr (which may be a broadcast address) at the
    // transport's port. Owns pBuffer from the call on when its m_bAutoDelete is set. False when
    // suspended or when the send call failed (a block longer than a datagram can carry); failures
    // queue no error. nCommand, nOptions and bKeepOnFailure are ignored. One calling thread at a
    // time.
    bool Send(CDataBuffer* pBuffer, uint16_t nCommand, NetAddress addr, uint8_t nOptions,
              bool bKeepOnFailure) override;

    // While set, the transport neither receives nor sends. Any thread.
    std::atomic<bool> m_bSuspended;

private:
    bool CreateSockets();
    void QueueError(uint8_t nType, int nError);
    static unsigned ServerThread(void* pTransport);
    void Serve();

    platform::Socket m_sockReceive = platform::INVALID_SOCKET;
    std::unique_ptr<uint8_t[]> m_pRecvBuffer;
    CStopSignal m_bStop;
    platform::Socket m_sockSend = platform::INVALID_SOCKET;
    const NetAddress m_addrLocal;
    const uint16_t m_nPort;
    CDeliveryPool m_pool;
    std::atomic<CThread*> m_pServerThread{nullptr};
};
