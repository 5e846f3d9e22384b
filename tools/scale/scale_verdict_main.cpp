// The verdict on a scale run: reads RUN_DIR/network.txt and every RUN_DIR/*.report, prints the
// figures and every violation (scale_verdict.h), and exits 1 when there is any, 2 when the
// run's files cannot be read.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tools/scale/scale_report.h"
#include "tools/scale/scale_verdict.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qzr_scale_verdict RUN_DIR\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::string strProblem;
    ScaleNetwork network;
    if (!ReadScaleNetwork((dir / "network.txt").string(), &network, &strProblem)) {
        std::cerr << "qzr_scale_verdict: " << strProblem << "\n";
        return 2;
    }
    std::vector<std::filesystem::path> paths;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error))
        if (entry.path().extension() == ".report")
            paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    std::vector<ScaleReport> reports(paths.size());
    size_t nUnreadable = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (!ReadScaleReport(paths[i].string(), &reports[i], &strProblem)) {
            std::cerr << "qzr_scale_verdict: " << strProblem << "\n";
            ++nUnreadable;
        }
    }
    ScaleFindings f = JudgeScaleRun(network, reports);

    double dSeconds = network.dTrafficSeconds > 0 ? network.dTrafficSeconds : 1;
    auto perSecond = [&](double dValue) { return dValue / dSeconds; };
    std::printf("hosts %u, %zu restarted, traffic %.1f s\n", network.nHosts,
                network.restarted.size(), network.dTrafficSeconds);
    std::printf(
        "commands: %llu sent, %llu delivered (%.0f/s, %.2f MB/s), %llu accountable, "
        "%llu reported undelivered (%llu of them delivered all the same), %llu taken by "
        "two incarnations of a restarted host\n",
        static_cast<unsigned long long>(f.nCommands), static_cast<unsigned long long>(f.nDelivered),
        perSecond(static_cast<double>(f.nDelivered)),
        perSecond(static_cast<double>(f.nDeliveredBytes)) / 1e6,
        static_cast<unsigned long long>(f.nAccountable),
        static_cast<unsigned long long>(f.nReported),
        static_cast<unsigned long long>(f.nReportedAndDelivered),
        static_cast<unsigned long long>(f.nTakenTwice));
    std::printf(
        "broadcasts: %llu sent, %llu deliveries; hosts never restarted missed %llu, "
        "with %llu frames towards them dropped\n",
        static_cast<unsigned long long>(f.nBroadcasts),
        static_cast<unsigned long long>(f.nBroadcastDeliveries),
        static_cast<unsigned long long>(f.nBroadcastsMissed),
        static_cast<unsigned long long>(f.nDropsTowardsHosts));
    std::printf(
        "retransmissions %llu, give-ups %llu, datagrams the loss rule dropped %llu, "
        "receive socket drops %llu\n",
        static_cast<unsigned long long>(f.nRetransmissions),
        static_cast<unsigned long long>(f.nGiveUps),
        static_cast<unsigned long long>(network.nUnicastDrops),
        static_cast<unsigned long long>(f.nSocketDrops));
    std::printf(
        "per host (median / highest): CPU %.1f / %.1f %% of a core (host program's own "
        "thread %.1f / %.1f), peak resident %.1f / %.1f MiB, sessions held %.0f / %.0f, "
        "resident at the end / after warm-up %.3f / %.3f\n",
        f.cpuPercent.dMedian, f.cpuPercent.dMax, f.mainCpuPercent.dMedian, f.mainCpuPercent.dMax,
        f.peakMiB.dMedian, f.peakMiB.dMax, f.sessions.dMedian, f.sessions.dMax, f.endToWarm.dMedian,
        f.endToWarm.dMax);
    for (const std::string& strViolation : f.violations)
        std::printf("VIOLATION %s\n", strViolation.c_str());
    if (f.nViolations > f.violations.size())
        std::printf("... %zu violations in all\n", f.nViolations);
    if (nUnreadable > 0)
        return 2;
    std::printf("%s\n", f.nViolations == 0 ? "verdict: no violation" : "verdict: VIOLATED");
    return f.nViolations == 0 ? 0 : 1;
}
