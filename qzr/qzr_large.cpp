// Large command assembly: the packets of a command of several packets, put together in place.

#include <cstring>
#include <new>

#include "qzr/qzr_protocol.h"

namespace {

// The entry of the packet's command is the first one of its sender and first id whose slot for
// the packet is still free; a filled slot means another command that reused the id.
enum class Match { None, Found, Misfit };

Match FindEntry(std::list<QzrLargeCommand>& commands, NetAddress addr, const QzrHeader& header,
                std::list<QzrLargeCommand>::iterator* pFound) {
    for (auto it = commands.begin(); it != commands.end(); ++it) {
        if (it->dwFirstId != header.FirstId() || !(it->pDelivery->m_addr == addr))
            continue;
        if (it->nPackets != header.dwCount ||
            static_cast<uint64_t>(it->pDelivery->m_nSize) != header.qwDataSize)
            return Match::Misfit;
        if (it->pReceived[header.dwNumber] != 0)
            continue;
        *pFound = it;
        return Match::Found;
    }
    return Match::None;
}

const char* const MISFIT = "does not fit the large command it belongs to";

}  // namespace

bool CQzrCore::PrepareLargeCommandPart(NetAddress addr, const QzrHeader& header,
                                       std::unique_ptr<CQzrDelivery>* ppRecord,
                                       const char** ppReason) {
    Match match;
    {
        CSingleLock lock(m_csLarge);
        std::list<QzrLargeCommand>::iterator it;
        match = FindEntry(m_largeCommands, addr, header, &it);
    }
    if (match == Match::Misfit) {
        *ppReason = MISFIT;
        return false;
    }
    if (match == Match::Found)
        return true;
    try {
        ppRecord->reset(new CQzrDelivery(header.wCommand, static_cast<int64_t>(header.qwDataSize),
                                         addr, nullptr));
    } catch (const std::bad_alloc&) {
        *ppReason = "its data cannot be allocated";
        return false;
    }
    return true;
}

bool CQzrCore::AddLargeCommandPart(NetAddress addr, const QzrHeader& header, const uint8_t* pData,
                                   std::unique_ptr<CQzrDelivery> pRecord) {
    Log([&](std::ostream& os) {
        os << "Packet ";
        header.Print(os) << " from " << addr << " is a part of large command";
    });
    size_t nOffset = size_t{header.dwNumber} * m_nMaxPacketData;
    size_t nBytes = header.wSize - size_t{QZR_HEADER_SIZE};
    CSingleLock lock(m_csLarge);
    std::list<QzrLargeCommand>::iterator it;
    Match match = FindEntry(m_largeCommands, addr, header, &it);
    if (match == Match::Misfit) {
        // Another server thread opened the entry since the packet was prepared.
        Log([&](std::ostream& os) {
            os << "Malformed packet ";
            header.Print(os) << " from " << addr << " dropped: " << MISFIT;
        });
        return false;
    }
    if (match == Match::None) {
        try {
            if (!pRecord)
                pRecord.reset(new CQzrDelivery(
                    header.wCommand, static_cast<int64_t>(header.qwDataSize), addr, nullptr));
            QzrLargeCommand entry;
            entry.dwFirstId = header.FirstId();
            entry.nPackets = header.dwCount;
            entry.pReceived.reset(new uint8_t[header.dwCount]());
            entry.nMissing = header.dwCount;
            entry.pDelivery = std::move(pRecord);
            m_largeCommands.push_front(std::move(entry));
        } catch (const std::bad_alloc&) {
            return false;
        }
        m_nLargeCount.store(m_largeCommands.size());
        it = m_largeCommands.begin();
    }
    QzrLargeCommand& entry = *it;
    if (nBytes)
        std::memcpy(entry.pDelivery->m_pData + nOffset, pData, nBytes);
    entry.pReceived[header.dwNumber] = 1;
    if (--entry.nMissing != 0)
        return false;
    Log([](std::ostream& os) { os << "Large command arranged"; });
    QueueDelivery(entry.pDelivery.release(), DELIVERY_COMMAND);
    m_largeCommands.erase(it);
    m_nLargeCount.store(m_largeCommands.size());
    return true;
}
