// Feeds arbitrary datagrams, one or many in a row and from up to 64 senders, into an engine's
// reception: header checks, the duplicate test, large command assembly and confirmations.
// The engine has no server thread, so the network stays out; it keeps a few commands of its own
// stored, so that confirmations have something to match. One engine serves every input: making
// one per input cost most of the run's time, and what inputs leave behind (sessions, numberings,
// half-built commands, the bounds reached) is the state that sequences of hostile datagrams
// work on.
//
// Input: records, each one byte of kind (bits 2-3) and sender (bits 0-1 and 4-7), then
//   kind 0, 2, 3: a datagram: two bytes of length (little-endian), then that many bytes;
//   kind 1: a confirmation of one of the engine's sent commands: three bytes (which command,
//           which packet, option bits to flip), the rest of the header taken from the command.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qzr/foundation/data_buffer.h"
#include "qzr/foundation/receiver.h"
#include "qzr/qzr_test_access.h"

namespace {

constexpr uint16_t FUZZ_PACKET_DATA = 64;  // small packets: large commands in small inputs
constexpr uint16_t FUZZ_PORT = 47999;

constexpr size_t OWN_COMMANDS = 5;

// The first four senders as ever (the seed corpus names them), then 60 more on another subnet.
NetAddress Sender(uint8_t bKind) {
    static const NetAddress FIRST[4] = {NetAddress(127, 0, 0, 2), NetAddress(127, 0, 0, 3),
                                        NetAddress(10, 1, 2, 3), NetAddress(127, 0, 0, 1)};
    unsigned nIndex = (bKind & 3u) | (unsigned{bKind} >> 4) << 2;
    return nIndex < 4 ? FIRST[nIndex] : NetAddress(10, 9, 0, static_cast<uint8_t>(nIndex));
}

class CTouchingReceiver : public CReceiver {
public:
    void OnReceive(CDelivery* pRecord) override {
        auto* pCommand = static_cast<CQzrDelivery*>(pRecord);
        for (int64_t i = 0; i < pCommand->m_nSize; ++i)
            m_nSum += pCommand->m_pData[i];
    }
    void OnError(ErrorDelivery*) override {}
    uint64_t m_nSum = 0;
};

void SendOwn(CQzrProtocol& engine, uint32_t nSize, uint16_t nCommand, NetAddress addr,
             uint8_t nOptions) {
    auto* pBuffer = new CDataBuffer(nSize, true, QZR_HEADER_SIZE, FUZZ_PACKET_DATA);
    engine.Send(pBuffer, nCommand, addr, nOptions, true);
}

// The sent headers (packet 0) of the engine's stored commands, oldest first.
std::vector<QzrHeader> SentHeaders(CQzrProtocol& engine) {
    CQzrCore& core = QzrCore(engine);
    CSingleLock lock(core.m_csSent);
    std::vector<QzrHeader> headers;
    for (const QzrSentCommand& entry : core.m_sentCommands)
        headers.push_back(entry.sentHeader);
    return headers;
}

// The engine's own commands, sent again whenever inputs had them confirmed.
void StoreOwnCommands(CQzrProtocol& engine) {
    if (engine.SentCommandCount() >= OWN_COMMANDS)
        return;
    SendOwn(engine, 10, 1, Sender(0), UniqueCmd);
    SendOwn(engine, 200, 2, Sender(1), 0);
    SendOwn(engine, 0, 3, NetAddress(127, 255, 255, 255), Broadcast);
    SendOwn(engine, 130, 4, Sender(2), NoResend | DelAfterError);
    SendOwn(engine, 5, 1, Sender(0), UniqueCmd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static CTouchingReceiver s_receiver;
    static const QzrSettings s_settings = [] {
        QzrSettings settings;
        settings.nPort = FUZZ_PORT;
        settings.addrLocal = NetAddress(127, 0, 0, 1);
        settings.nServers = 0;
        settings.nMaxPacketData = FUZZ_PACKET_DATA;
        settings.nMaxDeliverers = 2;
        settings.timeouts.nStopWaitTime = 1000;
        settings.nReceiveBuffer = 0;
        return settings;
    }();
    static CQzrProtocol engine(&s_receiver, s_settings);
    // Resumed, so that the deliverers drain what inputs complete and the backlog bound is not
    // reached for good.
    engine.Resume();
    StoreOwnCommands(engine);

    std::vector<uint8_t> datagram;
    size_t nAt = 0;
    while (nAt < nSize) {
        uint8_t bKind = pData[nAt++];
        NetAddress from = Sender(bKind);
        if (((bKind >> 2) & 3) == 1) {
            if (nSize - nAt < 3)
                break;
            std::vector<QzrHeader> sent = SentHeaders(engine);
            if (sent.empty()) {
                nAt += 3;
                continue;
            }
            QzrHeader header = sent[pData[nAt] % sent.size()];
            header.dwNumber = pData[nAt + 1];
            header.dwId += header.dwNumber;
            header.bOptions ^= pData[nAt + 2];
            header.wCommand |= QZR_CONFIRMATION;
            header.wSize = QZR_HEADER_SIZE;
            header.qwDataSize = 0;
            nAt += 3;
            datagram.assign(QZR_HEADER_SIZE, 0);
            header.Encode(datagram.data());
        } else {
            if (nSize - nAt < 2)
                break;
            size_t nLength = pData[nAt] | size_t{pData[nAt + 1]} << 8;
            nAt += 2;
            nLength = std::min(nLength, nSize - nAt);
            // An exact copy, so that the sanitizer sees any read beyond the datagram.
            datagram.assign(pData + nAt, pData + nAt + nLength);
            nAt += nLength;
        }
        QzrCore(engine).DispatchDatagram(datagram.data(), datagram.size(), from);
    }
    return 0;
}
