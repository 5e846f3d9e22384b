// ENet as a comparison peer: reliable packets on one channel between two hosts of one peer each.

#include <enet/enet.h>

#include <vector>

#include "bench/endpoint.h"
#include "bench/harness.h"
#include "tools/payload.h"
#include "tools/udp_socket_figures.h"

namespace bench {

namespace {

// Carries the benchmark's payloads over ENet without a thread of its own: connections, arriving
// packets and disconnects are seen only while Poll runs, and the initiator's Start calls Poll
// itself until the peer answers. m_pPeer is the state the parts share: Handle sets and clears it
// from events, and Queue refuses to send while it is null. Each outgoing packet has one owner at a
// time, first this class and then ENet once Queue succeeds.
class CEnetEndpoint : public CBenchEndpoint {
public:
    CEnetEndpoint(const EndpointSpec& spec, NetAddress addrLocal, NetAddress addrPeer,
                  DataHandler onData)
        : m_spec(spec), m_addrLocal(addrLocal), m_addrPeer(addrPeer), m_onData(std::move(onData)) {
        static const bool s_bInitialised = enet_initialize() == 0;
        if (!s_bInitialised) {
            m_strNote = "enet_initialize failed";
            return;
        }
        ENetAddress address{};
        // ENet takes the host in network byte order but the port in host order, so only the
        // address is converted.
        address.host = addrLocal.NetworkOrder();
        address.port = BENCH_ENET_PORT;
        m_pHost = enet_host_create(&address, 1, 1, 0, 0);
        if (!m_pHost) {
            m_strNote = "enet_host_create failed";
            return;
        }
        // Zero keeps ENet's own limits. Otherwise both change together: the first bounds a single
        // packet, the second the received data that may wait for delivery.
        if (spec.nEnetPacketLimit != 0) {
            m_pHost->maximumPacketSize = spec.nEnetPacketLimit;
            m_pHost->maximumWaitingData = spec.nEnetPacketLimit;
        }
    }

    ~CEnetEndpoint() override {
        // Staged packets were never handed to ENet, so destroying the host would not free them.
        for (ENetPacket* pPacket : m_staged)
            enet_packet_destroy(pPacket);
        if (m_pHost)
            enet_host_destroy(m_pHost);
    }

    bool Start(bool bInitiator, int64_t nDeadlineNs) override {
        if (!m_pHost)
            return false;
        if (!bInitiator)
            return true;
        ENetAddress peer{};
        peer.host = m_addrPeer.NetworkOrder();
        peer.port = BENCH_ENET_PORT;
        // This only begins the handshake, so the returned peer is not kept; m_pPeer waits for the
        // connect event, which shows that the other side answered.
        if (!enet_host_connect(m_pHost, &peer, 1, 0)) {
            m_strNote = "enet_host_connect failed";
            return false;
        }
        // The deadline is checked between polls, so the wait can overrun it by about one
        // nServiceWaitMs.
        while (!m_pPeer && NowNs() < nDeadlineNs)
            Poll(m_spec.nServiceWaitMs);
        if (!m_pPeer)
            m_strNote = "ENet connection not established";
        return m_pPeer != nullptr;
    }

    bool Send(const uint8_t* pData, size_t nBytes) override {
        ENetPacket* pPacket = enet_packet_create(pData, nBytes, ENET_PACKET_FLAG_RELIABLE);
        if (!pPacket || !Queue(pPacket))
            return false;
        enet_host_flush(m_pHost);
        return true;
    }

    // Builds and fills the packets ahead of time, which leaves SendStaged only the queueing.
    // nPieces must not be zero, and the division drops a remainder: 10 bytes in 3 pieces stage
    // three packets of 3 bytes, filled with keys nKey, nKey + 1 and nKey + 2.
    void Stage(size_t nBytes, uint64_t nKey, size_t nPieces) override {
        size_t nPiece = nBytes / nPieces;
        for (size_t i = 0; i < nPieces; ++i) {
            ENetPacket* pPacket = enet_packet_create(nullptr, nPiece, ENET_PACKET_FLAG_RELIABLE);
            if (!pPacket)
                break;
            FillPayload(pPacket->data, nPiece, nKey + i);
            m_staged.push_back(pPacket);
        }
    }

    bool SendStaged() override {
        std::vector<ENetPacket*> staged;
        // Queue consumes each packet whether it succeeds or not, so m_staged is emptied first and
        // the destructor cannot free one again.
        staged.swap(m_staged);
        bool bAll = true;
        for (ENetPacket* pPacket : staged) {
            // After the first refusal the rest are destroyed unsent, while those queued before it
            // still go out with the flush.
            if (bAll)
                bAll = Queue(pPacket);
            else
                enet_packet_destroy(pPacket);
        }
        enet_host_flush(m_pHost);
        return bAll;
    }

    void Poll(unsigned nMs) override {
        if (!m_pHost) {
            SleepMs(nMs);
            return;
        }
        ENetEvent event;
        int nResult = enet_host_service(m_pHost, &event, nMs);
        // The first service call may wait nMs for an event; the later ones use a zero wait to
        // drain what is ready.
        while (nResult > 0) {
            Handle(event);
            nResult = enet_host_service(m_pHost, &event, 0);
        }
    }

    bool NeedsPolling() const override { return true; }

    EndpointStats Stats() const override {
        EndpointStats stats;
        stats.nErrors = m_nDisconnects;
        return stats;
    }

    uint64_t SocketDrops() const override { return UdpSocketDrops(m_addrLocal, BENCH_ENET_PORT); }

private:
    // Hands the packet to ENet, which owns it from then on, or destroys it when ENet refuses.
    bool Queue(ENetPacket* pPacket) {
        // Read now, because a refusal frees the packet before the note is built.
        size_t nBytes = pPacket->dataLength;
        if (!m_pPeer || enet_peer_send(m_pPeer, 0, pPacket) < 0) {
            enet_packet_destroy(pPacket);
            if (!m_pPeer)
                m_strNote = "not connected";
            else if (nBytes > m_pHost->maximumPacketSize)
                m_strNote = "refused: " + std::to_string(nBytes >> 20) +
                            " MiB exceeds the packet limit of " +
                            std::to_string(m_pHost->maximumPacketSize >> 20) + " MiB";
            else
                m_strNote = "enet_peer_send refused";
            return false;
        }
        return true;
    }

    void Handle(const ENetEvent& event) {
        switch (event.type) {
            case ENET_EVENT_TYPE_CONNECT:
                m_pPeer = event.peer;
                break;
            case ENET_EVENT_TYPE_RECEIVE:
                m_pPeer = event.peer;
                m_onData(event.packet->data, event.packet->dataLength);
                enet_packet_destroy(event.packet);
                break;
            case ENET_EVENT_TYPE_DISCONNECT:
                m_pPeer = nullptr;
                ++m_nDisconnects;
                m_strNote = "peer disconnected (ENet time-out)";
                break;
            case ENET_EVENT_TYPE_NONE:
                break;
        }
    }

    EndpointSpec m_spec;
    NetAddress m_addrLocal;
    NetAddress m_addrPeer;
    DataHandler m_onData;
    ENetHost* m_pHost = nullptr;
    ENetPeer* m_pPeer = nullptr;
    std::vector<ENetPacket*> m_staged;
    uint64_t m_nDisconnects = 0;
};

}  // namespace

std::unique_ptr<CBenchEndpoint> MakeEnetEndpoint(const EndpointSpec& spec, NetAddress addrLocal,
                                                 NetAddress addrPeer,
                                                 CBenchEndpoint::DataHandler onData,
                                                 std::string* pNote) {
    auto pEndpoint = std::make_unique<CEnetEndpoint>(spec, addrLocal, addrPeer, std::move(onData));
    // The constructor reports failure only through the note, so a non-empty one here means there
    // is no usable host.
    if (!pEndpoint->Note().empty()) {
        *pNote = pEndpoint->Note();
        return nullptr;
    }
    return pEndpoint;
}

}  // namespace bench
