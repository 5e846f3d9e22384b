// Sessions: ids of outgoing packets, the duplicate test of incoming ones, and confirmations.

#include "platform/random.h"
#include "qzr/qzr_protocol.h"

namespace {

QzrSession NewSession() {
    QzrSession session;
    // Two draws of 0..32767: the first id lies below 2^30, far from the wrap.
    session.dwLastId = platform::Random() * platform::Random();
    return session;
}

}  // namespace

QzrSession& CQzrCore::GetSession(NetAddress addr, bool bBroadcast) {
    uint64_t nKey = (bBroadcast ? NetAddress::Broadcast() : addr).NetworkOrder();
    auto it = m_sessions.find(nKey);
    if (it == m_sessions.end()) {
        it = m_sessions.emplace(nKey, NewSession()).first;
        m_nSessionCount.store(m_sessions.size());
    }
    return it->second;
}

QzrSession& CQzrCore::GetReceivingSession(NetAddress addr, bool bBroadcast) {
    // Broadcasts from several senders carry unrelated numberings: each is judged on its own.
    uint64_t nKey = addr.NetworkOrder() | (bBroadcast ? RECEIVED_BROADCAST : 0);
    auto it = m_sessions.find(nKey);
    if (it == m_sessions.end()) {
        it = m_sessions.emplace(nKey, NewSession()).first;
        m_nSessionCount.store(m_sessions.size());
    }
    return it->second;
}

void CQzrCore::AssignId(QzrHeader* pHeader, NetAddress addr) {
    CSingleLock lock(m_csSessions);
    // A session that only reception made has not announced this engine's numbering yet: a
    // peer that restarted and heard from us first would judge our ids by the old numbering.
    auto it = m_sessions.find(addr.NetworkOrder());
    if (it == m_sessions.end() || !it->second.bSentTo)
        pHeader->bOptions = static_cast<uint8_t>(pHeader->bOptions | StartSession);
    QzrSession& session = GetSession(addr, (pHeader->bOptions & Broadcast) != 0);
    pHeader->dwId = ++session.dwLastId;
    // No session is kept under a subnet broadcast address, so such a destination starts anew.
    if (!(pHeader->bOptions & Broadcast) || addr == NetAddress::Broadcast())
        session.bSentTo = true;
}

bool CQzrCore::IsNewer(uint32_t a, uint32_t b) {
    if (a == b)
        return false;
    uint32_t d = a > b ? a - b : b - a;
    return d <= 0x7FFFFFFFu ? a > b : a < b;
}

bool CQzrCore::AcceptCommand(NetAddress addr, const QzrHeader& header) {
    CSingleLock lock(m_csSessions);
    bool bBroadcast = (header.bOptions & Broadcast) != 0;
    QzrSession& session = GetReceivingSession(addr, bBroadcast);
    std::list<uint32_t>& ids = session.receivedIds;
    uint32_t dwId = header.dwId;

    if (header.bOptions & StartSession) {
        uint32_t dwFirst = header.FirstId();
        // A numbering begins: the first to be announced, or (unicast only, where a peer's
        // commands all come from one numbering) a restarted peer's new one. Every id up to the
        // one before the starting command counts as received, and no later one does.
        bool bRestarted = !bBroadcast && session.bHasStartId && session.dwStartId != dwFirst;
        if (!session.bStarted || bRestarted) {
            ids.assign(1, dwFirst - 1);
            session.bStarted = true;
            session.bHasStartId = true;
            session.dwStartId = dwFirst;
        }
    }

    bool bDuplicate = false;
    if (ids.empty()) {
        ids.push_back(dwId);
    } else if (IsNewer(dwId, ids.back())) {
        ids.push_back(dwId);
    } else {
        for (auto it = ids.begin(); it != ids.end(); ++it) {
            if (*it == dwId || (IsNewer(*it, dwId) && it == ids.begin() && session.bStarted)) {
                bDuplicate = true;
                break;
            }
            if (IsNewer(*it, dwId)) {
                ids.insert(it, dwId);
                break;
            }
        }
    }
    if (bDuplicate) {
        Log([&](std::ostream& os) {
            os << "Packet ";
            header.Print(os) << " from " << addr << " have been already received";
        });
        return false;
    }
    if (session.bStarted) {
        while (ids.size() >= 2 && *std::next(ids.begin()) == ids.front() + 1)
            ids.pop_front();
    }
    if (header.bOptions & StartSession) {
        Log([&](std::ostream& os) {
            os << "Session starting packet with ID:" << dwId << " have been received from " << addr;
        });
    }
    return true;
}

void CQzrCore::SendConfirmation(NetAddress addr, QzrHeader header) {
    header.wCommand = static_cast<uint16_t>(header.wCommand | QZR_CONFIRMATION);
    header.qwDataSize = 0;
    header.wSize = QZR_HEADER_SIZE;
    uint8_t bytes[QZR_HEADER_SIZE];
    header.Encode(bytes);
    SendPacket(bytes, addr);
}
