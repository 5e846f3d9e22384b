#pragma once
// The verdict on a scale run, from the reports of its hosts (scale_report.h) and what the run
// says of its network. Nothing in it depends on when things happened, only on what each host
// recorded:
//   - every delivery is of a command that was sent, intact (its size and hash), to its
//     destination, and no incarnation of a host takes a command twice;
//   - every command its sender was told is confirmed arrived at some incarnation of its
//     destination (for a broadcast: at some host besides its sender);
//   - every other command of an incarnation that lived to the end of the traffic was reported
//     undelivered to it; an incarnation cut short by its restart may leave commands with no
//     outcome, which are only held to the rules above;
//   - no command is both confirmed and reported; error records are of undelivered commands
//     only, one per command, each naming the command's code and destination;
//   - every host that was never restarted took every broadcast, but for as many as the network
//     and its own socket dropped frames on the way to it (a broadcast counts as delivered once
//     any host confirms it, so a frame lost on the way to one host is not sent again);
//   - every incarnation finished its report and handed its receiver everything it accepted,
//     and the last one of each host settled every command it sent;
//   - resident memory of its own (anonymous, not the program's code) after the traffic, of the
//     last incarnation once everything settled and with what the allocator keeps free given
//     back, is within 10 % of its peak in warm-up (a host whose warm-up never ended, as too
//     little traffic came by, is left out and counted).

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qzr/foundation/net_address.h"
#include "tools/scale/scale_report.h"

// What the run script writes of the network (network.txt), one fact a line:
//   hosts N | base A.B.C.D | broadcast A.B.C.D | traffic_seconds S | restarted HOST |
//   drops HOST COUNT (frames towards the host the bridge dropped: the loss rule's, its port's) |
//   unicast_drops COUNT (what the loss rule dropped of the rest)
struct ScaleNetwork {
    unsigned nHosts = 0;
    NetAddress base;
    NetAddress broadcast;
    double dTrafficSeconds = 0;
    uint64_t nUnicastDrops = 0;
    std::set<unsigned> restarted;
    std::map<unsigned, uint64_t> drops;
};

bool ReadScaleNetwork(const std::string& strPath, ScaleNetwork* pNetwork, std::string* pProblem);

// Medians and highest values over hosts.
struct ScaleSpread {
    double dMedian = 0;
    double dMax = 0;
};

struct ScaleFindings {
    // Each violation once, with what it concerns; nViolations counts them all, the list keeps
    // the first few of each kind.
    std::vector<std::string> violations;
    size_t nViolations = 0;

    uint64_t nCommands = 0;   // unicast commands sent
    uint64_t nDelivered = 0;  // of them, taken by some incarnation of their destination
    uint64_t nDeliveredBytes = 0;
    uint64_t nConfirmed = 0;
    uint64_t nReported = 0;              // reported undelivered
    uint64_t nReportedAndDelivered = 0;  // reported, yet delivered (every confirmation lost)
    uint64_t nTakenTwice = 0;            // by an old and a new incarnation of a restarted host
    uint64_t nWithoutOutcome = 0;        // sent by an incarnation cut short by its restart
    uint64_t nBroadcasts = 0;
    uint64_t nBroadcastDeliveries = 0;
    uint64_t nBroadcastsMissed = 0;   // over the hosts never restarted
    uint64_t nDropsTowardsHosts = 0;  // what excuses those misses
    uint64_t nRetransmissions = 0;
    uint64_t nGiveUps = 0;
    uint64_t nSocketDrops = 0;
    ScaleSpread cpuPercent;      // of one core, over the traffic, per host
    ScaleSpread mainCpuPercent;  // of it, the host program's own thread (making payloads)
    ScaleSpread peakMiB;
    ScaleSpread sessions;          // held at the end
    ScaleSpread endToWarm;         // own resident memory at the end / at its peak in warm-up
    uint64_t nMemoryUnjudged = 0;  // hosts whose warm-up the traffic did not reach
};

ScaleFindings JudgeScaleRun(const ScaleNetwork& network, const std::vector<ScaleReport>& reports);
