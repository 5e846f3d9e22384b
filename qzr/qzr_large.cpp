// Large command assembly: the packets of a command of several packets, put together in place.

#include <algorithm>
#include <cstring>
#include <new>

#include "qzr/platform/memory.h"
#include "qzr/platform/tick.h"
#include "qzr/qzr_core.h"

namespace {

using LargeIterator = std::list<QzrLargeCommand>::iterator;

// Faulting fresh pages in (the system zeroing them) costs the filling thread more than the copy
// itself, and fresh memory can be slower still to come by. So the region ahead of the filled
// front is faulted in by threads of their own, as far ahead as the front has come (up to
// QZR_FAULT_AHEAD_LIMIT), a chunk at a time: a peer cannot make a block hold much more than twice
// what it has sent in order, and an ordinary transfer finds its pages ready. Huge pages are not
// asked for: allocating and zeroing one at a fault made the time of a transfer vary by several
// times, where small pages faulted in ahead cost the same from run to run.
void FaultInAhead(CQzrCore& core, QzrLargeCommand& entry) {
    size_t nFilled = size_t{entry.Front()} * entry.nPacketData;
    size_t nBlock = static_cast<size_t>(entry.pDelivery->m_nSize);
    size_t nEnd = std::min(nBlock, nFilled + std::min<size_t>(nFilled, QZR_FAULT_AHEAD_LIMIT));
    size_t nBegin = std::max(nFilled, entry.nReadyEnd);
    // A chunk's worth at a time, or the rest of the block.
    if (nEnd <= nBegin || (nEnd - nBegin < platform::CFaultAhead::CHUNK && nEnd < nBlock))
        return;
    core.m_faultAhead.Request(entry.pDelivery->m_pData, nFilled, nEnd);
    entry.nReadyEnd = nEnd;
}

// Where a packet not in place yet stands among its entry's runs: the run after it, and whether
// it continues the run before it or precedes the one after.
struct RunPlace {
    std::map<uint32_t, uint32_t>::iterator next;
    bool bAfterPrevious;
    bool bBeforeNext;
};

RunPlace PlaceAmongRuns(QzrLargeCommand& entry, uint32_t nPacket) {
    auto next = entry.runs.upper_bound(nPacket);
    return {next, next != entry.runs.begin() && std::prev(next)->second == nPacket,
            next != entry.runs.end() && next->first == nPacket + 1};
}

void AddToRuns(QzrLargeCommand& entry, uint32_t nPacket, const RunPlace& place) {
    auto& runs = entry.runs;
    if (place.bAfterPrevious && place.bBeforeNext) {
        std::prev(place.next)->second = place.next->second;
        runs.erase(place.next);
    } else if (place.bAfterPrevious) {
        std::prev(place.next)->second = nPacket + 1;
    } else if (place.bBeforeNext) {
        auto node = runs.extract(place.next);
        node.key() = nPacket;
        runs.insert(std::move(node));
    } else {
        runs.emplace_hint(place.next, nPacket, nPacket + 1);
    }
}

// The least number of peers with which a peer holding this much is beyond its share: more
// than QZR_MAX_LARGE_BYTES / n bytes or QZR_MAX_LARGE_COMMANDS / n commands (n peers).
uint32_t BeyondFrom(const QzrLargeUsage& usage) {
    uint64_t nByCount = QZR_MAX_LARGE_COMMANDS / usage.nCommands + 1;
    uint64_t nByBytes = usage.nBytes ? QZR_MAX_LARGE_BYTES / usage.nBytes + 1 : UINT64_MAX;
    return static_cast<uint32_t>(std::min(nByCount, nByBytes));
}

// The longest idle entry listed under n, into the tree.
void RefreshBeyondFrom(CQzrCore& core, uint32_t n) {
    auto it = core.m_largeBeyondFrom.lower_bound({n, QzrLargeIdle{0, 0}});
    core.m_largeIdleTree.Set(n, it != core.m_largeBeyondFrom.end() && it->first == n
                                    ? it->second
                                    : CQzrLargeIdleTree::NONE);
}

void Unlist(CQzrCore& core, QzrLargeUsage& usage) {
    if (!usage.bListed)
        return;
    core.m_largeBeyondFrom.erase({usage.nBeyondFrom, usage.listedIdle});
    RefreshBeyondFrom(core, usage.nBeyondFrom);
    usage.bListed = false;
}

// Lists a peer anew after its usage or its longest idle entry changed.
void Relist(CQzrCore& core, QzrLargeUsage& usage) {
    if (usage.bListed && usage.nBeyondFrom == BeyondFrom(usage) &&
        usage.listedIdle == *usage.idle.begin())
        return;
    Unlist(core, usage);
    usage.nBeyondFrom = BeyondFrom(usage);
    usage.listedIdle = *usage.idle.begin();
    core.m_largeBeyondFrom.emplace(usage.nBeyondFrom, usage.listedIdle);
    RefreshBeyondFrom(core, usage.nBeyondFrom);
    usage.bListed = true;
}

// With m_csLarge held: the engine's clock, which runs on past the wrap of the tick.
uint64_t LargeClock(CQzrCore& core, uint32_t dwNow) {
    core.m_qwLargeClock += platform::TickElapsed(dwNow, core.m_dwLargeClockTick);
    core.m_dwLargeClockTick = dwNow;
    return core.m_qwLargeClock;
}

// With m_csLarge held: the entry took a packet now; its peer is to be listed anew.
void Touch(CQzrCore& core, LargeIterator it, QzrLargeUsage& usage) {
    uint32_t dwNow = platform::GetTickCount();
    it->dwLastProgress = dwNow;
    QzrLargeIdle idle{LargeClock(core, dwNow), it->idle.second};
    if (idle == it->idle)
        return;
    auto node = core.m_largeByIdle.extract(it->idle);
    node.key() = idle;
    core.m_largeByIdle.insert(std::move(node));
    auto own = usage.idle.extract(it->idle);
    own.value() = idle;
    usage.idle.insert(std::move(own));
    it->idle = idle;
}

// With m_csLarge held: takes an entry from addr out of the storage, its indexes and the
// bounds' accounts.
LargeIterator Remove(CQzrCore& core, LargeIterator it, NetAddress addr) {
    if (core.m_pHotLarge == &*it)
        core.m_pHotLarge = nullptr;
    uint64_t nCost = it->Cost();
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
        usage->second.nBytes -= nCost;
        usage->second.idle.erase(it->idle);
        if (--usage->second.nCommands == 0) {
            Unlist(core, usage->second);
            core.m_largeUsage.erase(usage);
        } else {
            Relist(core, usage->second);
        }
    }
    core.m_nLargeBytes -= nCost;
    core.m_largeById.erase({it->nNumbering, it->dwFirstId});
    core.m_largeByIdle.erase(it->idle);
    it = core.m_largeCommands.erase(it);
    core.m_nLargeCount.store(core.m_largeCommands.size());
    return it;
}

}  // namespace

void CQzrLargeIdleTree::Set(size_t n, QzrLargeIdle idle) {
    if (m_nodes.empty())
        m_nodes.assign(2 * LEAVES, NONE);
    size_t i = LEAVES + n - 1;
    m_nodes[i] = idle;
    for (i /= 2; i >= 1; i /= 2)
        m_nodes[i] = std::min(m_nodes[2 * i], m_nodes[2 * i + 1]);
}

QzrLargeIdle CQzrLargeIdleTree::Min(size_t n) const {
    QzrLargeIdle best = NONE;
    if (m_nodes.empty())
        return best;
    // Leaves 1 to n, bottom up.
    for (size_t lo = LEAVES, hi = LEAVES + std::min(n, LEAVES); lo < hi; lo /= 2, hi /= 2) {
        if (lo & 1)
            best = std::min(best, m_nodes[lo++]);
        if (hi & 1)
            best = std::min(best, m_nodes[--hi]);
    }
    return best;
}

bool CQzrCore::PlaceLargeCommandPart(NetAddress addr, const QzrHeader& header, const uint8_t* pData,
                                     uint64_t nNumbering, CQzrDelivery** ppComplete) {
    m_csLarge.AssertHeld();
    m_csSessions.AssertHeld();
    auto drop = [&](const char* pLabel, const char* pReason) {
        Log([&](std::ostream& os) {
            os << pLabel;
            header.Print(os) << " from " << addr << " dropped: " << pReason;
        });
        return false;
    };
    auto found = m_largeById.find({nNumbering, header.FirstId()});
    uint64_t nPacketData = header.PacketData();
    if (found != m_largeById.end() &&
        (found->second->nPackets != header.dwCount || found->second->nPacketData != nPacketData ||
         static_cast<uint64_t>(found->second->pDelivery->m_nSize) != header.qwDataSize))
        return drop("Malformed packet ", "does not fit the large command it belongs to");
    LargeIterator it;
    if (found == m_largeById.end()) {
        if (const char* pReason = MakeLargeRoom(addr, header.qwDataSize))
            return drop("Packet ", pReason);
        QzrLargeCommand entry;
        try {
            entry.pDelivery.reset(new CQzrDelivery(
                header.wCommand, static_cast<int64_t>(header.qwDataSize), addr, nullptr));
        } catch (const std::bad_alloc&) {
            return drop("Packet ", "its data cannot be allocated");
        }
        entry.nNumbering = nNumbering;
        entry.dwFirstId = header.FirstId();
        entry.nPackets = header.dwCount;
        entry.nMissing = header.dwCount;
        entry.nPacketData = static_cast<uint32_t>(nPacketData);
        entry.qwDataSize = header.qwDataSize;
        entry.idle = {LargeClock(*this, platform::GetTickCount()), ~m_nLargeOpened++};
        m_largeCommands.push_front(std::move(entry));
        it = m_largeCommands.begin();
        m_largeById.emplace(std::pair{nNumbering, header.FirstId()}, it);
        m_largeByIdle.emplace(it->idle, it);
        QzrLargeUsage& usage = m_largeUsage[addr.NetworkOrder()];
        usage.idle.insert(it->idle);
        ++usage.nCommands;
        usage.nBytes += header.qwDataSize;
        m_nLargeBytes += header.qwDataSize;
        m_nLargeCount.store(m_largeCommands.size());
    } else {
        it = found->second;
    }
    QzrLargeCommand& entry = *it;
    QzrLargeUsage& usage = m_largeUsage[addr.NetworkOrder()];
    // A packet new to its numbering is new to its entry: its id was never recorded. One that
    // starts a further run costs a run, within its peer's bound.
    RunPlace place = PlaceAmongRuns(entry, header.dwNumber);
    if (!entry.runs.empty() && !place.bAfterPrevious && !place.bBeforeNext &&
        usage.nBytes + QZR_LARGE_RUN_BYTES > QZR_MAX_LARGE_BYTES_PER_PEER)
        return drop("Packet ", "too many bytes reserved for large commands");
    Log([&](std::ostream& os) {
        os << "Packet ";
        header.Print(os) << " from " << addr << " is a part of large command";
    });
    // Unsigned arithmetic wraps: a run fewer takes its bytes off.
    uint64_t nCostBefore = entry.Cost();
    AddToRuns(entry, header.dwNumber, place);
    usage.nBytes += entry.Cost() - nCostBefore;
    m_nLargeBytes += entry.Cost() - nCostBefore;
    Touch(*this, it, usage);
    Relist(*this, usage);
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
    Remove(*this, it, addr);
    return true;
}

const char* CQzrCore::MakeLargeRoom(NetAddress addr, uint64_t nBytes) {
    m_csLarge.AssertHeld();
    m_csSessions.AssertHeld();
    auto own = m_largeUsage.find(addr.NetworkOrder());
    size_t nOwnCommands = own == m_largeUsage.end() ? 0 : own->second.nCommands;
    uint64_t nOwnBytes = own == m_largeUsage.end() ? 0 : own->second.nBytes;
    if (nOwnCommands >= QZR_MAX_LARGE_COMMANDS_PER_PEER)
        return "too many large commands being assembled";
    if (nOwnBytes + nBytes > QZR_MAX_LARGE_BYTES_PER_PEER)
        return "too many bytes reserved for large commands";
    auto fits = [&] {
        return m_largeCommands.size() < QZR_MAX_LARGE_COMMANDS &&
               m_nLargeBytes + nBytes <= QZR_MAX_LARGE_BYTES;
    };
    if (fits())
        return nullptr;
    // Room is made from the entry idle longest among those of peers beyond their share, or
    // idle past the limit: no peer can hold the storage against the others. An entry never
    // goes alone: its sender's session starts afresh, so that the sender resends the packets
    // we confirmed and the command still arrives, or is reported undelivered.
    // The asking peer's own entries stay, its session being judged: it is out of the index
    // meanwhile.
    if (own != m_largeUsage.end())
        Unlist(*this, own->second);
    uint32_t dwNow = platform::GetTickCount();
    const char* pReason = nullptr;
    while (!fits()) {
        size_t nPeers = m_largeUsage.size() + (nOwnCommands == 0 ? 1 : 0);
        // Past the limit, the entry idle longest of all; otherwise that of the peers beyond
        // their share with this many peers.
        QzrLargeIdle idle = m_largeIdleTree.Min(CQzrLargeIdleTree::LEAVES);
        if (idle == CQzrLargeIdleTree::NONE ||
            platform::TickElapsed(dwNow, m_largeByIdle.at(idle)->dwLastProgress) <=
                QZR_LARGE_IDLE_LIMIT)
            idle = m_largeIdleTree.Min(nPeers);
        if (idle == CQzrLargeIdleTree::NONE) {
            pReason = m_largeCommands.size() >= QZR_MAX_LARGE_COMMANDS
                          ? "too many large commands being assembled"
                          : "too many bytes reserved for large commands";
            break;
        }
        LargeIterator victim = m_largeByIdle.at(idle);
        NetAddress peer = victim->pDelivery->m_addr;
        Log([&](std::ostream& os) {
            os << "Large command of " << victim->pDelivery->m_nSize << " bytes from " << peer
               << " dropped to make room";
        });
        ForgetNumbering(victim->nNumbering, peer);
        Remove(*this, victim, peer);
    }
    if (own != m_largeUsage.end())
        Relist(*this, own->second);
    return pReason;
}

size_t CQzrCore::LandingRegions(std::vector<QzrLandingRegion>& regions, size_t* pPerSlot) {
    m_csLarge.AssertHeld();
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
    // Up to the next run in place.
    auto next = pEntry->runs.upper_bound(m_nHotNext);
    uint32_t nEnd = next == pEntry->runs.end() ? pEntry->nPackets : next->first;
    if (pEntry->Has(m_nHotNext))
        nEnd = m_nHotNext;
    for (uint32_t i = m_nHotNext; i < nEnd && n < nLimit; ++i, ++n) {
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
    m_csLarge.AssertHeld();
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
    m_csLarge.AssertHeld();
    m_pLanding = nullptr;
    m_pLandingKept.reset();
}

bool CQzrCore::HoldsLargeCommand(uint64_t nNumbering, uint32_t dwFirstId) const {
    m_csLarge.AssertHeld();
    return m_largeById.count({nNumbering, dwFirstId}) != 0;
}

void CQzrCore::DropLargeCommands(const std::vector<uint64_t>& numberings) {
    m_csLarge.AssertHeld();
    for (uint64_t nNumbering : numberings)
        for (auto it = m_largeById.lower_bound({nNumbering, 0});
             it != m_largeById.end() && it->first.first == nNumbering;) {
            LargeIterator entry = (it++)->second;
            Remove(*this, entry, entry->pDelivery->m_addr);
        }
}

void CQzrCore::ClearLargeCommands() {
    m_csLarge.AssertHeld();
    m_largeCommands.clear();
    m_largeById.clear();
    m_largeByIdle.clear();
    m_largeUsage.clear();
    m_largeBeyondFrom.clear();
    m_largeIdleTree.Clear();
    m_nLargeBytes = 0;
    m_nLargeCount.store(0);
}
