// A send batch on its own: commands sent back to back to one peer leave in runs that the system
// cuts into their datagrams, and a failed send is reported for every command it carried.

#include "qzr/qzr_send_batch.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "test_addresses.h"
#include "tools/raw_udp.h"

namespace {

struct Outgoing {
    uint64_t nTicket;
    uint32_t nPacket;
    unsigned nTo;  // address number in the group
    std::vector<uint8_t> bytes;
};

void AddAll(CQzrSendBatch& batch, const std::vector<Outgoing>& packets,
            const CTestAddresses& addrs) {
    for (const Outgoing& packet : packets) {
        const uint8_t* pPiece = packet.bytes.data();
        size_t nSize = packet.bytes.size();
        batch.Add(packet.nTicket, packet.nPacket, addrs[packet.nTo], nullptr, &pPiece, &nSize, 1,
                  true);
    }
}

// Runs across commands, broken where the size, the address or the order says so: every datagram
// arrives as it was added, in order, at its own address.
TEST(SendBatchTest, CommandsBackToBackArriveEachAsItsOwnDatagram) {
    CTestAddresses addrs;
    CRawUdpSocket peer(addrs[2], TEST_PORT);
    CRawUdpSocket other(addrs[3], TEST_PORT);
    platform::Socket sock = platform::CreateDatagramSocket();
    ASSERT_NE(sock, platform::INVALID_SOCKET);
    ASSERT_TRUE(platform::Bind(sock, addrs[1].ToSocketAddress(0)));
    std::vector<Outgoing> packets = {
        {1, 0, 2, std::vector<uint8_t>(100, 1)}, {2, 0, 2, std::vector<uint8_t>(100, 2)},
        {3, 0, 2, std::vector<uint8_t>(100, 3)}, {3, 1, 2, std::vector<uint8_t>(60, 4)},
        {4, 0, 2, std::vector<uint8_t>(100, 5)}, {5, 0, 3, std::vector<uint8_t>(100, 6)},
        {6, 0, 2, std::vector<uint8_t>(100, 7)}, {6, 2, 2, std::vector<uint8_t>(100, 8)},
    };
    CQzrSendBatch batch;
    AddAll(batch, packets, addrs);
    std::atomic<bool> bSegmenting{true};
    std::vector<uint64_t> failures;
    size_t nAttempted = 0;
    batch.Send(
        sock, TEST_PORT, bSegmenting, true, [&](uint64_t, uint32_t) { ++nAttempted; },
        [&](uint64_t nTicket, int) { failures.push_back(nTicket); });
    platform::CloseSocket(sock);
    EXPECT_TRUE(batch.Empty());
    EXPECT_EQ(nAttempted, packets.size());
    EXPECT_TRUE(failures.empty());
    for (const Outgoing& packet : packets) {
        RawDatagram datagram;
        ASSERT_TRUE((packet.nTo == 2 ? peer : other).Receive(&datagram, 5000));
        EXPECT_EQ(datagram.data, packet.bytes) << "ticket " << packet.nTicket;
    }
}

// A send that fails carried a run of three commands and then a command of its own: each is
// reported once, and none after its failure is attempted again.
TEST(SendBatchTest, FailedSendIsReportedForEachCommandItCarried) {
    CTestAddresses addrs;
    std::vector<Outgoing> packets = {
        {1, 0, 2, std::vector<uint8_t>(100, 1)}, {1, 1, 2, std::vector<uint8_t>(100, 1)},
        {2, 0, 2, std::vector<uint8_t>(100, 2)}, {3, 0, 2, std::vector<uint8_t>(50, 3)},
        {4, 0, 3, std::vector<uint8_t>(100, 4)},
    };
    for (bool bSegmenting : {true, false}) {
        SCOPED_TRACE(bSegmenting ? "runs" : "single datagrams");
        CQzrSendBatch batch;
        AddAll(batch, packets, addrs);
        std::atomic<bool> bSegment{bSegmenting};
        std::map<uint64_t, int> failures;
        batch.Send(
            platform::INVALID_SOCKET, TEST_PORT, bSegment, true, [](uint64_t, uint32_t) {},
            [&](uint64_t nTicket, int nError) {
                ++failures[nTicket];
                EXPECT_NE(nError, 0);
            });
        EXPECT_EQ(failures, (std::map<uint64_t, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}}));
        EXPECT_EQ(bSegment.load(), bSegmenting);
        EXPECT_TRUE(batch.Empty());
    }
}

}  // namespace
