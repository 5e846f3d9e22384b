// Serving the socket: receive steps, the checking and dispatch of datagrams, and the periodic
// resend check, probes and paced transmissions.

#include <algorithm>
#include <limits>
#include <vector>

#include "qzr/platform/tick.h"
#include "qzr/qzr_core.h"

namespace {

// How often a server thread looks for stalled windows while packets are in flight.
constexpr uint32_t PROBE_PERIOD = 5;

}  // namespace

unsigned CQzrCore::ServerThread(void* pArgument) {
    auto* pStart = static_cast<QzrThreadStart*>(pArgument);
    std::shared_ptr<CQzrCore> pCore = std::move(pStart->pCore);
    QzrServerRole* pRole = pStart->pRole;
    delete pStart;
    pCore->ThreadLoop(pRole);
    return 0;
}

bool CQzrCore::Serve(QzrServerRole& role) {
    const uint32_t nPeriod = m_timeouts.nResendCheckPeriod;
    while (!m_bStop.IsSet()) {
        if (IsSuspended()) {
            // Only taking in stops. The holder is a running thread of the pool, which goes on
            // delivering: with no deliverer running and none started while suspended, what it
            // queued before would otherwise wait for the resumption.
            if (!DeliverWaiting())
                m_bStop.SleepFor(m_timeouts.nSuspendPollPeriod);
            continue;
        }
        // The confirmations of a step whose taker left the role on its way to deliver: sent by
        // the follower that took the role, or by the taker once it took the role back.
        SendConfirmations(role.step);
        uint32_t dwPass = platform::GetTickCount();
        uint32_t nSinceCheck = platform::TickElapsed(dwPass, role.dwLastCheck);
        if (nSinceCheck > nPeriod) {
            role.dwLastCheck = platform::GetTickCount();
            ResendCommands();
            nSinceCheck = 0;
        }
        size_t nTaken = ReceiveStep(role);
        if (role.step.bQueued) {
            role.step.bQueued = false;
            // The step's commands are delivered by this thread, which then takes the role back
            // unless an idle deliverer took it to serve on meanwhile; their confirmations
            // follow, so the receiver is called one system call sooner. With no deliverer idle
            // they wait for the pool like any other delivery.
            if (HandOff(role))
                return true;
            WakeManager();
        }
        SendConfirmations(role.step);
        if (platform::TickElapsed(dwPass, role.dwLastProbe) >= PROBE_PERIOD) {
            role.dwLastProbe = dwPass;
            ProbeStalledWindows();
        }
        if (m_nPacedKeys.load() != 0)
            TransmitPaced();
        if (nTaken == 0) {
            // Nothing waiting: sleep until a datagram comes, the next resend check is due or
            // the stop is requested, whichever is first; while packets are in flight, look at
            // stalled windows meanwhile.
            uint32_t nWait = nPeriod - std::min(nPeriod, nSinceCheck) + 1;
            if (m_nPacketsInFlight.load() != 0)
                nWait = std::min(nWait, PROBE_PERIOD);
            // Packets held back by their pacing are due within about a millisecond.
            if (m_nPacedKeys.load() != 0)
                nWait = 1;
            platform::WaitReadable(m_sockReceive, nWait, &m_bStop);
        }
    }
    return false;
}

size_t CQzrCore::ReceiveStep(QzrServerRole& role) {
    CQzrReceiveBatch& batch = role.batch;
    QzrReceiveStep& step = role.step;
    int nTaken;
    {
        // The regions where datagrams may land are parts of a large command's block: they stay
        // reserved, under m_csLarge, until whatever landed there is placed or copied out.
        CSingleLock large(m_csLarge);
        size_t nPerSlot = role.nCoalesced;
        size_t nRegions = LandingRegions(role.regions, &nPerSlot);
        batch.Prepare(role.regions.data(), nRegions, nPerSlot);
        {
            CSingleLock receive(m_csReceive);
            nTaken =
                platform::ReceiveDatagrams(m_sockReceive, batch.Slots(), CQzrReceiveBatch::SLOTS);
        }
        if (nTaken > 0) {
            role.nCoalesced = batch.CoalescedIn(0);
            batch.TakeInPlace(static_cast<size_t>(nTaken), [&](const uint8_t* pHeader,
                                                               size_t nRegion, const uint8_t* pData,
                                                               size_t nData, NetAddress from) {
                QzrHeader header = QzrHeader::Decode(pHeader);
                if (!LandsInRegion(header, from, nRegion))
                    return false;
                DispatchPacket(header, pData, QZR_HEADER_SIZE + nData, from, &step);
                return true;
            });
        }
        EndLanding();
    }
    if (nTaken == platform::SOCKET_ERROR) {
        QueueError(NETERR_RECEIVE, 0, platform::LastError(), NetAddress(sockaddr_in{}));
        Log([](std::ostream& os) { os << "Network receiving error"; });
        return 0;
    }
    batch.ForEachRest(static_cast<size_t>(nTaken),
                      [&](const uint8_t* pData, size_t nBytes, NetAddress from, bool bTruncated) {
                          if (!bTruncated) {
                              DispatchDatagram(pData, nBytes, from, &step);
                              return;
                          }
                          Log([&](std::ostream& os) {
                              os << "Datagram from " << from << " longer than "
                                 << CQzrReceiveBatch::SLOT_BYTES << " bytes dropped";
                          });
                      });
    TransmitStep(step);
    return static_cast<size_t>(nTaken);
}

void CQzrCore::TransmitStep(QzrReceiveStep& step) {
    if (step.confirmationsIn.empty() && step.pumpKeys.empty())
        return;
    CSingleLock sent(m_csSent);
    for (const QzrReceiveStep::Received& received : step.confirmationsIn)
        ProcessConfirmation(received.from, received.header, &step);
    step.confirmationsIn.clear();
    for (const QzrReceiveStep::Confirmed& confirmed : step.confirmedIn) {
        // A command the step confirmed whole has left the storage.
        auto found = m_sentByTicket.find(confirmed.nTicket);
        if (found != m_sentByTicket.end())
            ResendSkipped(*found->second, confirmed.nPacket);
    }
    step.confirmedIn.clear();
    for (uint32_t nKey : step.pumpKeys)
        AfterConfirmations(nKey);
    step.pumpKeys.clear();
}

const char* CQzrCore::CheckPacket(const QzrHeader& header, size_t nBytes) const {
    if (nBytes > size_t{QZR_HEADER_SIZE} + QZR_PACKET_DATA_LIMIT)
        return "longer than a packet";
    if (header.wSize != nBytes)
        return "wSize differs from the datagram's length";
    if (header.IsConfirmation())
        return nBytes == QZR_HEADER_SIZE ? nullptr : "a confirmation that carries data";
    if (header.qwDataSize > std::numeric_limits<uint32_t>::max())
        return "data size beyond 32 bits";
    uint64_t nData = nBytes - QZR_HEADER_SIZE;
    if (header.dwCount <= 1) {
        if (header.dwNumber != 0)
            return "packet number not below the packet count";
        if (header.qwDataSize != nData)
            return "data size differs from the data that arrived";
        return nullptr;
    }
    if (header.dwNumber >= header.dwCount)
        return "packet number not below the packet count";
    // Senders cut commands to fit their path: the packet tells its command's packet size, which
    // every packet of the command must agree on (checked where it is assembled).
    uint64_t nSlice = header.PacketData();
    if (nSlice == 0)
        return "slice does not fit the command's data";
    if (header.qwDataSize <= (header.dwCount - uint64_t{1}) * nSlice ||
        header.qwDataSize > header.dwCount * nSlice)
        return "data size does not fit the packet count";
    return nullptr;
}

void CQzrCore::DispatchDatagram(const uint8_t* pData, size_t nBytes, NetAddress from,
                                QzrReceiveStep* pStep) {
    if (nBytes < QZR_HEADER_SIZE)
        return;
    DispatchPacket(QzrHeader::Decode(pData), pData + QZR_HEADER_SIZE, nBytes, from, pStep);
}

void CQzrCore::DispatchPacket(const QzrHeader& header, const uint8_t* pBody, size_t nBytes,
                              NetAddress from, QzrReceiveStep* pStep) {
    Log([&](std::ostream& os) {
        os << "Packet ";
        header.Print(os) << " have been received from " << from;
    });
    if (const char* pReason = CheckPacket(header, nBytes)) {
        Log([&](std::ostream& os) {
            os << "Malformed packet ";
            header.Print(os) << " from " << from << " dropped: " << pReason;
        });
        return;
    }
    if (header.IsConfirmation()) {
        if (pStep)
            pStep->confirmationsIn.push_back({header, from});
        else
            ProcessConfirmation(from, header);
        return;
    }
    // Unconfirmed, the packet comes again on its sender's schedule, which with its shrunk
    // window holds back a sender faster than our receiver; nothing is taken in meanwhile.
    if (m_nQueuedCommandBytes.load() >= m_nDeliveryBacklogLimit.load()) {
        Log([&](std::ostream& os) {
            os << "Packet ";
            header.Print(os) << " from " << from << " dropped: deliveries waiting for the receiver";
        });
        return;
    }
    if (header.bOptions & Broadcast)
        NoteOwnBroadcast(from, header);
    QzrJudgement after;
    QzrVerdict verdict;
    if (header.dwCount <= 1) {
        verdict = JudgeCommand(from, header, nullptr, &after);
        if (verdict == QzrVerdict::New)
            QueueReceived(new CQzrDelivery(header.wCommand, static_cast<int64_t>(header.qwDataSize),
                                           from, pBody),
                          pStep);
        if (!after.evicted.empty()) {
            CSingleLock large(m_csLarge);
            DropLargeCommands(after.evicted);
        }
    } else {
        // Judged and placed in one step, so that two copies of one packet taken in by two
        // server threads cannot both count, nor one claim a place the other then fills.
        CQzrDelivery* pComplete = nullptr;
        {
            CSingleLock large(m_csLarge);
            verdict = JudgeCommand(
                from, header,
                [&](uint64_t nNumbering) {
                    return PlaceLargeCommandPart(from, header, pBody, nNumbering, &pComplete);
                },
                &after);
            DropLargeCommands(after.evicted);
        }
        if (pComplete)
            QueueReceived(pComplete, pStep);
    }
    // A packet beyond a bound goes unconfirmed, as if lost. So does everything once the stop is
    // requested: the deliverers take nothing more, and what we confirm its sender counts as
    // delivered.
    if (verdict == QzrVerdict::Refused || m_bStop.IsSet())
        return;
    SendConfirmation(from, header, after.qwIncarnation, pStep);
    if (after.bRepeat)
        SendConfirmation(from, after.repeat, after.qwIncarnation, pStep);
}

void CQzrCore::QueueReceived(CQzrDelivery* pRecord, QzrReceiveStep* pStep) {
    QueueDelivery(pRecord, DELIVERY_COMMAND, pStep == nullptr);
    if (pStep)
        pStep->bQueued = true;
}
