#pragma once
// The plain TCP transport: one connection per command, carrying the command's raw bytes and
// closed by the sender; whatever arrives on an accepted connection until the peer closes it is
// one command. Received commands and errors reach the receiver through a CDeliveryPool.
//
// Threads: the owner's thread (constructor, Send, destructor, m_bSuspended), one server thread
// that serves up to MAX_CONNECTIONS accepted connections at once from one readiness wait, the
// pool's manager and deliverers.
//
// A connection silent for nSilenceTime, or one that passes nMaxCommandSize, is dropped alone, so
// no peer can hold up another. Commands from one peer address are still delivered in the order
// of their connections: a finished command waits while an earlier connection from the same
// address is open. Connections from different addresses never wait for each other.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "qzr/foundation/net_protocol.h"
#include "qzr/platform/socket_ops.h"
#include "qzr/platform/stop_signal.h"
#include "qzr/transports/delivery_pool.h"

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
    // does not answer within nConnectTimeout, or that takes no byte for nSilenceTime, fails the
    // call instead of holding up the caller. Owns pBuffer from the call on when its
    // m_bAutoDelete is set. False when suspended, after StopSending, or when any byte could not
    // be sent; failures queue no error. nCommand, nOptions and bKeepOnFailure are ignored. One
    // calling thread at a time.
    bool Send(CDataBuffer* pBuffer, uint16_t nCommand, NetAddress addr, uint8_t nOptions,
              bool bKeepOnFailure) override;
    // For an owner that is shutting down while another thread may be inside Send: that Send's
    // connect or write ends at once and fails, and so does every later Send. Reception goes on
    // until the destructor. Any thread.
    void StopSending();

    // While set, the transport neither accepts connections nor sends, and reads nothing from the
    // connections it has open; their silence is not counted meanwhile. Any thread.
    std::atomic<bool> m_bSuspended;

    // Connections served at once, open or finished and waiting for an earlier one from their
    // address. Further ones wait in the listen backlog, where the system keeps them for free;
    // with the holding order, this bounds the server's sockets and memory.
    static constexpr size_t MAX_CONNECTIONS = 64;

private:
    static constexpr size_t READ_CHUNK = 65536;

    // One accepted connection, from accept until its outcome is queued. Server thread only.
    struct Connection {
        Connection(platform::Socket sockConn, NetAddress addr, uint64_t nLimit, uint32_t dwNow);
        ~Connection();
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        platform::Socket sock;  // closed once finished
        NetAddress addrPeer;
        std::unique_ptr<CReceiveStorage> pStorage;  // dropped with the data of a failure
        uint32_t dwLastData;                        // tick of the accept or the latest data
        bool bFinished = false;
        int nError = 0;  // of a finished connection: 0 for a whole command
    };

    bool CreateSockets();
    void QueueError(uint8_t nType, int nError, NetAddress addr);
    static unsigned ServerThread(void* pTransport);
    void Serve();
    void ServePass();
    void Accept(uint32_t dwNow);
    void Read(Connection& conn, uint32_t dwNow);
    void Finish(Connection& conn, int nError);
    void QueueFinished();
    void QueueOutcome(Connection& conn);

    platform::Socket m_sockReceive = platform::INVALID_SOCKET;
    std::unique_ptr<uint8_t[]>
        m_pRecvBuffer;  // one read; the command collects in a CReceiveStorage
    CStopSignal m_bStop;
    CStopSignal m_bStopSending;
    const NetAddress m_addrLocal;
    const uint16_t m_nPort;
    const TransportSettings m_settings;
    CDeliveryPool m_pool;
    std::atomic<CThread*> m_pServerThread{nullptr};

    // The server thread's own, in the order of acceptance.
    std::list<Connection> m_connections;
    uint64_t m_nHeldBytes = 0;  // received and not yet queued, over all connections
    std::vector<platform::Socket> m_waitSockets;
    std::unique_ptr<bool[]> m_pReadable;
    std::vector<NetAddress> m_addrsWaitedFor;
};
