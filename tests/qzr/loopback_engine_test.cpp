// Two engines on loopback addresses of their own, driven through the public interface only.

#include <algorithm>

#include "confirmed_delivered.h"
#include "loopback_support.h"
#include "tools/log_capture.h"
#include "tools/raw_udp.h"

namespace {

// Runs engines over real UDP sockets and judges them by what the receivers record, by the engines'
// counters and by captured log lines. Most tests send, wait until the sender's storage of sent
// commands is empty, wait for the receiver's count, and then tally by command number, sender and
// size. Others put a raw socket, a suspended engine or nothing at one address, to reach resending,
// giving up and bind errors, or destroy an engine to check how it stops. Engines are locals of the
// tests and the receivers belong to the fixture, so a receiver outlives its engine and can be read
// after it.
class EnginePairTest : public ::testing::Test {
protected:
    NetAddress AddrA() const { return m_addrs[1]; }
    NetAddress AddrB() const { return m_addrs[2]; }

    CTestAddresses m_addrs;
    std::unique_ptr<CRecordingReceiver> m_pReceiverA = MakeCheckingReceiver();
    std::unique_ptr<CRecordingReceiver> m_pReceiverB = MakeCheckingReceiver();
};

class SizeTest : public EnginePairTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SizeTest, ArrivesOnceByteForByteWithCodeAndSender) {
    const uint32_t nSize = GetParam();
    auto pA = StartEngine(m_pReceiverA.get(), AddrA());
    auto pB = StartEngine(m_pReceiverB.get(), AddrB());
    ASSERT_TRUE(SendWithTicket(*pA, nSize, 1234, AddrB()));
    ASSERT_TRUE(WaitUntil([&] { return pA->SentCommandCount() == 0; }, 30000));
    ASSERT_TRUE(WaitUntil([&] { return m_pReceiverB->CommandCount() >= 1; }));
    // Confirmed means delivered; a late duplicate would show within a few resend periods.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(ConfirmedDeliveredOnce(*m_pReceiverA, AddrA(), *m_pReceiverB, 1));
    EXPECT_EQ(m_pReceiverB->CommandCount(), 1u);
    EXPECT_EQ(m_pReceiverA->ErrorCount(), 0u);
    EXPECT_EQ(pB->LargeCommandCount(), 0u);
}

// With 65400 bytes of data to a packet, 65400 fills one, 65401 needs a second for a single byte, 3
// * 65400 fills three exactly, and 5 MiB + 3 = 5242883 takes 81, the last one partly filled. Size
// 0 must still arrive as a command.
INSTANTIATE_TEST_SUITE_P(Sizes, SizeTest,
                         ::testing::Values(0u, 1u, 65400u, 65401u, 3u * 65400u,
                                           5u * 1024 * 1024 + 3));

TEST_F(EnginePairTest, BothWaysAtOnceManyCommands) {
    auto pA = StartEngine(m_pReceiverA.get(), AddrA());
    auto pB = StartEngine(m_pReceiverB.get(), AddrB());
    const uint32_t sizes[] = {0, 7, 65399, 65400, 65401, 200000};
    for (uint16_t i = 0; i < 60; ++i) {
        uint32_t nSize = sizes[i % std::size(sizes)];
        ASSERT_TRUE(SendWithTicket(*pA, nSize, i, AddrB()));
        ASSERT_TRUE(SendWithTicket(*pB, nSize, static_cast<uint16_t>(1000 + i), AddrA()));
    }
    ASSERT_TRUE(WaitUntil(
        [&] { return pA->SentCommandCount() == 0 && pB->SentCommandCount() == 0; }, 30000));
    EXPECT_TRUE(ConfirmedDeliveredOnce(*m_pReceiverA, AddrA(), *m_pReceiverB, 60));
    EXPECT_TRUE(ConfirmedDeliveredOnce(*m_pReceiverB, AddrB(), *m_pReceiverA, 60));
    EXPECT_EQ(m_pReceiverA->CommandCount(), 60u);
    EXPECT_EQ(m_pReceiverB->CommandCount(), 60u);
}

TEST_F(EnginePairTest, SuspendedEngineNeitherDeliversNorConfirmsUntilResumed) {
    auto pA = StartEngine(m_pReceiverA.get(), AddrA());
    auto pB = StartEngine(m_pReceiverB.get(), AddrB(), nullptr, true);
    EXPECT_FALSE(pB->IsActive());
    ASSERT_TRUE(SendWithTicket(*pA, 100, 5, AddrB()));
    ASSERT_TRUE(SendWithTicket(*pA, 70000, 6, AddrB()));
    // Long enough for several retransmissions, short of the give-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(m_pReceiverB->CommandCount(), 0u);
    EXPECT_EQ(pA->SentCommandCount(), 2u);
    EXPECT_TRUE(m_pReceiverA->Confirmations().empty());
    EXPECT_GT(pA->RetransmissionCount(), 0u);

    pB->m_bSuspended = false;
    EXPECT_TRUE(pB->IsActive());
    ASSERT_TRUE(WaitUntil([&] { return pA->SentCommandCount() == 0; }));
    EXPECT_TRUE(ConfirmedDeliveredOnce(*m_pReceiverA, AddrA(), *m_pReceiverB, 2));
    EXPECT_EQ(m_pReceiverB->CommandCount(), 2u);
    EXPECT_EQ(m_pReceiverA->ErrorCount(), 0u);
}

TEST_F(EnginePairTest, RestartedPeerIsHeardFromItsFirstCommand) {
    CLogCapture log;
    auto pB = StartEngine(m_pReceiverB.get(), AddrB(), &log);
    // A new engine numbers from a new random start: half the time older than the old numbering.
    for (uint16_t nRun = 0; nRun < 6; ++nRun) {
        auto pA = StartEngine(m_pReceiverA.get(), AddrA());
        for (uint16_t i = 0; i < 3; ++i) {
            uint16_t nCommand = static_cast<uint16_t>(nRun * 10 + i);
            ASSERT_TRUE(SendWithTicket(*pA, i == 1 ? 70000 : 10, nCommand, AddrB()));
        }
        // Notices still queued when an engine goes are dropped: each run's hears all its own.
        ASSERT_TRUE(WaitUntil([&] {
            return pA->SentCommandCount() == 0 &&
                   m_pReceiverA->Confirmations().size() == size_t{nRun + 1u} * 3;
        }));
        ASSERT_TRUE(WaitUntil([&] {
            return m_pReceiverB->CommandCount() == size_t{nRun + 1u} * 3;
        })) << "run "
            << nRun << ": " << m_pReceiverB->CommandCount() << " delivered; log:\n"
            << log.Text();
    }
    EXPECT_TRUE(ConfirmedDeliveredOnce(*m_pReceiverA, AddrA(), *m_pReceiverB, 6 * 3));
}

// A peer that never answers: nothing bound at its address, or an engine left suspended.
struct SilentCase {
    const char* pszName;
    // A combination of NoResend and DelAfterError, or 0 for neither.
    uint8_t nOptions;
    // True starts a suspended engine at the peer's address; false leaves nothing bound there.
    bool bPeerEngineSuspended;
};

void PrintTo(const SilentCase& c, std::ostream* pOs) {
    *pOs << c.pszName;
}

std::string SilentCaseName(const ::testing::TestParamInfo<SilentCase>& param) {
    return param.param.pszName;
}

class SilentPeerTest : public EnginePairTest, public ::testing::WithParamInterface<SilentCase> {};

// Sends one command into silence and follows it to the give-up. From there the options decide:
// DelAfterError must remove it for good, otherwise it stays and is reported again; with NoResend
// both happen without a single retransmission.
TEST_P(SilentPeerTest, GivesUpWithTypeFourAfterTheEighthRetransmission) {
    const SilentCase& c = GetParam();
    CLogCapture log;
    auto pA = StartEngine(m_pReceiverA.get(), AddrA(), &log);
    std::unique_ptr<CQzrProtocol> pB;
    if (c.bPeerEngineSuspended)
        pB = StartEngine(m_pReceiverB.get(), AddrB(), nullptr, true);
    ASSERT_TRUE(SendPayload(*pA, 10, 77, AddrB(), c.nOptions));
    ASSERT_TRUE(
        WaitUntil([&] { return m_pReceiverA->ErrorCount(NETERR_UNDELIVERED) >= 1; }, 30000));
    std::vector<ReceivedError> errors = m_pReceiverA->Errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].nType, NETERR_UNDELIVERED);
    EXPECT_EQ(errors[0].nCommand, 77);
    EXPECT_EQ(errors[0].addr, AddrB());
    EXPECT_EQ(pA->GiveUpCount(), 1u);
    const bool bResend = (c.nOptions & NoResend) == 0;
    // The address is part of the text, so that only resend lines for this peer are counted.
    const std::string strResent = " is to be resent to " + AddressText(AddrB());
    const std::string strSent = " to " + AddressText(AddrB());

    if (c.nOptions & DelAfterError) {
        // The deletion line comes in the same run as the give-up: it closes the count exactly.
        ASSERT_TRUE(
            WaitUntil([&] { return log.CountOf("is delete from sent commands storage") == 1; }));
        EXPECT_EQ(pA->SentCommandCount(), 0u);
        std::vector<std::string> lines = log.Lines();
        auto itDelete = std::find_if(lines.begin(), lines.end(), [](const std::string& s) {
            return s.find("is delete from sent commands storage after generating error delivery") !=
                   std::string::npos;
        });
        ASSERT_NE(itDelete, lines.end());
        // Counts the resend lines written before the deletion line only, which ties the number to
        // the moment of giving up: eight, or none with NoResend.
        EXPECT_EQ(
            static_cast<size_t>(std::count_if(
                lines.begin(), itDelete,
                [&](const std::string& s) { return s.find(strResent) != std::string::npos; })),
            bResend ? 8u : 0u);
        // The engine's counter must agree with the log.
        EXPECT_EQ(pA->RetransmissionCount(), bResend ? 8u : 0u);
        // Deleted: never sent again, never reported again.
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        EXPECT_EQ(m_pReceiverA->ErrorCount(), 1u);
        EXPECT_EQ(log.CountOf(strResent), bResend ? 8u : 0u);
    } else {
        EXPECT_EQ(pA->SentCommandCount(), 1u);
        // A lower bound, since a kept command may be sent again before this line runs. With
        // NoResend the bound is 0 and says nothing; the exact check for that case comes at the
        // end.
        EXPECT_GE(pA->RetransmissionCount(), bResend ? 8u : 0u);
        // Kept: the next due check, 256 time-outs later, reports it again.
        ASSERT_TRUE(
            WaitUntil([&] { return m_pReceiverA->ErrorCount(NETERR_UNDELIVERED) >= 2; }, 30000));
        EXPECT_EQ(pA->SentCommandCount(), 1u);
        // Nine is the eight retransmissions before the first report and at least one more by the
        // second.
        EXPECT_GE(pA->RetransmissionCount(), bResend ? 9u : 0u);
        EXPECT_EQ(m_pReceiverA->Errors()[1].nCommand, 77);
    }
    if (!bResend) {
        EXPECT_EQ(pA->RetransmissionCount(), 0u);
        EXPECT_EQ(log.CountOf(strResent), 0u);
        // The first transmission is the only one.
        EXPECT_EQ(log.CountOf("Send packet {command: 77"), 1u);
    }
    if (pB) {
        EXPECT_EQ(m_pReceiverB->CommandCount(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SilentPeerTest,
    ::testing::Values(SilentCase{"unbound_del_after_error", DelAfterError, false},
                      SilentCase{"unbound_kept", 0, false},
                      SilentCase{"suspended_del_after_error", DelAfterError, true},
                      SilentCase{"no_resend_del_after_error", NoResend | DelAfterError, false},
                      SilentCase{"no_resend_kept", NoResend, false}),
    SilentCaseName);

TEST_F(EnginePairTest, NormalStopWritesItsLinesInOrder) {
    CLogCapture log;
    {
        // The scope ends the engines while the log is still there to take the shutdown lines. Only
        // A writes to it, so B's lines cannot mix in.
        auto pA = StartEngine(m_pReceiverA.get(), AddrA(), &log);
        auto pB = StartEngine(m_pReceiverB.get(), AddrB());
        ASSERT_TRUE(SendPayload(*pA, 10, 3, AddrB()));
        ASSERT_TRUE(SendPayload(*pB, 10, 4, AddrA()));
        // One command each way, so that A has both delivered and had a command confirmed before it
        // stops.
        ASSERT_TRUE(WaitUntil(
            [&] { return m_pReceiverA->CommandCount() == 1 && pA->SentCommandCount() == 0; }));
        std::vector<std::string> started = log.Lines();
        ASSERT_GE(started.size(), 3u);
        EXPECT_EQ(started[0], "Creating sockets");
        EXPECT_EQ(started[1],
                  "QZR started on port " + std::to_string(TEST_PORT) + " with 1 servers");
        EXPECT_EQ(started[2], "");
        // The manager logs its deliverer after starting it, so the line may trail the delivery;
        // without it before the stop, it could land among the shutdown lines.
        ASSERT_TRUE(WaitUntil([&] {
            return log.CountOf("Delivery manager have created deliverer with handle ") >= 1;
        }));
    }
    std::vector<std::string> lines = log.Lines();
    // Everything from this line on belongs to the shutdown; the lines before it depend on the
    // traffic and are not compared.
    auto itStop = std::find(lines.begin(), lines.end(), "QZR is shuting down");
    ASSERT_NE(itStop, lines.end());
    std::vector<std::string> shutdown;
    for (auto it = itStop; it != lines.end(); ++it) {
        // Threads end in an order of their own; their lines are checked apart.
        if (it->find(" stopped") != std::string::npos && it->find("thread") != std::string::npos)
            continue;
        shutdown.push_back(*it);
    }
    const std::vector<std::string> expected = {"QZR is shuting down",
                                               "Sent commands storage freed",
                                               "Sessions information storage freed",
                                               "Large commands storage freed",
                                               "Deliveries storage freed",
                                               "QZR stopped"};
    // Compares the whole list, so an additional line fails the test as much as a missing or
    // misplaced one.
    EXPECT_EQ(shutdown, expected);
    EXPECT_EQ(log.CountOf("Server thread with handle "), 1u);
    EXPECT_EQ(log.CountOf("Delivery manager thread stopped"), 1u);
    EXPECT_EQ(log.CountOf("forcedly"), 0u);
    // As many deliverers must report their end as were created. This is why the creation line had
    // to be waited for above.
    EXPECT_EQ(log.CountOf("Deliverer thread with handle "),
              log.CountOf("Delivery manager have created deliverer with handle "));
}

TEST_F(EnginePairTest, ReceiverBlockedPastStopWaitIsAbandonedSafely) {
    CLogCapture log;
    auto pA = StartEngine(m_pReceiverA.get(), AddrA());
    auto pB = StartEngine(m_pReceiverB.get(), AddrB(), &log);
    m_pReceiverB->Hold();
    ASSERT_TRUE(SendWithTicket(*pA, 100000, 9, AddrB()));
    ASSERT_TRUE(WaitUntil([&] { return m_pReceiverB->HeldCount() == 1; }));
    pB.reset();
    EXPECT_GE(log.CountOf(" was stopped forcedly"), 1u);
    std::vector<std::string> lines = log.Lines();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& s) {
                               return s.rfind("Deliverer thread with handle ", 0) == 0 &&
                                      s.find(" was stopped forcedly") != std::string::npos;
                           }),
              lines.end());
    EXPECT_EQ(lines.back(), "QZR stopped");
    // Released after its engine is gone, the receiver reads its record: it must still be whole.
    m_pReceiverB->Release();
    ASSERT_TRUE(WaitUntil([&] { return m_pReceiverB->ReturnedCount() == 1; }));
    EXPECT_TRUE(ConfirmedDeliveredOnce(*m_pReceiverA, AddrA(), *m_pReceiverB, 1));
    // The abandoned deliverer finishes on its own; give it the time to do so before the test
    // ends, so that the sanitizers see what it touches.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// Whether the start-up failed is known as soon as the engine is made; the error record follows
// on a deliverer.
TEST_F(EnginePairTest, TakenPortGivesBindErrorOnceResumed) {
    CRawUdpSocket taken(AddrA(), TEST_PORT);
    CLogCapture log;
    auto pA = StartEngine(m_pReceiverA.get(), AddrA(), &log, true);
    EXPECT_FALSE(pA->IsStarted());
    EXPECT_TRUE(StartEngine(m_pReceiverB.get(), AddrB(), nullptr, true)->IsStarted());
    EXPECT_EQ(log.CountOf("Failed to bind receiving socket"), 1u);
    EXPECT_EQ(log.CountOf("QZR started on port "), 1u);
    pA->m_bSuspended = false;
    ASSERT_TRUE(WaitUntil([&] { return m_pReceiverA->ErrorCount() >= 1; }));
    ReceivedError error = m_pReceiverA->Errors()[0];
    EXPECT_EQ(error.nType, NETERR_BIND);
    EXPECT_EQ(error.nCommand, 0);
    EXPECT_EQ(error.addr, NetAddress(127, 0, 0, 1));
}

}  // namespace

namespace {

// A peer that answers: its session for us already exists when it first sends (made by our
// first command), so its commands never carry the session start, and without it we remember
// every id it ever sent. The list must stay short in orderly traffic, whichever side began.
TEST_F(EnginePairTest, RepliesDoNotPileUpReceivedIds) {
    auto pA = StartEngine(m_pReceiverA.get(), AddrA());
    auto pB = StartEngine(m_pReceiverB.get(), AddrB());
    ASSERT_TRUE(SendWithTicket(*pA, 10, 1, AddrB()));
    ASSERT_TRUE(WaitUntil(
        [&] { return m_pReceiverB->CommandCount() == 1 && pA->SentCommandCount() == 0; }));
    for (uint16_t i = 0; i < 500; ++i) {
        ASSERT_TRUE(SendWithTicket(*pB, 10, i, AddrA()));
        if (i % 50 == 49) {
            ASSERT_TRUE(WaitUntil([&] { return pB->SentCommandCount() == 0; }));
        }
    }
    ASSERT_TRUE(WaitUntil(
        [&] { return pB->SentCommandCount() == 0 && m_pReceiverA->CommandCount() == 500; }));
    EXPECT_LE(MostReceivedRanges(*pA), 8u);
    EXPECT_TRUE(ConfirmedDeliveredOnce(*m_pReceiverA, AddrA(), *m_pReceiverB, 1));
    EXPECT_TRUE(ConfirmedDeliveredOnce(*m_pReceiverB, AddrB(), *m_pReceiverA, 500));
}

// Commands sent back to back while earlier ones are in flight wait for the next confirmation and
// leave together: each still arrives once, in Send order (one deliverer beside one server
// thread delivers one at a time), and each is confirmed to its sender, notice and storage alike.
TEST_F(EnginePairTest, CommandsSentBackToBackArriveOnceInOrderAndAreEachConfirmed) {
    constexpr uint16_t COMMANDS = 2000;
    const QzrTimeouts timeouts = ShortTimeouts();
    CQzrProtocol a(m_pReceiverA.get(), TEST_PORT, 1, &timeouts, nullptr, TEST_PACKET_DATA, 1,
                   AddrA());
    CQzrProtocol b(m_pReceiverB.get(), TEST_PORT, 1, &timeouts, nullptr, TEST_PACKET_DATA, 1,
                   AddrB());
    a.m_bSuspended = false;
    b.m_bSuspended = false;
    std::vector<uint64_t> tickets;
    for (uint16_t i = 0; i < COMMANDS; ++i) {
        uint64_t nTicket = 0;
        ASSERT_TRUE(a.Send(MakePayloadBuffer(1024, PayloadKey(i, 1024), true, TEST_PACKET_DATA), i,
                           AddrB(), 0, true, nTicket));
        tickets.push_back(nTicket);
    }
    ASSERT_TRUE(WaitUntil([&] {
        return a.SentCommandCount() == 0 && m_pReceiverB->CommandCount() >= COMMANDS &&
               m_pReceiverA->Confirmations().size() >= COMMANDS;
    }));
    std::vector<ReceivedCommand> commands = m_pReceiverB->Commands();
    ASSERT_EQ(commands.size(), COMMANDS);
    for (uint16_t i = 0; i < COMMANDS; ++i)
        EXPECT_EQ(commands[i].nCommand, i);
    std::vector<uint64_t> confirmed;
    for (const ReceivedConfirmation& confirmation : m_pReceiverA->Confirmations())
        confirmed.push_back(confirmation.nTicket);
    std::sort(confirmed.begin(), confirmed.end());
    EXPECT_EQ(confirmed, tickets);
    EXPECT_TRUE(ConfirmedDeliveredOnce(*m_pReceiverA, AddrA(), *m_pReceiverB, COMMANDS));
    EXPECT_EQ(m_pReceiverA->ErrorCount(), 0u);
}

// Commands left to confirmations that never come still leave: the resend check transmits what
// waits once the packets in flight are found lost.
TEST_F(EnginePairTest, CommandsLeftToConfirmationsOfASilentPeerStillLeave) {
    constexpr uint16_t COMMANDS = 12;
    // Bound at B's address, it takes the datagrams in but confirms nothing.
    CRawUdpSocket silent(AddrB(), TEST_PORT);
    auto pA = StartEngine(m_pReceiverA.get(), AddrA());
    // With NoResend a packet is not sent a second time, so a command seen by the socket has left
    // on its first transmission.
    for (uint16_t i = 0; i < COMMANDS; ++i)
        ASSERT_TRUE(SendPayload(*pA, 10, i, AddrB(), NoResend));
    std::vector<bool> seen(COMMANDS, false);
    RawDatagram datagram;
    // Ends when all commands have been seen or when nothing arrives for 10 seconds; in the second
    // case the check after the loop fails.
    while (std::count(seen.begin(), seen.end(), true) < COMMANDS &&
           silent.Receive(&datagram, 10000)) {
        // Decode reads a whole header, so a shorter datagram must be stopped here.
        ASSERT_GE(datagram.data.size(), size_t{QZR_HEADER_SIZE});
        uint16_t nCommand = QzrHeader::Decode(datagram.data.data()).wCommand;
        // The number comes from the datagram and is used as an index into seen.
        ASSERT_LT(nCommand, COMMANDS);
        seen[nCommand] = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), COMMANDS);
}

}  // namespace
