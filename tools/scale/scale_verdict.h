#pragma once
// The verdict on a scale run, from the reports of its hosts (scale_report.h) and what the run
// says of its network. Command by command, by the ticket its sender was given, and nothing in it
// depends on when things happened, only on what each host recorded:
//   - every delivery is of a command that was sent, intact (its size and hash), to its
//     destination, and no incarnation of a host takes a command twice;
//   - every command its sender was told is confirmed arrived at some incarnation of its
//     destination (for a broadcast: at some host besides its sender);
//   - every other command was reported undelivered to its sender: each incarnation settles
//     what it sent before it goes, a restarted one too; where the run's time for settling ran
//     out, every command had its outcome by then, and each confirmed one had arrived by then;
//   - no command is both confirmed and reported; error records are of undelivered commands
//     only, one per command, each naming the command's code and destination;
//   - every broadcast reached every host once, but where the bridge drops it towards that host
//     (by its code, for the whole run) and while a restarted host was down: the first
//     incarnation of a restarted host took each sender's broadcasts from the first on without a
//     gap, the second up to the last; a broadcast missed otherwise is excused only by as many
//     frames as that host's port, interface or socket dropped (a broadcast counts as delivered
//     once any host confirms it, so what is lost on the way to one host is not sent again);
//   - every incarnation finished its report and handed its receiver everything it accepted;
//   - but in a run of bursts, which has no quiet moment: resident memory of its own (anonymous,
//     not the program's code) of every host never restarted, once everything settled after the
//     traffic, is within 10 % of that in the quiet moment after warm-up (every host paused
//     until nothing was on the way); both with what the allocator keeps free given back.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qzr/foundation/net_address.h"
#include "tools/scale/scale_report.h"

// Which broadcasts the bridge drops towards one host: those whose code's low byte, masked,
// is one of the residues.
struct ScaleBroadcastLoss {
    uint8_t nMask = 0;
    std::set<uint8_t> residues;

    bool Drops(uint16_t nCode) const {
        return residues.count(static_cast<uint8_t>(nCode & nMask)) > 0;
    }
};

// What the run script writes of the network (network.txt), one fact a line:
//   hosts N | base A.B.C.D | broadcast A.B.C.D | traffic_seconds S | restarted HOST |
//   bursts N (the traffic was N bursts instead of a steady stream) |
//   broadcast_loss HOST MASK RESIDUE... (ScaleBroadcastLoss) |
//   drops HOST COUNT (frames towards the host its port dropped, queue full) |
//   unicast_drops COUNT | broadcast_drops COUNT (what the loss rules dropped) |
//   frames COUNT (what the bridge passed on to the hosts from the start of the traffic until
//   everything settled)
struct ScaleNetwork {
    unsigned nHosts = 0;
    NetAddress base;
    NetAddress broadcast;
    double dTrafficSeconds = 0;
    unsigned nBursts = 0;
    uint64_t nUnicastDrops = 0;
    uint64_t nBroadcastDrops = 0;
    uint64_t nFrames = 0;
    std::set<unsigned> restarted;
    std::map<unsigned, ScaleBroadcastLoss> broadcastLoss;
    std::map<unsigned, uint64_t> drops;
};

bool ReadScaleNetwork(const std::string& strPath, ScaleNetwork* pNetwork, std::string* pProblem);

// Medians and highest values over hosts.
struct ScaleSpread {
    double dMedian = 0;
    double dMax = 0;
};

// What became of the unicast commands, each command counted once in each count that fits it.
// Where the run's time for settling ran out, as it stood then: a command confirmed by then that
// arrived only later was confirmed but not delivered, one with an outcome only later had none
// (and was not given up).
struct ScaleOutcomes {
    uint64_t nDeliveredOnce = 0;          // taken once, intact, by one incarnation, and no more
    uint64_t nConfirmedNotDelivered = 0;  // confirmed to their sender, taken nowhere
    uint64_t nDuplicated = 0;             // taken twice by one incarnation
    uint64_t nCorrupt = 0;                // taken, not as they were sent
    uint64_t nNoOutcome = 0;              // neither confirmed nor reported undelivered
    uint64_t nGivenUp = 0;                // reported undelivered to their sender

    bool operator==(const ScaleOutcomes&) const = default;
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
    ScaleOutcomes outcomes;
    uint64_t nLateDeliveries = 0;  // of commands and broadcasts, after the time ran out
    uint64_t nLateOutcomes = 0;    // confirmations and reports, after it
    // From the first host's start of the traffic to the last delivery of a command (not a
    // broadcast) anywhere, by the clock all hosts share; 0 when none came.
    double dLastArrivalSeconds = 0;
    double dLastArrivalAfterLastBurstSeconds = 0;  // from the first host's start of it
    uint64_t nBroadcasts = 0;
    uint64_t nBroadcastDeliveries = 0;
    uint64_t nBroadcastsDropped = 0;     // (broadcast, host) the bridge keeps apart
    uint64_t nBroadcastsPassedOver = 0;  // (broadcast, host) while the host was restarted
    uint64_t nBroadcastsMissed = 0;      // (broadcast, host) otherwise not taken
    uint64_t nDropsTowardsHosts = 0;     // by ports, interfaces and sockets: what excuses those
    uint64_t nRetransmissions = 0;
    uint64_t nGiveUps = 0;
    uint64_t nSocketDrops = 0;
    ScaleSpread cpuPercent;      // of one core, over the traffic, per host
    ScaleSpread mainCpuPercent;  // of it, the host program's own thread (making payloads)
    ScaleSpread peakMiB;
    ScaleSpread sessions;    // held at the end
    ScaleSpread endToQuiet;  // own resident memory at the end / in the quiet moment
};

ScaleFindings JudgeScaleRun(const ScaleNetwork& network, const std::vector<ScaleReport>& reports);
