#pragma once
// The first transmissions of one round towards the network, sent in as few system calls as the
// system allows: a run of packets to one peer, all of one size but the last (a command's next
// packets, and the commands sent after it), leaves in one send that the system cuts into their
// datagrams (UDP GSO), and the runs and
// single packets of a round leave in one call (sendmmsg). Plain buffers and the rule that forms
// the runs; the engine does the bookkeeping of every packet (each is transmitted at the moment
// it is added) and says where the batch goes.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qzr/foundation/net_address.h"
#include "qzr/platform/socket_ops.h"
#include "qzr/qzr_header.h"

class CQzrSendBatch {
public:
    // Packets a batch holds before the engine sends it and starts another: more than a pacing
    // quantum of a fast path.
    static constexpr size_t MAX_PACKETS = 1024;

    // Packet nPacket of the command with ticket nTicket to addr: nPieces (at most 3) pieces, in
    // order. With pHeader, the first piece is that header, encoded here (one made for this
    // transmission; ppPieces[0] is then not read); the others lie in the command's buffer, which
    // must outlive the batch's Send. bRun: the packet fits the route's MTU, so that it may go in
    // a run cut by the system (a cut send whose datagrams exceed the MTU fails).
    void Add(uint64_t nTicket, uint32_t nPacket, NetAddress addr, const QzrHeader* pHeader,
             const uint8_t* const* ppPieces, const size_t* pSizes, size_t nPieces, bool bRun);
    bool Empty() const { return m_packets.empty(); }
    bool Full() const { return m_packets.size() >= MAX_PACKETS; }

    // Sends what was added, in order, to port nPort, and empties the batch. Runs are cut by the
    // system while bSegmenting holds; a cut send it refuses (platform::SegmentingRefused) clears
    // bSegmenting, and that run and all later ones go as single datagrams. Before each call,
    // attempt(nTicket, nPacket) names each packet the call carries; with bOneCall false each
    // run or single datagram has a call of its own, so that what attempt names is exactly what
    // the system was given. A command with a packet in a datagram or run that fails
    // (failed(nTicket, nError), once per command and failure) sends nothing more from this
    // batch, as if its later packets had been lost; other commands' packets still go.
    template <class Attempt, class Failed>
    void Send(platform::Socket sock, uint16_t nPort, std::atomic<bool>& bSegmenting, bool bOneCall,
              Attempt&& attempt, Failed&& failed);

private:
    struct Packet {
        uint64_t nTicket;
        uint32_t nPacket;
        NetAddress addr;
        size_t nBytes;
        size_t nPieces;
        const uint8_t* pieces[3];
        size_t sizes[3];
        bool bOwnHeader;
        bool bRun;
        uint8_t header[QZR_HEADER_SIZE];
    };
    struct Message {
        size_t nFirst;  // packets [nFirst, nFirst + nCount) of m_packets
        size_t nCount;
        size_t nSegment;  // 0: one datagram
    };

    // The messages of packets [nFrom, end) that fit one call, cut into runs when bSegment;
    // packets of commands in m_failed are left out. Returns the packet after the last one taken.
    size_t Compose(size_t nFrom, bool bSegment, bool bOneCall);
    // Whether packet b may follow packet a in a run whose datagrams are nSegment bytes and
    // which holds nCount packets of nBytes so far.
    static bool Continues(const Packet& a, const Packet& b, size_t nSegment, size_t nCount,
                          size_t nBytes);
    bool HasFailed(uint64_t nTicket) const;

    std::vector<Packet> m_packets;
    std::vector<Message> m_messages;
    std::vector<iovec> m_pieces;
    std::vector<platform::OutgoingMessage> m_outgoing;
    std::vector<uint64_t> m_failed;  // tickets of commands that failed in this batch
};

template <class Attempt, class Failed>
void CQzrSendBatch::Send(platform::Socket sock, uint16_t nPort, std::atomic<bool>& bSegmenting,
                         bool bOneCall, Attempt&& attempt, Failed&& failed) {
    size_t nFrom = 0;
    size_t nAttempted = 0;  // packets before this one were named to attempt
    while (nFrom < m_packets.size()) {
        size_t nEnd = Compose(nFrom, bSegmenting.load(), bOneCall);
        for (const Message& message : m_messages)
            for (size_t k = std::max(nAttempted, message.nFirst);
                 k < message.nFirst + message.nCount; ++k)
                attempt(m_packets[k].nTicket, m_packets[k].nPacket);
        nAttempted = std::max(nAttempted, nEnd);
        m_outgoing.clear();
        for (const Message& message : m_messages) {
            const Packet& first = m_packets[message.nFirst];
            m_outgoing.push_back({nullptr, 0, message.nSegment, first.addr.ToSocketAddress(nPort)});
        }
        // The pieces, laid out now that the vector no longer grows.
        m_pieces.clear();
        for (const Message& message : m_messages)
            for (size_t k = message.nFirst; k < message.nFirst + message.nCount; ++k) {
                Packet& packet = m_packets[k];
                for (size_t p = 0; p < packet.nPieces; ++p) {
                    const uint8_t* pPiece =
                        p == 0 && packet.bOwnHeader ? packet.header : packet.pieces[p];
                    m_pieces.push_back({const_cast<uint8_t*>(pPiece), packet.sizes[p]});
                }
            }
        size_t nPiece = 0;
        for (size_t m = 0; m < m_messages.size(); ++m) {
            const Message& message = m_messages[m];
            m_outgoing[m].pPieces = m_pieces.data() + nPiece;
            for (size_t k = message.nFirst; k < message.nFirst + message.nCount; ++k)
                nPiece += m_packets[k].nPieces;
            m_outgoing[m].nPieces =
                static_cast<size_t>(m_pieces.data() + nPiece - m_outgoing[m].pPieces);
        }
        int n = platform::SendMessages(sock, m_outgoing.data(), m_outgoing.size());
        size_t nTaken = n > 0 ? static_cast<size_t>(n) : 0;
        if (nTaken == m_messages.size()) {
            nFrom = nEnd;
            continue;
        }
        int nError = platform::LastError();
        const Message& refused = m_messages[nTaken];
        if (refused.nSegment != 0 && platform::SegmentingRefused(nError)) {
            // From that run on, one datagram at a time.
            bSegmenting.store(false);
            nFrom = refused.nFirst;
            continue;
        }
        // A run may hold packets of several commands, each of which failed.
        for (size_t k = refused.nFirst; k < refused.nFirst + refused.nCount; ++k) {
            uint64_t nTicket = m_packets[k].nTicket;
            if (HasFailed(nTicket))
                continue;
            m_failed.push_back(nTicket);
            failed(nTicket, nError);
        }
        nFrom = refused.nFirst + refused.nCount;
    }
    m_packets.clear();
    m_failed.clear();
}
