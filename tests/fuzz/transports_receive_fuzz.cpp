// The receive steps of the TCP and UDP transports, fed with arbitrary input: the storage in
// which a TCP connection's bytes collect, under a small limit, and the record a UDP receive
// result becomes.
//
// Input: byte 0 picks the step. Step 0 (TCP): the rest is chunks, each one byte of length then
// that many bytes, appended in turn. Step 1 (UDP): bytes 1-2 are a receive result (signed,
// little-endian), byte 3 the truncation flag and an error code, the rest the datagram.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qzr/foundation/deliveries.h"
#include "qzr/transports/tcp_protocol.h"
#include "qzr/transports/udp_protocol.h"

namespace {

constexpr uint64_t FUZZ_LIMIT = 1000;

void Check(bool bCondition) {
    if (!bCondition)
        std::abort();
}

void FuzzTcpStorage(const uint8_t* pData, size_t nSize) {
    CReceiveStorage storage(FUZZ_LIMIT);
    std::vector<uint8_t> expected;
    size_t nAt = 0;
    while (nAt < nSize) {
        size_t nLength = pData[nAt];
        ++nAt;
        nLength = std::min(nLength, nSize - nAt);
        int nError = storage.Append(pData + nAt, nLength);
        if (nError == 0) {
            expected.insert(expected.end(), pData + nAt, pData + nAt + nLength);
        } else {
            Check(nError == EMSGSIZE && expected.size() + nLength > FUZZ_LIMIT);
        }
        nAt += nLength;
        Check(storage.Size() == expected.size());
        Check(storage.Size() <= storage.Capacity() && storage.Capacity() <= FUZZ_LIMIT);
        Check(expected.empty() ||
              std::memcmp(storage.Data(), expected.data(), expected.size()) == 0);
    }
}

void FuzzUdpDelivery(const uint8_t* pData, size_t nSize) {
    if (nSize < 4)
        return;
    auto nResult = static_cast<int16_t>(pData[1] | pData[2] << 8);
    bool bTruncated = (pData[3] & 1) != 0;
    int nError = pData[3] >> 1;
    std::vector<uint8_t> datagram(pData + 4, pData + nSize);
    // A result beyond the bytes at hand is no receive call's; the transport never passes one.
    if (nResult > static_cast<ssize_t>(datagram.size()))
        nResult = static_cast<int16_t>(datagram.size());
    PendingDelivery delivery = MakeDatagramDelivery(datagram.data(), nResult, bTruncated, nError,
                                                    NetAddress(127, 0, 0, 9));
    Check(delivery.pRecord != nullptr);
    if (delivery.nKind == DELIVERY_COMMAND) {
        auto* pCommand = static_cast<CNetDelivery*>(delivery.pRecord);
        Check(nResult >= 0 && !bTruncated && pCommand->m_nSize == nResult);
        Check(nResult == 0 ||
              std::memcmp(pCommand->m_pData, datagram.data(), static_cast<size_t>(nResult)) == 0);
    } else {
        Check(delivery.nKind == DELIVERY_ERROR && (nResult < 0 || bTruncated));
        Check(static_cast<ErrorDelivery*>(delivery.pRecord)->m_nType == NETERR_RECEIVE);
    }
    FreeRecord(delivery.pRecord, delivery.nKind);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize == 0)
        return 0;
    if (pData[0] & 1) {
        FuzzUdpDelivery(pData, nSize);
    } else {
        FuzzTcpStorage(pData + 1, nSize - 1);
    }
    return 0;
}
