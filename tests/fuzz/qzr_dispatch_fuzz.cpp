// Feeds arbitrary datagrams, one or many in a row and from several senders, into an engine's
// reception: header checks, the duplicate test, large command assembly and confirmations.
// The engine has no server thread, so the network stays out; it has sent a few commands of its
// own first, so that confirmations have something to match.
//
// Input: records, each one byte of kind and sender, then
//   kind 0, 2, 3: a datagram: two bytes of length (little-endian), then that many bytes;
//   kind 1: a confirmation of one of the engine's sent commands: three bytes (which command,
//           which packet, option bits to flip), the rest of the header taken from the command.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qzr/foundation/data_buffer.h"
#include "qzr/foundation/receiver.h"
#include "qzr/qzr_core.h"

namespace {

constexpr uint16_t FUZZ_PACKET_DATA = 64;  // small packets: large commands in small inputs
constexpr uint16_t FUZZ_PORT = 47999;

const NetAddress SENDERS[4] = {NetAddress(127, 0, 0, 2), NetAddress(127, 0, 0, 3),
                               NetAddress(10, 1, 2, 3), NetAddress(127, 0, 0, 1)};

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
    CQzrCore& core = engine.Core();
    CSingleLock lock(core.m_csSent);
    std::vector<QzrHeader> headers;
    for (const QzrSentCommand& entry : core.m_sentCommands)
        headers.push_back(entry.sentHeader);
    return headers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static CTouchingReceiver s_receiver;
    QzrTimeouts timeouts;
    timeouts.nStopPollPeriod = 1;
    timeouts.nStopWaitTime = 1000;
    CQzrProtocol engine(&s_receiver, FUZZ_PORT, 0, &timeouts, nullptr, FUZZ_PACKET_DATA, 2,
                        NetAddress(127, 0, 0, 1), 0);
    SendOwn(engine, 10, 1, SENDERS[0], UniqueCmd);
    SendOwn(engine, 200, 2, SENDERS[1], 0);
    SendOwn(engine, 0, 3, NetAddress(127, 255, 255, 255), Broadcast);
    SendOwn(engine, 130, 4, SENDERS[2], NoResend | DelAfterError);
    SendOwn(engine, 5, 1, SENDERS[0], UniqueCmd);

    std::vector<uint8_t> datagram;
    size_t nAt = 0;
    while (nAt < nSize) {
        uint8_t bKind = pData[nAt++];
        NetAddress from = SENDERS[bKind & 3];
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
        engine.DispatchDatagram(datagram.data(), datagram.size(), from);
    }
    return 0;
}
