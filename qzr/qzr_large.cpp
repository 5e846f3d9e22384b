// Large command assembly: the packets of a command of several packets, put together in place.

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/memory.h"
#include "qzr/qzr_protocol.h"

namespace {

// The states of a packet's byte in pReceived.
constexpr uint8_t SLOT_FREE = 0;
constexpr uint8_t SLOT_FILLED = 1;
constexpr uint8_t SLOT_CLAIMED = 2;  // placed, its duplicate test pending

// The entry of the packet's command is the first one of its sender and first id whose slot for
// the packet is free; a slot in another state means another command that reused the id, or the
// same packet taken in twice at once.
enum class Match { None, Found, Misfit };

Match FindEntry(std::list<QzrLargeCommand>& commands, NetAddress addr, const QzrHeader& header,
                std::list<QzrLargeCommand>::iterator* pFound) {
    for (auto it = commands.begin(); it != commands.end(); ++it) {
        if (it->dwFirstId != header.FirstId() || !(it->pDelivery->m_addr == addr))
            continue;
        if (it->nPackets != header.dwCount ||
            static_cast<uint64_t>(it->pDelivery->m_nSize) != header.qwDataSize)
            return Match::Misfit;
        if (it->pReceived[header.dwNumber] != SLOT_FREE)
            continue;
        *pFound = it;
        return Match::Found;
    }
    return Match::None;
}

// Huge pages pay for themselves only where the data keep coming in order, and a huge page costs
// its whole size at the first touch. So they are asked for only ahead of a filled front that has
// passed a whole huge page, two at a time: a peer cannot make a block hold much more than it has
// sent, and an ordinary transfer gets huge pages for all but its first few megabytes.
void AdviseAhead(QzrLargeCommand& entry, uint32_t nMaxPacketData) {
    while (entry.nFront < entry.nPackets && entry.pReceived[entry.nFront] == SLOT_FILLED)
        ++entry.nFront;
    size_t nFilled = size_t{entry.nFront} * nMaxPacketData;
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

const QzrLargeCommand* Claim(QzrLargeCommand& entry, uint32_t dwNumber) {
    entry.pReceived[dwNumber] = SLOT_CLAIMED;
    ++entry.nClaimed;
    return &entry;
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

const QzrLargeCommand* CQzrCore::ClaimLargeCommandPart(NetAddress addr, const QzrHeader& header) {
    auto drop = [&](const char* pLabel, const char* pReason) {
        Log([&](std::ostream& os) {
            os << pLabel;
            header.Print(os) << " from " << addr << " dropped: " << pReason;
        });
        return static_cast<const QzrLargeCommand*>(nullptr);
    };
    // Null when a new entry of this many data bytes fits the bounds (m_csLarge held).
    auto overBound = [&]() -> const char* {
        auto found = m_largeUsage.find(addr.NetworkOrder());
        QzrLargeUsage usage = found == m_largeUsage.end() ? QzrLargeUsage{} : found->second;
        if (usage.nCommands >= QZR_MAX_LARGE_COMMANDS_PER_PEER ||
            m_largeCommands.size() >= QZR_MAX_LARGE_COMMANDS)
            return "too many large commands being assembled";
        if (usage.nBytes + header.qwDataSize > QZR_MAX_LARGE_BYTES_PER_PEER ||
            m_nLargeBytes + header.qwDataSize > QZR_MAX_LARGE_BYTES)
            return "too many bytes reserved for large commands";
        return nullptr;
    };
    // With m_csLarge held: the packet's claim in its entry, or its drop; *pbOpen is set instead
    // when it is to open a new entry.
    auto claimExisting = [&](bool* pbOpen) -> const QzrLargeCommand* {
        *pbOpen = false;
        std::list<QzrLargeCommand>::iterator it;
        Match match = FindEntry(m_largeCommands, addr, header, &it);
        if (match == Match::Found)
            return Claim(*it, header.dwNumber);
        if (match == Match::Misfit)
            return drop("Malformed packet ", "does not fit the large command it belongs to");
        if (const char* pReason = overBound())
            return drop("Packet ", pReason);
        *pbOpen = true;
        return nullptr;
    };
    bool bOpen;
    {
        CSingleLock lock(m_csLarge);
        const QzrLargeCommand* pClaimed = claimExisting(&bOpen);
        if (!bOpen)
            return pClaimed;
    }
    // The block may be large: allocated with no lock held, then entered unless another server
    // thread opened the entry meanwhile.
    QzrLargeCommand entry;
    try {
        entry.pDelivery.reset(new CQzrDelivery(
            header.wCommand, static_cast<int64_t>(header.qwDataSize), addr, nullptr));
        entry.pReceived.reset(new uint8_t[header.dwCount]());
    } catch (const std::bad_alloc&) {
        return drop("Packet ", "its data cannot be allocated");
    }
    entry.dwFirstId = header.FirstId();
    entry.nPackets = header.dwCount;
    entry.nMissing = header.dwCount;
    CSingleLock lock(m_csLarge);
    const QzrLargeCommand* pClaimed = claimExisting(&bOpen);
    if (!bOpen)
        return pClaimed;
    m_largeCommands.push_front(std::move(entry));
    QzrLargeUsage& usage = m_largeUsage[addr.NetworkOrder()];
    ++usage.nCommands;
    usage.nBytes += header.qwDataSize;
    m_nLargeBytes += header.qwDataSize;
    m_nLargeCount.store(m_largeCommands.size());
    return Claim(m_largeCommands.front(), header.dwNumber);
}

bool CQzrCore::AddLargeCommandPart(NetAddress addr, const QzrHeader& header, const uint8_t* pData,
                                   const QzrLargeCommand* pClaimed, bool bNew) {
    if (bNew) {
        Log([&](std::ostream& os) {
            os << "Packet ";
            header.Print(os) << " from " << addr << " is a part of large command";
        });
    }
    CSingleLock lock(m_csLarge);
    // The entry this packet claimed its slot in, as another copy of the packet taken in at the
    // same time may hold a claim elsewhere. Gone when its peer restarted or at shut-down.
    auto it = std::find_if(m_largeCommands.begin(), m_largeCommands.end(),
                           [&](const QzrLargeCommand& entry) { return &entry == pClaimed; });
    if (it == m_largeCommands.end() || it->dwFirstId != header.FirstId() ||
        !(it->pDelivery->m_addr == addr) || it->nPackets != header.dwCount ||
        it->pReceived[header.dwNumber] != SLOT_CLAIMED)
        return false;
    QzrLargeCommand& entry = *it;
    --entry.nClaimed;
    if (!bNew) {
        entry.pReceived[header.dwNumber] = SLOT_FREE;
        // An entry this packet opened for nothing goes again.
        if (entry.nClaimed == 0 && entry.nMissing == entry.nPackets)
            Remove(*this, it, addr, header.qwDataSize);
        return false;
    }
    size_t nOffset = size_t{header.dwNumber} * m_nMaxPacketData;
    size_t nBytes = header.wSize - size_t{QZR_HEADER_SIZE};
    if (nBytes)
        std::memcpy(entry.pDelivery->m_pData + nOffset, pData, nBytes);
    entry.pReceived[header.dwNumber] = SLOT_FILLED;
    AdviseAhead(entry, m_nMaxPacketData);
    if (--entry.nMissing != 0)
        return false;
    Log([](std::ostream& os) { os << "Large command arranged"; });
    QueueDelivery(entry.pDelivery.release(), DELIVERY_COMMAND);
    Remove(*this, it, addr, header.qwDataSize);
    return true;
}

void CQzrCore::EvictLargeCommands(NetAddress addr, const QzrRestart& restart) {
    CSingleLock lock(m_csLarge);
    for (auto it = m_largeCommands.begin(); it != m_largeCommands.end();) {
        if (!(it->pDelivery->m_addr == addr) || restart.IsOfNewNumbering(it->dwFirstId))
            ++it;
        else
            it = Remove(*this, it, addr, static_cast<uint64_t>(it->pDelivery->m_nSize));
    }
}
