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

// Huge pages pay for themselves only where the data keep coming in order, and a huge page costs
// its whole size at the first touch. So they are asked for only ahead of a filled front that has
// passed a whole huge page, two at a time: a peer cannot make a block hold much more than it has
// sent, and an ordinary transfer gets huge pages for all but its first few megabytes.
void AdviseAhead(QzrLargeCommand& entry) {
    while (entry.nFront < entry.nPackets && entry.pReceived[entry.nFront] != 0)
        ++entry.nFront;
    size_t nFilled = size_t{entry.nFront} * entry.nPacketData;
    if (nFilled < platform::HUGE_PAGE_SIZE)
        return;
    size_t nAhead = (nFilled / platform::HUGE_PAGE_SIZE + 1) * platform::HUGE_PAGE_SIZE;
    size_t nEnd = nAhead + 2 * platform::HUGE_PAGE_SIZE;
    if (nEnd <= entry.nAdvisedEnd)
        return;
    size_t nBegin = std::max(nAhead, entry.nAdvisedEnd);
    platform::AdviseHugePages(entry.pDelivery->m_pData,
                              static_cast<size_t>(entry.pDelivery->m_nSize), nBegin, nEnd - nBegin);
    entry.nAdvisedEnd = nEnd;
}

// With m_csLarge held: takes an entry of nBytes data bytes from addr out of the storage and
// out of the bounds' accounts.
std::list<QzrLargeCommand>::iterator Remove(CQzrCore& core, std::list<QzrLargeCommand>::iterator it,
                                            NetAddress addr, uint64_t nBytes) {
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
    size_t nOffset = size_t{header.dwNumber} * entry.nPacketData;
    size_t nBytes = header.wSize - size_t{QZR_HEADER_SIZE};
    if (nBytes)
        std::memcpy(entry.pDelivery->m_pData + nOffset, pData, nBytes);
    AdviseAhead(entry);
    if (--entry.nMissing != 0)
        return true;
    Log([](std::ostream& os) { os << "Large command arranged"; });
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
