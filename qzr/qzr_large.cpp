// Large command assembly: the packets of a command of several packets, put together in place.

#include <algorithm>
#include <cstring>
#include <new>

#include "qzr/platform/memory.h"
#include "qzr/platform/tick.h"
#include "qzr/qzr_core.h"

namespace {

// The entry of a packet's command: the one of its sender's numbering and first id.
std::list<QzrLargeCommand>::iterator FindEntry(std::list<QzrLargeCommand>& commands,
                                               uint64_t nNumbering, const QzrHeader& header) {
    return std::find_if(commands.begin(), commands.end(), [&](const QzrLargeCommand& entry) {
        return entry.nNumbering == nNumbering && entry.dwFirstId == header.FirstId();
    });
}

// Faulting fresh pages in (the system zeroing them) costs the filling thread more than the copy
// itself, and fresh memory can be slower still to come by. So the region ahead of the filled
// front is faulted in by threads of their own, as far ahead as the front has come (up to
// QZR_FAULT_AHEAD_LIMIT), a chunk at a time: a peer cannot make a block hold much more than twice
// what it has sent in order, and an ordinary transfer finds its pages ready. Huge pages are not
// asked for: allocating and zeroing one at a fault made the time of a transfer vary by several
// times, where small pages faulted in ahead cost the same from run to run.
void FaultInAhead(CQzrCore& core, QzrLargeCommand& entry) {
    while (entry.nFront < entry.nPackets && entry.pReceived[entry.nFront] != 0)
        ++entry.nFront;
    size_t nFilled = size_t{entry.nFront} * entry.nPacketData;
    size_t nBlock = static_cast<size_t>(entry.pDelivery->m_nSize);
    size_t nEnd = std::min(nBlock, nFilled + std::min<size_t>(nFilled, QZR_FAULT_AHEAD_LIMIT));
    size_t nBegin = std::max(nFilled, entry.nReadyEnd);
    // A chunk's worth at a time, or the rest of the block.
    if (nEnd <= nBegin || (nEnd - nBegin < platform::CFaultAhead::CHUNK && nEnd < nBlock))
        return;
    core.m_faultAhead.Request(entry.pDelivery->m_pData, nFilled, nEnd);
    entry.nReadyEnd = nEnd;
}

// With m_csLarge held: takes an entry of nBytes data bytes from addr out of the storage and
// out of the bounds' accounts.
std::list<QzrLargeCommand>::iterator Remove(CQzrCore& core, std::list<QzrLargeCommand>::iterator it,
                                            NetAddress addr, uint64_t nBytes) {
    if (core.m_pHotLarge == &*it)
        core.m_pHotLarge = nullptr;
    if (it->pDelivery)
        core.m_faultAhead.Forget(it->pDelivery->m_pData);
    // Datagrams may have landed in its block in this very receive step: it stays until the
    // step has copied them out.
    if (core.m_pLanding == &*it) {
        core.m_pLanding = nullptr;
        core.m_pLandingKept = std::move(it->pDelivery);
    }
    auto usage = core.m_largeUsage.find(addr.NetworkOrder());
    if (usage != core.m_largeUsage.end()) {
        usage->second.nBytes -= nBytes;
        if (--usage->second.nCommands == 0)
            core.m_largeUsage.erase(usage);
    }
    core.m_nLargeBytes -= nBytes;
    it = core.m_largeCommands.erase(it);
    core.m_nLargeCount.store(core.m_largeCommands.size());
    return it;
}

}  // namespace

bool CQzrCore::PlaceLargeCommandPart(NetAddress addr, const QzrHeader& header, const uint8_t* pData,
                                     uint64_t nNumbering, CQzrDelivery** ppComplete) {
    auto drop = [&](const char* pLabel, const char* pReason) {
        Log([&](std::ostream& os) {
            os << pLabel;
            header.Print(os) << " from " << addr << " dropped: " << pReason;
        });
        return false;
    };
    auto it = FindEntry(m_largeCommands, nNumbering, header);
    uint64_t nPacketData = header.PacketData();
    if (it != m_largeCommands.end() &&
        (it->nPackets != header.dwCount || it->nPacketData != nPacketData ||
         static_cast<uint64_t>(it->pDelivery->m_nSize) != header.qwDataSize))
        return drop("Malformed packet ", "does not fit the large command it belongs to");
    if (it == m_largeCommands.end()) {
        if (const char* pReason = MakeLargeRoom(addr, header.qwDataSize))
            return drop("Packet ", pReason);
        QzrLargeCommand entry;
        try {
            entry.pDelivery.reset(new CQzrDelivery(
                header.wCommand, static_cast<int64_t>(header.qwDataSize), addr, nullptr));
            entry.pReceived.reset(new uint8_t[header.dwCount]());
        } catch (const std::bad_alloc&) {
            return drop("Packet ", "its data cannot be allocated");
        }
        entry.nNumbering = nNumbering;
        entry.dwFirstId = header.FirstId();
        entry.nPackets = header.dwCount;
        entry.nMissing = header.dwCount;
        entry.nPacketData = static_cast<uint32_t>(nPacketData);
        m_largeCommands.push_front(std::move(entry));
        QzrLargeUsage& usage = m_largeUsage[addr.NetworkOrder()];
        ++usage.nCommands;
        usage.nBytes += header.qwDataSize;
        m_nLargeBytes += header.qwDataSize;
        m_nLargeCount.store(m_largeCommands.size());
        it = m_largeCommands.begin();
    }
    Log([&](std::ostream& os) {
        os << "Packet ";
        header.Print(os) << " from " << addr << " is a part of large command";
    });
    QzrLargeCommand& entry = *it;
    entry.dwLastProgress = platform::GetTickCount();
    // A packet new to its numbering is new to its entry: its id was never recorded.
    entry.pReceived[header.dwNumber] = 1;
    uint8_t* pPlace = entry.pDelivery->m_pData + size_t{header.dwNumber} * entry.nPacketData;
    size_t nBytes = header.wSize - size_t{QZR_HEADER_SIZE};
    // A packet that landed where it belongs is in place already.
    if (nBytes && pPlace != pData)
        std::memcpy(pPlace, pData, nBytes);
    m_pHotLarge = &entry;
    m_nHotNext = header.dwNumber + 1;
    FaultInAhead(*this, entry);
    if (--entry.nMissing != 0)
        return true;
    Log([](std::ostream& os) { os << "Large command arranged"; });
    m_faultAhead.Forget(entry.pDelivery->m_pData);
    *ppComplete = entry.pDelivery.release();
    Remove(*this, it, addr, header.qwDataSize);
    return true;
}

const char* CQzrCore::MakeLargeRoom(NetAddress addr, uint64_t nBytes) {
    auto usageOf = [&](NetAddress peer) {
        auto found = m_largeUsage.find(peer.NetworkOrder());
        return found == m_largeUsage.end() ? QzrLargeUsage{} : found->second;
    };
    QzrLargeUsage own = usageOf(addr);
    if (own.nCommands >= QZR_MAX_LARGE_COMMANDS_PER_PEER)
        return "too many large commands being assembled";
    if (own.nBytes + nBytes > QZR_MAX_LARGE_BYTES_PER_PEER)
        return "too many bytes reserved for large commands";
    auto fits = [&] {
        return m_largeCommands.size() < QZR_MAX_LARGE_COMMANDS &&
               m_nLargeBytes + nBytes <= QZR_MAX_LARGE_BYTES;
    };
    // Room is made from the entry idle longest among those of peers beyond their share, or
    // idle past the limit: no peer can hold the storage against the others. An entry never
    // goes alone: its sender's session starts afresh, so that the sender resends the packets
    // we confirmed and the command still arrives, or is reported undelivered.
    uint32_t dwNow = platform::GetTickCount();
    while (!fits()) {
        size_t nPeers = m_largeUsage.size() + (own.nCommands == 0 ? 1 : 0);
        uint64_t nShare = QZR_MAX_LARGE_BYTES / nPeers;
        size_t nCountShare = QZR_MAX_LARGE_COMMANDS / nPeers;
        auto victim = m_largeCommands.end();
        for (auto it = m_largeCommands.begin(); it != m_largeCommands.end(); ++it) {
            NetAddress peer = it->pDelivery->m_addr;
            QzrLargeUsage usage = usageOf(peer);
            bool bIdle = platform::TickElapsed(dwNow, it->dwLastProgress) > QZR_LARGE_IDLE_LIMIT;
            bool bBeyond = usage.nBytes > nShare || usage.nCommands > nCountShare;
            // The asking peer's own entries stay: its session is being judged.
            if (!(peer == addr) && (bIdle || bBeyond) &&
                (victim == m_largeCommands.end() ||
                 platform::TickElapsed(dwNow, it->dwLastProgress) >
                     platform::TickElapsed(dwNow, victim->dwLastProgress)))
                victim = it;
        }
        if (victim == m_largeCommands.end())
            return m_largeCommands.size() >= QZR_MAX_LARGE_COMMANDS
                       ? "too many large commands being assembled"
                       : "too many bytes reserved for large commands";
        NetAddress peer = victim->pDelivery->m_addr;
        Log([&](std::ostream& os) {
            os << "Large command of " << victim->pDelivery->m_nSize << " bytes from " << peer
               << " dropped to make room";
        });
        ForgetNumbering(victim->nNumbering, peer);
        Remove(*this, victim, peer, static_cast<uint64_t>(victim->pDelivery->m_nSize));
    }
    return nullptr;
}

size_t CQzrCore::LandingRegions(std::vector<QzrLandingRegion>& regions, size_t* pPerSlot) {
    QzrLargeCommand* pEntry = m_pHotLarge;
    if (!pEntry) {
        *pPerSlot = 1;
        return 0;
    }
    // A coalesced datagram holds no more full packets than fit in a slot.
    *pPerSlot = std::clamp<size_t>(
        *pPerSlot, 1,
        (CQzrReceiveBatch::SLOT_BYTES - 1) / (QZR_HEADER_SIZE + size_t{pEntry->nPacketData}));
    size_t nLimit = std::min(regions.size(), CQzrReceiveBatch::SLOTS * *pPerSlot);
    size_t nSize = static_cast<size_t>(pEntry->pDelivery->m_nSize);
    size_t n = 0;
    for (uint32_t i = m_nHotNext; i < pEntry->nPackets && n < nLimit && !pEntry->pReceived[i];
         ++i, ++n) {
        size_t nOffset = size_t{i} * pEntry->nPacketData;
        regions[n] = {pEntry->pDelivery->m_pData + nOffset,
                      std::min<size_t>(pEntry->nPacketData, nSize - nOffset)};
    }
    if (n != 0) {
        m_pLanding = pEntry;
        m_nLandingFirst = m_nHotNext;
    }
    return n;
}

bool CQzrCore::LandsInRegion(const QzrHeader& header, NetAddress from, size_t nRegion) const {
    const QzrLargeCommand* pEntry = m_pLanding;
    // Only a plain command packet of the entry's command, the one expected there: anything
    // else is copied out and dispatched as it comes.
    return pEntry && !header.IsConfirmation() && !(header.bOptions & Broadcast) &&
           from == pEntry->pDelivery->m_addr && header.dwCount == pEntry->nPackets &&
           header.FirstId() == pEntry->dwFirstId && header.dwNumber == m_nLandingFirst + nRegion &&
           header.qwDataSize == static_cast<uint64_t>(pEntry->pDelivery->m_nSize) &&
           header.PacketData() == pEntry->nPacketData;
}

void CQzrCore::EndLanding() {
    m_pLanding = nullptr;
    m_pLandingKept.reset();
}

void CQzrCore::DropLargeCommands(const std::vector<uint64_t>& numberings) {
    if (numberings.empty())
        return;
    for (auto it = m_largeCommands.begin(); it != m_largeCommands.end();) {
        if (std::find(numberings.begin(), numberings.end(), it->nNumbering) == numberings.end()) {
            ++it;
            continue;
        }
        NetAddress peer = it->pDelivery->m_addr;
        it = Remove(*this, it, peer, static_cast<uint64_t>(it->pDelivery->m_nSize));
    }
}
