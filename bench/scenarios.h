#pragma once
// The six scenarios, each printed as one table (the memory table comes from the 64 MiB runs).
// Main thread only; every measured run happens in a child process.

#include <cstddef>
#include <ostream>
#include <string>

#include "bench/report.h"

namespace bench {

// Sizes and repetitions of one benchmark run.
struct Plan {
    bool bQuick = false;
    unsigned nIdleSettleMs = 1000;
    unsigned nIdleIntervalMs = 1000;
    unsigned nIdleIntervals = 10;
    unsigned nRoundWarmup = 100;
    unsigned nRounds = 2000;
    size_t nLargeBytes = size_t{64} << 20;
    unsigned nLargeRuns = 5;
    size_t nManyCount = 10000;
    unsigned nManyRuns = 3;
    unsigned nManyDeadlineMs = 30000;  // a run ends then, with what was delivered so far
    size_t nLossSmallBytes = size_t{1} << 20;
    size_t nLossLargeBytes = size_t{64} << 20;
    unsigned nLossSmallRuns = 10;
    unsigned nLossLargeRuns = 3;
    unsigned nTransferDeadlineMs = 60000;
    size_t nHugeBytes = size_t{1} << 30;  // scenario 8: a large command on loopback
    unsigned nHugeRuns = 3;
    // scenario 8: about the largest command a buffer holds (its packets' headers within 4 GiB),
    // once: a run takes seconds and 8.6 GB of memory
    size_t nLargestBytes = 4'290'000'000;
    unsigned nLargestRuns = 1;
    std::string strVethName = "qzrfastveth";  // scenario 8: NAME of its veth pair (netpath.h)
};

Plan FullPlan();
Plan QuickPlan();  // every scenario small: well under a minute in all

// Each prints its table(s) to os and adds its figures to csv. False on a harness error (a run
// that crashed, a fork that failed); a transport's failures are results, shown in the table.
bool IdleScenario(const Plan& plan, CCsv& csv, std::ostream& os);
bool RoundTripScenario(const Plan& plan, CCsv& csv, std::ostream& os);
// Scenario 3 (one large command) and scenario 5 (receiver's memory) share their runs.
bool LargeCommandScenarios(const Plan& plan, bool bTransferTable, bool bMemoryTable, CCsv& csv,
                           std::ostream& os);
bool ManyCommandsScenario(const Plan& plan, CCsv& csv, std::ostream& os);
bool LossScenario(const Plan& plan, CCsv& csv, std::ostream& os);
// Scenario 8: one large command as it grows (64 MiB, 1 GiB and near 4 GiB on loopback) and over a
// veth pair between two namespaces with an MTU of 1500, QZR beside kernel TCP. The veth rows say
// so when the namespaces cannot be made.
bool SizesAndVethScenario(const Plan& plan, CCsv& csv, std::ostream& os);

// One command across an emulated path (tools/netpath): the sender in namespace NAME-a at
// 10.77.0.1, the receiver in NAME-b at 10.77.0.2. Not one of the six: it runs only when asked.
struct PathPlan {
    std::string strName;  // the path's NAME
    size_t nBytes = size_t{16} << 20;
    unsigned nRuns = 3;
    unsigned nDeadlineMs = 60000;
};
// Prints its table as scenario 7 (QZR with the engine's receive buffer, the TCP transport).
bool PathScenario(const PathPlan& plan, CCsv& csv, std::ostream& os);

}  // namespace bench
