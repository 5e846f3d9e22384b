// Sessions: ids of outgoing packets, the duplicate test of incoming ones, and confirmations.

#include <cerrno>
#include <cstddef>

#include "qzr/platform/random.h"
#include "qzr/qzr_core.h"

namespace {

uint64_t ReceivingKey(NetAddress addr, bool bBroadcast) {
    return addr.NetworkOrder() | (bBroadcast ? CQzrCore::RECEIVED_BROADCAST : 0);
}

// Spreads a count over 64 bits (a finaliser of the splitmix kind).
uint64_t Mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// With m_csSessions held: a receiving incarnation no other session of this engine has had,
// never 0.
uint64_t NewIncarnation(CQzrCore& core) {
    return Mix64(core.m_qwIncarnation + ++core.m_nSessionSerial) | 1;
}

// With m_csSessions held: the session of a key, made (making room) when absent, moved to the
// end of the use order.
QzrSession& SessionOf(CQzrCore& core, uint64_t nKey) {
    auto it = core.m_sessions.find(nKey);
    if (it != core.m_sessions.end()) {
        core.m_sessionOrder.splice(core.m_sessionOrder.end(), core.m_sessionOrder,
                                   it->second.itRecent);
        return it->second;
    }
    if (core.m_sessions.size() >= QZR_MAX_SESSIONS) {
        auto oldest = core.m_sessions.find(core.m_sessionOrder.front());
        core.m_nRangeCount -= oldest->second.received.RangeCount();
        oldest->second.received.Clear(&core.m_evictedNumberings);
        core.m_sessionOrder.pop_front();
        core.m_sessions.erase(oldest);
    }
    QzrSession& session = core.m_sessions[nKey];
    // Below 2^30, far from the wrap, and unpredictable: a stranger who wants to confirm for a
    // peer or make us resend must guess among 2^30 values (two draws of 0..32767 multiplied,
    // as before, gave about 2^22 likely ones).
    session.dwLastId = platform::SecureRandom() % QZR_FIRST_ID_LIMIT;
    session.qwIncarnation = NewIncarnation(core);
    session.itRecent = core.m_sessionOrder.insert(core.m_sessionOrder.end(), nKey);
    core.m_nSessionCount.store(core.m_sessions.size());
    return session;
}

}  // namespace

QzrSession& CQzrCore::GetSession(NetAddress addr, bool bBroadcast) {
    return SessionOf(*this, (bBroadcast ? NetAddress::Broadcast() : addr).NetworkOrder());
}

QzrSession& CQzrCore::GetReceivingSession(NetAddress addr, bool bBroadcast) {
    // Broadcasts from several senders carry unrelated numberings: each is judged on its own.
    return SessionOf(*this, ReceivingKey(addr, bBroadcast));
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
    return IsNewerId(a, b);
}

bool CQzrCore::AcceptCommand(NetAddress addr, const QzrHeader& header) {
    return JudgeCommand(addr, header) == QzrVerdict::New;
}

void CQzrCore::ForgetSomeReceived(QzrSession& session) {
    m_csSessions.AssertHeld();
    session.qwIncarnation = NewIncarnation(*this);
    // The last confirmation was made for a packet the new incarnation may not have: repeated
    // under it, it would tell the sender that packet arrived after all.
    session.bConfirmedOnce = false;
}

void CQzrCore::ResetReceiving(QzrSession& session) {
    m_csSessions.AssertHeld();
    m_nRangeCount -= session.received.RangeCount();
    session.received.Clear(&m_evictedNumberings);
    ForgetSomeReceived(session);
}

void CQzrCore::ForgetNumbering(uint64_t nSerial, NetAddress addr) {
    m_csSessions.AssertHeld();
    for (bool bBroadcast : {false, true}) {
        auto it = m_sessions.find(ReceivingKey(addr, bBroadcast));
        if (it == m_sessions.end())
            continue;
        for (const CQzrNumbering& numbering : it->second.received.Numberings())
            if (numbering.nSerial == nSerial) {
                ResetReceiving(it->second);
                return;
            }
    }
}

QzrVerdict CQzrCore::JudgeCommand(NetAddress addr, const QzrHeader& header,
                                  const std::function<bool(uint64_t)>& place,
                                  QzrJudgement* pAfter) {
    CSingleLock lock(m_csSessions);
    bool bBroadcast = (header.bOptions & Broadcast) != 0;
    uint64_t nKey = ReceivingKey(addr, bBroadcast);
    QzrSession& session = SessionOf(*this, nKey);
    // A key beyond its share of ranges (gaps that never fill, or a hostile peer) starts afresh,
    // as if we had restarted: its sender resends what it finds we may have lost.
    if (session.received.RangeCount() >= QZR_MAX_RANGES) {
        Log([&](std::ostream& os) {
            os << "Received ids of " << addr << " forgotten: " << QZR_MAX_RANGES << " ranges";
        });
        ResetReceiving(session);
    }
    size_t nEvictedBefore = m_evictedNumberings.size();
    // A packet of several comes with place, under m_csLarge: its command's entry is known.
    auto holdsCommand = [&](uint64_t nSerial) {
        return HoldsLargeCommand(nSerial, header.FirstId());
    };
    CQzrReceivedIds::Placement placement =
        session.received.Judge(header, m_nNumberingSerial, &m_evictedNumberings,
                               place ? std::function<bool(uint64_t)>(holdsCommand) : nullptr);
    // A numbering pushed out for a new one took what we had confirmed of it along, a command
    // half assembled in it too: the key's new incarnation makes its sender resend that.
    if (m_evictedNumberings.size() > nEvictedBefore) {
        Log([&](std::ostream& os) {
            os << "A numbering of " << addr << " forgotten for a new one";
        });
        ForgetSomeReceived(session);
    }
    if (pAfter) {
        pAfter->qwIncarnation = session.qwIncarnation;
        pAfter->evicted.swap(m_evictedNumberings);
    }
    // Each confirmation goes out again behind the next one to the same key, spaced by the
    // sender's own packets; only what is confirmed at all, and not on loopback, which loses
    // nothing a second copy would save.
    auto noteConfirmation = [&] {
        if (!pAfter || addr.IsLoopback())
            return;
        pAfter->bRepeat = session.bConfirmedOnce && !(session.lastConfirmed == header);
        pAfter->repeat = session.lastConfirmed;
        session.lastConfirmed = header;
        session.bConfirmedOnce = true;
    };
    if (!placement.bNew) {
        Log([&](std::ostream& os) {
            os << "Packet ";
            header.Print(os) << " from " << addr << " have been already received";
        });
        noteConfirmation();
        return QzrVerdict::Duplicate;
    }
    if (place && !place(placement.pNumbering->nSerial))
        return QzrVerdict::Refused;
    m_nRangeCount += static_cast<size_t>(session.received.Record(placement, header.dwId));
    if (header.bOptions & StartSession) {
        Log([&](std::ostream& os) {
            os << "Session starting packet with ID:" << header.dwId << " have been received from "
               << addr;
        });
    }
    // All keys together beyond their ranges: the least recently used ones start afresh.
    for (auto it = m_sessionOrder.begin();
         m_nRangeCount > QZR_MAX_RANGES_TOTAL && it != m_sessionOrder.end(); ++it) {
        if (*it != nKey)
            ResetReceiving(m_sessions.find(*it)->second);
    }
    if (pAfter)
        pAfter->evicted.insert(pAfter->evicted.end(), m_evictedNumberings.begin(),
                               m_evictedNumberings.end());
    m_evictedNumberings.clear();
    noteConfirmation();
    return QzrVerdict::New;
}

void CQzrCore::SendConfirmation(NetAddress addr, QzrHeader header, uint64_t qwIncarnation,
                                QzrReceiveStep* pStep) {
    header.wCommand = static_cast<uint16_t>(header.wCommand | QZR_CONFIRMATION);
    header.qwDataSize = qwIncarnation;
    header.wSize = QZR_HEADER_SIZE;
    if (pStep) {
        pStep->confirmations.push_back({{}, addr});
        header.Encode(pStep->confirmations.back().bytes);
        return;
    }
    uint8_t bytes[QZR_HEADER_SIZE];
    header.Encode(bytes);
    SendPacket(bytes, addr);
}

void CQzrCore::SendConfirmations(QzrReceiveStep& step) {
    std::vector<QzrReceiveStep::Confirmation>& confirmations = step.confirmations;
    if (confirmations.empty())
        return;
    // What we confirm its sender counts as delivered: nothing once the stop is requested, nor
    // while suspended. A step begun before the suspension may end after it; its commands were
    // queued before this look, so an owner that suspends the engine and then waits for its
    // deliveries (WaitForDeliveries) either finds them counted or finds them unconfirmed.
    if (m_bStop.IsSet() || IsSuspended())
        confirmations.clear();
    for (const QzrReceiveStep::Confirmation& confirmation : confirmations)
        Log([&](std::ostream& os) {
            os << "Send packet ";
            QzrHeader::Decode(confirmation.bytes).Print(os) << " to " << confirmation.addr;
        });
    // A run of confirmations to one peer leaves in one send, cut by the system into datagrams
    // (each stack on the way handles the run once); where it cannot cut them, or for single
    // ones, they go in batches of datagrams.
    std::vector<platform::OutgoingDatagram> single;
    std::vector<uint8_t> run;
    for (size_t i = 0; i < confirmations.size();) {
        size_t j = i + 1;
        while (j < confirmations.size() && j - i < platform::MAX_SEGMENTS &&
               confirmations[j].addr == confirmations[i].addr)
            ++j;
        sockaddr_in to = confirmations[i].addr.ToSocketAddress(m_nPort);
        bool bSent = false;
        if (j - i > 1 && m_bSegmenting.load()) {
            run.clear();
            for (size_t k = i; k < j; ++k)
                run.insert(run.end(), confirmations[k].bytes,
                           confirmations[k].bytes + QZR_HEADER_SIZE);
            ssize_t n =
                platform::SendSegmented(m_sockSend, run.data(), run.size(), QZR_HEADER_SIZE, to);
            int nError = platform::LastError();
            // Refused for good where the system cannot cut sends; any other failure loses this
            // run only, as a lost datagram would.
            bool bRefused = n < 0 && platform::SegmentingRefused(nError);
            if (bRefused)
                m_bSegmenting.store(false);
            bSent = !bRefused;
        }
        for (size_t k = i; k < j && !bSent; ++k)
            single.push_back({confirmations[k].bytes, QZR_HEADER_SIZE, to});
        i = j;
    }
    // One that fails (an unreachable peer) holds up none of the others; a lost confirmation is
    // made good by its sender's resending.
    for (size_t nDone = 0; nDone < single.size();) {
        size_t nLeft = single.size() - nDone;
        int n = platform::SendDatagrams(m_sockSend, single.data() + nDone, nLeft);
        size_t nSent = n > 0 ? static_cast<size_t>(n) : 0;
        nDone += nSent < nLeft ? nSent + 1 : nSent;
    }
    confirmations.clear();
}
