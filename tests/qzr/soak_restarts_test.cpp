// Soak: two engines send to each other through a relay that loses, duplicates and reorders
// datagrams, while every few seconds one of them is destroyed and made again with another number
// of server threads. Each incarnation gets a receiver of its own, so that every delivery and
// every error is attributed to the incarnation that made it. Checked at the end: no incarnation
// takes a command twice, every delivery is intact, every command confirmed to its sender arrived
// at some incarnation of its destination, every command its sender can account for arrived or
// was reported undelivered, and resident memory stays bounded.
//
// QZR_SOAK_COMMANDS sets the number of commands (2,000 by default), QZR_SOAK_RATE the commands
// sent per second (50; 0 for as fast as the bound on what is in flight allows), QZR_SOAK_SEED
// the seed, QZR_SOAK_RESTART_MS the mean time between restarts (2,000 ms), and QZR_SOAK_LOG a
// path prefix under which each incarnation writes its log (slow: for a failing seed only).

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "confirmed_delivered.h"
#include "loopback_support.h"
#include "tools/command_mix.h"
#include "tools/lossy_relay.h"
#include "tools/process_memory.h"

namespace {

using Clock = std::chrono::steady_clock;

long EnvNumber(const char* pszName, long nDefault, long nLow, long nHigh) {
    const char* pszValue = std::getenv(pszName);
    long nValue = pszValue ? std::strtol(pszValue, nullptr, 10) : nDefault;
    return std::clamp(nValue, nLow, nHigh);
}

struct PlannedCommand {
    uint16_t nCommand = 0;
    uint32_t nSize = 0;
    uint8_t nOptions = 0;
    int nFrom = 0;  // 0: A sends it to B, 1: B to A
};

// Commands of the mixed sizes. Codes are unique per direction, so that each delivery and error
// names its command, and so that a confirmation by code (UniqueCmd) can only stand for the one
// command that asked for it.
std::vector<PlannedCommand> PlanCommands(uint32_t nCount, uint32_t nSeed) {
    std::mt19937 random(nSeed);
    auto uniform = [&](uint32_t nLow, uint32_t nHigh) {
        return std::uniform_int_distribution<uint32_t>(nLow, nHigh)(random);
    };
    std::vector<PlannedCommand> commands;
    uint16_t nNext[2] = {0, 0};
    for (uint32_t i = 0; i < nCount; ++i) {
        PlannedCommand command;
        command.nFrom = static_cast<int>(uniform(0, 1));
        // Bit 15 of a code marks confirmations: a full direction leaves the rest to the other.
        if (nNext[command.nFrom] > 0x7FFF)
            command.nFrom = 1 - command.nFrom;
        command.nCommand = nNext[command.nFrom]++;
        command.nSize = MixedCommandSize(random);
        // NoResend only with DelAfterError: a command given up stays stored otherwise, and the
        // end of the run waits for both storages to empty.
        uint32_t nOption = uniform(0, 99);
        command.nOptions = nOption < 15   ? DelAfterError
                           : nOption < 17 ? NoResend | DelAfterError
                                          : 0;
        if (command.nSize <= TEST_PACKET_DATA && uniform(0, 99) < 15)
            command.nOptions |= UniqueCmd;
        if (uniform(0, 99) < 8)
            command.nOptions |= Broadcast;
        commands.push_back(command);
    }
    return commands;
}

// What became of a planned command while the run went on.
struct CommandState {
    bool bSent = false;
    size_t nSenderIncarnation = 0;
    size_t nDestinationAtSend = 0;  // the destination's incarnation when it was sent
    // Its sender can account for it: the sender lived to the end, or its sent commands storage
    // was seen empty after this send. nDestinationAtAccount is the destination's incarnation
    // at that moment.
    bool bAccountable = false;
    size_t nDestinationAtAccount = 0;
};

// One engine's succession of incarnations. The engine is declared last, so that it goes before
// the receivers and log streams it uses.
struct Side {
    const char* pszName = "";
    NetAddress addr;  // where it is bound
    NetAddress peer;  // its side of the relay: where it sends, and where deliveries come from
    std::vector<std::unique_ptr<CRecordingReceiver>> receivers;  // one per incarnation
    std::vector<std::unique_ptr<std::ofstream>> logs;
    std::vector<uint16_t> servers;            // nServers of each incarnation
    std::vector<std::vector<size_t>> sentBy;  // command indexes each incarnation sent
    std::vector<size_t> accountedUpTo;        // of sentBy, the prefix known accountable
    std::unique_ptr<CQzrProtocol> pEngine;

    size_t Current() const { return receivers.size() - 1; }
};

class RestartSoakTest : public CRelayedPairTest {
protected:
    void StartIncarnation(Side& side, uint16_t nServers) {
        side.receivers.push_back(MakeCheckingReceiver());
        side.servers.push_back(nServers);
        side.sentBy.emplace_back();
        side.accountedUpTo.push_back(0);
        std::ostream* pLog = nullptr;
        if (const char* pszLog = std::getenv("QZR_SOAK_LOG")) {
            std::ostringstream path;
            path << pszLog << "-" << side.pszName << side.Current() << ".log";
            side.logs.push_back(std::make_unique<std::ofstream>(path.str()));
            pLog = side.logs.back().get();
        }
        side.pEngine =
            std::make_unique<CQzrProtocol>(side.receivers.back().get(), TEST_PORT, nServers,
                                           &m_timeouts, pLog, TEST_PACKET_DATA, 8, side.addr);
        side.pEngine->m_bSuspended = false;
    }

    // Deliveries still queued at shut-down are dropped by design, so before an engine goes it
    // stops taking datagrams and hands the receiver everything it accepted. False when that
    // did not happen within the time.
    static bool Quiesce(Side& side) {
        CQzrProtocol& engine = *side.pEngine;
        const CRecordingReceiver& receiver = *side.receivers.back();
        engine.m_bSuspended = true;
        // A server thread finishes the datagram it was dispatching before it sees the flag.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return WaitUntilSteady([&] { return DeliveriesIdle(engine, receiver); }, 5);
    }

    // Marks what the side's current incarnation sent so far as accountable when its sent
    // commands storage is empty: each was then confirmed or given up.
    void AccountIfEmpty(Side& side, const Side& destination) {
        if (side.pEngine->SentCommandCount() != 0)
            return;
        AccountAll(side, destination);
    }

    void AccountAll(Side& side, const Side& destination) {
        size_t nIncarnation = side.Current();
        std::vector<size_t>& sent = side.sentBy[nIncarnation];
        for (size_t& i = side.accountedUpTo[nIncarnation]; i < sent.size(); ++i) {
            m_states[sent[i]].bAccountable = true;
            m_states[sent[i]].nDestinationAtAccount = destination.Current();
        }
    }

    QzrTimeouts m_timeouts = ShortTimeouts();
    std::vector<CommandState> m_states;
};

TEST_F(RestartSoakTest, NothingTwicePerIncarnationNothingLostSilently) {
    const auto nCount = static_cast<uint32_t>(EnvNumber("QZR_SOAK_COMMANDS", 2000, 1, 2 * 32768));
    const auto nSeed = static_cast<uint32_t>(EnvNumber("QZR_SOAK_SEED", 2027, 0, 0x7FFFFFFF));
    const long nRestartMs = EnvNumber("QZR_SOAK_RESTART_MS", 2000, 50, 3600000);
    const long nRate = EnvNumber("QZR_SOAK_RATE", 50, 0, 1000000);
    const std::vector<PlannedCommand> commands = PlanCommands(nCount, nSeed);
    m_states.assign(commands.size(), CommandState{});
    // Per direction: planned command index by code.
    std::map<uint16_t, size_t> byCode[2];
    uint64_t nBytes = 0;
    for (size_t i = 0; i < commands.size(); ++i) {
        byCode[commands[i].nFrom][commands[i].nCommand] = i;
        nBytes += commands[i].nSize;
    }

    std::mt19937 random(nSeed ^ 0x5EED);
    auto servers = [&] {
        return static_cast<uint16_t>(std::uniform_int_distribution(1, 4)(random));
    };
    CLossyRelay relay(AddrA(), RelayA(), RelayB(), AddrB(), TEST_PORT,
                      {.dLoss = 0.1, .dDuplicate = 0.05, .dReorder = 0.05, .nSeed = nSeed});
    Side sides[2];
    sides[0].pszName = "A";
    sides[0].addr = AddrA();
    sides[0].peer = RelayA();
    sides[1].pszName = "B";
    sides[1].addr = AddrB();
    sides[1].peer = RelayB();
    StartIncarnation(sides[0], servers());
    StartIncarnation(sides[1], servers());

    uint64_t nMemoryBefore = ResidentMemoryKiB();
    uint64_t nMemoryPeak = nMemoryBefore;
    auto start = Clock::now();
    auto nextRestart = [&] {
        return Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<long>(
                                  nRestartMs / 2, nRestartMs * 3 / 2)(random));
    };
    auto restartAt = nextRestart();
    size_t nRestarts = 0;
    size_t nQuiesceFailures = 0;

    // A command is settled once it arrived somewhere or its sender was told it did not; for the
    // pace of sending also once its sender is gone (then nobody will ever say).
    auto settledFlags = [&](bool bGoneCounts) {
        std::vector<bool> done(commands.size(), false);
        for (int d = 0; d < 2; ++d) {
            for (const auto& pReceiver : sides[1 - d].receivers)
                for (const ReceivedCommand& c : pReceiver->Commands())
                    if (auto it = byCode[d].find(c.nCommand); it != byCode[d].end())
                        done[it->second] = true;
            for (const auto& pReceiver : sides[d].receivers)
                for (const ReceivedError& e : pReceiver->Errors())
                    if (auto it = byCode[d].find(e.nCommand); it != byCode[d].end())
                        done[it->second] = true;
        }
        for (size_t i = 0; bGoneCounts && i < commands.size(); ++i)
            if (m_states[i].bSent &&
                m_states[i].nSenderIncarnation != sides[commands[i].nFrom].Current())
                done[i] = true;
        return done;
    };

    // Commands go out in bursts of 1 to 40 at QZR_SOAK_RATE a second on average, within a
    // bound on what is in flight, as an application that waits for its peer would. A restart
    // that is due comes 0 to 200 ms after a burst, so that most restarts cut into commands on
    // their way, large ones half assembled among them.
    constexpr size_t IN_FLIGHT = 200;
    constexpr uint64_t BYTES_IN_FLIGHT = 24 << 20;
    size_t nSent = 0;
    size_t nCredit = 0;
    auto nextBurst = Clock::now();
    bool bCutDue = false;
    auto cutAt = start;
    while (nSent < commands.size()) {
        auto now = Clock::now();
        if (bCutDue && now >= cutAt) {
            Side& side = sides[std::uniform_int_distribution(0, 1)(random)];
            Side& other = &side == &sides[0] ? sides[1] : sides[0];
            if (!Quiesce(side))
                ++nQuiesceFailures;
            AccountIfEmpty(side, other);
            side.pEngine.reset();
            StartIncarnation(side, servers());
            ++nRestarts;
            bCutDue = false;
            restartAt = nextRestart();
        }
        if (now >= nextBurst) {
            auto nBurst = std::uniform_int_distribution<size_t>(1, 40)(random);
            nCredit += nBurst;
            nextBurst = nRate > 0 ? now + std::chrono::microseconds(1000000 * nBurst / nRate) : now;
            if (!bCutDue && now >= restartAt) {
                bCutDue = true;
                cutAt =
                    now + std::chrono::milliseconds(std::uniform_int_distribution(0, 200)(random));
            }
        }
        std::vector<bool> done = settledFlags(true);
        size_t nInFlight = 0;
        uint64_t nBytesInFlight = 0;
        for (size_t i = 0; i < nSent; ++i)
            if (!done[i]) {
                ++nInFlight;
                nBytesInFlight += commands[i].nSize;
            }
        while (nCredit > 0 && nSent < commands.size() && nInFlight < IN_FLIGHT &&
               nBytesInFlight < BYTES_IN_FLIGHT) {
            const PlannedCommand& command = commands[nSent];
            Side& from = sides[command.nFrom];
            CommandState& state = m_states[nSent];
            state.bSent = true;
            state.nSenderIncarnation = from.Current();
            state.nDestinationAtSend = sides[1 - command.nFrom].Current();
            from.sentBy[from.Current()].push_back(nSent);
            SendWithTicket(*from.pEngine, command.nSize, command.nCommand, from.peer,
                           command.nOptions);
            ++nInFlight;
            nBytesInFlight += command.nSize;
            ++nSent;
            --nCredit;
        }
        for (int s = 0; s < 2; ++s)
            AccountIfEmpty(sides[s], sides[1 - s]);
        nMemoryPeak = std::max(nMemoryPeak, ResidentMemoryKiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_LT(Clock::now() - start, std::chrono::minutes(30)) << "stuck at " << nSent;
    }
    // The incarnations alive now live to the end: they account for all they sent.
    AccountAll(sides[0], sides[1]);
    AccountAll(sides[1], sides[0]);
    auto accountedSettled = [&] {
        std::vector<bool> done = settledFlags(false);
        for (size_t i = 0; i < commands.size(); ++i)
            if (m_states[i].bAccountable && !done[i])
                return false;
        return true;
    };
    // Also over once both engines hold nothing that could still arrive or be reported, for a
    // second: a command lost silently would otherwise hold the run to the deadline.
    auto idleSince = Clock::now();
    WaitUntil(
        [&] {
            nMemoryPeak = std::max(nMemoryPeak, ResidentMemoryKiB());
            if (accountedSettled())
                return true;
            bool bIdle = true;
            for (const Side& side : sides)
                bIdle = bIdle && side.pEngine->SentCommandCount() == 0 &&
                        side.pEngine->DeliveryCount() == 0;
            if (!bIdle)
                idleSince = Clock::now();
            return Clock::now() - idleSince > std::chrono::seconds(1);
        },
        300000);
    auto elapsed = Clock::now() - start;
    // Room for late copies to show up as duplicates before the engines go.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (Side& side : sides) {
        if (!Quiesce(side))
            ++nQuiesceFailures;
    }
    uint64_t nRetransmissions = 0;
    uint64_t nGiveUps = 0;
    for (Side& side : sides) {
        nRetransmissions += side.pEngine->RetransmissionCount();
        nGiveUps += side.pEngine->GiveUpCount();
        side.pEngine.reset();
    }

    auto describe = [&](size_t i) {
        const PlannedCommand& c = commands[i];
        const CommandState& s = m_states[i];
        std::ostringstream text;
        text << "command " << c.nCommand << " from " << sides[c.nFrom].pszName
             << s.nSenderIncarnation << " (" << sides[c.nFrom].servers[s.nSenderIncarnation]
             << " servers) to " << sides[1 - c.nFrom].pszName << " (incarnation "
             << s.nDestinationAtSend << " at the send), " << c.nSize << " bytes, options "
             << int{c.nOptions};
        return text.str();
    };

    size_t nDeliveries = 0;
    size_t nDuplicates = 0;
    size_t nSilentLosses = 0;
    size_t nReported = 0;
    size_t nRedelivered = 0;  // taken by two incarnations of its destination: allowed
    size_t nAccountable = 0;
    size_t nUnaccountable = 0;  // sender gone while the command may have been in flight
    size_t nUnaccountableDelivered = 0;
    size_t nBroadcastsLostToRestart = 0;  // a broadcast may die with a destination incarnation
    size_t nConfirmed = 0;
    for (int d = 0; d < 2; ++d) {
        const Side& destination = sides[1 - d];
        const Side& sender = sides[d];
        Recorders senders, receivers;
        for (const auto& pReceiver : sender.receivers) {
            senders.push_back(pReceiver.get());
            nConfirmed += pReceiver->Confirmations().size();
        }
        for (const auto& pReceiver : destination.receivers)
            receivers.push_back(pReceiver.get());
        // The engines are gone: nothing more is to come.
        EXPECT_TRUE(ConfirmedDeliveredOnce(senders, destination.peer, receivers, 0, 0))
            << "from " << sender.pszName;
        // Per command: the incarnations of its destination that took it.
        std::map<size_t, std::vector<size_t>> takenBy;
        for (size_t r = 0; r < destination.receivers.size(); ++r) {
            std::map<uint16_t, size_t> times;
            for (const ReceivedCommand& c : destination.receivers[r]->Commands()) {
                ++nDeliveries;
                auto it = byCode[d].find(c.nCommand);
                ASSERT_NE(it, byCode[d].end())
                    << "delivered a command never planned: " << c.nCommand << " at "
                    << destination.pszName << r;
                size_t i = it->second;
                EXPECT_TRUE(m_states[i].bSent) << "delivered before it was sent: " << describe(i);
                EXPECT_EQ(c.nSize, commands[i].nSize) << describe(i);
                EXPECT_TRUE(c.bIntact) << "corrupted: " << describe(i);
                EXPECT_EQ(c.addr, destination.peer) << describe(i);
                if (++times[c.nCommand] == 2) {
                    ++nDuplicates;
                    ADD_FAILURE() << "delivered twice by " << destination.pszName << r << " ("
                                  << destination.servers[r] << " servers): " << describe(i);
                }
                if (times[c.nCommand] == 1) {
                    if (!takenBy[i].empty())
                        ++nRedelivered;
                    takenBy[i].push_back(r);
                }
            }
        }
        // Errors go to the incarnation that sent the command, and only that kind of error.
        std::map<size_t, size_t> reported;
        for (size_t r = 0; r < sender.receivers.size(); ++r) {
            for (const ReceivedError& e : sender.receivers[r]->Errors()) {
                EXPECT_EQ(e.nType, NETERR_UNDELIVERED)
                    << sender.pszName << r << ": error " << int{e.nType} << " (" << e.nError
                    << ") for code " << e.nCommand;
                if (e.nType != NETERR_UNDELIVERED)
                    continue;
                auto it = byCode[d].find(e.nCommand);
                ASSERT_NE(it, byCode[d].end()) << "error for a command never planned";
                EXPECT_EQ(m_states[it->second].nSenderIncarnation, r)
                    << "reported by " << sender.pszName << r << ": " << describe(it->second);
                ++reported[it->second];
            }
        }
        for (size_t i = 0; i < commands.size(); ++i) {
            if (commands[i].nFrom != d)
                continue;
            const CommandState& state = m_states[i];
            bool bDelivered = takenBy.count(i) > 0;
            bool bReported = reported.count(i) > 0;
            if (bReported && !bDelivered)
                ++nReported;
            if (!state.bAccountable) {
                ++nUnaccountable;
                if (bDelivered)
                    ++nUnaccountableDelivered;
                continue;
            }
            ++nAccountable;
            if (bDelivered || bReported)
                continue;
            // A broadcast is confirmed by whoever answers, without the destination's
            // incarnation, so one that a restart of its destination cut short may be lost;
            // but not confirmed (ConfirmedDeliveredOnce above).
            if ((commands[i].nOptions & Broadcast) &&
                state.nDestinationAtSend != state.nDestinationAtAccount) {
                ++nBroadcastsLostToRestart;
                std::cout << "broadcast lost to a restart of its destination (allowed unless "
                             "confirmed): "
                          << describe(i) << "; destination incarnation "
                          << state.nDestinationAtAccount << " when the sender accounted for it"
                          << std::endl;
                continue;
            }
            ++nSilentLosses;
            ADD_FAILURE() << "lost silently: " << describe(i) << "; destination incarnation "
                          << state.nDestinationAtAccount << " when the sender accounted for it";
        }
    }
    EXPECT_EQ(nQuiesceFailures, 0u) << "an engine kept deliveries queued while suspended";
    EXPECT_GT(nRestarts, 0u) << "the run ended before any restart";
    // Generous: what is in flight is bounded to 24 MiB, held by sender and receiver.
    EXPECT_LT(nMemoryPeak, nMemoryBefore + (uint64_t{1} << 20)) << "resident KiB";

    LossyRelayCounters counters = relay.Counters();
    std::cout << "soak restarts: seed " << nSeed << ", " << nCount << " commands, " << nBytes
              << " bytes, " << nRestarts << " restarts (A " << sides[0].receivers.size() - 1
              << ", B " << sides[1].receivers.size() - 1 << "), " << nDeliveries << " deliveries, "
              << nDuplicates << " duplicates, " << nConfirmed << " confirmed, " << nSilentLosses
              << " silent losses, " << nReported << " undelivered and reported; accountable "
              << nAccountable << ", unaccountable " << nUnaccountable << " (delivered "
              << nUnaccountableDelivered << "), taken again by a new incarnation " << nRedelivered
              << ", broadcasts lost to a restart " << nBroadcastsLostToRestart
              << "; last incarnations' retransmissions " << nRetransmissions << ", give-ups "
              << nGiveUps << "; " << std::chrono::duration<double>(elapsed).count()
              << " s; relay: " << counters.nSeen << " seen, " << counters.nDropped << " dropped, "
              << counters.nDuplicated << " duplicated, " << counters.nReordered
              << " reordered; resident KiB before " << nMemoryBefore << ", peak " << nMemoryPeak
              << ", after " << ResidentMemoryKiB() << std::endl;
}

}  // namespace
