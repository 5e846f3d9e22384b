// The server thread: receiving, checking and dispatching datagrams, and driving the resend check.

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
    auto* pShared = static_cast<std::shared_ptr<CQzrCore>*>(pArgument);
    std::shared_ptr<CQzrCore> pCore = std::move(*pShared);
    delete pShared;
    pCore->ServerLoop();
    return 0;
}

void CQzrCore::ServerLoop() {
    // Room for a packet of any size a sender may choose, whatever our own.
    std::vector<uint8_t> buffer(size_t{QZR_PACKET_DATA_LIMIT} + QZR_HEADER_SIZE);
    const uint32_t nPeriod = m_timeouts.nResendCheckPeriod;
    uint32_t dwLastCheck = platform::GetTickCount();
    uint32_t dwLastProbe = dwLastCheck;
    while (!m_bStop.IsSet()) {
        if (IsSuspended()) {
            m_bStop.SleepFor(m_timeouts.nSuspendPollPeriod);
            continue;
        }
        uint32_t dwPass = platform::GetTickCount();
        uint32_t nSinceCheck = platform::TickElapsed(dwPass, dwLastCheck);
        if (nSinceCheck > nPeriod) {
            dwLastCheck = platform::GetTickCount();
            ResendCommands();
            nSinceCheck = 0;
        }

        sockaddr_in from{};
        bool bTruncated = false;
        ssize_t nReceived = 0;
        bool bReceived = false;
        {
            CSingleLock lock(m_csReceive);
            if (platform::WaitReadable(m_sockReceive, 0) == 1) {
                nReceived = platform::ReceiveFrom(m_sockReceive, buffer.data(), buffer.size(),
                                                  &from, &bTruncated);
                bReceived = true;
            }
        }
        if (platform::TickElapsed(dwPass, dwLastProbe) >= PROBE_PERIOD) {
            dwLastProbe = dwPass;
            ProbeStalledWindows();
        }
        if (m_nPacedKeys.load() != 0)
            TransmitPaced();
        if (!bReceived) {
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
            continue;
        }
        NetAddress addrFrom(from);
        if (nReceived == platform::SOCKET_ERROR) {
            QueueError(NETERR_RECEIVE, 0, platform::LastError(), addrFrom);
            Log([](std::ostream& os) { os << "Network receiving error"; });
        } else if (bTruncated) {
            Log([&](std::ostream& os) {
                os << "Datagram from " << addrFrom << " longer than " << buffer.size()
                   << " bytes dropped";
            });
        } else {
            DispatchDatagram(buffer.data(), static_cast<size_t>(nReceived), addrFrom);
        }
    }
    void* pHandle = CThread::Current() ? CThread::Current()->Handle() : nullptr;
    Log([&](std::ostream& os) { os << "Server thread with handle " << pHandle << " stopped"; });
    CSingleLock lock(m_csServers);
    auto it = std::find(m_serverThreads.begin(), m_serverThreads.end(), CThread::Current());
    if (it != m_serverThreads.end())
        m_serverThreads.erase(it);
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

void CQzrCore::DispatchDatagram(const uint8_t* pData, size_t nBytes, NetAddress from) {
    if (nBytes < QZR_HEADER_SIZE)
        return;
    QzrHeader header = QzrHeader::Decode(pData);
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
    const uint8_t* pBody = pData + QZR_HEADER_SIZE;
    QzrJudgement after;
    QzrVerdict verdict;
    if (header.dwCount <= 1) {
        verdict = JudgeCommand(from, header, nullptr, &after);
        if (verdict == QzrVerdict::New)
            QueueDelivery(new CQzrDelivery(header.wCommand, static_cast<int64_t>(header.qwDataSize),
                                           from, pBody),
                          DELIVERY_COMMAND);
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
            QueueDelivery(pComplete, DELIVERY_COMMAND);
    }
    // A packet beyond a bound goes unconfirmed, as if lost. So does everything once the stop is
    // requested: the deliverers take nothing more, and what we confirm its sender counts as
    // delivered.
    if (verdict == QzrVerdict::Refused || m_bStop.IsSet())
        return;
    SendConfirmation(from, header, after.qwIncarnation);
    if (after.bRepeat)
        SendConfirmation(from, after.repeat, after.qwIncarnation);
}
