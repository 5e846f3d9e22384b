#pragma once
// The paths table: QZR and its comparison peers (kernel TCP with CUBIC and with BBR, UDT4 in
// message mode, SRT in file mode with the message API) across emulated paths that the benchmark
// makes and removes itself through tools/netpath; then outages of a path in the middle of a
// command, and a receiver killed in the middle of one. Main thread only; every measured run
// happens in a child process.

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "bench/netpath.h"
#include "bench/report.h"

namespace bench {

struct PathsPlan {
    std::string strNetpath;           // the tools/netpath program
    std::vector<PathSettings> paths;  // each gets a table of its own
    std::vector<size_t> sizes = {size_t{16} << 20, size_t{64} << 20};
    unsigned nRuns = 3;  // of each size
    unsigned nRoundWarmup = 10;
    unsigned nRounds = 200;
    // Outages on outagePath, each in the middle of an nOutageBytes command; empty: none.
    std::vector<unsigned> outageSeconds = {5, 30};
    size_t nOutageBytes = size_t{16} << 20;
    PathSettings outagePath;
    // A receiver killed in the middle of an nDeadPeerBytes command on outagePath.
    bool bDeadPeer = true;
    size_t nDeadPeerBytes = size_t{64} << 20;
    std::string strMarkdown;  // set: every table also in Markdown, to this file
    // The rows measured, by key: qzr (65400 B packets), fit (packets that fit the path), cubic,
    // bbr, udt, srt; empty for all.
    std::vector<std::string> rowKeys;
};

// Parses --paths-rows (comma-separated keys); false when it names an unknown row.
bool PathsRows(const std::string& strList, PathsPlan* pPlan);

// P1..P4, the outages and the dead peer; strOnly (comma-separated p1,p2,p3,p4,outage,dead;
// empty for all) picks a part of it. False when strOnly names something else.
bool FullPathsPlan(const std::string& strNetpath, const std::string& strOnly, PathsPlan* pPlan);

// Every part small (one 4 MiB command a row, 20 round trips, one 3 s outage of a 4 MiB command,
// a 16 MiB command for the dead peer): to see that everything works, not to measure.
void QuickPathsPlan(PathsPlan* pPlan);

// 0 when every run could be made (a transport's failures are results), 2 on a harness error
// (a run that crashed, a path that could not be made).
int PathsScenario(const PathsPlan& plan, CCsv& csv, std::ostream& os);

// The continuous-integration case: one 4 MiB command across P2 (0.5 % loss) with QZR packets
// that fit the path. 0 when it arrives intact without a give-up, 3 when not, 2 on a harness
// error.
int PathsSmoke(const std::string& strNetpath, CCsv& csv, std::ostream& os);

}  // namespace bench
