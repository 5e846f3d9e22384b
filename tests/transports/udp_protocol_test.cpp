/*
 * Sends datagrams between transports that share a port but have addresses of their own, and checks
 * what the recording receivers were given. For each test SetUp builds a sender A and a receiver B
 * and resumes both, as they start suspended. B has a single deliverer, so its commands are
 * recorded in the order they were queued. Delivery runs apart from the sending, so the tests wait
 * for a receiver's count to rise before they read the entry.
 */
#include "qzr/transports/udp_protocol.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "test_addresses.h"
#include "tools/recording_receiver.h"
#include "tools/wait_until.h"
#include "transport_test_support.h"

namespace {

// The IPv4 length field allows 65,535 bytes; 20 of IP header and 8 of UDP header leave 65,507.
constexpr size_t LARGEST_DATAGRAM = 65507;  // an IPv4 datagram's payload

// With REPORTED, Send succeeds and the receiving side reports EMSGSIZE; with REFUSED, Send itself
// returns false.
enum class Outcome { DELIVERED, REPORTED, REFUSED };

struct BlockCase {
    const char* szName;
    size_t nBytes;
    Outcome outcome;
};

class UdpProtocolTest : public testing::Test {
protected:
    void SetUp() override {
        m_pA = std::make_unique<CUdpProtocol>(&m_receiverA, TEST_PORT, 1000, m_addrs[1]);
        m_pB = std::make_unique<CUdpProtocol>(&m_receiverB, TEST_PORT, 1, m_addrs[2]);
        m_pA->m_bSuspended = false;
        m_pB->m_bSuspended = false;
    }
    bool SendToB(const std::vector<uint8_t>& bytes) {
        return m_pA->Send(MakeBuffer(bytes), 0, m_addrs[2], 0, true);
    }

    CTestAddresses m_addrs;
    // Declared before the transports: members are destroyed in reverse order, so the receivers
    // outlive the transports that were given pointers to them.
    CRecordingReceiver m_receiverA;
    CRecordingReceiver m_receiverB;
    std::unique_ptr<CUdpProtocol> m_pA;
    std::unique_ptr<CUdpProtocol> m_pB;
};

TEST_F(UdpProtocolTest, BlocksUpToTheBufferArriveLongerOnesAreReportedTooLongOnesRefused) {
    const BlockCase cases[] = {
        {"text", 16, Outcome::DELIVERED},
        {"file", 30001, Outcome::DELIVERED},
        {"empty", 0, Outcome::DELIVERED},
        {"buffer size", UDP_RECEIVE_BUFFER, Outcome::DELIVERED},
        {"one past the buffer", UDP_RECEIVE_BUFFER + 1, Outcome::REPORTED},
        {"largest datagram", LARGEST_DATAGRAM, Outcome::REPORTED},
        {"beyond a datagram", LARGEST_DATAGRAM + 1, Outcome::REFUSED},
    };
    size_t nDelivered = 0;
    size_t nReported = 0;
    uint64_t nKey = 1;
    // Blocks go one at a time and each result is waited for, so back() below is the entry of this
    // very case.
    for (const BlockCase& c : cases) {
        std::vector<uint8_t> bytes = PayloadBytes(c.nBytes, nKey++);
        ASSERT_EQ(SendToB(bytes), c.outcome != Outcome::REFUSED) << c.szName;
        if (c.outcome == Outcome::DELIVERED) {
            ++nDelivered;
            ASSERT_TRUE(WaitUntil([&] { return m_receiverB.CommandCount() == nDelivered; }))
                << c.szName;
            ReceivedCommand received = m_receiverB.Commands().back();
            EXPECT_EQ(received.data, bytes) << c.szName;
            EXPECT_EQ(received.addr, m_addrs[1]) << c.szName;
        } else if (c.outcome == Outcome::REPORTED) {
            ++nReported;
            ASSERT_TRUE(WaitUntil([&] { return m_receiverB.ErrorCount() == nReported; }))
                << c.szName;
            ReceivedError error = m_receiverB.Errors().back();
            EXPECT_EQ(error.nType, NETERR_RECEIVE) << c.szName;
            EXPECT_EQ(error.nError, EMSGSIZE) << c.szName;
            EXPECT_EQ(error.addr, m_addrs[1]) << c.szName;
        }
    }
    // A last datagram shows that nothing else arrived meanwhile: datagrams on loopback keep
    // their order.
    ASSERT_TRUE(SendToB({1}));
    // Four cases are delivered and two reported, so this waits for a fifth command; a stray result
    // of the refused block would spoil one of the counts.
    ASSERT_TRUE(WaitUntil([&] { return m_receiverB.CommandCount() == nDelivered + 1; }));
    EXPECT_EQ(m_receiverB.ErrorCount(), nReported);
}

// Checks only that Send takes a broadcast address; whether the datagram arrives anywhere is not
// looked at.
TEST_F(UdpProtocolTest, ABroadcastSendIsAccepted) {
    EXPECT_TRUE(m_pA->Send(MakeBuffer({0, 'h', 'i', 0}), 0, NetAddress::Broadcast(), 0, true));
}

TEST_F(UdpProtocolTest, DatagramsThatArriveWhileSuspendedAreDeliveredOnResume) {
    CRecordingReceiver receiverC;
    CUdpProtocol c(&receiverC, TEST_PORT, 10, m_addrs[3]);  // born suspended
    ASSERT_TRUE(m_pA->Send(MakeBuffer(PayloadBytes(100, 1)), 0, m_addrs[3], 0, true));
    // Time for a wrong delivery to show before the count is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(receiverC.CommandCount(), 0u);
    c.m_bSuspended = false;
    ASSERT_TRUE(WaitUntil([&] { return receiverC.CommandCount() == 1; }));
    EXPECT_EQ(receiverC.Commands()[0].data, PayloadBytes(100, 1));
}

}  // namespace
