// The verdict on a scale run: reads RUN_DIR/network.txt and every RUN_DIR/*.report, prints the
// figures and every violation (scale_verdict.h), and exits 1 when there is any, 2 when the
// run's files cannot be read.

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/scale/scale_report.h"
#include "tools/scale/scale_verdict.h"

namespace {

// Formats through a stream of its own, so std::cout keeps the precision it has at that point, and
// returns a string that can be joined with + inside a conditional. 3.14159 gives "3.14".
std::string Seconds(double dSeconds) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(2) << dSeconds;
    return text.str();
}

}  // namespace

// Once the network facts are read, the run is judged and printed even if some reports fail to
// read. Such a failure is only counted, and at the end it decides the exit code ahead of any
// violation.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qzr_scale_verdict RUN_DIR\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::string strProblem;
    ScaleNetwork network;
    // Nothing can be judged without the network facts, so this failure ends the program before any
    // report is opened.
    if (!ReadScaleNetwork((dir / "network.txt").string(), &network, &strProblem)) {
        std::cerr << "qzr_scale_verdict: " << strProblem << "\n";
        return 2;
    }
    std::vector<std::filesystem::path> paths;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error))
        if (entry.path().extension() == ".report")
            paths.push_back(entry.path());
    // A directory is listed in no particular order; sorting gives the same order of reports, and
    // of messages about them, on every run. The order is by characters, so 10.report comes before
    // 2.report.
    std::sort(paths.begin(), paths.end());
    // One slot per path, so reports[i] belongs to paths[i]. A report that fails to read keeps its
    // slot and is passed on to JudgeScaleRun with the others.
    std::vector<ScaleReport> reports(paths.size());
    size_t nUnreadable = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (!ReadScaleReport(paths[i].string(), &reports[i], &strProblem)) {
            std::cerr << "qzr_scale_verdict: " << strProblem << "\n";
            ++nUnreadable;
        }
    }
    ScaleFindings f = JudgeScaleRun(network, reports);

    // Guards the division below when no traffic time is given: the rates then equal the totals.
    // 1200 delivered in 60 s print as 20/s, with 0 s as 1200/s.
    double dSeconds = network.dTrafficSeconds > 0 ? network.dTrafficSeconds : 1;
    auto perSecond = [&](uint64_t nValue) { return static_cast<double>(nValue) / dSeconds; };
    // With one digit, a median of 3.14 and a maximum of 7 give "3.1 / 7.0".
    auto spread = [](const ScaleSpread& s, int nDigits) {
        std::ostringstream text;
        text << std::fixed << std::setprecision(nDigits) << s.dMedian << " / " << s.dMax;
        return text.str();
    };
    // A precision set on std::cout holds until the next one, so each setprecision below must stand
    // before the figure it is meant for; the integer counts are not affected. Megabytes are
    // decimal: 30,000,000 bytes in 60 s print as 0.50 MB/s.
    std::cout << std::fixed << std::setprecision(1) << "hosts " << network.nHosts << ", "
              << network.restarted.size() << " restarted, traffic " << network.dTrafficSeconds
              << " s"
              << (network.nBursts ? " in " + std::to_string(network.nBursts) + " bursts" : "")
              << "\n"
              << "commands: " << f.nCommands << " sent, " << f.nDelivered << " delivered ("
              << std::setprecision(0) << perSecond(f.nDelivered) << "/s, " << std::setprecision(2)
              << perSecond(f.nDeliveredBytes) / 1e6 << " MB/s); " << f.nConfirmed << " confirmed, "
              << f.nReported << " reported undelivered (" << f.nReportedAndDelivered
              << " of them delivered all the same); " << f.nTakenTwice
              << " taken by two incarnations of a restarted host\n"
              << "outcomes: " << f.nCommands << " commands; " << f.outcomes.nDeliveredOnce
              << " delivered once, intact; " << f.outcomes.nConfirmedNotDelivered
              << " confirmed but not delivered; " << f.outcomes.nDuplicated << " duplicated; "
              << f.outcomes.nCorrupt << " corrupt; " << f.outcomes.nNoOutcome
              << " without an outcome; " << f.outcomes.nGivenUp
              << " given up (reported undelivered); the last command arrived "
              << std::setprecision(2) << f.dLastArrivalSeconds << " s after the traffic began"
              << (network.nBursts ? " (" + Seconds(f.dLastArrivalAfterLastBurstSeconds) +
                                        " s after the last burst began)"
                                  : "")
              << "; " << f.nLateDeliveries << " deliveries and " << f.nLateOutcomes
              << " outcomes came after the time for settling ran out\n"
              << "broadcasts: " << f.nBroadcasts << " sent, " << f.nBroadcastDeliveries
              << " deliveries, " << f.nBroadcastsDropped << " kept from a host by the bridge, "
              << f.nBroadcastsPassedOver << " passed over while a host was restarted, "
              << f.nBroadcastsMissed << " missed otherwise, with " << f.nDropsTowardsHosts
              << " frames dropped at hosts' ports, interfaces and sockets\n"
              << "retransmissions " << f.nRetransmissions << ", give-ups " << f.nGiveUps
              << ", datagrams the loss rules dropped " << network.nUnicastDrops << " + "
              << network.nBroadcastDrops << " (broadcast), frames through the bridge "
              << network.nFrames << ", receive socket drops " << f.nSocketDrops << "\n"
              << "per host (median / highest): CPU " << spread(f.cpuPercent, 1)
              << " % of a core (the host program's own thread " << spread(f.mainCpuPercent, 1)
              << "), peak resident " << spread(f.peakMiB, 1) << " MiB, sessions held "
              << spread(f.sessions, 0);
    // Bursts have no quiet moment.
    if (network.nBursts == 0)
        std::cout << ", own resident memory at the end / in the quiet moment "
                  << spread(f.endToQuiet, 3);
    // Ends the per-host line, whether or not the quiet-moment figure was added to it.
    std::cout << "\n";
    for (const std::string& strViolation : f.violations)
        std::cout << "VIOLATION " << strViolation << "\n";
    // Gives the total, not the remainder: with 50 found and 12 listed it prints 50.
    if (f.nViolations > f.violations.size())
        std::cout << "... " << f.nViolations << " violations in all\n";
    // Must come before the verdict line: with a report missing from the judgement, neither "no
    // violation" nor "VIOLATED" is printed, and 2 is returned even if violations were listed
    // above.
    if (nUnreadable > 0)
        return 2;
    std::cout << (f.nViolations == 0 ? "verdict: no violation" : "verdict: VIOLATED") << "\n";
    // Uses the full count, as the printed verdict does, so the two cannot disagree.
    return f.nViolations == 0 ? 0 : 1;
}
