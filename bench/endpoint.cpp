/*
 * Builds the endpoint that a benchmark row runs on. The factory passes ENet, kernel TCP, UDT and
 * SRT to their own makers and serves QZR, TCP and UDP with one class that drives a single
 * transport object. Outgoing commands are put into a CDataBuffer and go through that transport's
 * Send; incoming deliveries and errors come back through a bridge object, which calls the row's
 * handler and counts the errors. Start has to resume the transport before an error from its
 * creation can show, and Stage fills the list that SendStaged empties.
 */
#include "bench/endpoint.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "bench/harness.h"
#include "qzr/foundation/data_buffer.h"
#include "qzr/foundation/receiver.h"
#include "qzr/qzr_header.h"
#include "qzr/qzr_protocol.h"
#include "qzr/qzr_test_access.h"
#include "qzr/transports/tcp_protocol.h"
#include "qzr/transports/udp_protocol.h"
#include "tools/payload.h"
#include "tools/udp_socket_figures.h"

namespace bench {

QzrTimeouts ShortPeriods() {
    QzrTimeouts timeouts;
    timeouts.nStopPollPeriod = 1;
    timeouts.nSuspendPollPeriod = 1;
    timeouts.nManagerPeriod = 1;
    timeouts.nDelivererPollPeriod = 1;
    timeouts.nResendCheckPeriod = 1;
    return timeouts;
}

namespace {

// Hands the data of every delivered record to the endpoint's handler and counts the errors.
class CReceiverBridge : public CReceiver {
public:
    explicit CReceiverBridge(CBenchEndpoint::DataHandler onData) : m_onData(std::move(onData)) {}

    // The record's run-time type decides which fields are read; a record of neither type is passed
    // over without being counted. The handler gets the record's own pointer, not a copy, so it
    // must finish with the data before it returns.
    void OnReceive(CDelivery* pRecord) override {
        if (auto* pQzr = dynamic_cast<CQzrDelivery*>(pRecord)) {
            m_onData(pQzr->m_pData, static_cast<size_t>(pQzr->m_nSize));
        } else if (auto* pNet = dynamic_cast<CNetDelivery*>(pRecord)) {
            m_onData(pNet->m_pData, static_cast<size_t>(pNet->m_nSize));
        }
    }
    void OnError(ErrorDelivery*) override { m_nErrors.fetch_add(1); }
    uint64_t Errors() const { return m_nErrors.load(); }

private:
    CBenchEndpoint::DataHandler m_onData;
    // Atomic because deliveries raise it while Start and Stats read it from the measuring side.
    std::atomic<uint64_t> m_nErrors{0};
};

// The benchmark's QZR engine: its port, packet size and pool, the timings of the row, and the
// receive buffer the row asks for (the engine's own when it names none).
QzrSettings QzrSettingsOf(const EndpointSpec& spec, NetAddress addrLocal) {
    QzrSettings settings;
    settings.nPort = BENCH_QZR_PORT;
    settings.addrLocal = addrLocal;
    settings.nMaxPacketData = BENCH_QZR_PACKET_DATA;
    settings.nMaxDeliverers = BENCH_QZR_DELIVERERS;
    settings.timeouts = spec.timeouts;
    // Zero has to pass this test, since it is a request of its own (the system's default); only a
    // negative value leaves the field as QzrSettings set it.
    if (spec.nReceiveBuffer >= 0)
        settings.nReceiveBuffer = spec.nReceiveBuffer;
    return settings;
}

// An endpoint on one of the project's own transports.
class CProjectEndpoint : public CBenchEndpoint {
public:
    CProjectEndpoint(const EndpointSpec& spec, NetAddress addrLocal, NetAddress addrPeer,
                     DataHandler onData)
        : m_spec(spec), m_addrLocal(addrLocal), m_addrPeer(addrPeer), m_bridge(std::move(onData)) {
        switch (spec.transport) {
            case Transport::Qzr:
                m_pQzr = std::make_unique<CQzrProtocol>(&m_bridge, QzrSettingsOf(spec, addrLocal));
                m_pQzr->SetPeersOfThisEngine(spec.bPathPackets);
                break;
            case Transport::Tcp:
                m_pTcp = std::make_unique<CTcpProtocol>(&m_bridge, BENCH_TCP_PORT,
                                                        BENCH_NET_DELIVERERS, addrLocal);
                break;
            case Transport::Udp:
                m_pUdp = std::make_unique<CUdpProtocol>(&m_bridge, BENCH_UDP_PORT,
                                                        BENCH_NET_DELIVERERS, addrLocal);
                break;
            // No transport is made for these, so this class must not be used with them: Protocol()
            // and Suspended() take m_pUdp for granted when the other two pointers are empty.
            case Transport::Enet:
            case Transport::KernelTcp:
            case Transport::Udt:
            case Transport::Srt:
                break;  // endpoints of their own (MakeEndpoint)
        }
    }

    // Frees only what was staged and not sent; SendStaged empties the list before it hands the
    // buffers on.
    ~CProjectEndpoint() override {
        for (CDataBuffer* pBuffer : m_staged)
            delete pBuffer;
    }

    bool Start(bool, int64_t) override {
        // Errors at start-up (a failed bind) are queued while suspended and delivered at once.
        Suspended().store(false);
        // Gives the queued errors time to reach the bridge. One that arrives after this wait no
        // longer fails Start, but still shows in Stats().
        SleepMs(20);
        if (m_bridge.Errors() != 0) {
            m_strNote = "start-up error (socket or bind)";
            return false;
        }
        return true;
    }

    // The size is narrowed to 32 bits, so a command must be smaller than 4 GiB. The buffer is not
    // touched again after the transport's Send, whatever that returns.
    bool Send(const uint8_t* pData, size_t nBytes) override {
        CDataBuffer* pBuffer = NewBuffer(static_cast<uint32_t>(nBytes));
        pBuffer->Write(pData, static_cast<uint32_t>(nBytes), false, 0);
        return Protocol().Send(pBuffer, 0, m_addrPeer, 0, true);
    }

    void Stage(size_t nBytes, uint64_t nKey, size_t nPieces) override {
        // nPieces must not be zero. The division rounds down: 1000 bytes in 4 pieces gives 250
        // each under keys nKey to nKey + 3, while 10 bytes in 3 pieces gives 3 each, 9 in all.
        uint32_t nPiece = static_cast<uint32_t>(nBytes / nPieces);
        for (size_t i = 0; i < nPieces; ++i) {
            if (m_spec.transport == Transport::Qzr) {
                m_staged.push_back(
                    MakePayloadBuffer(nPiece, nKey + i, true, BENCH_QZR_PACKET_DATA));
            } else {
                // Only TCP and UDP get here, so the buffer has no header gaps and the payload can
                // be written as one run from its start.
                CDataBuffer* pBuffer = NewBuffer(nPiece);
                FillPayload(pBuffer->m_pBuffer, nPiece, nKey + i);
                m_staged.push_back(pBuffer);
            }
        }
    }

    bool SendStaged() override {
        bool bAll = true;
        std::vector<CDataBuffer*> staged;
        // Taking the list first keeps the destructor from deleting buffers already handed over. A
        // second call without a new Stage sends nothing and returns true.
        staged.swap(m_staged);
        // Send stands to the left of &&, so a refused buffer does not keep the later ones from
        // being sent.
        for (CDataBuffer* pBuffer : staged)
            bAll = Protocol().Send(pBuffer, 0, m_addrPeer, 0, true) && bAll;
        if (!bAll)
            m_strNote = "Send returned false";
        return bAll;
    }

    void Poll(unsigned nMs) override { SleepMs(nMs); }
    bool NeedsPolling() const override { return false; }

    EndpointStats Stats() const override {
        EndpointStats stats;
        stats.nErrors = m_bridge.Errors();
        // For TCP and UDP the resend, give-up and time-out figures stay at zero.
        if (m_pQzr) {
            stats.nRetransmissions = m_pQzr->RetransmissionCount();
            stats.nGiveUps = m_pQzr->GiveUpCount();
            stats.nTimeoutMs = QzrCore(*m_pQzr).GetTimeout(m_addrPeer, false);
        }
        return stats;
    }

    uint64_t SocketDrops() const override {
        if (m_pQzr)
            return UdpSocketDrops(m_addrLocal, BENCH_QZR_PORT);
        if (m_pUdp)
            return UdpSocketDrops(m_addrLocal, BENCH_UDP_PORT);
        return 0;
    }

private:
    // QZR needs its 25-byte gaps; the plain transports send the block as it is.
    CDataBuffer* NewBuffer(uint32_t nBytes) const {
        // The gaps are placed by packet size, so this must be the same constant that QzrSettingsOf
        // gives the engine.
        if (m_spec.transport == Transport::Qzr)
            return new CDataBuffer(nBytes, true, QZR_HEADER_SIZE, BENCH_QZR_PACKET_DATA);
        // The packet size equals the block, so 5000 bytes form one piece of 5000; an empty command
        // passes 1 instead of a packet size of zero.
        return new CDataBuffer(nBytes, true, 0, std::max<uint32_t>(nBytes, 1));
    }

    CNetProtocol& Protocol() {
        if (m_pQzr)
            return *m_pQzr;
        if (m_pTcp)
            return *m_pTcp;
        return *m_pUdp;
    }

    std::atomic<bool>& Suspended() {
        if (m_pQzr)
            return m_pQzr->m_bSuspended;
        if (m_pTcp)
            return m_pTcp->m_bSuspended;
        return m_pUdp->m_bSuspended;
    }

    EndpointSpec m_spec;
    NetAddress m_addrLocal;
    NetAddress m_addrPeer;
    CReceiverBridge m_bridge;  // declared before the transports, which call it until they end
    std::unique_ptr<CQzrProtocol> m_pQzr;
    std::unique_ptr<CTcpProtocol> m_pTcp;
    std::unique_ptr<CUdpProtocol> m_pUdp;
    // Owned here from Stage until SendStaged or the destructor.
    std::vector<CDataBuffer*> m_staged;
};

}  // namespace

std::unique_ptr<CBenchEndpoint> MakeEndpoint(const EndpointSpec& spec, NetAddress addrLocal,
                                             NetAddress addrPeer,
                                             CBenchEndpoint::DataHandler onData,
                                             std::string* pNote) {
    switch (spec.transport) {
        case Transport::Enet:
            return MakeEnetEndpoint(spec, addrLocal, addrPeer, std::move(onData), pNote);
        case Transport::KernelTcp:
            return MakeKernelTcpEndpoint(spec, addrLocal, addrPeer, std::move(onData), pNote);
        case Transport::Udt:
            return MakeUdtEndpoint(spec, addrLocal, addrPeer, std::move(onData), pNote);
        case Transport::Srt:
            return MakeSrtEndpoint(spec, addrLocal, addrPeer, std::move(onData), pNote);
        case Transport::Qzr:
        case Transport::Tcp:
        case Transport::Udp:
            break;
    }
    // Leaves *pNote alone and does not return null; a failed bind comes out later, through Start
    // and Note().
    return std::make_unique<CProjectEndpoint>(spec, addrLocal, addrPeer, std::move(onData));
}

}  // namespace bench
