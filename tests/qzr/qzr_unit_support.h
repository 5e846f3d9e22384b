#pragma once
// Helpers for the engine's unit tests: an engine without server threads (nothing reaches it from
// the network except through DispatchDatagram), datagrams built by hand, packets made due by
// hand, and buffers that tell when they are deleted.

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "qzr/foundation/data_buffer.h"
#include "qzr/platform/tick.h"
#include "qzr/qzr_test_access.h"
#include "short_timeouts.h"
#include "test_addresses.h"
#include "tools/log_capture.h"
#include "tools/recording_receiver.h"
#include "tools/wait_until.h"

constexpr uint16_t UNIT_PACKET_DATA = 1000;

// One engine at address 1 of its own group; peers are the group's other addresses.
struct CUnitEngine {
    explicit CUnitEngine(uint16_t nMaxDeliverers = 4, const QzrTimeouts& given = ShortTimeouts(),
                         uint16_t nMaxPacketData = UNIT_PACKET_DATA, uint16_t nServers = 0)
        : timeouts(given),
          engine(&receiver, TEST_PORT, nServers, &this->timeouts, &log, nMaxPacketData,
                 nMaxDeliverers, addrs[1]) {
        engine.m_bSuspended = false;
    }
    CQzrCore& Core() { return QzrCore(engine); }
    NetAddress Self() const { return addrs[1]; }
    NetAddress Peer(unsigned n = 2) const { return addrs[n]; }

    CTestAddresses addrs;
    QzrTimeouts timeouts;
    CRecordingReceiver receiver;
    CLogCapture log;
    CQzrProtocol engine;
};

// A session time-out long enough that nothing is due unless made due by hand, however slowly
// the test runs.
inline QzrTimeouts LongWait() {
    QzrTimeouts timeouts = ShortTimeouts();
    timeouts.nDefaultTimeout = 60000;
    return timeouts;
}

// Makes every sent, unconfirmed packet due at the next resend check.
inline void MakeDue(CUnitEngine& unit) {
    CQzrCore& core = unit.Core();
    CSingleLock lock(core.m_csSent);
    for (QzrSentCommand& entry : core.m_sentCommands)
        for (uint32_t i = 0; i < entry.nPackets; ++i) {
            QzrSentPacket& packet = entry.pPackets[i];
            uint32_t nWait = core.GetTimeout(entry.addr, false) * packet.nBackoff;
            packet.dwLastSent = platform::GetTickCount() - nWait - 1;
        }
}

inline QzrHeader CommandHeader(uint32_t dwId, uint32_t dwNumber = 0, uint32_t dwCount = 1,
                               uint64_t qwDataSize = 0, uint8_t bOptions = 0,
                               uint16_t wCommand = 1) {
    return QzrHeader{static_cast<uint16_t>(QZR_HEADER_SIZE),
                     wCommand,
                     dwNumber,
                     dwCount,
                     dwId,
                     qwDataSize,
                     bOptions};
}

// The header followed by nBytes data bytes of value bFill; wSize is set to fit unless given.
inline std::vector<uint8_t> Datagram(QzrHeader header, size_t nBytes = 0, uint8_t bFill = 0xA5,
                                     bool bFitSize = true) {
    std::vector<uint8_t> bytes(QZR_HEADER_SIZE + nBytes, bFill);
    if (bFitSize)
        header.wSize = static_cast<uint16_t>(bytes.size());
    header.Encode(bytes.data());
    return bytes;
}

inline QzrHeader ConfirmationOf(QzrHeader header) {
    header.wCommand = static_cast<uint16_t>(header.wCommand | QZR_CONFIRMATION);
    header.wSize = QZR_HEADER_SIZE;
    header.qwDataSize = 0;
    return header;
}

inline void Dispatch(CQzrProtocol& engine, const std::vector<uint8_t>& datagram, NetAddress from) {
    QzrCore(engine).DispatchDatagram(datagram.data(), datagram.size(), from);
}

// The confirmations of the given packets of the command whose packet 0 is `first`, from `from`
// and carrying qwIncarnation, taken in as one receive step and processed at its end.
inline void ConfirmInOneStep(CQzrProtocol& engine, QzrHeader first,
                             const std::vector<uint32_t>& packets, NetAddress from,
                             uint64_t qwIncarnation = 0) {
    QzrReceiveStep step;
    for (uint32_t nPacket : packets) {
        QzrHeader header = first;
        header.dwNumber = nPacket;
        header.dwId += nPacket;
        QzrHeader confirmation = ConfirmationOf(header);
        confirmation.qwDataSize = qwIncarnation;
        std::vector<uint8_t> datagram = Datagram(confirmation);
        QzrCore(engine).DispatchDatagram(datagram.data(), datagram.size(), from, &step);
    }
    QzrCore(engine).TransmitStep(step);
}

// A buffer laid out for the engine that raises *pDeleted when it is destroyed.
class CWatchedBuffer : public CDataBuffer {
public:
    CWatchedBuffer(uint32_t nDataSize, bool bAutoDelete, std::atomic<bool>* pDeleted,
                   uint32_t nHeaderSize = QZR_HEADER_SIZE, uint32_t nSliceSize = UNIT_PACKET_DATA)
        : CDataBuffer(nDataSize, bAutoDelete, nHeaderSize, nSliceSize), m_pDeleted(pDeleted) {}
    ~CWatchedBuffer() override { m_pDeleted->store(true); }

private:
    std::atomic<bool>* m_pDeleted;
};

// The headers of a stored command, read back from its buffer.
inline std::vector<QzrHeader> StoredHeaders(const QzrSentCommand& entry) {
    std::vector<QzrHeader> headers;
    for (uint32_t i = 0; i < entry.nPackets; ++i)
        headers.push_back(QzrHeader::Decode(entry.Packet(i)));
    return headers;
}
