// The layout of a receive batch and the copying out of what did not land in place.

#include "qzr/qzr_receive.h"

#include <cstring>

// Describes each receive slot to the socket as a list of pieces and reads back what the system
// scattered over them. Prepare builds the lists before a receive; afterwards CopyOut gathers a
// slot's bytes, from the first one not taken in place, into the slot's own buffer. Both count on
// the same order: header and region pairs first, the buffer last.
CQzrReceiveBatch::CQzrReceiveBatch()
    : m_pBuffers(new uint8_t[SLOTS * SLOT_BYTES]),
      m_pHeaders(new uint8_t[SLOTS * MAX_SEGMENTS * QZR_HEADER_SIZE]),
      m_pieces(SLOTS * (2 * MAX_SEGMENTS + 1)) {
    Prepare(nullptr, 0, 1);
}

void CQzrReceiveBatch::Prepare(const QzrLandingRegion* pRegions, size_t nRegions, size_t nPerSlot) {
    nPerSlot = std::clamp<size_t>(nPerSlot, 1, MAX_SEGMENTS);
    m_regions.assign(pRegions, pRegions + nRegions);
    // Regions are dealt out in order and may run out: 5 regions at 2 per slot give slots 0 to 3
    // the counts 2, 2, 1 and 0.
    for (size_t k = 0; k < SLOTS; ++k) {
        iovec* pPieces = &m_pieces[k * (2 * MAX_SEGMENTS + 1)];
        Layout& layout = m_layouts[k];
        layout = Layout{};
        layout.nFirstRegion = std::min(nRegions, k * nPerSlot);
        layout.nExpected = std::min(nRegions, (k + 1) * nPerSlot) - layout.nFirstRegion;
        size_t n = 0;
        for (size_t j = 0; j < layout.nExpected; ++j) {
            uint8_t* pHeader = m_pHeaders.get() + (k * MAX_SEGMENTS + j) * QZR_HEADER_SIZE;
            pPieces[n++] = {pHeader, QZR_HEADER_SIZE};
            const QzrLandingRegion& region = m_regions[layout.nFirstRegion + j];
            pPieces[n++] = {region.pData, region.nBytes};
        }
        pPieces[n++] = {m_pBuffers.get() + k * SLOT_BYTES, SLOT_BYTES};
        m_slots[k].pPieces = pPieces;
        m_slots[k].nPieces = n;
    }
}

size_t CQzrReceiveBatch::CoalescedIn(size_t k) const {
    const platform::DatagramSlot& slot = m_slots[k];
    if (slot.nSegmentSize == 0)
        return 1;
    // Rounds up, as the last segment may be short: 3000 bytes in segments of 1400 are 3 datagrams.
    return (slot.nBytes + slot.nSegmentSize - 1) / slot.nSegmentSize;
}

size_t CQzrReceiveBatch::SegmentLength(size_t nBytes, size_t nSegment, size_t j) {
    if (nSegment == 0)
        return j == 0 ? nBytes : 0;
    size_t nStart = j * nSegment;
    return nStart >= nBytes ? 0 : std::min(nSegment, nBytes - nStart);
}

void CQzrReceiveBatch::CopyOut(size_t k, size_t nFrom) {
    const platform::DatagramSlot& slot = m_slots[k];
    uint8_t* pBuffer = m_pBuffers.get() + k * SLOT_BYTES;
    // The buffer is the last piece and holds what went past all the others.
    size_t nBefore = 0;
    for (size_t i = 0; i + 1 < slot.nPieces; ++i)
        nBefore += slot.pPieces[i].iov_len;
    // The tail moves first, because the pieces copied below land where it lies now. With nBefore
    // 1000 and nFrom 400 it shifts up by 600, and bytes 400 to 999 then fill the gap.
    if (slot.nBytes > nBefore && nBefore != nFrom)
        std::memmove(pBuffer + (nBefore - nFrom), pBuffer, slot.nBytes - nBefore);
    size_t nAt = 0;
    for (size_t i = 0; i + 1 < slot.nPieces && nAt < slot.nBytes; ++i) {
        size_t nLength = slot.pPieces[i].iov_len;
        size_t nBegin = std::max(nAt, nFrom);
        // The last piece reached may be only partly filled.
        size_t nEnd = std::min(nAt + nLength, slot.nBytes);
        if (nBegin < nEnd)
            std::memcpy(pBuffer + (nBegin - nFrom),
                        static_cast<const uint8_t*>(slot.pPieces[i].iov_base) + (nBegin - nAt),
                        nEnd - nBegin);
        nAt += nLength;
    }
}
