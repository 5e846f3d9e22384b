// The runs of a send batch: which packets leave together in one send cut by the system.

#include "qzr/qzr_send_batch.h"

#include <algorithm>

void CQzrSendBatch::Add(uint64_t nTicket, uint32_t nPacket, NetAddress addr,
                        const QzrHeader* pHeader, const uint8_t* const* ppPieces,
                        const size_t* pSizes, size_t nPieces, bool bRun) {
    Packet& packet = m_packets.emplace_back();
    packet.nTicket = nTicket;
    packet.nPacket = nPacket;
    packet.addr = addr;
    packet.nPieces = std::min<size_t>(nPieces, 3);
    packet.nBytes = 0;
    packet.bOwnHeader = pHeader != nullptr;
    packet.bRun = bRun;
    for (size_t p = 0; p < packet.nPieces; ++p) {
        packet.pieces[p] = ppPieces[p];
        packet.sizes[p] = p == 0 && pHeader ? QZR_HEADER_SIZE : pSizes[p];
        packet.nBytes += packet.sizes[p];
    }
    if (pHeader)
        pHeader->Encode(packet.header);
}

bool CQzrSendBatch::Continues(const Packet& a, const Packet& b, size_t nSegment, size_t nCount,
                              size_t nBytes) {
    // Every datagram of a run but the last is nSegment bytes long, all go to one address, and
    // the packets are a command's next ones, so that the receiver finds them in order, or the
    // first of another command: commands sent back to back leave together.
    bool bNext = b.nTicket == a.nTicket ? b.nPacket == a.nPacket + 1 : b.nPacket == 0;
    return b.bRun && bNext && b.addr == a.addr && a.nBytes == nSegment && b.nBytes <= nSegment &&
           nCount < platform::MAX_SEGMENTS && nBytes + b.nBytes <= platform::MAX_SEGMENTED_BYTES;
}

bool CQzrSendBatch::HasFailed(uint64_t nTicket) const {
    return std::find(m_failed.begin(), m_failed.end(), nTicket) != m_failed.end();
}

size_t CQzrSendBatch::Compose(size_t nFrom, bool bSegment, bool bOneCall) {
    m_messages.clear();
    size_t k = nFrom;
    while (k < m_packets.size() && (m_messages.empty() || bOneCall)) {
        if (HasFailed(m_packets[k].nTicket)) {
            ++k;
            continue;
        }
        Message message{k, 1, 0};
        size_t nBytes = m_packets[k].nBytes;
        if (bSegment && m_packets[k].bRun) {
            while (k + message.nCount < m_packets.size() &&
                   Continues(m_packets[k + message.nCount - 1], m_packets[k + message.nCount],
                             m_packets[k].nBytes, message.nCount, nBytes)) {
                nBytes += m_packets[k + message.nCount].nBytes;
                ++message.nCount;
            }
            if (message.nCount > 1)
                message.nSegment = m_packets[k].nBytes;
        }
        m_messages.push_back(message);
        k += message.nCount;
    }
    return k;
}
