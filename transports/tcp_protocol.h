#pragma once
// The plain TCP transport: one connection per command, carrying the command's raw bytes and
// closed by the sender; whatever arrives on an accepted connection until the peer closes it is
// one command. Received commands and errors reach the receiver through a CDeliveryPool.
//
// Threads: the owner's thread (constructor, Send, destructor, m_bSuspended), one server thread
// that accepts and reads connections one at a time, the pool's manager and deliverers.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/net_protocol.h"
#include "platform/socket_ops.h"
#include "platform/stop_signal.h"
#include "transports/delivery_pool.h"

class CReceiver;
class CThread;

// The bytes of one connection, in storage that grows as they arrive: its size at least doubles
// when it runs full, so it never holds much more than twice what was received, and never more
// than the limit. Used by one thread at a time.
class CReceiveStorage {
public:
    explicit CReceiveStorage(uint64_t nLimit);
    ~CReceiveStorage();
    CReceiveStorage(const CReceiveStorage&) = delete;
    CReceiveStorage& operator=(const CReceiveStorage&) = delete;

    // Adds nBytes from pData; 0 on success, EMSGSIZE when they would pass the limit and ENOMEM
    // when memory runs out (nothing is added then).
    int Append(const uint8_t* pData, size_t nBytes);
    const uint8_t* Data() const { return m_pData; }
    size_t Size() const { return m_nSize; }
    size_t Capacity() const { return m_nCapacity; }

private:
    const uint64_t m_nLimit;
    uint8_t* m_pData = nullptr;
    size_t m_nSize = 0;
    size_t m_nCapacity = 0;
};

class CTcpProtocol : public CNetProtocol {
public:
    // Born suspended, with the listening socket bound to addrLocal (any interface by default) at
    // nPort, or with an error queued for pReceiver (not owned, outlives the transport), and its
    // threads running. Owner's thread.
    CTcpProtocol(CReceiver* pReceiver, uint16_t nPort, uint16_t nMaxDeliverers,
                 NetAddress addrLocal = NetAddress::Any(),
                 TransportSettings settings = TransportSettings());
    // Stops the threads, waiting for deliverers to return from their receiver calls; records
    // still queued are destroyed undelivered. Owner's thread.
    virtual ~CTcpProtocol();
    CTcpProtocol(const CTcpProtocol&) = delete;
    CTcpProtocol& operator=(const CTcpProtocol&) = delete;

    // Connects to addr at the transport's port, writes the whole block and closes. A peer that
    // does not answer within nConnectTimeout fails the call instead of holding up the caller.
    // Owns pBuffer from the call on when its m_bAutoDelete is set. False when suspended or when
    // any byte could not be sent; failures queue no error. nCommand, nOptions and bKeepOnFailure
    // are ignored. One calling thread at a time.
    bool Send(CDataBuffer* pBuffer, uint16_t nCommand, NetAddress addr, uint8_t nOptions,
              bool bKeepOnFailure) override;

    // While set, the transport neither accepts connections nor sends. Any thread.
    std::atomic<bool> m_bSuspended;

private:
    static constexpr size_t READ_CHUNK = 65536;

    bool CreateSockets();
    void QueueError(uint8_t nType, int nError, NetAddress addr);
    static unsigned ServerThread(void* pTransport);
    void Serve();
    void ReceiveCommand(platform::Socket conn, NetAddress addrPeer);

    platform::Socket m_sockReceive = platform::INVALID_SOCKET;
    std::unique_ptr<uint8_t[]>
        m_pRecvBuffer;  // one read; the command collects in a CReceiveStorage
    CStopSignal m_bStop;
    const NetAddress m_addrLocal;
    const uint16_t m_nPort;
    const TransportSettings m_settings;
    CDeliveryPool m_pool;
    std::atomic<CThread*> m_pServerThread{nullptr};
};
