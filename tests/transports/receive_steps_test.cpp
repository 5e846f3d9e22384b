// The steps that turn bytes from the network into deliveries, without sockets.

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "qzr/transports/tcp_protocol.h"
#include "qzr/transports/udp_protocol.h"
#include "transport_test_support.h"

namespace {

// Feeds chunks to CReceiveStorage and made-up results of a receive call to MakeDatagramDelivery,
// both from tables of cases. The first test holds the storage against its own copy of the accepted
// chunks; the second checks the kind and contents of the record and then gives it to FreeRecord.
struct StorageCase {
    const char* szName;
    uint64_t nLimit;
    std::vector<size_t> chunks;
    int nLastResult;  // of the last Append
    size_t nSize;     // bytes held afterwards
};

// A chunk that would pass the limit is refused whole: after 600 and 400 of 1000 bytes, one more
// byte gives EMSGSIZE and the size stays 1000.
TEST(ReceiveStorage, CollectsChunksUpToTheLimit) {
    const StorageCase cases[] = {
        {"nothing", 1000, {}, 0, 0},
        {"empty chunk", 1000, {0}, 0, 0},
        {"up to the limit", 1000, {1, 599, 400}, 0, 1000},
        {"one past", 1000, {600, 400, 1}, EMSGSIZE, 1000},
        {"one chunk too large", 1000, {1001}, EMSGSIZE, 0},
        {"many reads", 1u << 20, std::vector<size_t>(300, 3000), 0, 900000},
    };
    for (const StorageCase& c : cases) {
        CReceiveStorage storage(c.nLimit);
        std::vector<uint8_t> all;
        int nResult = 0;
        uint64_t nKey = 1;
        for (size_t nChunk : c.chunks) {
            // A new key for each chunk gives chunks different contents, so one stored in the wrong
            // place shows in the comparison.
            std::vector<uint8_t> chunk = PayloadBytes(nChunk, nKey++);
            nResult = storage.Append(chunk.data(), chunk.size());
            if (nResult == 0)
                all.insert(all.end(), chunk.begin(), chunk.end());
        }
        EXPECT_EQ(nResult, c.nLastResult) << c.szName;
        ASSERT_EQ(storage.Size(), c.nSize) << c.szName;
        EXPECT_EQ(std::vector<uint8_t>(storage.Data(), storage.Data() + storage.Size()), all)
            << c.szName;
        // The storage grows with what arrives, never to more than twice of it or the limit.
        EXPECT_LE(storage.Capacity(), std::min<uint64_t>(2 * storage.Size(), c.nLimit)) << c.szName;
    }
}

// The input is a byte count or -1, with nError giving the reason for the latter. A full buffer and
// a truncated datagram have the same count, and only bTruncated tells them apart.
struct DatagramCase {
    const char* szName;
    ssize_t nResult;
    bool bTruncated;
    int nError;
    int32_t nKind;
    int32_t nReportedError;  // for errors
};

TEST(DatagramDelivery, ReportsFailuresAndTruncationAndDeliversTheRest) {
    const DatagramCase cases[] = {
        {"datagram", 5, false, 0, DELIVERY_COMMAND, 0},
        {"empty datagram", 0, false, 0, DELIVERY_COMMAND, 0},
        {"full buffer", static_cast<ssize_t>(UDP_RECEIVE_BUFFER), false, 0, DELIVERY_COMMAND, 0},
        {"truncated", static_cast<ssize_t>(UDP_RECEIVE_BUFFER), true, 0, DELIVERY_ERROR, EMSGSIZE},
        {"failed call", -1, false, ECONNREFUSED, DELIVERY_ERROR, ECONNREFUSED},
    };
    std::vector<uint8_t> bytes = PayloadBytes(UDP_RECEIVE_BUFFER, 9);
    const NetAddress addrFrom(192, 0, 2, 7);
    for (const DatagramCase& c : cases) {
        PendingDelivery delivery =
            MakeDatagramDelivery(bytes.data(), c.nResult, c.bTruncated, c.nError, addrFrom);
        ASSERT_NE(delivery.pRecord, nullptr) << c.szName;
        // Must hold before the casts below, since the kind alone tells which type the record has.
        ASSERT_EQ(delivery.nKind, c.nKind) << c.szName;
        if (c.nKind == DELIVERY_COMMAND) {
            auto* pCommand = static_cast<CNetDelivery*>(static_cast<CDelivery*>(delivery.pRecord));
            // Stops the test on a wrong size before the bytes are compared over c.nResult. For the
            // empty datagram that is no byte at all, yet it is still a command.
            ASSERT_EQ(pCommand->m_nSize, c.nResult) << c.szName;
            EXPECT_EQ(pCommand->m_addr, addrFrom) << c.szName;
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + c.nResult, pCommand->m_pData))
                << c.szName;
        } else {
            auto* pError = static_cast<ErrorDelivery*>(delivery.pRecord);
            EXPECT_EQ(pError->m_nType, NETERR_RECEIVE) << c.szName;
            EXPECT_EQ(pError->m_nCommand, 0) << c.szName;
            EXPECT_EQ(pError->m_nError, c.nReportedError) << c.szName;
            // The sender's address is kept for failures too, so the receiver can tell whom the
            // error concerns.
            EXPECT_EQ(pError->m_addr, addrFrom) << c.szName;
        }
        FreeRecord(delivery.pRecord, delivery.nKind);
    }
}

}  // namespace
