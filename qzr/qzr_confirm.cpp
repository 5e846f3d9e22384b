// Confirmations: marking sent packets, excluding finished commands, and the session time-out.

#include <algorithm>

#include "platform/tick.h"
#include "qzr/qzr_protocol.h"

namespace {

// A packet still unconfirmed when one of its command sent this many transmissions after it is
// confirmed counts as lost: enough to ride out some reordering on the way.
constexpr uint32_t SKIP_THRESHOLD = 3;

}  // namespace

void CQzrCore::ProcessConfirmation(NetAddress addr, const QzrHeader& header) {
    bool bUnique = (header.bOptions & UniqueCmd) && header.dwCount <= 1;
    uint32_t dwNow = platform::GetTickCount();
    CSingleLock sent(m_csSent);
    // Our own copy of a broadcast, confirmed by ourselves, says nothing about other hosts.
    bool bFromSelf = m_ownAddresses.count(addr.NetworkOrder()) != 0;
    bool bPump = false;
    uint32_t nPumpKey = 0;
    for (auto it = m_sentCommands.begin(); it != m_sentCommands.end();) {
        QzrSentCommand& entry = *it;
        const QzrHeader& first = entry.sentHeader;
        bool bBroadcast = (first.bOptions & Broadcast) != 0;
        if ((!(entry.addr == addr) && !bBroadcast) || (bBroadcast && bFromSelf)) {
            ++it;
            continue;
        }
        if (!bUnique) {
            if (first.dwId != header.FirstId()) {
                ++it;
                continue;
            }
            uint32_t k = header.dwNumber;
            bool bNew = k < entry.nPackets && !entry.pPackets[k].bConfirmed;
            if (bNew)
                OnPacketConfirmed(entry, k);
            bPump = true;
            nPumpKey = WindowKey(entry);
            if (entry.MarkConfirmed(k))
                Exclude(it, addr);
            else if (bNew)
                ResendSkipped(entry, k);
            break;
        }
        // A unique confirmation stands for any one-packet command of its code that asked for it.
        if ((first.wCommand ^ header.wCommand) == QZR_CONFIRMATION && entry.nPackets == 1 &&
            (first.bOptions & UniqueCmd)) {
            if (!entry.pPackets[0].bConfirmed)
                OnPacketConfirmed(entry, 0);
            bPump = true;
            nPumpKey = WindowKey(entry);
            if (entry.MarkConfirmed(0)) {
                it = Exclude(it, addr);
                continue;
            }
        }
        ++it;
    }
    if (bPump)
        TransmitWaiting(nPumpKey, dwNow);
}

std::list<QzrSentCommand>::iterator CQzrCore::Exclude(std::list<QzrSentCommand>::iterator it,
                                                      NetAddress addr) {
    QzrSentCommand& entry = *it;
    uint32_t dwSample =
        platform::TickElapsed(platform::GetTickCount(), entry.pPackets[0].dwFirstSent) *
        m_timeouts.nRttFactor;
    SetTimeout(entry.addr, (entry.sentHeader.bOptions & Broadcast) != 0, dwSample);
    Log([&](std::ostream& os) {
        os << "Sent commands storage excluded entry ";
        entry.sentHeader.Print(os) << ", sent to " << addr;
    });
    return EraseSent(it);
}

void CQzrCore::ResendSkipped(QzrSentCommand& entry, uint32_t k) {
    if (entry.sentHeader.bOptions & NoResend)
        return;
    uint32_t nConfirmed = entry.pPackets[k].nSequence;
    for (uint32_t j = entry.nFirstUnconfirmed; j < k; ++j) {
        QzrSentPacket& packet = entry.pPackets[j];
        if (!packet.bSent || packet.bConfirmed ||
            static_cast<int32_t>(nConfirmed - packet.nSequence) <
                static_cast<int32_t>(SKIP_THRESHOLD))
            continue;
        OnLoss(entry, j);
        Resend(entry, j);
    }
}

void CQzrCore::NoteOwnBroadcast(NetAddress addr, const QzrHeader& header) {
    CSingleLock sent(m_csSent);
    for (const QzrSentCommand& entry : m_sentCommands) {
        const QzrHeader& first = entry.sentHeader;
        if (!(first.bOptions & Broadcast) || first.dwId != header.FirstId() ||
            entry.nPackets != header.dwCount || header.dwNumber >= entry.nPackets)
            continue;
        if (QzrHeader::Decode(entry.Packet(header.dwNumber)) == header) {
            m_ownAddresses.insert(addr.NetworkOrder());
            return;
        }
    }
}

uint32_t CQzrCore::GetTimeout(NetAddress addr, bool bBroadcast) {
    uint32_t dwTimeout;
    {
        CSingleLock lock(m_csSessions);
        dwTimeout = GetSession(addr, bBroadcast).dwTimeout;
    }
    return dwTimeout != 0 ? dwTimeout : m_timeouts.nDefaultTimeout;
}

void CQzrCore::SetTimeout(NetAddress addr, bool bBroadcast, uint32_t dwTimeout) {
    CSingleLock lock(m_csSessions);
    QzrSession& session = GetSession(addr, bBroadcast);
    if (session.dwTimeout == 0)
        session.dwTimeout = dwTimeout;
}
