// The sender's view: progress of stored commands by ticket, and the figures of destinations.

#include <algorithm>

#include "qzr/qzr_core.h"

// Answers queries about stored commands and destinations by copying engine state into plain
// records. The lookups and copying run under m_csSent, so one record's numbers belong to the same
// moment, and callers get no reference into the engine's containers. An unknown ticket or key
// returns false and leaves the caller's record untouched; a null record pointer just asks whether
// the entry exists.
bool CQzrCore::GetProgress(uint64_t nTicket, QzrProgress* pProgress) {
    CSingleLock sent(m_csSent);
    auto found = m_sentByTicket.find(nTicket);
    if (found == m_sentByTicket.end())
        return false;
    const QzrSentCommand& entry = *found->second;
    if (pProgress) {
        pProgress->nPackets = entry.nPackets;
        pProgress->nConfirmedPackets = entry.nConfirmedPackets;
        // nNextUnsent is the index of the first packet not yet sent, so it doubles as a count: at
        // 3, packets 0 to 2 have gone out.
        pProgress->nSentPackets = entry.nNextUnsent;
        pProgress->nBytes = entry.pBuffer->m_nDataSize;
        pProgress->nConfirmedBytes = entry.nConfirmedBytes;
        pProgress->bGivenUp = entry.bGivenUp;
    }
    return true;
}

// Takes no lock itself: both callers hold m_csSent while the destination is read.
QzrPeerFigures CQzrCore::FiguresOf(uint32_t nKey, const QzrDestination& destination) {
    QzrPeerFigures figures;
    figures.addr = NetAddress::FromNetworkOrder(nKey);
    figures.nRttMicros = destination.SmoothRttMicros();
    figures.nMinRttMicros = destination.MinRttMicros();
    figures.nTimeout = destination.Timeout();
    figures.nWindow = destination.Window();
    figures.nInFlight = destination.InFlight();
    figures.nWaitingPackets = destination.nWaiting;
    figures.nRetransmissions = destination.nRetransmissions;
    figures.nLosses = destination.nLosses;
    return figures;
}

bool CQzrCore::GetPeerFigures(uint32_t nKey, QzrPeerFigures* pFigures) {
    CSingleLock sent(m_csSent);
    auto found = m_windows.find(nKey);
    if (found == m_windows.end())
        return false;
    if (pFigures)
        *pFigures = FiguresOf(nKey, found->second);
    return true;
}

std::vector<QzrPeerFigures> CQzrCore::AllPeerFigures() {
    std::vector<QzrPeerFigures> all;
    {
        CSingleLock sent(m_csSent);
        all.reserve(m_windows.size());
        for (const auto& [nKey, destination] : m_windows)
            all.push_back(FiguresOf(nKey, destination));
    }
    std::sort(all.begin(), all.end(), [](const QzrPeerFigures& a, const QzrPeerFigures& b) {
        return std::lexicographical_compare(a.addr.m_bytes, a.addr.m_bytes + 4, b.addr.m_bytes,
                                            b.addr.m_bytes + 4);
    });
    return all;
}
