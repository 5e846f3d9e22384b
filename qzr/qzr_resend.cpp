// The resend check: retransmission with a doubling wait, the give-up, and the error deliveries.

#include "platform/tick.h"
#include "qzr/qzr_protocol.h"

namespace {

constexpr uint32_t BACKOFF_CAP = 0x4000;
constexpr uint32_t GIVE_UP_LEVEL = 0x100;
// A stalled window is probed after this many milliseconds plus two round trips, then after
// twice that, and so on, at most MAX_PROBES times; a peer never heard from is not probed, so
// a silent peer sees exactly the resend schedule.
constexpr uint32_t PROBE_TIME = 10;
constexpr uint32_t MAX_PROBES = 4;

}  // namespace

void CQzrCore::ResendCommands() {
    // Whether this run's one error delivery was made, and the command it was for while that
    // command is still stored.
    bool bReported = false;
    const QzrSentCommand* pReported = nullptr;
    CSingleLock sent(m_csSent);
    uint32_t dwNow = platform::GetTickCount();

    // A give-up that an earlier run had to hold back is owed and comes before new ones, so that
    // two commands whose schedules line up are both reported.
    for (auto it = m_sentCommands.begin(); it != m_sentCommands.end(); ++it) {
        if (!it->bErrorOwed)
            continue;
        bReported = true;
        if (!GiveUp(it, it->nOwedPacket))
            pReported = &*it;
        break;
    }

    for (auto it = m_sentCommands.begin(); it != m_sentCommands.end();) {
        QzrSentCommand& entry = *it;
        const QzrHeader& first = entry.sentHeader;
        bool bBroadcast = (first.bOptions & Broadcast) != 0;
        bool bErased = false;
        for (uint32_t i = 0; i < entry.nPackets; ++i) {
            QzrSentPacket& packet = entry.pPackets[i];
            // A packet still waiting for its window has not started its wait.
            if (packet.bConfirmed || !packet.bSent)
                continue;
            uint64_t nTimeout = GetTimeout(entry.addr, bBroadcast);
            if (platform::TickElapsed(dwNow, packet.dwLastSent) <= nTimeout * packet.nBackoff)
                continue;
            if (!(first.bOptions & NoResend)) {
                // Lost: it leaves its window and comes back with its retransmission, which goes
                // out as the window, just shrunk, has room. Out of flight before its give-up, a
                // packet has a retransmission queued already.
                bool bQueued = !packet.bInFlight;
                OnLoss(entry, i);
                LeaveFlight(entry, i);
                // The give-up's own retransmission and the later ones go out at once, outside
                // the window, which a given-up packet no longer holds.
                if (packet.nBackoff >= GIVE_UP_LEVEL / 2)
                    Resend(entry, i);
                else if (!bQueued)
                    QueueResend(it, i);
            } else if (packet.bInFlight) {
                // Never sent again: lost once due, so that it holds its window no longer.
                OnLoss(entry, i);
                LeaveFlight(entry, i);
            }
            packet.dwLastSent = dwNow;
            if (packet.nBackoff < BACKOFF_CAP)
                packet.nBackoff *= 2;
            if (packet.nBackoff < GIVE_UP_LEVEL)
                continue;
            // Given up: it no longer holds its destination's window.
            LeaveFlight(entry, i);
            if (bReported) {
                // Owed to another command; this one's further packets add nothing this run.
                if (pReported != &entry && !entry.bErrorOwed) {
                    entry.bErrorOwed = true;
                    entry.nOwedPacket = i;
                }
                continue;
            }
            bReported = true;
            if (GiveUp(it, i)) {
                bErased = true;
                break;
            }
            pReported = &entry;
        }
        if (!bErased)
            ++it;
    }

    for (auto& [nKey, window] : m_windows)
        if (window.nWaiting > 0 || !window.resendsDue.empty())
            TransmitWaiting(nKey);
}

void CQzrCore::QueueResend(QzrSentIterator it, uint32_t i) {
    QzrDestination& window = WindowOf(WindowKey(*it));
    auto [first, last] = window.byFirstId.equal_range(it->sentHeader.dwId);
    for (; first != last; ++first)
        if (first->second.second == it) {
            window.resendsDue.push_back({it->sentHeader.dwId, first->second.first, i});
            return;
        }
}

bool CQzrCore::ResendQueued(QzrDestination& window) {
    while (!window.resendsDue.empty()) {
        const QzrDestination::DueResend& due = window.resendsDue.front();
        auto [first, last] = window.byFirstId.equal_range(due.dwFirstId);
        while (first != last && first->second.first != due.nOrder)
            ++first;
        if (first != last) {
            QzrSentCommand& entry = *first->second.second;
            QzrSentPacket& packet = entry.pPackets[due.nPacket];
            // Confirmed, given up or resent meanwhile, it needs nothing more.
            if (!packet.bConfirmed && !packet.bInFlight && packet.nBackoff < GIVE_UP_LEVEL) {
                uint32_t nBytes = PacketBytes(entry, due.nPacket);
                if (window.nInFlight != 0 && window.nInFlight + nBytes > window.nWindow)
                    return false;
                EnterFlight(entry, due.nPacket);
                Resend(entry, due.nPacket);
            }
        }
        window.resendsDue.pop_front();
    }
    return true;
}

void CQzrCore::ProbeStalledWindows() {
    if (m_nPacketsInFlight.load() == 0)
        return;
    CSingleLock sent(m_csSent);
    // Read under the lock: a tick from before the wait could precede a dwLastProgress set
    // meanwhile, and the unsigned elapsed time would wrap.
    uint32_t dwNow = platform::GetTickCount();
    for (auto& [nKey, window] : m_windows) {
        if (window.nInFlight == 0 || !window.bHeard || window.nProbes >= MAX_PROBES)
            continue;
        uint64_t nWait = (PROBE_TIME + 2 * window.nSmoothRttMicros / 1000) << window.nProbes;
        if (platform::TickElapsed(dwNow, window.dwLastProgress) <= nWait)
            continue;
        ++window.nProbes;
        for (QzrSentCommand& entry : m_sentCommands) {
            if (WindowKey(entry) != nKey || (entry.sentHeader.bOptions & NoResend))
                continue;
            uint32_t i = entry.nFirstUnconfirmed;
            while (i < entry.nNextUnsent && !entry.pPackets[i].bInFlight)
                ++i;
            if (i == entry.nNextUnsent)
                continue;
            OnLoss(entry, i);
            Resend(entry, i);
            break;
        }
    }
}

void CQzrCore::Resend(QzrSentCommand& entry, uint32_t i) {
    Log([&](std::ostream& os) {
        os << "Packet ";
        entry.HeaderOf(i).Print(os) << " is to be resent to " << entry.addr;
    });
    entry.pPackets[i].bResent = true;
    StampTransmission(entry, i);
    TransmitPacket(entry, i);
    m_nRetransmissions.fetch_add(1);
}

bool CQzrCore::GiveUp(std::list<QzrSentCommand>::iterator& it, uint32_t i) {
    QzrSentCommand& entry = *it;
    entry.bErrorOwed = false;
    QueueError(NETERR_UNDELIVERED, entry.sentHeader.wCommand, platform::LastError(), entry.addr);
    if (!(entry.sentHeader.bOptions & DelAfterError))
        return false;
    QzrHeader header = entry.HeaderOf(i);
    Log([&](std::ostream& os) {
        os << "Command, sent to " << entry.addr << ", which includes packet ";
        header.Print(os)
            << ", is delete from sent commands storage after generating error delivery";
    });
    it = EraseSent(it);
    return true;
}
