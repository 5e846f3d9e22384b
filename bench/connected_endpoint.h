#pragma once
// Endpoints over one connection, for the comparison peers of the path benchmark: kernel TCP, UDT
// in message mode and SRT in file mode with the message API. The receiver listens and accepts one
// connection; the initiator connects in Start, so the handshake stays out of every timing. Each
// command is one message on the connection (kernel TCP frames it with its length).
//
// Threads: one receiving thread per endpoint (after accept or connect) hands every message to the
// handler; SendStaged gives the staged commands to a sending thread of their own, so that the
// measuring thread goes on watching; Send sends on the calling thread. Sends are serialised.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/endpoint.h"

namespace bench {

class CConnectedEndpoint : public CBenchEndpoint {
public:
    CConnectedEndpoint(const EndpointSpec& spec, NetAddress addrLocal, NetAddress addrPeer,
                       uint16_t nPort, DataHandler onData);
    // Subclasses call StopThreads first in their own destructors, while their sockets live.
    ~CConnectedEndpoint() override;

    bool Start(bool bInitiator, int64_t nDeadlineNs) override;
    bool Send(const uint8_t* pData, size_t nBytes) override;
    void Stage(size_t nBytes, uint64_t nKey, size_t nPieces) override;
    bool SendStaged() override;
    // Sleeps; also brings a failure the threads met into Note(), on the caller's thread.
    void Poll(unsigned nMs) override;
    bool NeedsPolling() const override { return false; }
    EndpointStats Stats() const override;
    uint64_t SocketDrops() const override;

protected:
    // Binds and listens; false with *pNote saying why.
    virtual bool Listen(std::string* pNote) = 0;
    // One look for a waiting connection, without blocking: 1 accepted, 0 none yet, -1 failed.
    virtual int TryAccept(std::string* pNote) = 0;
    virtual bool Connect(int64_t nDeadlineNs, std::string* pNote) = 0;
    // Sends one whole message, blocking; false with *pNote saying why.
    virtual bool SendMessage(const uint8_t* pData, size_t nBytes, std::string* pNote) = 0;
    // Waits a while (about 100 ms at most) for the next message into pBuffer: its size, 0 when
    // none came meanwhile, -1 with *pNote when the connection is gone or the message too large.
    virtual int64_t ReceiveMessage(uint8_t* pBuffer, size_t nCapacity, std::string* pNote) = 0;
    virtual uint64_t Retransmissions() const = 0;
    // The library's or the kernel's view: the connection is broken or closed.
    virtual bool Broken() const = 0;
    // Makes blocked sends and receives return (shutdown or close of the sockets).
    virtual void Interrupt() = 0;
    // Whether the datagrams go through a UDP socket bound to the benchmark's port.
    virtual bool OverUdp() const = 0;

    void StopThreads();
    bool Stopping() const { return m_bStop.load(); }
    void Fail(const std::string& strWhy);  // any thread

    EndpointSpec m_spec;
    NetAddress m_addrLocal;
    NetAddress m_addrPeer;
    uint16_t m_nPort;

private:
    void ReceiveLoop(bool bAccept);
    bool SendLocked(const uint8_t* pData, size_t nBytes);

    DataHandler m_onData;
    std::unique_ptr<uint8_t[]> m_pReceive;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bConnected{false};
    std::atomic<uint64_t> m_nErrors{0};
    std::mutex m_sendMutex;
    mutable std::mutex m_failureMutex;
    std::string m_strFailure;  // under m_failureMutex
    std::vector<std::vector<uint8_t>> m_staged;
    std::thread m_receiver;
    std::thread m_sender;
};

}  // namespace bench
