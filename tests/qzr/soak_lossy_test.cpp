// Soak: thousands of mixed commands both ways through a relay that loses 20 %, duplicates 10 %
// and reorders 10 % of all datagrams. Every delivery is checked byte for byte; nothing may be
// delivered twice, every command confirmed to its sender must have arrived, and every command
// that never arrived must have been reported to its sender as undelivered. QZR_SOAK_COMMANDS sets
// the number of commands (10,000 by default).

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>

#include "confirmed_delivered.h"
#include "loopback_support.h"
#include "tools/command_mix.h"
#include "tools/lossy_relay.h"
#include "tools/process_memory.h"

namespace {

// Builds a seeded list of commands, alternating between the two directions, and pushes it through
// two engines joined by the relay. Direction 0 is A to B and direction 1 is B to A; the
// per-direction arrays in the test are indexed that way, and a command is identified by its
// direction together with its code. The sending loop polls what both receivers have recorded to
// decide how much more may be sent. Once sending ends and the rest has settled or the wait has run
// out, the same records are compared with the list.
struct SoakCommand {
    uint16_t nCommand;
    uint32_t nSize;
    uint8_t nOptions;
    bool bFromA;
};

uint32_t SoakCount() {
    // Text that is not a number parses as 0 and is raised to 1. The upper limit of 65536 gives
    // each direction at most 32768 commands, so codes stay within 0 to 32767 and none repeats
    // within a direction.
    const char* pszCount = std::getenv("QZR_SOAK_COMMANDS");
    long nCount = pszCount ? std::strtol(pszCount, nullptr, 10) : 10000;
    // Codes identify commands, one range per direction.
    return static_cast<uint32_t>(std::clamp(nCount, 1L, 2L * 32768));
}

// Commands of the mixed sizes, with a mix of options.
std::vector<SoakCommand> MakeCommands(uint32_t nCount, uint32_t nSeed) {
    // The fixed seed makes sizes and options repeat from run to run with the same standard
    // library.
    std::mt19937 random(nSeed);
    auto uniform = [&](uint32_t nLow, uint32_t nHigh) {
        return std::uniform_int_distribution<uint32_t>(nLow, nHigh)(random);
    };
    std::vector<SoakCommand> commands;
    uint16_t nNext[2] = {0, 0};
    for (uint32_t i = 0; i < nCount; ++i) {
        SoakCommand command;
        command.bFromA = i % 2 == 0;
        // Each direction counts from 0 on its own: i = 0, 1, 2 yields code 0 from A, code 0 from
        // B, code 1 from A. A code alone is therefore ambiguous.
        command.nCommand = nNext[command.bFromA ? 0 : 1]++;
        command.nSize = MixedCommandSize(random);
        uint32_t nOption = uniform(0, 99);
        // The first matching limit wins, so the shares are 10 % UniqueCmd, 10 % DelAfterError, 3 %
        // both flags, 2 % NoResend alone and 75 % no option. A draw of 22, for example, gets both
        // flags.
        command.nOptions = nOption < 10   ? UniqueCmd
                           : nOption < 20 ? DelAfterError
                           : nOption < 23 ? NoResend | DelAfterError
                           : nOption < 25 ? NoResend
                                          : 0;
        commands.push_back(command);
    }
    return commands;
}

class SoakTest : public CRelayedPairTest {};

TEST_F(SoakTest, EveryCommandDeliveredOnceIntactOrReportedUndelivered) {
    const uint32_t nCount = SoakCount();
    const std::vector<SoakCommand> commands = MakeCommands(nCount, 2026);
    // Per direction: what was sent, by code.
    std::map<uint16_t, const SoakCommand*> sent[2];
    uint64_t nBytes = 0;
    for (const SoakCommand& command : commands) {
        // The maps point into the vector, which is const and so never reallocates while they are
        // in use.
        sent[command.bFromA ? 0 : 1][command.nCommand] = &command;
        nBytes += command.nSize;
    }

    CLossyRelay relay(AddrA(), RelayA(), RelayB(), AddrB(), TEST_PORT,
                      {.dLoss = 0.2, .dDuplicate = 0.1, .dReorder = 0.1, .nSeed = 2026});
    auto pA = StartEngine(m_pReceiverA.get(), AddrA());
    auto pB = StartEngine(m_pReceiverB.get(), AddrB());
    uint64_t nMemoryBefore = ResidentMemoryKiB();
    uint64_t nMemoryPeak = nMemoryBefore;
    auto start = std::chrono::steady_clock::now();

    // A command is settled once it was delivered or its sender was told it was not.
    auto settled = [&](size_t nUpTo) {
        std::vector<ReceivedCommand> atB = m_pReceiverB->Commands();
        std::vector<ReceivedCommand> atA = m_pReceiverA->Commands();
        std::vector<ReceivedError> errorsA = m_pReceiverA->Errors();
        std::vector<ReceivedError> errorsB = m_pReceiverB->Errors();
        // Deliveries recorded at one end and errors recorded at the other mark the same slot, so a
        // command that was both delivered and reported counts once. The size matches the code
        // limit set in SoakCount.
        std::vector<bool> done[2] = {std::vector<bool>(32768), std::vector<bool>(32768)};
        for (const ReceivedCommand& c : atB)
            done[0][c.nCommand] = true;
        for (const ReceivedCommand& c : atA)
            done[1][c.nCommand] = true;
        for (const ReceivedError& e : errorsA)
            done[0][e.nCommand] = true;
        for (const ReceivedError& e : errorsB)
            done[1][e.nCommand] = true;
        size_t nSettled = 0;
        // Counts settled commands anywhere among the first nUpTo, not an unbroken run from the
        // start.
        for (size_t i = 0; i < nUpTo; ++i) {
            if (done[commands[i].bFromA ? 0 : 1][commands[i].nCommand])
                ++nSettled;
        }
        return nSettled;
    };

    // Keeps a bounded amount in flight, as an application that waits for its peer would.
    constexpr size_t IN_FLIGHT = 200;
    constexpr uint64_t BYTES_IN_FLIGHT = 24 << 20;
    size_t nSent = 0;
    uint64_t nBytesSent = 0;
    std::vector<uint64_t> bytesUpTo;
    while (nSent < commands.size()) {
        size_t nSettled = settled(nSent);
        // bytesUpTo[k] is the total size of the first k + 1 commands. With sizes 100, 50 and 200
        // sent and two settled, bytesUpTo[1] = 150 is subtracted from 350, leaving 200 in flight.
        // As nSettled never exceeds nSent, neither unsigned difference below can wrap.
        uint64_t nSettledBytes = 0;
        // Settled commands are mostly the oldest; counting bytes by position is close enough.
        if (nSettled > 0)
            nSettledBytes = bytesUpTo[nSettled - 1];
        // The limits are tested before the send, so the last command may overshoot the byte limit.
        // That also lets a command larger than the limit go out once enough has settled.
        while (nSent < commands.size() && nSent - nSettled < IN_FLIGHT &&
               nBytesSent - nSettledBytes < BYTES_IN_FLIGHT) {
            const SoakCommand& command = commands[nSent];
            CQzrProtocol& from = command.bFromA ? *pA : *pB;
            SendWithTicket(from, command.nSize, command.nCommand,
                           command.bFromA ? RelayA() : RelayB(), command.nOptions);
            nBytesSent += command.nSize;
            bytesUpTo.push_back(nBytesSent);
            ++nSent;
        }
        nMemoryPeak = std::max(nMemoryPeak, ResidentMemoryKiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Checked on every pass, so a stalled sending phase ends the test instead of looping
        // forever. The wait after the loop has its own limit of ten minutes.
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(40))
            << "stuck at " << nSettled;
    }
    // The result is only kept here and expected at the end, so that after a time-out the checks
    // below still run and name the commands that were lost.
    bool bAllSettled =
        WaitUntil([&] { return settled(commands.size()) == commands.size(); }, 600000);
    auto elapsed = std::chrono::steady_clock::now() - start;

    // Check every delivery against what was sent.
    size_t nDelivered = 0;
    size_t nUndeliveredReported = 0;
    size_t nConfirmed = 0;
    const CRecordingReceiver* receivers[2] = {m_pReceiverB.get(), m_pReceiverA.get()};
    const CRecordingReceiver* senders[2] = {m_pReceiverA.get(), m_pReceiverB.get()};
    // The relay stands between the engines, so a receiver sees the relay's address on its own
    // side: what A sends to RelayA reaches B from RelayB.
    const NetAddress fromAddress[2] = {RelayB(), RelayA()};
    for (int d = 0; d < 2; ++d) {
        EXPECT_TRUE(ConfirmedDeliveredOnce(*senders[d], fromAddress[d], *receivers[d]))
            << (d == 0 ? "from A" : "from B");
        nConfirmed += senders[d]->Confirmations().size();
        std::map<uint16_t, size_t> times;
        for (const ReceivedCommand& c : receivers[d]->Commands()) {
            // This has to stop the test when the code is unknown, because the next check
            // dereferences the iterator.
            auto it = sent[d].find(c.nCommand);
            ASSERT_NE(it, sent[d].end()) << "delivered a command never sent: " << c.nCommand;
            EXPECT_EQ(c.nSize, it->second->nSize) << "command " << c.nCommand;
            EXPECT_TRUE(c.bIntact) << "corrupted command " << c.nCommand;
            EXPECT_EQ(c.addr, fromAddress[d]) << "command " << c.nCommand;
            // The count is raised before it is compared, so the first delivery gives 1 and passes,
            // and a second gives 2 and fails.
            EXPECT_EQ(++times[c.nCommand], 1u) << "delivered twice: " << c.nCommand;
        }
        std::map<uint16_t, size_t> reported;
        for (const ReceivedError& e : senders[d]->Errors()) {
            EXPECT_EQ(e.nType, NETERR_UNDELIVERED);
            EXPECT_TRUE(sent[d].count(e.nCommand))
                << "error for a command never sent: " << e.nCommand;
            ++reported[e.nCommand];
        }
        for (const auto& [nCommand, pCommand] : sent[d]) {
            bool bDelivered = times.count(nCommand) > 0;
            bool bReported = reported.count(nCommand) > 0;
            // Both at once is accepted: a command can arrive while its confirmations are lost, and
            // its sender then reports it too. Only neither is a failure.
            EXPECT_TRUE(bDelivered || bReported)
                << "lost silently: command " << nCommand << " of " << pCommand->nSize
                << " bytes, options " << int{pCommand->nOptions}
                << (d == 0 ? " from A" : " from B");
            if (bDelivered)
                ++nDelivered;
            // Commands that were delivered as well are left out, so this figure and nDelivered add
            // up to nCount when nothing was lost silently.
            if (!bDelivered && bReported)
                ++nUndeliveredReported;
        }
    }
    EXPECT_TRUE(bAllSettled);

    LossyRelayCounters counters = relay.Counters();
    double dSeconds = std::chrono::duration<double>(elapsed).count();
    std::cout << "soak: " << nCount << " commands, " << nBytes << " bytes, " << nDelivered
              << " delivered, " << nConfirmed << " confirmed, " << nUndeliveredReported
              << " undelivered and reported, retransmissions "
              << pA->RetransmissionCount() + pB->RetransmissionCount() << ", give-ups "
              << pA->GiveUpCount() + pB->GiveUpCount() << ", " << dSeconds
              << " s; relay: " << counters.nSeen << " seen, " << counters.nDropped << " dropped, "
              << counters.nDuplicated << " duplicated, " << counters.nReordered
              << " reordered; resident KiB before " << nMemoryBefore << ", peak " << nMemoryPeak
              << ", after " << ResidentMemoryKiB() << "; longest received-ids list "
              << std::max(MostReceivedRanges(*pA), MostReceivedRanges(*pB)) << std::endl;
}

}  // namespace
