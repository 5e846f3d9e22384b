// Send: cutting a command into packets, storing it, and transmitting what fits in the window
// of its destination. The window's bookkeeping of its packets is here too; its rule (growth,
// loss, round trips) is in qzr_congestion.cpp.

#include <algorithm>
#include <iterator>

#include "qzr/platform/tick.h"
#include "qzr/qzr_core.h"

namespace {

// Commands of at most this many packets are served before longer ones.
constexpr uint32_t SHORT_COMMAND = 4;
// While this many packets to a key are in flight, a confirmation from it is never far off, and
// Send leaves a new command to the thread that takes that confirmation (LeaveToConfirmations).
constexpr uint32_t STREAM_FLIGHT = 4;
// Commands no longer than this are one packet whatever the path; a route whose MTU leaves less
// for data is not believed.
constexpr uint32_t PATH_PACKET_FLOOR = 1200;
// How often a destination's route MTU is asked for again (it may change: path MTU discovery).
constexpr uint32_t ROUTE_RECHECK_PERIOD = 10000;
// The IPv4 and UDP headers in front of every datagram.
constexpr uint32_t IP_AND_UDP = 20 + 8;

}  // namespace

QzrSentCommand::QzrSentCommand(NetAddress addrTo, CDataBuffer* pBuf, uint32_t nCount,
                               const QzrHeader& header)
    : addr(addrTo),
      pBuffer(pBuf),
      nPackets(nCount),
      pPackets(new QzrSentPacket[nCount]),
      sentHeader(header) {}

QzrSentCommand::~QzrSentCommand() {
    if (pBuffer && pBuffer->m_bAutoDelete)
        delete pBuffer;
}

bool QzrSentCommand::MarkConfirmed(uint32_t nPacket) {
    if (nPacket >= nPackets)
        return false;
    if (!pPackets[nPacket].bConfirmed) {
        pPackets[nPacket].bConfirmed = true;
        ++nConfirmedPackets;
        nConfirmedBytes += DataBytes(nPacket);
    }
    // Packets before nFirstUnconfirmed are known to be confirmed, so each is scanned once.
    while (nFirstUnconfirmed < nPackets && pPackets[nFirstUnconfirmed].bConfirmed)
        ++nFirstUnconfirmed;
    return nFirstUnconfirmed == nPackets;
}

void QzrSentCommand::MarkUnconfirmed(uint32_t nPacket) {
    if (nPacket >= nPackets || !pPackets[nPacket].bConfirmed)
        return;
    pPackets[nPacket].bConfirmed = false;
    --nConfirmedPackets;
    nConfirmedBytes -= DataBytes(nPacket);
    nFirstUnconfirmed = std::min(nFirstUnconfirmed, nPacket);
}

uint8_t* QzrSentCommand::Packet(uint32_t i) const {
    return pBuffer->m_pBuffer +
           uint64_t{i} * (uint64_t{pBuffer->m_nHeaderSize} + pBuffer->m_nSliceSize);
}

uint32_t QzrSentCommand::DataBytes(uint32_t i) const {
    if (i + 1 < nPackets)
        return nPacketData;
    return static_cast<uint32_t>(pBuffer->m_nDataSize - uint64_t{i} * nPacketData);
}

QzrHeader QzrSentCommand::HeaderOf(uint32_t i) const {
    QzrHeader header = sentHeader;
    header.dwNumber = i;
    header.dwId = sentHeader.dwId + i;
    header.wSize = static_cast<uint16_t>(QZR_HEADER_SIZE + DataBytes(i));
    return header;
}

size_t QzrSentCommand::DataPieces(uint32_t i, const uint8_t** ppPieces, size_t* pSizes) const {
    uint64_t nSlice = pBuffer->m_nSliceSize;
    uint64_t nPeriod = uint64_t{pBuffer->m_nHeaderSize} + nSlice;
    uint64_t nOffset = uint64_t{i} * nPacketData;
    uint64_t nLeft = DataBytes(i);
    size_t nPieces = 0;
    while (nLeft > 0 && nPieces < 2) {
        uint64_t nInSlice = nOffset % nSlice;
        uint64_t nTake = std::min(nLeft, nSlice - nInSlice);
        ppPieces[nPieces] =
            pBuffer->m_pBuffer + nOffset / nSlice * nPeriod + pBuffer->m_nHeaderSize + nInSlice;
        pSizes[nPieces++] = static_cast<size_t>(nTake);
        nOffset += nTake;
        nLeft -= nTake;
    }
    return nPieces;
}

void CQzrCore::AdjustOptions(QzrHeader& header) {
    if (header.dwCount > 1)
        header.bOptions = static_cast<uint8_t>(header.bOptions & ~UniqueCmd);
    header.bOptions = static_cast<uint8_t>(header.bOptions & ~StartSession);
}

bool CQzrCore::Send(CDataBuffer* pBuffer, uint16_t nCommand, NetAddress addr, uint8_t nOptions,
                    bool bKeepOnFailure, uint64_t* pTicket) {
    if (pTicket)
        *pTicket = 0;
    if (!pBuffer)
        return false;
    // A receiver takes a packet with bit 15 of its code for a confirmation, so such a command
    // could only end in a give-up.
    if (nCommand & QZR_CONFIRMATION) {
        Log([&](std::ostream& os) {
            os << "Command " << nCommand << " to " << addr
               << " refused: bit 15 of the code marks confirmations";
        });
        if (pBuffer->m_bAutoDelete)
            delete pBuffer;
        return false;
    }
    if (pBuffer->m_nHeaderSize != QZR_HEADER_SIZE || pBuffer->m_nSliceSize != m_nMaxPacketData) {
        Log([&](std::ostream& os) {
            os << "Command " << nCommand << " to " << addr << " refused: header gap "
               << pBuffer->m_nHeaderSize << " and slice " << pBuffer->m_nSliceSize
               << " do not fit packets of " << m_nMaxPacketData << " data bytes";
        });
        if (pBuffer->m_bAutoDelete)
            delete pBuffer;
        return false;
    }
    uint32_t nPacketData = PacketDataFor(addr, nOptions, pBuffer->m_nDataSize);
    uint32_t nData = pBuffer->m_nDataSize;
    auto nPackets =
        static_cast<uint32_t>(nData == 0 ? 1 : (uint64_t{nData} + nPacketData - 1) / nPacketData);
    bool bInPlace = nPacketData == pBuffer->m_nSliceSize;

    QzrHeader header;
    header.wCommand = nCommand;
    header.dwCount = nPackets;
    header.qwDataSize = pBuffer->m_nDataSize;
    header.bOptions = nOptions;
    AdjustOptions(header);
    QzrHeader first;
    {
        // Held across the whole command, so that no other command's ids come in between.
        CSingleLock sessions(m_csSessions);
        uint8_t bytes[QZR_HEADER_SIZE];
        for (uint32_t i = 0; i < nPackets; ++i) {
            AssignId(&header, addr);
            uint64_t nBytes = i + 1 < nPackets ? nPacketData : nData - uint64_t{i} * nPacketData;
            header.wSize = static_cast<uint16_t>(QZR_HEADER_SIZE + nBytes);
            header.dwNumber = i;
            // Packets cut at the buffer's slices leave from the buffer as they lie; others are
            // gathered at each transmission, their headers made from the first.
            if (bInPlace) {
                header.Encode(bytes);
                pBuffer->SetHeader(bytes, i);
            }
            if (i == 0)
                first = header;
        }
    }
    // Held while the command's packets go out, so that no other thread releases the entry (and
    // its buffer) under this transmission.
    CSingleLock sent(m_csSent);
    uint32_t dwNow = platform::GetTickCount();
    m_sentCommands.emplace_back(addr, pBuffer, nPackets, first);
    QzrSentIterator it = std::prev(m_sentCommands.end());
    QzrSentCommand& entry = *it;
    entry.bKeepOnFailure = bKeepOnFailure;
    entry.nPacketData = nPacketData;
    entry.dwWaitFrom = dwNow;
    for (uint32_t i = 0; i < nPackets; ++i) {
        entry.pPackets[i].dwFirstSent = dwNow;
        entry.pPackets[i].dwLastSent = dwNow;
    }
    m_nSentCount.store(m_sentCommands.size());
    uint32_t nKey = WindowKey(entry);
    QzrDestination& destination = WindowOf(nKey);
    uint64_t nOrder = ++m_nSendOrder;
    entry.nTicket = nOrder;
    entry.bNotify = pTicket != nullptr;
    m_sentByTicket.emplace(nOrder, it);
    // Before anything leaves: the notice may reach the receiver before Send returns.
    if (pTicket)
        *pTicket = nOrder;
    destination.byFirstId.emplace(first.dwId, QzrDestination::Indexed{nOrder, it});
    if (nPackets == 1 && (first.bOptions & UniqueCmd))
        destination.uniqueByCommand[first.wCommand].emplace_back(nOrder, it);
    if (nPackets > 0)
        WaitingQueue(destination, entry).push_back(it);
    destination.nWaiting += nPackets;
    if (LeaveToConfirmations(destination))
        return true;
    return TransmitWaiting(nKey, &entry);
}

bool CQzrCore::LeaveToConfirmations(const QzrDestination& destination) const {
    m_csSent.AssertHeld();
    // Commands sent back to back then wait together for the next confirmation, whose taker
    // transmits what the window lets go in one pass, rather than a system call each under the
    // lock the confirmations need. Only while a server role attends the socket: suspended, or
    // without server threads, nothing would take the confirmation. The resend check transmits
    // what waits too, should every packet in flight be lost.
    return destination.nFlightPackets >= STREAM_FLIGHT && !m_roles.empty() && !IsSuspended() &&
           !m_bStop.IsSet();
}

std::list<QzrSentIterator>& CQzrCore::WaitingQueue(QzrDestination& destination,
                                                   const QzrSentCommand& entry) {
    return entry.nPackets <= SHORT_COMMAND ? destination.waitingShort : destination.waitingLong;
}

uint32_t CQzrCore::WindowKey(const QzrSentCommand& entry) {
    return (entry.sentHeader.bOptions & Broadcast) ? NetAddress::Broadcast().NetworkOrder()
                                                   : entry.addr.NetworkOrder();
}

QzrDestination& CQzrCore::WindowOf(uint32_t nKey) {
    m_csSent.AssertHeld();
    auto [it, bNew] = m_windows.try_emplace(nKey);
    if (bNew)
        it->second.SetTimeouts(m_timeouts);
    return it->second;
}

uint32_t CQzrCore::PacketBytes(const QzrSentCommand& entry, uint32_t i) const {
    return QZR_HEADER_SIZE + entry.DataBytes(i);
}

uint32_t CQzrCore::PacketDataFor(NetAddress addr, uint8_t nOptions, uint32_t nDataSize) {
    // A receiver that places packets at its own packet size must get ours; only peers known to
    // take the size from the packet (their confirmations carry an incarnation) get packets cut
    // to the path, unless the owner says every peer is of this engine. A command that fits one
    // small packet is one packet either way.
    if (nDataSize <= PATH_PACKET_FLOOR)
        return m_nMaxPacketData;
    bool bBroadcast = (nOptions & Broadcast) != 0;
    uint32_t nKey = (bBroadcast ? NetAddress::Broadcast() : addr).NetworkOrder();
    CSingleLock sent(m_csSent);
    QzrDestination& destination = WindowOf(nKey);
    bool bPlacesByPacket =
        m_bPeersOfThisEngine.load() || (!bBroadcast && destination.qwIncarnation);
    if (!bPlacesByPacket)
        return m_nMaxPacketData;
    uint32_t nRouteMtu = RouteMtuOf(destination, addr);
    // What an IPv4 datagram of that size leaves for data, behind the IP, UDP and QZR headers.
    constexpr uint32_t OVERHEAD = IP_AND_UDP + QZR_HEADER_SIZE;
    if (nRouteMtu <= OVERHEAD + PATH_PACKET_FLOOR)
        return m_nMaxPacketData;
    return std::min<uint32_t>(m_nMaxPacketData, nRouteMtu - OVERHEAD);
}

uint32_t CQzrCore::RouteMtuOf(QzrDestination& destination, NetAddress addr) {
    m_csSent.AssertHeld();
    uint32_t dwNow = platform::GetTickCount();
    if (!destination.bRouteAsked ||
        platform::TickElapsed(dwNow, destination.dwRouteChecked) > ROUTE_RECHECK_PERIOD) {
        destination.bRouteAsked = true;
        destination.nRouteMtu =
            static_cast<uint32_t>(std::max(0, platform::RouteMtu(addr.ToSocketAddress(m_nPort))));
        destination.dwRouteChecked = dwNow;
    }
    return destination.nRouteMtu;
}

bool CQzrCore::TransmitPacket(const QzrSentCommand& entry, uint32_t i) {
    m_csSent.AssertHeld();
    if (entry.InPlace())
        return SendPacket(entry.Packet(i), entry.addr);
    const uint8_t* pPieces[2];
    size_t nSizes[2];
    size_t nPieces = entry.DataPieces(i, pPieces, nSizes);
    return SendPacket(entry.HeaderOf(i), pPieces, nSizes, nPieces, entry.addr);
}

void CQzrCore::TransmitFirst(QzrSentCommand& entry, uint32_t i) {
    m_csSent.AssertHeld();
    // Its own tick: the caller may have waited for m_csSent or walked a long way since its own.
    uint32_t dwNow = platform::GetTickCount();
    QzrSentPacket& packet = entry.pPackets[i];
    QzrWindow& window = WindowOf(WindowKey(entry));
    entry.nNextUnsent = i + 1;
    --window.nWaiting;
    packet.bSent = true;
    packet.dwFirstSent = dwNow;
    StartSchedule(entry, i, dwNow);
    EnterFlight(entry, i);
    StampTransmission(entry, i);
    BatchPacket(entry, i);
}

void CQzrCore::BatchPacket(const QzrSentCommand& entry, uint32_t i) {
    m_csSent.AssertHeld();
    // Only datagrams known to fit the route go in runs: the system refuses to cut a send into
    // datagrams larger than the route's MTU. Small commands ask for it too, so that commands
    // sent back to back leave in runs.
    uint32_t nRouteMtu = RouteMtuOf(WindowOf(WindowKey(entry)), entry.addr);
    bool bRun = nRouteMtu != 0 && PacketBytes(entry, i) + IP_AND_UDP <= nRouteMtu;
    if (entry.InPlace()) {
        const uint8_t* pPacket = entry.Packet(i);
        size_t nBytes = PacketBytes(entry, i);
        m_sendBatch.Add(entry.nTicket, i, entry.addr, nullptr, &pPacket, &nBytes, 1, bRun);
        return;
    }
    const uint8_t* pPieces[3] = {};
    size_t nSizes[3] = {};
    size_t nPieces = entry.DataPieces(i, pPieces + 1, nSizes + 1);
    QzrHeader header = entry.HeaderOf(i);
    m_sendBatch.Add(entry.nTicket, i, entry.addr, &header, pPieces, nSizes, 1 + nPieces, bRun);
}

bool CQzrCore::SendBatch(const QzrSentCommand* pOwn, bool* pOwnSent) {
    m_csSent.AssertHeld();
    if (m_sendBatch.Empty())
        return false;
    std::vector<uint64_t> dropped;
    std::vector<std::unique_ptr<CommandErrorDelivery>> errors;
    bool bFailed = false;
    bool bLog = m_pLog.load(std::memory_order_relaxed) != nullptr;
    // With a log stream every send has a call of its own, so that the lines name exactly what
    // the system was given.
    m_sendBatch.Send(
        m_sockSend, m_nPort, m_bSegmenting, !bLog,
        [&](uint64_t nTicket, uint32_t nPacket) {
            if (!bLog)
                return;
            const QzrSentCommand& entry = *m_sentByTicket.at(nTicket);
            Log([&](std::ostream& os) {
                os << "Send packet ";
                entry.HeaderOf(nPacket).Print(os) << " to " << entry.addr;
            });
        },
        [&](uint64_t nTicket, int nError) {
            bFailed = true;
            QzrSentCommand& entry = *m_sentByTicket.at(nTicket);
            if (&entry == pOwn)
                *pOwnSent = false;
            // One report per command, as for its first packet; the failed packets count as
            // sent and the resend check takes them up, unless the command is not to be kept.
            if (!entry.bFailureReported) {
                entry.bFailureReported = true;
                errors.push_back(CommandError(entry, NETERR_SEND, nError));
            }
            if (!entry.bKeepOnFailure)
                dropped.push_back(nTicket);
        });
    // Only now: the batch held pieces of their buffers.
    for (uint64_t nTicket : dropped)
        EraseSent(m_sentByTicket.at(nTicket));
    for (std::unique_ptr<CommandErrorDelivery>& pError : errors)
        QueueCommandError(std::move(pError));
    return bFailed;
}

void CQzrCore::EnterFlight(QzrSentCommand& entry, uint32_t i) {
    m_csSent.AssertHeld();
    QzrSentPacket& packet = entry.pPackets[i];
    if (packet.bInFlight)
        return;
    packet.bInFlight = true;
    QzrDestination& destination = WindowOf(WindowKey(entry));
    ++destination.nFlightPackets;
    destination.OnEnterFlight(PacketBytes(entry, i), platform::GetTickCount(),
                              !destination.resendsDue.empty());
    m_nPacketsInFlight.fetch_add(1);
}

bool CQzrCore::TransmitWaiting(uint32_t nKey, const QzrSentCommand* pOwn) {
    m_csSent.AssertHeld();
    QzrDestination& window = WindowOf(nKey);
    bool bOwnSent = true;
    // Retransmissions go before first transmissions.
    if (!ResendQueued(nKey, window))
        return bOwnSent;
    // Short commands go first, so that none waits behind the rest of a large one; then the
    // others, oldest first. An entry leaves its queue with its last first transmission. What
    // the window and the pacing let go now leaves in one batch; a failure ends the round.
    for (std::list<QzrSentIterator>* pQueue : {&window.waitingShort, &window.waitingLong}) {
        while (!pQueue->empty()) {
            QzrSentCommand& entry = *pQueue->front();
            if (!MayTransmit(nKey, window, PacketBytes(entry, entry.nNextUnsent))) {
                SendBatch(pOwn, &bOwnSent);
                return bOwnSent;
            }
            TransmitFirst(entry, entry.nNextUnsent);
            if (entry.nNextUnsent == entry.nPackets)
                pQueue->pop_front();
            if (m_sendBatch.Full() && SendBatch(pOwn, &bOwnSent))
                return bOwnSent;
        }
    }
    if (SendBatch(pOwn, &bOwnSent))
        return bOwnSent;
    if (window.HasRoom(QZR_HEADER_SIZE + PATH_PACKET_FLOOR))
        window.OnAppLimited();
    return bOwnSent;
}

bool CQzrCore::MayTransmit(uint32_t nKey, QzrDestination& destination, uint64_t nBytes) {
    m_csSent.AssertHeld();
    if (!destination.HasRoom(nBytes))
        return false;  // a confirmation makes room
    if (destination.PacingAllows(platform::GetTickMicros()))
        return true;
    if (!destination.bPaced) {
        destination.bPaced = true;
        m_pacedKeys.push_back(nKey);
        m_nPacedKeys.store(m_pacedKeys.size());
    }
    return false;
}

void CQzrCore::TransmitPaced() {
    CSingleLock sent(m_csSent);
    std::vector<uint32_t> keys;
    keys.swap(m_pacedKeys);
    m_nPacedKeys.store(0);
    for (uint32_t nKey : keys) {
        WindowOf(nKey).bPaced = false;
        TransmitWaiting(nKey);
    }
}

void CQzrCore::LeaveFlight(QzrSentCommand& entry, uint32_t i) {
    QzrSentPacket& packet = entry.pPackets[i];
    if (!packet.bInFlight)
        return;
    packet.bInFlight = false;
    QzrDestination& destination = WindowOf(WindowKey(entry));
    --destination.nFlightPackets;
    destination.OnLeaveFlight(PacketBytes(entry, i));
    m_nPacketsInFlight.fetch_sub(1);
}

void CQzrCore::StampTransmission(QzrSentCommand& entry, uint32_t i) {
    m_csSent.AssertHeld();
    QzrSentPacket& packet = entry.pPackets[i];
    packet.nSentMicros = platform::GetTickMicros();
    packet.nSequence = WindowOf(WindowKey(entry))
                           .OnTransmit(PacketBytes(entry, i), packet.nSentMicros, &packet.stamp);
}

void CQzrCore::OnPacketConfirmed(QzrSentCommand& entry, uint32_t i) {
    m_csSent.AssertHeld();
    QzrSentPacket& packet = entry.pPackets[i];
    QzrConfirmed confirmed;
    confirmed.nBytes = PacketBytes(entry, i);
    confirmed.nSequence = packet.nSequence;
    confirmed.bWasInFlight = packet.bInFlight;
    confirmed.nSentMicros = packet.nSentMicros;
    confirmed.stamp = packet.stamp;
    // Only a packet sent once and still in flight gives a round trip: one found lost meanwhile
    // may have waited out a stall or a new incarnation of its destination.
    uint64_t nNow = platform::GetTickMicros();
    if (!packet.bResent && packet.bInFlight && nNow > packet.nSentMicros)
        confirmed.nRttMicros = nNow - packet.nSentMicros;
    LeaveFlight(entry, i);
    WindowOf(WindowKey(entry)).OnConfirmed(confirmed, platform::GetTickCount(), nNow);
}

void CQzrCore::OnLoss(QzrSentCommand& entry, uint32_t i) {
    m_csSent.AssertHeld();
    const QzrSentPacket& packet = entry.pPackets[i];
    QzrDestination& destination = WindowOf(WindowKey(entry));
    ++destination.nLosses;
    destination.OnLoss(packet.nSequence, packet.bInFlight);
}

QzrSentIterator CQzrCore::EraseSent(QzrSentIterator it) {
    m_csSent.AssertHeld();
    QzrSentCommand& entry = *it;
    for (uint32_t i = 0; i < entry.nPackets; ++i)
        LeaveFlight(entry, i);
    QzrDestination& window = WindowOf(WindowKey(entry));
    window.nWaiting -= std::min<uint64_t>(window.nWaiting, entry.nPackets - entry.nNextUnsent);
    auto [first, last] = window.byFirstId.equal_range(entry.sentHeader.dwId);
    auto byId =
        std::find_if(first, last, [&](const auto& indexed) { return indexed.second.second == it; });
    if (byId != last)
        window.byFirstId.erase(byId);
    if (entry.nPackets == 1 && (entry.sentHeader.bOptions & UniqueCmd)) {
        auto unique = window.uniqueByCommand.find(entry.sentHeader.wCommand);
        if (unique != window.uniqueByCommand.end()) {
            std::list<QzrDestination::Indexed>& entries = unique->second;
            auto found = std::find_if(
                entries.begin(), entries.end(),
                [&](const QzrDestination::Indexed& indexed) { return indexed.second == it; });
            if (found != entries.end())
                entries.erase(found);
            if (entries.empty())
                window.uniqueByCommand.erase(unique);
        }
    }
    if (entry.nNextUnsent < entry.nPackets) {
        std::list<QzrSentIterator>& queue = WaitingQueue(window, entry);
        auto found = std::find(queue.begin(), queue.end(), it);
        if (found != queue.end())
            queue.erase(found);
    }
    m_sentByTicket.erase(entry.nTicket);
    auto next = m_sentCommands.erase(it);
    m_nSentCount.store(m_sentCommands.size());
    return next;
}
