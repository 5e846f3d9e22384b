// Confirmations: marking sent packets, excluding finished commands, and the destination's
// time-out (its window's, from its round trips).

#include <algorithm>
#include <vector>

#include "qzr/platform/tick.h"
#include "qzr/qzr_core.h"

namespace {

// A packet still unconfirmed when one of its command sent this many transmissions after it is
// confirmed counts as lost: enough to ride out some reordering on the way.
constexpr uint32_t SKIP_THRESHOLD = 3;
// Incarnations of a destination remembered as gone, so that their late confirmations are
// recognised.
constexpr size_t MAX_RETIRED_INCARNATIONS = 8;
// The least time between two readings of the host's addresses that copies of our own
// broadcasts from unknown addresses ask for: they change rarely, and a flood of such copies
// costs one reading a second.
constexpr uint32_t OWN_ADDRESSES_PERIOD = 1000;

}  // namespace

std::vector<QzrDestination::Indexed> CQzrCore::ConfirmedEntries(NetAddress addr,
                                                                const QzrHeader& header,
                                                                bool bUnique) {
    m_csSent.AssertHeld();
    // Our own copy of a broadcast, confirmed by ourselves, says nothing about other hosts.
    bool bFromSelf = m_ownAddresses.count(addr.NetworkOrder()) != 0;
    // The unicast and the broadcast numbering may give out the same first id: the bit tells
    // which command a confirmation by first id is for. Only what was sent can be confirmed.
    auto bAddressed = [&](const QzrSentCommand& entry) {
        bool bBroadcast = (entry.sentHeader.bOptions & Broadcast) != 0;
        if (!bUnique && bBroadcast != ((header.bOptions & Broadcast) != 0))
            return false;
        return bBroadcast ? !bFromSelf : entry.addr == addr;
    };
    // The entries a confirmation from addr may concern are under its own key and, for
    // broadcasts, under the broadcast key; the storage's order decides between them.
    std::vector<QzrDestination*> destinations;
    for (uint32_t nKey : {addr.NetworkOrder(), NetAddress::Broadcast().NetworkOrder()}) {
        auto found = m_windows.find(nKey);
        if (found != m_windows.end() && std::find(destinations.begin(), destinations.end(),
                                                  &found->second) == destinations.end())
            destinations.push_back(&found->second);
    }
    std::vector<QzrDestination::Indexed> matches;
    for (QzrDestination* pDestination : destinations) {
        if (!bUnique) {
            auto [first, last] = pDestination->byFirstId.equal_range(header.FirstId());
            for (; first != last; ++first)
                if (bAddressed(*first->second.second))
                    matches.push_back(first->second);
            continue;
        }
        auto unique = pDestination->uniqueByCommand.find(
            static_cast<uint16_t>(header.wCommand ^ QZR_CONFIRMATION));
        if (unique == pDestination->uniqueByCommand.end())
            continue;
        for (const QzrDestination::Indexed& indexed : unique->second)
            if (bAddressed(*indexed.second) && indexed.second->pPackets[0].bSent)
                matches.push_back(indexed);
    }
    std::sort(matches.begin(), matches.end(),
              [](const QzrDestination::Indexed& a, const QzrDestination::Indexed& b) {
                  return a.first < b.first;
              });
    return matches;
}

namespace {

// Whether the confirmation names a packet we transmitted and have not had confirmed: only such a
// one may tell of a new incarnation, so that a stranger must know what is in flight to make us
// resend anything.
bool ConfirmsInFlight(const std::vector<QzrDestination::Indexed>& matches, const QzrHeader& header,
                      bool bUnique) {
    if (!bUnique) {
        const QzrSentCommand& entry = *matches.front().second;
        uint32_t k = header.dwNumber;
        return k < entry.nPackets && entry.pPackets[k].bSent && !entry.pPackets[k].bConfirmed;
    }
    return std::any_of(matches.begin(), matches.end(), [](const QzrDestination::Indexed& indexed) {
        return !indexed.second->pPackets[0].bConfirmed;
    });
}

}  // namespace

void CQzrCore::ProcessConfirmation(NetAddress addr, const QzrHeader& header,
                                   QzrReceiveStep* pStep) {
    bool bUnique = (header.bOptions & UniqueCmd) && header.dwCount <= 1;
    CSingleLock sent(m_csSent);
    std::vector<QzrDestination::Indexed> matches = ConfirmedEntries(addr, header, bUnique);
    if (matches.empty())
        return;
    // Every window that a confirmed packet leaves gets its waiting packets sent.
    std::vector<uint32_t> pumpKeys;
    auto pump = [&](uint32_t nKey) {
        if (std::find(pumpKeys.begin(), pumpKeys.end(), nKey) == pumpKeys.end())
            pumpKeys.push_back(nKey);
    };
    switch (NoteIncarnation(addr, header, ConfirmsInFlight(matches, header, bUnique))) {
        case QzrIncarnationNote::Ignore:
            return;
        case QzrIncarnationNote::Changed:
            // What the old incarnation confirmed waits to be resent, with the rest of the
            // window's packets: in a receive step once all its confirmations are marked, since
            // a later one may confirm some of them under the new incarnation.
            pump(addr.NetworkOrder());
            break;
        case QzrIncarnationNote::Same:
            break;
    }
    if (!bUnique) {
        // Only the first entry with the command's first id is considered.
        QzrSentIterator it = matches.front().second;
        QzrSentCommand& entry = *it;
        pump(WindowKey(entry));
        uint32_t k = header.dwNumber;
        if (k >= entry.nPackets || !entry.pPackets[k].bSent)
            return;
        bool bNew = !entry.pPackets[k].bConfirmed;
        if (bNew)
            OnPacketConfirmed(entry, k);
        bool bAll = entry.MarkConfirmed(k);
        if (entry.nPackets > 1 && (entry.sentHeader.bOptions & Broadcast))
            bAll = NoteBroadcastConfirmer(it, addr, header.qwDataSize, k, bAll);
        if (bAll)
            Exclude(it, addr);
        else if (bNew && pStep)
            pStep->confirmedIn.push_back({entry.nTicket, k});
        else if (bNew)
            ResendSkipped(entry, k);
    } else {
        // A unique confirmation stands for every one-packet command of its code that asked
        // for it.
        for (const QzrDestination::Indexed& indexed : matches) {
            QzrSentIterator it = indexed.second;
            pump(WindowKey(*it));
            if (!it->pPackets[0].bConfirmed)
                OnPacketConfirmed(*it, 0);
            if (it->MarkConfirmed(0))
                Exclude(it, addr);
        }
    }
    for (uint32_t nKey : pumpKeys) {
        if (!pStep)
            AfterConfirmations(nKey);
        else if (std::find(pStep->pumpKeys.begin(), pStep->pumpKeys.end(), nKey) ==
                 pStep->pumpKeys.end())
            pStep->pumpKeys.push_back(nKey);
    }
}

void CQzrCore::AfterConfirmations(uint32_t nKey) {
    m_csSent.AssertHeld();
    RecoverStalledWindow(nKey);
    TransmitWaiting(nKey);
}

QzrIncarnationNote CQzrCore::NoteIncarnation(NetAddress addr, const QzrHeader& header,
                                             bool bInFlight) {
    m_csSent.AssertHeld();
    uint64_t qwIncarnation = header.qwDataSize;
    if (header.bOptions & Broadcast)
        return QzrIncarnationNote::Same;
    auto found = m_windows.find(addr.NetworkOrder());
    if (found == m_windows.end())
        return QzrIncarnationNote::Same;
    QzrDestination& destination = found->second;
    // A peer that carries none is never taken to have restarted; one known to carry one does
    // not stop doing so, so a confirmation without it is not the peer's.
    if (qwIncarnation == 0)
        return destination.qwIncarnation == 0 ? QzrIncarnationNote::Same
                                              : QzrIncarnationNote::Ignore;
    uint32_t dwNow = platform::GetTickCount();
    if (destination.qwIncarnation == qwIncarnation) {
        destination.dwIncarnationHeard = dwNow;
        return QzrIncarnationNote::Same;
    }
    if (!bInFlight)
        return QzrIncarnationNote::Ignore;
    std::deque<uint64_t>& retired = destination.retiredIncarnations;
    auto itRetired = std::find(retired.begin(), retired.end(), qwIncarnation);
    if (itRetired != retired.end()) {
        // Mostly a late confirmation of an incarnation that is gone. But the one taken for its
        // successor may itself have been the gone one, first heard through a late answer
        // reordered behind the new engine's first: that one falls silent while this one goes
        // on answering.
        if (platform::TickElapsed(dwNow, destination.dwIncarnationHeard) <= destination.Timeout())
            return QzrIncarnationNote::Ignore;
        retired.erase(itRetired);
    }
    uint64_t qwOld = destination.qwIncarnation;
    destination.qwIncarnation = qwIncarnation;
    destination.dwIncarnationHeard = dwNow;
    if (qwOld == 0)
        return QzrIncarnationNote::Same;
    retired.push_back(qwOld);
    if (retired.size() > MAX_RETIRED_INCARNATIONS)
        retired.pop_front();
    // The destination forgot what we sent it: a new numbering announces itself to it, and
    // whatever it confirmed of a command still stored (a large one half assembled) is sent
    // again, since it may have died with the old incarnation.
    Log([&](std::ostream& os) {
        os << "Destination " << addr << " has a new incarnation: its numbering starts again";
    });
    {
        CSingleLock sessions(m_csSessions);
        GetSession(addr, false).bSentTo = false;
    }
    for (auto& [dwFirstId, indexed] : destination.byFirstId) {
        QzrSentIterator it = indexed.second;
        QzrSentCommand& entry = *it;
        if (entry.sentHeader.bOptions & Broadcast)
            continue;
        for (uint32_t i = 0; i < entry.nNextUnsent; ++i)
            if (entry.pPackets[i].bConfirmed)
                ResendConfirmed(it, i, dwNow);
    }
    return QzrIncarnationNote::Changed;
}

void CQzrCore::ResendConfirmed(QzrSentIterator it, uint32_t i, uint32_t dwNow) {
    m_csSent.AssertHeld();
    it->MarkUnconfirmed(i);
    it->pPackets[i].dwLastSent = dwNow;
    QueueResend(it, i);
}

bool CQzrCore::NoteBroadcastConfirmer(QzrSentIterator it, NetAddress addr, uint64_t qwIncarnation,
                                      uint32_t k, bool bAll) {
    m_csSent.AssertHeld();
    QzrSentCommand& entry = *it;
    std::vector<QzrBroadcastConfirmer>& confirmers = entry.confirmers;
    auto byOrder = [](const QzrBroadcastConfirmer& a, const QzrBroadcastConfirmer& b) {
        return a.nConfirmed != b.nConfirmed ? a.nConfirmed < b.nConfirmed : a.nLast < b.nLast;
    };
    auto found = std::find_if(confirmers.begin(), confirmers.end(), [&](const auto& confirmer) {
        return confirmer.nAddr == addr.NetworkOrder() && confirmer.qwIncarnation == qwIncarnation;
    });
    if (found == confirmers.end()) {
        if (confirmers.size() >= QZR_MAX_BROADCAST_CONFIRMERS)
            confirmers.erase(std::min_element(confirmers.begin(), confirmers.end(), byOrder));
        confirmers.push_back(
            {addr.NetworkOrder(), qwIncarnation, std::vector<bool>(entry.nPackets, false), 0, 0});
        found = confirmers.end() - 1;
    }
    found->nLast = ++entry.nConfirmations;
    if (!found->packets[k]) {
        found->packets[k] = true;
        ++found->nConfirmed;
    }
    if (found->nConfirmed == entry.nPackets)
        return true;
    if (!bAll)
        return false;
    const QzrBroadcastConfirmer& leader =
        *std::max_element(confirmers.begin(), confirmers.end(), byOrder);
    uint32_t dwNow = platform::GetTickCount();
    for (uint32_t i = 0; i < entry.nPackets; ++i)
        if (!leader.packets[i])
            ResendConfirmed(it, i, dwNow);
    Log([&](std::ostream& os) {
        os << "Broadcast ";
        entry.sentHeader.Print(os)
            << " confirmed in parts by " << confirmers.size()
            << " receivers: what the one that confirmed most lacks is resent";
    });
    return false;
}

std::list<QzrSentCommand>::iterator CQzrCore::Exclude(std::list<QzrSentCommand>::iterator it,
                                                      NetAddress addr) {
    m_csSent.AssertHeld();
    QzrSentCommand& entry = *it;
    Log([&](std::ostream& os) {
        os << "Sent commands storage excluded entry ";
        entry.sentHeader.Print(os) << ", sent to " << addr;
    });
    // Queued once the entry is gone, so that whoever is told finds it gone.
    std::unique_ptr<ConfirmedDelivery> pConfirmed;
    if (entry.bNotify)
        pConfirmed = std::make_unique<ConfirmedDelivery>(entry.nTicket, entry.sentHeader.wCommand,
                                                         entry.pBuffer->m_nDataSize, entry.nPackets,
                                                         entry.addr, entry.bGivenUp);
    it = EraseSent(it);
    if (pConfirmed)
        QueueDelivery(pConfirmed.release(), DELIVERY_CONFIRMED);
    return it;
}

void CQzrCore::ResendSkipped(QzrSentCommand& entry, uint32_t k) {
    m_csSent.AssertHeld();
    if (entry.sentHeader.bOptions & NoResend)
        return;
    uint64_t nConfirmed = entry.pPackets[k].nSequence;
    // The destination's last transmission confirmed, with nothing more to send: no later
    // confirmation will come to overtake what is still missing, which would otherwise wait for a
    // probe (two round trips and 10 ms; on loopback a 64 MiB command took twice as long). What
    // was transmitted before it and is unconfirmed is lost, packets after k included; on a path
    // that reorders, a few packets at a command's end may go twice.
    QzrDestination& destination = WindowOf(WindowKey(entry));
    bool bLast = nConfirmed == destination.Transmissions() && destination.nWaiting == 0 &&
                 destination.resendsDue.empty();
    // A probe's packet: the copy before the probe may be what was confirmed, from a receiver
    // that fell behind, and what was sent after that copy may still come. Judged with the
    // confirmations that came with it, as the probe's answer (RecoverStalledWindow).
    if (entry.pPackets[k].bProbed) {
        if (bLast)
            destination.OnProbeAnswered(nConfirmed);
        return;
    }
    uint64_t nThreshold = bLast ? 1 : SKIP_THRESHOLD;
    uint32_t nEnd = bLast ? entry.nNextUnsent : k;
    for (uint32_t j = entry.nFirstUnconfirmed; j < nEnd; ++j) {
        QzrSentPacket& packet = entry.pPackets[j];
        // One out of flight has its retransmission queued already, or was given up.
        if (!packet.bSent || packet.bConfirmed || !packet.bInFlight ||
            nConfirmed <= packet.nSequence || nConfirmed - packet.nSequence < nThreshold)
            continue;
        OnLoss(entry, j);
        Resend(entry, j);
        // Its wait starts again with this transmission: counted from the lost one, the time-out
        // would find the retransmission due before its confirmation could be back.
        packet.dwLastSent = platform::GetTickCount();
    }
}

void CQzrCore::NoteOwnBroadcast(NetAddress addr, const QzrHeader& header) {
    if (!(m_addrBind == NetAddress::Any()))
        return;
    {
        CSingleLock sent(m_csSent);
        if (m_ownAddresses.count(addr.NetworkOrder()) != 0 ||
            platform::TickElapsed(platform::GetTickCount(), m_dwOwnAddressesRead) <
                OWN_ADDRESSES_PERIOD)
            return;
        auto window = m_windows.find(NetAddress::Broadcast().NetworkOrder());
        if (window == m_windows.end())
            return;
        bool bOurs = false;
        auto [first, last] = window->second.byFirstId.equal_range(header.FirstId());
        for (; first != last && !bOurs; ++first) {
            const QzrSentCommand& entry = *first->second.second;
            if (!(entry.sentHeader.bOptions & Broadcast) || entry.nPackets != header.dwCount ||
                header.dwNumber >= entry.nPackets)
                continue;
            bOurs = entry.HeaderOf(header.dwNumber) == header;
        }
        if (!bOurs)
            return;
    }
    // Anyone can send a copy of it: the system tells whether addr is ours.
    ReadOwnAddresses();
}

uint32_t CQzrCore::GetTimeout(NetAddress addr, bool bBroadcast) {
    uint32_t nKey = (bBroadcast ? NetAddress::Broadcast() : addr).NetworkOrder();
    CSingleLock sent(m_csSent);
    auto found = m_windows.find(nKey);
    return found != m_windows.end() ? found->second.Timeout() : m_timeouts.nDefaultTimeout;
}
