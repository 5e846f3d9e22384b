// Sessions: ids of outgoing packets, the duplicate test of incoming ones, and confirmations.

#include <algorithm>
#include <cstddef>

#include "platform/random.h"
#include "platform/tick.h"
#include "qzr/qzr_protocol.h"

namespace {

QzrSession NewSession() {
    QzrSession session;
    // Two draws of 0..32767: the first id lies below 2^30, far from the wrap.
    session.dwLastId = platform::Random() * platform::Random();
    return session;
}

uint64_t ReceivingKey(NetAddress addr, bool bBroadcast) {
    return addr.NetworkOrder() | (bBroadcast ? CQzrCore::RECEIVED_BROADCAST : 0);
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
    uint64_t nKey = ReceivingKey(addr, bBroadcast);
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

namespace {

// The duplicate test: false when dwId counts as received already, else true with *pAt the
// position to insert it at. The ids lie in serial order after the first one, so they are
// searched by their distance from it.
bool FindPlace(const std::deque<uint32_t>& ids, bool bStarted, uint32_t dwId, size_t* pAt) {
    *pAt = 0;
    if (ids.empty())
        return true;
    uint32_t dwFront = ids.front();
    if (CQzrCore::IsNewer(dwFront, dwId))
        return !bStarted;
    auto it = std::lower_bound(
        ids.begin(), ids.end(), dwId - dwFront,
        [dwFront](uint32_t v, uint32_t nDistance) { return v - dwFront < nDistance; });
    *pAt = static_cast<size_t>(it - ids.begin());
    return it == ids.end() || *it != dwId;
}

// A packet without StartSession from before the first id of a unicast peer's numbering cannot
// belong to it, since every id of a numbering follows its start: it comes from the peer's new
// numbering, whose session-starting command it overtook. It is judged on its own.
bool IsEarly(const QzrSession& session, bool bBroadcast, const QzrHeader& header) {
    return !bBroadcast && session.bHasStartId && !(header.bOptions & StartSession) &&
           CQzrCore::IsNewer(session.dwStartId, header.dwId);
}

void LogDuplicate(CQzrCore& core, NetAddress addr, const QzrHeader& header) {
    core.Log([&](std::ostream& os) {
        os << "Packet ";
        header.Print(os) << " from " << addr << " have been already received";
    });
}

bool IsRestart(const QzrSession& session, bool bBroadcast, uint32_t dwFirst) {
    // Unicast only: a peer's commands to us all come from one numbering, while a broadcaster's
    // subnet broadcasts each announce a start.
    return !bBroadcast && session.bHasStartId && session.dwStartId != dwFirst;
}

}  // namespace

bool QzrRestart::IsOfNewNumbering(uint32_t dwId) const {
    if (CQzrCore::IsNewer(dwNewStart, dwId))
        return false;
    return !CQzrCore::IsNewer(dwOldStart, dwNewStart) || CQzrCore::IsNewer(dwOldStart, dwId);
}

bool CQzrCore::AcceptCommand(NetAddress addr, const QzrHeader& header) {
    return JudgeCommand(addr, header) == QzrVerdict::New;
}

bool CQzrCore::IsKnownDuplicate(NetAddress addr, const QzrHeader& header) {
    CSingleLock lock(m_csSessions);
    bool bBroadcast = (header.bOptions & Broadcast) != 0;
    auto found = m_sessions.find(ReceivingKey(addr, bBroadcast));
    if (found == m_sessions.end())
        return false;
    const QzrSession& session = found->second;
    // A start not taken into account yet changes the remembered ids: no certain answer here.
    if ((header.bOptions & StartSession) &&
        (!session.bStarted || IsRestart(session, bBroadcast, header.FirstId())))
        return false;
    bool bEarly = IsEarly(session, bBroadcast, header);
    size_t nAt;
    if (FindPlace(bEarly ? session.earlyIds : session.receivedIds, !bEarly && session.bStarted,
                  header.dwId, &nAt))
        return false;
    LogDuplicate(*this, addr, header);
    return true;
}

QzrVerdict CQzrCore::JudgeCommand(NetAddress addr, const QzrHeader& header, QzrRestart* pRestart) {
    CSingleLock lock(m_csSessions);
    bool bBroadcast = (header.bOptions & Broadcast) != 0;
    auto refuse = [&](const char* pReason) {
        Log([&](std::ostream& os) {
            os << "Packet ";
            header.Print(os) << " from " << addr << " dropped: " << pReason;
        });
        return QzrVerdict::Refused;
    };
    if (m_sessions.size() >= QZR_MAX_SESSIONS &&
        m_sessions.find(ReceivingKey(addr, bBroadcast)) == m_sessions.end())
        return refuse("no room for another session");
    QzrSession& session = GetReceivingSession(addr, bBroadcast);
    std::deque<uint32_t>& ids = session.receivedIds;
    uint32_t dwId = header.dwId;
    uint32_t dwNow = platform::GetTickCount();
    bool bHadFront = !ids.empty();
    uint32_t dwFront = bHadFront ? ids.front() : 0;

    if (header.bOptions & StartSession) {
        uint32_t dwFirst = header.FirstId();
        bool bRestarted = IsRestart(session, bBroadcast, dwFirst);
        if (!session.bStarted || bRestarted) {
            // The ids up to the one before the starting command count as received from now on.
            // Those accepted before and newer stay remembered (commands that overtook the
            // start); a restarted peer's new numbering owes nothing to the old one.
            uint32_t dwBefore = dwFirst - 1;
            if (bRestarted) {
                // What overtook the new start stays remembered: the early ids and those beyond
                // the old run that belong to the new numbering.
                QzrRestart restart;
                restart.bRestarted = true;
                restart.dwOldStart = session.dwStartId;
                restart.dwNewStart = dwFirst;
                std::deque<uint32_t> kept;
                auto keep = [&](uint32_t v) {
                    if (restart.IsOfNewNumbering(v) && IsNewer(v, dwBefore))
                        kept.push_back(v);
                };
                std::for_each(ids.begin() + (ids.empty() ? 0 : 1), ids.end(), keep);
                std::for_each(session.earlyIds.begin(), session.earlyIds.end(), keep);
                std::sort(kept.begin(), kept.end(), [dwBefore](uint32_t a, uint32_t b) {
                    return a - dwBefore < b - dwBefore;
                });
                ids = std::move(kept);
                session.earlyIds.clear();
                if (pRestart)
                    *pRestart = restart;
            } else {
                ids.erase(std::remove_if(ids.begin(), ids.end(),
                                         [&](uint32_t v) { return !IsNewer(v, dwBefore); }),
                          ids.end());
            }
            ids.push_front(dwBefore);
            session.bStarted = true;
            session.bHasStartId = true;
            session.dwStartId = dwFirst;
        }
    }

    if (IsEarly(session, bBroadcast, header)) {
        std::deque<uint32_t>& early = session.earlyIds;
        size_t nAt;
        if (!FindPlace(early, false, dwId, &nAt)) {
            LogDuplicate(*this, addr, header);
            return QzrVerdict::Duplicate;
        }
        if (early.size() >= QZR_MAX_RECEIVED_IDS)
            return refuse("too many ids received before the start of a numbering");
        early.insert(early.begin() + static_cast<std::ptrdiff_t>(nAt), dwId);
        return QzrVerdict::New;
    }

    size_t nAt;
    bool bNew = FindPlace(ids, session.bStarted, dwId, &nAt);
    // At the bound only the id that extends the unbroken run is taken, as it shortens the list;
    // others wait for their sender's next try, unless the oldest gap is past waiting for.
    if (bNew && ids.size() >= QZR_MAX_RECEIVED_IDS &&
        !(session.bStarted && dwId == ids.front() + 1)) {
        if (platform::TickElapsed(dwNow, session.dwFrontSince) <= QZR_GAP_HORIZON)
            return refuse("too many ids received beyond a gap");
        // A session never started counts as started at the oldest id it remembers.
        if (!session.bStarted) {
            session.bStarted = true;
            session.bHasStartId = true;
            session.dwStartId = ids.front();
        }
        ids.pop_front();
        bNew = FindPlace(ids, session.bStarted, dwId, &nAt);
    }
    if (bNew)
        ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(nAt), dwId);
    if (session.bStarted) {
        while (ids.size() >= 2 && ids[1] == ids.front() + 1)
            ids.pop_front();
    }
    if (!bHadFront || ids.front() != dwFront)
        session.dwFrontSince = dwNow;
    if (!bNew) {
        LogDuplicate(*this, addr, header);
        return QzrVerdict::Duplicate;
    }
    if (header.bOptions & StartSession) {
        Log([&](std::ostream& os) {
            os << "Session starting packet with ID:" << dwId << " have been received from " << addr;
        });
    }
    return QzrVerdict::New;
}

void CQzrCore::SendConfirmation(NetAddress addr, QzrHeader header) {
    header.wCommand = static_cast<uint16_t>(header.wCommand | QZR_CONFIRMATION);
    header.qwDataSize = 0;
    header.wSize = QZR_HEADER_SIZE;
    uint8_t bytes[QZR_HEADER_SIZE];
    header.Encode(bytes);
    SendPacket(bytes, addr);
}
