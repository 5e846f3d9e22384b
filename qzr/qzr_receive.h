#pragma once
// One receive step of a server thread: a batch of datagrams taken from the socket in one call,
// laid out so that the data of the packets most likely to come next land straight in their
// command's block, and the confirmations the batch calls for, sent together afterwards. Plain
// buffers and the rules for reading them back; no lock, clock or socket of the engine.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qzr/foundation/net_address.h"
#include "qzr/platform/socket_ops.h"
#include "qzr/qzr_header.h"

// A place for the data of one expected packet: the part of a large command's block that its
// data fill. Until the packet is there the bytes mean nothing, so a datagram that turns out to
// be another one may land there and be copied out.
struct QzrLandingRegion {
    uint8_t* pData;
    size_t nBytes;
};

class CQzrReceiveBatch {
public:
    // Datagrams taken in one call, and the most datagrams the system may coalesce into one.
    static constexpr size_t SLOTS = 32;
    static constexpr size_t MAX_SEGMENTS = 64;
    // Room for any datagram, and for the most a coalesced one can hold.
    static constexpr size_t SLOT_BYTES = 65536;

    CQzrReceiveBatch();
    CQzrReceiveBatch(const CQzrReceiveBatch&) = delete;
    CQzrReceiveBatch& operator=(const CQzrReceiveBatch&) = delete;

    // Lays the slots out for the next receive. Without regions each slot takes one datagram
    // whole. With them, slot k expects the datagrams of regions k * nPerSlot onwards (nPerSlot
    // more than 1 where the system coalesces datagrams): each one's header in a place of its
    // own, then its data in its region; whatever else arrives goes to the slot's own buffer.
    void Prepare(const QzrLandingRegion* pRegions, size_t nRegions, size_t nPerSlot);
    platform::DatagramSlot* Slots() { return m_slots; }

    // After a receive that filled nReceived slots, in two passes.
    //
    // First, with the regions still reserved: the datagrams that lie exactly in their expected
    // places, in order, are offered to inPlace(header bytes, region index, data, data bytes,
    // sender), which returns true when it took the datagram where it lies. The first one that
    // does not lie so, or that inPlace declines, and every datagram after it in the step, in its
    // slot and in later ones, are copied out into their slots' own buffers: the two passes then
    // take the datagrams in the order they arrived, and so confirm them, which a sender that
    // counts a packet overtaken by three as lost relies on.
    template <class InPlace>
    void TakeInPlace(size_t nReceived, InPlace&& inPlace);
    // Then, for every datagram copied out or received into a slot's buffer, in order:
    // each(bytes, length, sender, truncated) with the datagram whole, header first.
    template <class Each>
    void ForEachRest(size_t nReceived, Each&& each) const;
    // The datagrams the system coalesced into slot k (1 when it did not).
    size_t CoalescedIn(size_t k) const;

private:
    struct Layout {
        size_t nExpected = 0;     // datagrams expected in place (header and region pairs)
        size_t nFirstRegion = 0;  // index of the region of the first of them
        size_t nRestOffset = 0;   // where the rest of the slot's bytes begins in it, once copied
        bool bRest = false;       // some of its bytes are to be dispatched from its buffer
    };

    // The length of datagram j of a slot of nBytes that arrived in segments of nSegment.
    static size_t SegmentLength(size_t nBytes, size_t nSegment, size_t j);
    // Copies bytes [nFrom, nBytes) of what slot k received, wherever its pieces put them, to the
    // start of its buffer.
    void CopyOut(size_t k, size_t nFrom);

    std::unique_ptr<uint8_t[]> m_pBuffers;  // SLOTS buffers of SLOT_BYTES
    std::unique_ptr<uint8_t[]> m_pHeaders;  // SLOTS * MAX_SEGMENTS headers
    std::vector<iovec> m_pieces;            // per slot: 2 * MAX_SEGMENTS + 1
    platform::DatagramSlot m_slots[SLOTS];
    Layout m_layouts[SLOTS];
    std::vector<QzrLandingRegion> m_regions;
};

// What the dispatch of one receive step's datagrams leaves for the step's end: the
// confirmations it calls for, sent together; the confirmations it took in, processed together
// under one hold of the sent commands' lock, for which Send waits only once a step; the windows
// they opened, which then transmit in one batch each; and whether it queued deliveries, for
// which the thread that took the step hands its socket over and delivers them itself.
struct QzrReceiveStep {
    struct Confirmation {
        uint8_t bytes[QZR_HEADER_SIZE];
        NetAddress addr;
    };
    std::vector<Confirmation> confirmations;
    struct Received {
        QzrHeader header;
        NetAddress from;
    };
    std::vector<Received> confirmationsIn;
    // Packets its confirmations newly confirmed, by ticket of their command: what each shows
    // lost is judged once the whole step is marked, since a confirmation later in the step may
    // be for a packet an earlier one finds lost.
    struct Confirmed {
        uint64_t nTicket;
        uint32_t nPacket;
    };
    std::vector<Confirmed> confirmedIn;
    bool bQueued = false;
    // Destination keys whose windows the step's confirmations made room in (and whose probed
    // stalls they may have answered).
    std::vector<uint32_t> pumpKeys;
};

// One of the engine's nServers server roles: the socket's attention with its receive buffers
// and the schedule of the periodic checks. The thread that holds it serves the socket; it
// passes from thread to thread (see qzr_delivery.cpp), one holder at a time.
struct QzrServerRole {
    uint32_t dwLastCheck = 0;  // tick of the last resend check
    uint32_t dwLastProbe = 0;  // tick of the last look at stalled windows
    // Datagrams the system coalesced into the first slot of the last step: as many are
    // expected per slot in the next.
    size_t nCoalesced = 1;
    CQzrReceiveBatch batch;
    QzrReceiveStep step;
    std::vector<QzrLandingRegion> regions =
        std::vector<QzrLandingRegion>(CQzrReceiveBatch::SLOTS * CQzrReceiveBatch::MAX_SEGMENTS);
};

template <class InPlace>
void CQzrReceiveBatch::TakeInPlace(size_t nReceived, InPlace&& inPlace) {
    bool bInOrder = true;  // every datagram before this one was taken where it lies
    for (size_t k = 0; k < nReceived; ++k) {
        const platform::DatagramSlot& slot = m_slots[k];
        Layout& layout = m_layouts[k];
        layout.bRest = false;
        size_t nOffset = 0;
        size_t j = 0;
        // Datagram j lies in place when it starts where its header goes and fills exactly its
        // header and its region; the pieces of expected datagrams come first, in pairs.
        for (; bInOrder && j < layout.nExpected && nOffset < slot.nBytes && !slot.bTruncated; ++j) {
            size_t nLength = SegmentLength(slot.nBytes, slot.nSegmentSize, j);
            const QzrLandingRegion& region = m_regions[layout.nFirstRegion + j];
            if (nLength != QZR_HEADER_SIZE + region.nBytes ||
                !inPlace(static_cast<const uint8_t*>(slot.pPieces[2 * j].iov_base),
                         layout.nFirstRegion + j, region.pData, region.nBytes,
                         NetAddress(slot.from)))
                break;
            nOffset += nLength;
        }
        if (nOffset < slot.nBytes) {
            CopyOut(k, nOffset);
            layout.nRestOffset = nOffset;
            layout.bRest = true;
            bInOrder = false;
        }
    }
}

template <class Each>
void CQzrReceiveBatch::ForEachRest(size_t nReceived, Each&& each) const {
    for (size_t k = 0; k < nReceived; ++k) {
        const platform::DatagramSlot& slot = m_slots[k];
        const Layout& layout = m_layouts[k];
        if (!layout.bRest)
            continue;
        const uint8_t* pBuffer = m_pBuffers.get() + k * SLOT_BYTES;
        size_t nLeft = slot.nBytes - layout.nRestOffset;
        if (slot.nSegmentSize == 0) {
            each(pBuffer, nLeft, NetAddress(slot.from), slot.bTruncated);
            continue;
        }
        // Segments are equal but for the last, and the part already taken ended on a boundary.
        for (size_t nAt = 0; nAt < nLeft; nAt += slot.nSegmentSize)
            each(pBuffer + nAt, std::min(slot.nSegmentSize, nLeft - nAt), NetAddress(slot.from),
                 slot.bTruncated && nAt + slot.nSegmentSize >= nLeft);
    }
}
