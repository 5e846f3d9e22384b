#pragma once
// One endpoint of a benchmark pair, over QZR, the TCP or UDP transport, ENet, or a connection of
// kernel TCP, UDT or SRT, behind one face so that every scenario runs the same code for every
// row.
//
// Threads: the project's transports deliver on their own deliverer threads; an ENet endpoint
// does all its work, deliveries included, inside Poll on the thread that calls it. So an ENet
// endpoint must be used by one thread only, and someone must keep calling its Poll.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "qzr/foundation/net_address.h"
#include "qzr/qzr_timeouts.h"

namespace bench {

// KernelTcp, Udt and Srt are comparison peers of the path benchmark (connected_endpoint.h).
enum class Transport { Qzr, Tcp, Udp, Enet, KernelTcp, Udt, Srt };

// Ports of the benchmark, away from the demo's and the tests'.
constexpr uint16_t BENCH_QZR_PORT = 42515;
constexpr uint16_t BENCH_TCP_PORT = 42516;
constexpr uint16_t BENCH_UDP_PORT = 42517;
constexpr uint16_t BENCH_ENET_PORT = 42518;
constexpr uint16_t BENCH_KERNEL_TCP_PORT = 42519;
constexpr uint16_t BENCH_UDT_PORT = 42520;
constexpr uint16_t BENCH_SRT_PORT = 42521;

// The demo's packet size and deliverer limits.
constexpr uint16_t BENCH_QZR_PACKET_DATA = 65400;
constexpr uint16_t BENCH_QZR_DELIVERERS = 50;
constexpr uint16_t BENCH_NET_DELIVERERS = 1000;

// What a row runs on.
struct EndpointSpec {
    std::string strName;  // the row's label
    Transport transport = Transport::Qzr;
    QzrTimeouts timeouts;         // QZR
    int nReceiveBuffer = -1;      // QZR: bytes the receiving socket asks for; -1 the engine's own
                                  // choice, 0 the system's default
    unsigned nServiceWaitMs = 1;  // ENet: the wait of each service call
    size_t nEnetPacketLimit = 0;  // ENet: raises its packet and waiting-data limits; 0 keeps them
    bool bPathPackets = false;    // QZR: every peer is of this engine, so cut to the path at once
    std::string strCongestion;    // kernel TCP: TCP_CONGESTION of both ends; empty: the system's
    // Kernel TCP, UDT, SRT: the largest command a receiver takes (its receive buffer, and UDT's
    // and SRT's buffers, which must each hold a whole message).
    size_t nMaxMessage = size_t{64} << 20;
};

// QZR with every polling period shortened to 1 ms (time-outs unchanged).
QzrTimeouts ShortPeriods();

struct EndpointStats {
    // QZR packets resent; kernel TCP segments (tcpi_total_retrans); UDT and SRT packets.
    uint64_t nRetransmissions = 0;
    uint64_t nGiveUps = 0;  // QZR
    // Error deliveries of any type; ENet: disconnections; kernel TCP, UDT, SRT: a failed send or
    // the connection found broken.
    uint64_t nErrors = 0;
    uint32_t nTimeoutMs = 0;  // QZR: the session time-out towards the peer now in use
};

class CBenchEndpoint {
public:
    // Called for every command received, on a deliverer thread (or inside Poll for ENet); the
    // data are valid during the call only.
    using DataHandler = std::function<void(const uint8_t* pData, size_t nBytes)>;

    virtual ~CBenchEndpoint() = default;

    // Makes the endpoint ready to carry commands to its peer: resumes a project transport; an
    // ENet initiator connects (the peer must be polled meanwhile). False with Note() on failure.
    virtual bool Start(bool bInitiator, int64_t nDeadlineNs) = 0;
    // Sends a copy of nBytes at pData to the peer as one command.
    virtual bool Send(const uint8_t* pData, size_t nBytes) = 0;
    // Builds nPieces commands that together hold nBytes of payload: piece i holds
    // nBytes / nPieces bytes of key nKey + i (tools/payload.h). Nothing is sent yet, so the
    // cost of building stays out of the timing.
    virtual void Stage(size_t nBytes, uint64_t nKey, size_t nPieces) = 0;
    // Sends every staged command; false with Note() when the transport refused one.
    virtual bool SendStaged() = 0;
    // ENet: services the host for up to nMs. The project's transports work on their own
    // threads, so this only sleeps.
    virtual void Poll(unsigned nMs) = 0;
    virtual bool NeedsPolling() const = 0;
    // Cheap enough to call between polls.
    virtual EndpointStats Stats() const = 0;
    // Datagrams the system dropped at the receiving UDP socket (0 for TCP); reads /proc.
    virtual uint64_t SocketDrops() const = 0;
    const std::string& Note() const { return m_strNote; }

protected:
    std::string m_strNote;
};

// The endpoint bound to addrLocal that talks to addrPeer; onData receives. Null, with *pNote
// saying why, when the transport is not available in this build.
std::unique_ptr<CBenchEndpoint> MakeEndpoint(const EndpointSpec& spec, NetAddress addrLocal,
                                             NetAddress addrPeer,
                                             CBenchEndpoint::DataHandler onData,
                                             std::string* pNote);

// ENet endpoints (enet_endpoint.cpp, or its stand-in when the build has no ENet).
std::unique_ptr<CBenchEndpoint> MakeEnetEndpoint(const EndpointSpec& spec, NetAddress addrLocal,
                                                 NetAddress addrPeer,
                                                 CBenchEndpoint::DataHandler onData,
                                                 std::string* pNote);
// Kernel TCP (connected_endpoint.cpp); UDT and SRT (udt_endpoint.cpp, srt_endpoint.cpp, or their
// stand-ins when the build has not the library).
std::unique_ptr<CBenchEndpoint> MakeKernelTcpEndpoint(const EndpointSpec& spec,
                                                      NetAddress addrLocal, NetAddress addrPeer,
                                                      CBenchEndpoint::DataHandler onData,
                                                      std::string* pNote);
std::unique_ptr<CBenchEndpoint> MakeUdtEndpoint(const EndpointSpec& spec, NetAddress addrLocal,
                                                NetAddress addrPeer,
                                                CBenchEndpoint::DataHandler onData,
                                                std::string* pNote);
std::unique_ptr<CBenchEndpoint> MakeSrtEndpoint(const EndpointSpec& spec, NetAddress addrLocal,
                                                NetAddress addrPeer,
                                                CBenchEndpoint::DataHandler onData,
                                                std::string* pNote);

}  // namespace bench
