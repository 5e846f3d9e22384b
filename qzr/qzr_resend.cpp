// The resend check: retransmission with a doubling wait, the give-up, and the error deliveries.

#include <algorithm>
#include <vector>

#include "qzr/platform/tick.h"
#include "qzr/qzr_core.h"

namespace {

constexpr uint32_t BACKOFF_CAP = 0x4000;
constexpr uint32_t GIVE_UP_LEVEL = 0x100;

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

    // This run's error for the entry, whose packet i was given up, or one owed to a later run;
    // true when the entry left the storage (it then points at the next one).
    auto report = [&](QzrSentIterator& it, uint32_t i) {
        if (bReported) {
            // Owed to another command; this one's further packets add nothing this run.
            if (pReported != &*it && !it->bErrorOwed) {
                it->bErrorOwed = true;
                it->nOwedPacket = i;
            }
            return false;
        }
        bReported = true;
        if (GiveUp(it, i))
            return true;
        pReported = &*it;
        return false;
    };

    for (auto it = m_sentCommands.begin(); it != m_sentCommands.end();) {
        QzrSentCommand& entry = *it;
        const QzrHeader& first = entry.sentHeader;
        QzrDestination& destination = WindowOf(WindowKey(entry));
        bool bErased = false;
        // The destination's time-out as its round trips give it now.
        uint64_t nTimeout = destination.Timeout();
        for (uint32_t i = 0; i < entry.nPackets; ++i) {
            QzrSentPacket& packet = entry.pPackets[i];
            // A packet still waiting for its window has not started its wait.
            if (packet.bConfirmed || !packet.bSent)
                continue;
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
            if (report(it, i)) {
                bErased = true;
                break;
            }
        }
        // Packets that wait for a window which does not open (a destination that took what was
        // in flight and went silent, with the window's packets still out) would never start a
        // schedule: the command's wait follows one, so that it is given up when one sent at once
        // would have been. Any confirmation from the destination starts it again, so a command
        // queued behind a long transfer that goes on keeps waiting.
        if (!bErased && entry.nNextUnsent < entry.nPackets) {
            if (destination.ConfirmedAfter(entry.dwWaitFrom)) {
                entry.nWaitBackoff = 1;
                entry.dwWaitFrom = destination.LastConfirmed();
            } else if (platform::TickElapsed(dwNow, entry.dwWaitFrom) >
                       nTimeout * entry.nWaitBackoff) {
                entry.dwWaitFrom = dwNow;
                if (entry.nWaitBackoff < BACKOFF_CAP)
                    entry.nWaitBackoff *= 2;
                if (entry.nWaitBackoff >= GIVE_UP_LEVEL) {
                    Log([&](std::ostream& os) {
                        os << "Command " << first.wCommand << " to " << entry.addr
                           << " waited for its window to its give-up, with no confirmation"
                              " from its destination";
                    });
                    bErased = report(it, entry.nNextUnsent);
                }
            }
        }
        if (!bErased)
            ++it;
    }

    for (auto& [nKey, window] : m_windows)
        if (window.nWaiting > 0 || !window.resendsDue.empty())
            TransmitWaiting(nKey);
}

void CQzrCore::QueueResend(QzrSentIterator it, uint32_t i) {
    m_csSent.AssertHeld();
    QzrDestination& window = WindowOf(WindowKey(*it));
    auto [first, last] = window.byFirstId.equal_range(it->sentHeader.dwId);
    for (; first != last; ++first)
        if (first->second.second == it) {
            window.resendsDue.push_back({it->sentHeader.dwId, first->second.first, i});
            return;
        }
}

void CQzrCore::StartSchedule(QzrSentCommand& entry, uint32_t i, uint32_t dwNow) {
    m_csSent.AssertHeld();
    QzrSentPacket& packet = entry.pPackets[i];
    packet.nBackoff = 1;
    packet.dwLastSent = dwNow;
    QzrDestination& destination = WindowOf(WindowKey(entry));
    if (entry.nWaitBackoff == 1 || destination.ConfirmedAfter(entry.dwWaitFrom))
        return;
    // Its command waited through due checks with no word from the destination: the packet goes
    // on from there, as if it had been out all along, so that the give-up comes no later. Its
    // own first wait is one time-out at least, which a confirmation needs to come back.
    packet.nBackoff = std::min(entry.nWaitBackoff, GIVE_UP_LEVEL / 2);
    uint64_t nWaited = platform::TickElapsed(dwNow, entry.dwWaitFrom);
    uint64_t nCredit = uint64_t{packet.nBackoff - 1} * destination.Timeout();
    packet.dwLastSent = dwNow - static_cast<uint32_t>(std::min(nWaited, nCredit));
}

bool CQzrCore::ResendQueued(uint32_t nKey, QzrDestination& window) {
    m_csSent.AssertHeld();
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
                if (!MayTransmit(nKey, window, PacketBytes(entry, due.nPacket)))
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
    // A stall may have nothing in flight (every packet lost or given up): what is stored is what
    // a probe may resend.
    if (m_nSentCount.load() == 0)
        return;
    CSingleLock sent(m_csSent);
    // Read under the lock: a tick from before the wait could precede progress made meanwhile,
    // and the unsigned elapsed time would wrap.
    uint32_t dwNow = platform::GetTickCount();
    for (auto& [nKey, destination] : m_windows) {
        if (!destination.ProbeDue(dwNow))
            continue;
        // The first unconfirmed packet of the oldest command that has one transmitted: the one
        // the others are most likely to wait behind.
        const QzrDestination::Indexed* pOldest = nullptr;
        for (const auto& [dwFirstId, indexed] : destination.byFirstId) {
            const QzrSentCommand& entry = *indexed.second;
            if ((entry.sentHeader.bOptions & NoResend) ||
                entry.nFirstUnconfirmed >= entry.nNextUnsent)
                continue;
            if (!pOldest || indexed.first < pOldest->first)
                pOldest = &indexed;
        }
        if (!pOldest) {
            destination.OnNothingToProbe();
            continue;
        }
        QzrSentCommand& entry = *pOldest->second;
        uint32_t i = entry.nFirstUnconfirmed;
        Resend(entry, i);
        entry.pPackets[i].bProbed = true;
        destination.OnProbe(dwNow, entry.pPackets[i].nSequence);
    }
}

void CQzrCore::RecoverStalledWindow(uint32_t nKey) {
    m_csSent.AssertHeld();
    QzrDestination& destination = WindowOf(nKey);
    uint64_t nSequence = destination.TakeStallAnswer();
    if (nSequence == 0)
        return;
    // A transmission younger than about a round trip may still be on its way.
    uint64_t nNow = platform::GetTickMicros();
    uint64_t nYoung = destination.SmoothRttMicros() + destination.SmoothRttMicros() / 4;
    struct Lost {
        uint64_t nOrder;
        QzrSentIterator it;
        uint32_t i;
    };
    std::vector<Lost> lost;
    for (const auto& [dwFirstId, indexed] : destination.byFirstId) {
        const QzrSentCommand& entry = *indexed.second;
        if (entry.sentHeader.bOptions & NoResend)
            continue;
        for (uint32_t i = entry.nFirstUnconfirmed; i < entry.nNextUnsent; ++i) {
            const QzrSentPacket& packet = entry.pPackets[i];
            if (!packet.bConfirmed && packet.nSequence < nSequence &&
                packet.nSentMicros + nYoung <= nNow)
                lost.push_back({indexed.first, indexed.second, i});
        }
    }
    if (lost.empty())
        return;
    // In Send order, so that the retransmissions queue up as the first transmissions went.
    std::sort(lost.begin(), lost.end(), [](const Lost& a, const Lost& b) {
        return a.nOrder != b.nOrder ? a.nOrder < b.nOrder : a.i < b.i;
    });
    Log([&](std::ostream& os) {
        os << "Destination " << NetAddress::FromNetworkOrder(nKey) << " is back: " << lost.size()
           << " packets sent before its answer are resent";
    });
    for (const Lost& packet : lost) {
        QzrSentCommand& entry = *packet.it;
        if (entry.pPackets[packet.i].bInFlight) {
            OnLoss(entry, packet.i);
            LeaveFlight(entry, packet.i);
            QueueResend(packet.it, packet.i);
        } else if (entry.pPackets[packet.i].nBackoff >= GIVE_UP_LEVEL) {
            // Given up, it goes outside the window, as its own schedule sends it.
            Resend(entry, packet.i);
        }
        // Out of flight before its give-up, it has a retransmission queued already.
    }
}

void CQzrCore::Resend(QzrSentCommand& entry, uint32_t i) {
    m_csSent.AssertHeld();
    Log([&](std::ostream& os) {
        os << "Packet ";
        entry.HeaderOf(i).Print(os) << " is to be resent to " << entry.addr;
    });
    entry.pPackets[i].bResent = true;
    entry.pPackets[i].bProbed = false;
    StampTransmission(entry, i);
    TransmitPacket(entry, i);
    m_nRetransmissions.fetch_add(1);
    ++WindowOf(WindowKey(entry)).nRetransmissions;
}

bool CQzrCore::GiveUp(std::list<QzrSentCommand>::iterator& it, uint32_t i) {
    m_csSent.AssertHeld();
    QzrSentCommand& entry = *it;
    entry.bErrorOwed = false;
    entry.bGivenUp = true;
    std::unique_ptr<CommandErrorDelivery> pError =
        CommandError(entry, NETERR_UNDELIVERED, platform::LastError());
    bool bDelete = (entry.sentHeader.bOptions & DelAfterError) != 0;
    if (bDelete) {
        QzrHeader header = entry.HeaderOf(i);
        Log([&](std::ostream& os) {
            os << "Command, sent to " << entry.addr << ", which includes packet ";
            header.Print(os)
                << ", is delete from sent commands storage after generating error delivery";
        });
        it = EraseSent(it);
    }
    QueueCommandError(std::move(pError));
    return bDelete;
}
