// A host of the scale run (tools/scale-run): one QZR engine in a network namespace of its own,
// bound to any address at the port all hosts share, that streams commands of mixed sizes to
// every other host, broadcasts to the subnet every few seconds, and writes what it sent, what it
// received and the errors it was given to its report (scale_report.h) as it goes. With --burst N
// it sends in bursts instead: N commands to every other host at once, no broadcasts.
//
// Signals drive it, so that the run can line all hosts up:
//   SIGUSR2  start the traffic (every host is ready: its engine takes datagrams), or resume it;
//            with --burst, send one burst and make REPORT.sentK (K from 1), then REPORT.burstK
//            once every command sent so far was confirmed or given up;
//   SIGHUP   (not with --burst) pause the traffic and make REPORT.quiet once every command sent was
//   confirmed or
//            given up; the second, once every host is quiet: measure the memory it holds when
//            nothing is on the way, and make REPORT.measured;
//   SIGUSR1  end the traffic, then wait until every command sent was confirmed or given up, and
//            say so by making REPORT.drained; go on receiving;
//   SIGALRM  the run's time for settling ran out: note it in the report (what comes after it
//            came late) and make REPORT.late;
//   SIGTERM  end: what is still in flight gets --drain-ms to settle, then the engine stops taking
//            datagrams once the system holds none for it, hands the receiver everything it
//            accepted, and the report is finished with the figures.

#include <malloc.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "qzr/qzr_header.h"
#include "qzr/qzr_protocol.h"
#include "tools/command_mix.h"
#include "tools/payload.h"
#include "tools/process_memory.h"
#include "tools/recording_receiver.h"
#include "tools/scale/scale_commands.h"
#include "tools/scale/scale_report.h"
#include "tools/udp_socket_figures.h"
#include "tools/wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    unsigned nHost = 0;  // from 1
    unsigned nHosts = 0;
    unsigned nIncarnation = 0;
    NetAddress base;       // the subnet, host part 0
    NetAddress broadcast;  // its broadcast address
    uint16_t nPort = 41600;
    std::string strReport;
    double dRate = 20;      // commands a second; 0: as many as the in-flight bound allows
    size_t nInFlight = 32;  // commands stored, unconfirmed, at most, before the next is sent
    unsigned nBroadcastMs = 5000;
    unsigned nDrainMs = 2000;  // at SIGTERM, for what is still in flight
    uint32_t nSeed = 1;
    uint16_t nServers = 1;
    // One: a pool that grows after the quiet moment holds another thread's stack at the end,
    // a tenth of what a host holds of its own; the receiver only records and hashes.
    uint16_t nDeliverers = 1;
    unsigned nBurst = 0;  // commands to every other host in a burst; 0: a steady stream instead
    // After this long without a delivery to start, a deliverer ends: shorter than the engine's
    // own, so that a run can pass through such a spell within a short time.
    uint32_t nDelivererIdleMs = QzrTimeouts{}.nDelivererIdleTime;
};

const char* const USAGE =
    "usage: qzr_scale_host --host N --hosts N --base A.B.C.D --broadcast A.B.C.D --report PATH\n"
    "       [--incarnation K] [--port P] [--rate PER_S] [--in-flight N] [--broadcast-ms MS]\n"
    "       [--drain-ms MS] [--seed S] [--servers N] [--deliverers N] [--burst N]\n"
    "       [--deliverer-idle-ms MS]\n";

bool ParseOptions(int argc, char** argv, Options* pOptions) {
    Options& o = *pOptions;
    bool bBase = false, bBroadcast = false;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc)
            return false;
        std::string strName = argv[i];
        const char* pszValue = argv[i + 1];
        char* pEnd = nullptr;
        double dValue = std::strtod(pszValue, &pEnd);
        bool bNumber = *pszValue && *pEnd == 0 && dValue >= 0;
        auto whole = [&](auto* pTarget, double dHigh) {
            if (!bNumber || dValue > dHigh ||
                dValue != static_cast<double>(static_cast<uint64_t>(dValue)))
                return false;
            *pTarget = static_cast<std::remove_pointer_t<decltype(pTarget)>>(dValue);
            return true;
        };
        bool bOk = true;
        if (strName == "--host")
            bOk = whole(&o.nHost, 65000);
        else if (strName == "--hosts")
            bOk = whole(&o.nHosts, 65000);
        else if (strName == "--incarnation")
            bOk = whole(&o.nIncarnation, SCALE_MAX_INCARNATIONS - 1);
        else if (strName == "--base")
            bOk = bBase = NetAddress::FromText(pszValue, &o.base);
        else if (strName == "--broadcast")
            bOk = bBroadcast = NetAddress::FromText(pszValue, &o.broadcast);
        else if (strName == "--port")
            bOk = whole(&o.nPort, 65535);
        else if (strName == "--report")
            o.strReport = pszValue;
        else if (strName == "--rate")
            bOk = bNumber && (o.dRate = dValue, true);
        else if (strName == "--in-flight")
            bOk = whole(&o.nInFlight, 1e6) && o.nInFlight > 0;
        else if (strName == "--broadcast-ms")
            bOk = whole(&o.nBroadcastMs, 1e9) && o.nBroadcastMs > 0;
        else if (strName == "--drain-ms")
            bOk = whole(&o.nDrainMs, 1e9);
        else if (strName == "--seed")
            bOk = whole(&o.nSeed, 4294967295.0);
        else if (strName == "--servers")
            bOk = whole(&o.nServers, 64) && o.nServers > 0;
        else if (strName == "--deliverers")
            bOk = whole(&o.nDeliverers, 1000) && o.nDeliverers > 0;
        else if (strName == "--burst")
            bOk = whole(&o.nBurst, SCALE_UNICAST_CODES);
        else if (strName == "--deliverer-idle-ms")
            bOk = whole(&o.nDelivererIdleMs, 4294967295.0);
        else
            bOk = false;
        if (!bOk)
            return false;
    }
    return bBase && bBroadcast && !o.strReport.empty() && o.nHosts >= 2 && o.nHost >= 1 &&
           o.nHost <= o.nHosts;
}

// What the host takes as commands from the run.
sigset_t Signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int nSignal : {SIGUSR1, SIGUSR2, SIGHUP, SIGALRM, SIGTERM, SIGINT})
        sigaddset(&set, nSignal);
    return set;
}

uint64_t CpuMs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// The time of day, which every namespace shares: the hosts' moments can be set side by side.
uint64_t WallClockMs() {
    return CpuMs(CLOCK_REALTIME);
}

// What the program holds of what it allocated, small and large blocks.
size_t AllocatedKiB() {
    struct mallinfo2 info = mallinfo2();
    return (info.uordblks + info.hblkhd) / 1024;
}

// Frames the system of this namespace dropped on their way in, over its interfaces but lo.
uint64_t InterfaceRxDropped() {
    uint64_t nDropped = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", error)) {
        if (entry.path().filename() == "lo")
            continue;
        std::ifstream counter(entry.path() / "statistics" / "rx_dropped");
        uint64_t nValue = 0;
        if (counter >> nValue)
            nDropped += nValue;
    }
    return nDropped;
}

class CScaleHost {
public:
    explicit CScaleHost(const Options& options)
        : m_options(options),
          m_self(ScaleHostAddress(options.base, options.nHost)),
          m_report(options.strReport),
          m_random(options.nSeed * 7919u + options.nHost * 104729u + options.nIncarnation) {
        for (unsigned n = 1; n <= options.nHosts; ++n)
            if (n != options.nHost)
                m_peers.push_back(n);
        m_nextSequence.assign(options.nHosts + 1, 0);
    }

    int Run() {
        if (!m_report.Good()) {
            std::cerr << "qzr_scale_host: cannot write " << m_options.strReport << "\n";
            return 2;
        }
        m_report.Host(m_options.nHost, m_options.nIncarnation, m_self);
        QzrTimeouts timeouts;
        timeouts.nDelivererIdleTime = m_options.nDelivererIdleMs;
        m_pEngine = std::make_unique<CQzrProtocol>(&m_receiver, m_options.nPort, m_options.nServers,
                                                   &timeouts, nullptr, MIX_PACKET_DATA,
                                                   m_options.nDeliverers);
        // Every peer here is of this engine: packets fit the MTU from the first command on.
        m_pEngine->SetPeersOfThisEngine(true);
        m_pEngine->m_bSuspended = false;
        if (!m_pEngine->IsActive()) {
            Record();
            std::cerr << "qzr_scale_host: the engine did not start (see its error records)\n";
            m_report.End();
            return 2;
        }
        m_nDropsAtStart = ReadUdpSocketFigures(NetAddress::Any(), m_options.nPort).nDrops;
        m_nRxDroppedAtStart = InterfaceRxDropped();
        m_nRssStartKiB = ResidentMemoryKiB();
        Mark("ready");

        int nSignal = 0;
        while (nSignal != SIGUSR2 && !IsEnd(nSignal)) {
            nSignal = WaitForSignal(50);
            Record();
        }
        if (nSignal == SIGUSR2 && m_options.nBurst > 0)
            Bursts();
        else if (nSignal == SIGUSR2)
            Traffic();
        Finish();
        return 0;
    }

private:
    static bool IsEnd(int nSignal) { return nSignal == SIGTERM || nSignal == SIGINT; }

    // The next of the signals this program takes, or 0 after nMs.
    static int WaitForSignal(unsigned nMs) {
        sigset_t set = Signals();
        timespec wait{static_cast<time_t>(nMs / 1000), static_cast<long>(nMs % 1000) * 1000000};
        int nSignal = sigtimedwait(&set, nullptr, &wait);
        return nSignal > 0 ? nSignal : 0;
    }

    // The next signal for the traffic's loop, 0 after a millisecond; SIGALRM it takes itself.
    int NextSignal() {
        int nSignal = WaitForSignal(1);
        if (nSignal != SIGALRM)
            return nSignal;
        if (!m_bLate) {
            m_bLate = true;
            Record();
            m_report.TimeRanOut();
            m_report.Flush();
            Mark("late");
        }
        return 0;
    }

    // REPORT.WHAT, which the run waits for.
    void Mark(const char* pszWhat) const {
        std::ofstream(m_options.strReport + "." + pszWhat).put('\n');
    }

    void StartTraffic() {
        m_go = m_lastRecord = m_lastProgress = Clock::now();
        m_nGoWallMs = WallClockMs();
        m_nCpuAtGo = CpuMs(CLOCK_PROCESS_CPUTIME_ID);
        m_nMainCpuAtGo = CpuMs(CLOCK_THREAD_CPUTIME_ID);
    }

    // What the traffic's loop does between sends: every 50 ms the receiver's records written
    // out and, once bEnded and all it sent settled, REPORT.drained; every second a line of
    // progress. True when it wrote the records out.
    bool Tick(bool bEnded) {
        auto now = Clock::now();
        if (now - m_lastProgress >= std::chrono::seconds(1)) {
            m_lastProgress = now;
            Progress(now - m_go);
        }
        if (now - m_lastRecord < std::chrono::milliseconds(50))
            return false;
        m_lastRecord = now;
        Record();
        if (bEnded && !m_bDrained && m_unsettled.empty()) {
            m_bDrained = true;
            m_report.Flush();
            Mark("drained");
        }
        return true;
    }

    // Sends until SIGUSR1 (then drains) or the end.
    void Traffic() {
        StartTraffic();
        // Hosts take turns, so that broadcasts do not all leave at once.
        auto nextBroadcast = m_go + std::chrono::milliseconds(uint64_t{m_options.nBroadcastMs} *
                                                              m_options.nHost / m_options.nHosts);
        auto last = m_go;
        double dCredit = 1;
        bool bSending = true;
        bool bPaused = false, bQuiet = false;
        int nSignal = 0;
        // First a small command to every other host, whatever the rate, so that the memory of
        // the quiet moment holds what each peer costs: their sessions, windows and numberings.
        std::vector<unsigned> greetings = m_peers;
        std::shuffle(greetings.begin(), greetings.end(), m_random);
        while (!IsEnd(nSignal)) {
            auto now = Clock::now();
            while (bSending && !greetings.empty() &&
                   m_pEngine->SentCommandCount() < m_options.nInFlight) {
                SendOne(greetings.back(), true);
                greetings.pop_back();
            }
            if (bSending && greetings.empty()) {
                if (m_options.dRate > 0) {
                    double dSeconds = std::chrono::duration<double>(now - last).count();
                    // Credit left over from a stall goes, so that a stall is no burst after it.
                    dCredit = std::min(dCredit + dSeconds * m_options.dRate,
                                       std::max(1.0, m_options.dRate / 20));
                }
                while ((m_options.dRate == 0 || dCredit >= 1) &&
                       m_pEngine->SentCommandCount() < m_options.nInFlight) {
                    unsigned nTo = PickDestination();
                    if (nTo == 0)
                        break;
                    SendOne(nTo);
                    dCredit -= 1;
                }
                if (now >= nextBroadcast) {
                    SendOne(0);
                    nextBroadcast += std::chrono::milliseconds(m_options.nBroadcastMs);
                }
            }
            last = now;
            if (Tick(!bSending && !bPaused) && bPaused && !bQuiet && m_unsettled.empty()) {
                bQuiet = true;
                Mark("quiet");
            }
            nSignal = NextSignal();
            if (nSignal == SIGUSR1 && (bSending || bPaused)) {
                bSending = bPaused = false;
                StopTraffic();
            } else if (nSignal == SIGHUP && bSending) {
                bSending = false;
                bPaused = true;
            } else if (nSignal == SIGHUP && bQuiet && m_nAnonQuietKiB == 0) {
                MeasureQuiet();
            } else if (nSignal == SIGUSR2 && bPaused) {
                bSending = true;
                bPaused = bQuiet = false;
            }
        }
        if (bSending)
            StopTraffic();
    }

    // A burst at every SIGUSR2, the first now, until SIGUSR1 (then drains) or the end.
    void Bursts() {
        StartTraffic();
        unsigned nBursts = 0;
        bool bSending = true, bBurstSettled = true;
        int nSignal = SIGUSR2;
        while (!IsEnd(nSignal)) {
            if (nSignal == SIGUSR2 && bSending) {
                m_nLastBurstWallMs = WallClockMs();
                SendBurst();
                ++nBursts;
                bBurstSettled = false;
                Mark(("sent" + std::to_string(nBursts)).c_str());
            } else if (nSignal == SIGUSR1 && bSending) {
                bSending = false;
                StopTraffic();
            }
            if (Tick(!bSending) && !bBurstSettled && m_unsettled.empty()) {
                bBurstSettled = true;
                m_report.Flush();
                Mark(("burst" + std::to_string(nBursts)).c_str());
            }
            nSignal = NextSignal();
        }
        if (bSending)
            StopTraffic();
    }

    // --burst commands to every other host, in an order drawn at random, handed to the engine
    // one after the other without a pause.
    void SendBurst() {
        std::vector<unsigned> destinations;
        for (unsigned nPeer : m_peers)
            destinations.insert(destinations.end(), m_options.nBurst, nPeer);
        std::shuffle(destinations.begin(), destinations.end(), m_random);
        for (unsigned nTo : destinations)
            SendOne(nTo);
    }

    // A line a second on the standard error, the host's log: how it goes, for a run that fails.
    void Progress(Clock::duration elapsed) {
        UdpSocketFigures socket = ReadUdpSocketFigures(NetAddress::Any(), m_options.nPort);
        // Round trips and time-outs over the destinations that have one, what is in flight and
        // found lost over all of them.
        std::vector<uint64_t> rtts;
        uint32_t nLongestTimeout = 0;
        uint64_t nInFlight = 0, nLosses = 0;
        for (const QzrPeerFigures& peer : m_pEngine->AllPeerFigures()) {
            if (peer.nRttMicros)
                rtts.push_back(peer.nRttMicros);
            nLongestTimeout = std::max(nLongestTimeout, peer.nTimeout);
            nInFlight += peer.nInFlight;
            nLosses += peer.nLosses;
        }
        std::sort(rtts.begin(), rtts.end());
        auto ms = [](uint64_t nMicros) { return static_cast<double>(nMicros) / 1000; };
        std::fprintf(
            stderr,
            "%.1f s: sent %llu, unsettled %zu, retransmissions %llu, losses %llu, "
            "give-ups %llu; round trip median %.1f ms, longest %.1f ms, longest "
            "time-out %u ms, in flight %llu B; socket queue %llu B, socket drops %llu; "
            "deliveries waiting %zu, deliverers %zu, sessions %zu, own resident %llu KiB, "
            "allocated %zu KiB\n",
            std::chrono::duration<double>(elapsed).count(),
            static_cast<unsigned long long>(m_nSentCommands + m_nSentBroadcasts),
            m_unsettled.size(), static_cast<unsigned long long>(m_pEngine->RetransmissionCount()),
            static_cast<unsigned long long>(nLosses),
            static_cast<unsigned long long>(m_pEngine->GiveUpCount()),
            rtts.empty() ? 0 : ms(rtts[rtts.size() / 2]), rtts.empty() ? 0 : ms(rtts.back()),
            nLongestTimeout, static_cast<unsigned long long>(nInFlight),
            static_cast<unsigned long long>(socket.nQueuedBytes),
            static_cast<unsigned long long>(socket.nDrops - m_nDropsAtStart),
            m_pEngine->DeliveryCount(), m_pEngine->DelivererCount(), m_pEngine->SessionCount(),
            static_cast<unsigned long long>(StatusKiB("RssAnon")), AllocatedKiB());
    }

    // The memory the host holds of its own with nothing on the way: deliveries handed out, what
    // the allocator keeps free given back (as at the end).
    void MeasureQuiet() {
        WaitUntilIdle();
        Record();
        malloc_trim(0);
        m_nAnonQuietKiB = StatusKiB("RssAnon");
        Mark("measured");
    }

    // Until no delivery waits and the receiver is in no call, at most 10 s; whether it came.
    bool WaitUntilIdle() {
        return WaitUntilSteady([&] { return DeliveriesIdle(*m_pEngine, m_receiver); }, 5);
    }

    void StopTraffic() {
        m_nTrafficMs = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_go).count());
        m_nTrafficCpuMs = CpuMs(CLOCK_PROCESS_CPUTIME_ID) - m_nCpuAtGo;
        m_nTrafficMainCpuMs = CpuMs(CLOCK_THREAD_CPUTIME_ID) - m_nMainCpuAtGo;
    }

    // A peer with codes left, chosen at random; 0 when none has any.
    unsigned PickDestination() {
        while (!m_peers.empty()) {
            size_t i = std::uniform_int_distribution<size_t>(0, m_peers.size() - 1)(m_random);
            if (m_nextSequence[m_peers[i]] < SCALE_UNICAST_CODES)
                return m_peers[i];
            m_peers[i] = m_peers.back();
            m_peers.pop_back();
            m_bCodesExhausted = true;
        }
        return 0;
    }

    // A command to host nTo, or a broadcast to the subnet when nTo is 0, of the mixed sizes
    // unless bSmall.
    void SendOne(unsigned nTo, bool bSmall = false) {
        bool bBroadcast = nTo == 0;
        uint32_t& nSequence = m_nextSequence[nTo];
        if (nSequence >= (bBroadcast ? SCALE_BROADCAST_CODES : SCALE_UNICAST_CODES)) {
            m_bCodesExhausted = true;
            return;
        }
        uint16_t nCode = ScaleCode(m_options.nIncarnation, bBroadcast, nSequence++);
        NetAddress to = bBroadcast ? m_options.broadcast : ScaleHostAddress(m_options.base, nTo);
        // A burst is of commands of up to a few hundred kilobytes, every one of them at once.
        uint32_t nSize = bBroadcast || bSmall
                             ? std::uniform_int_distribution<uint32_t>(0, 3000)(m_random)
                             : MixedCommandSize(m_random, m_options.nBurst == 0);
        uint64_t nKey = ScaleKey(m_self, to, nCode, nSize);
        // Some one-packet commands confirmed by code, the rest by id.
        uint8_t nOptions = DelAfterError;
        if (bBroadcast)
            nOptions |= Broadcast;
        else if (nSize <= 1000 && std::uniform_int_distribution<int>(0, 9)(m_random) == 0)
            nOptions |= UniqueCmd;
        uint64_t nTicket = 0;
        if (!m_pEngine->Send(MakePayloadBuffer(nSize, nKey, true, MIX_PACKET_DATA), nCode, to,
                             nOptions, true, nTicket))
            ++m_nSendFailures;
        m_report.Send({to, nCode, nSize, PayloadHash(nSize, nKey), nTicket});
        if (nTicket != 0)
            m_unsettled.insert(nTicket);
        (bBroadcast ? m_nSentBroadcasts : m_nSentCommands)++;
        m_nSentBytes += nSize;
    }

    // Writes out what the receiver recorded. Called after the Send of every ticket it can hear
    // of, on the same thread, so that a command's outcome always follows its send.
    void Record() {
        for (const ReceivedCommand& c : m_receiver.TakeCommands()) {
            m_report.Reception({c.addr, c.nCommand, c.nSize, c.nHash});
            if (!IsScaleBroadcastCode(c.nCommand))
                m_nLastArrivalWallMs = WallClockMs();
        }
        for (const ReceivedConfirmation& c : m_receiver.TakeConfirmations()) {
            m_report.Confirmed(c.nTicket);
            m_unsettled.erase(c.nTicket);
        }
        for (const ReceivedError& e : m_receiver.TakeErrors()) {
            m_report.Error({e.nType, e.nCommand, e.addr, e.nError, e.nTicket});
            m_unsettled.erase(e.nTicket);
        }
        m_nSessionsPeak = std::max(m_nSessionsPeak, m_pEngine->SessionCount());
    }

    // Deliveries still queued when an engine goes are dropped, so it first stops taking
    // datagrams (once the system holds none for it: a broadcast that others confirmed may wait
    // there) and hands the receiver everything it accepted.
    void Finish() {
        bool bSettled = WaitUntil(
            [&] {
                Record();
                return m_unsettled.empty();
            },
            m_options.nDrainMs);
        auto empty = [&] {
            return ReadUdpSocketFigures(NetAddress::Any(), m_options.nPort).nQueuedBytes == 0;
        };
        bool bEmptied = WaitUntilSteady(empty, 10, 3000);
        m_pEngine->m_bSuspended = true;
        // A server thread finishes the datagram it was dispatching before it sees the flag.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        bool bQuiesced = WaitUntilIdle();
        Record();
        UdpSocketFigures socket = ReadUdpSocketFigures(NetAddress::Any(), m_options.nPort);
        // What the allocator keeps for later is not held by the engine (see main).
        malloc_trim(0);
        const std::pair<const char*, uint64_t> figures[] = {
            {"cpu_ms", CpuMs(CLOCK_PROCESS_CPUTIME_ID)},
            {"traffic_ms", m_nTrafficMs},
            {"traffic_cpu_ms", m_nTrafficCpuMs},
            {"traffic_main_cpu_ms", m_nTrafficMainCpuMs},
            {"go_wall_ms", m_nGoWallMs},
            {"last_arrival_wall_ms", m_nLastArrivalWallMs},
            {"last_burst_wall_ms", m_nLastBurstWallMs},
            {"rss_start_kib", m_nRssStartKiB},
            {"rss_end_kib", ResidentMemoryKiB()},
            {"hwm_kib", StatusKiB("VmHWM")},
            {"anon_quiet_kib", m_nAnonQuietKiB},
            {"anon_end_kib", StatusKiB("RssAnon")},
            {"sessions_peak", m_nSessionsPeak},
            {"sessions_end", m_pEngine->SessionCount()},
            {"large_end", m_pEngine->LargeCommandCount()},
            {"retransmissions", m_pEngine->RetransmissionCount()},
            {"give_ups", m_pEngine->GiveUpCount()},
            {"sent_commands", m_nSentCommands},
            {"sent_broadcasts", m_nSentBroadcasts},
            {"sent_bytes", m_nSentBytes},
            {"send_failures", m_nSendFailures},
            {"codes_exhausted", m_bCodesExhausted},
            {"socket_drops", socket.nDrops - m_nDropsAtStart},
            {"rx_dropped", InterfaceRxDropped() - m_nRxDroppedAtStart},
            {"drained", m_bDrained || bSettled},
            {"socket_emptied", bEmptied},
            {"quiesced", bQuiesced},
        };
        for (const auto& [pszName, nValue] : figures)
            m_report.Figure(pszName, nValue);
        m_report.End();
        m_pEngine.reset();
    }

    const Options m_options;
    const NetAddress m_self;
    CScaleReportWriter m_report;
    std::mt19937 m_random;
    std::vector<unsigned> m_peers;         // hosts with codes left
    std::vector<uint32_t> m_nextSequence;  // per host; [0] for broadcasts
    CRecordingReceiver m_receiver{false, nullptr, true};
    std::unordered_set<uint64_t> m_unsettled;  // tickets neither confirmed nor given up
    uint64_t m_nSentCommands = 0;
    uint64_t m_nSentBroadcasts = 0;
    uint64_t m_nSentBytes = 0;
    uint64_t m_nSendFailures = 0;
    bool m_bCodesExhausted = false;
    bool m_bDrained = false;
    bool m_bLate = false;  // the run's time for settling ran out
    size_t m_nSessionsPeak = 0;
    uint64_t m_nDropsAtStart = 0;
    uint64_t m_nRxDroppedAtStart = 0;
    uint64_t m_nRssStartKiB = 0;
    // Resident memory of the process's own (RssAnon: what it allocated, not the pages of its
    // code, which fill in as code runs for the first time) in the quiet moment.
    uint64_t m_nAnonQuietKiB = 0;
    uint64_t m_nCpuAtGo = 0;
    uint64_t m_nMainCpuAtGo = 0;
    uint64_t m_nTrafficMs = 0;
    uint64_t m_nTrafficCpuMs = 0;
    uint64_t m_nTrafficMainCpuMs = 0;
    Clock::time_point m_go;  // of the traffic
    Clock::time_point m_lastRecord;
    Clock::time_point m_lastProgress;
    uint64_t m_nGoWallMs = 0;
    // When the last command to this host (not a broadcast) was written out, within 50 ms of its
    // delivery; 0 while none came.
    uint64_t m_nLastArrivalWallMs = 0;
    uint64_t m_nLastBurstWallMs = 0;  // 0 without bursts
    // Declared last: goes first, before the receiver it calls.
    std::unique_ptr<CQzrProtocol> m_pEngine;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        std::cerr << USAGE;
        return 2;
    }
    // Blocked before any thread exists, so that every thread inherits it and only the main
    // thread takes the signals, in its own time: no system call of the engine is interrupted.
    sigset_t set = Signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Fixed thresholds instead of glibc's moving ones, which after the first few MiB command
    // keep up to twice its size free but resident at the top of each thread's arena: resident
    // memory then follows what is held, and the end can be held against the quiet moment. One
    // arena for all threads: in an arena of each thread's own, the pages that free chunks
    // scattered over it keep resident outlast malloc_trim and grew by a fifth over a minute
    // while what was allocated stayed the same.
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
    mallopt(M_TRIM_THRESHOLD, 512 << 10);
    mallopt(M_ARENA_MAX, 1);
    return CScaleHost(options).Run();
}
