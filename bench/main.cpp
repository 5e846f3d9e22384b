// qzr_bench: QZR against the TCP and UDP transports and ENet, side by side on loopback.
//
//   qzr_bench [--quick] [--csv FILE] [--scenarios 1,2,...]
//   qzr_bench --path NAME [--path-bytes N] [--path-runs N] [--path-deadline S] [--csv FILE]
//   qzr_bench --paths [--paths-only p1,p2,p3,p4,outage,dead] [--paths-rows
//   qzr,fit,cubic,bbr,udt,srt]
//             [--markdown FILE] [--csv FILE]
//   qzr_bench --paths-quick [--paths-only ...]    every part small: a look, not figures
//   qzr_bench --paths-smoke
//
// Prints one table per scenario; with --csv also writes every figure in long form for
// tools/bench-chart. --path runs only scenario 7, one command across the emulated path NAME
// that `tools/netpath up NAME ...` made (root: it enters the path's network namespaces).
// --paths makes the paths P1..P4 itself with tools/netpath (--netpath PROGRAM names another)
// and measures QZR, kernel TCP, UDT and SRT across each, then outages and a dead peer
// (bench/paths.h); --paths-smoke is its one short case for CI. Exit status: 0 when every run
// could be made (a transport's failures are results and appear in the tables), 1 on a usage
// error, 2 on a harness error, 3 when --paths-smoke's command did not arrive intact.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "bench/paths.h"
#include "bench/report.h"
#include "bench/scenarios.h"
#include "qzr/platform/socket_ops.h"

namespace {

int Usage(const char* pszProgram) {
    std::cerr << "usage: " << pszProgram << " [--quick] [--csv FILE] [--scenarios 1,2,3,4,5,6,8]\n"
              << "       " << pszProgram
              << " --path NAME [--path-bytes N] [--path-runs N] [--path-deadline S] [--csv FILE]\n"
              << "       " << pszProgram
              << " --paths [--paths-only p1,p2,p3,p4,outage,dead]"
                 " [--paths-rows qzr,fit,cubic,bbr,udt,srt] [--markdown FILE] [--csv FILE]"
                 " [--netpath PROGRAM]\n"
              << "       " << pszProgram << " --paths-quick [--paths-only ...]\n"
              << "       " << pszProgram << " --paths-smoke [--netpath PROGRAM]\n";
    return 1;
}

// Two runs at once would share the benchmark's addresses and ports and disturb each other's
// figures, so a run waits for the one before it. The lock lasts until the process ends.
void WaitForOtherRuns() {
    int fd = open("/tmp/qzr_bench.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        std::cerr << "qzr_bench: waiting for another run to finish\n";
        flock(fd, LOCK_EX);
    }
}

std::string FirstLine(const char* pszPath) {
    std::ifstream file(pszPath);
    std::string strLine;
    std::getline(file, strLine);
    return strLine;
}

// The settings tools/netpath recorded for the path, on one line.
std::string PathSettings(const std::string& strName) {
    std::ifstream file("/run/netpath/" + strName + "/settings");
    std::string strLine;
    std::string strAll;
    while (std::getline(file, strLine))
        strAll += (strAll.empty() ? "" : " ") + strLine;
    return strAll.empty() ? "(no settings recorded by tools/netpath)" : strAll;
}

void PrintMachine(const bench::Plan& plan, const bench::PathPlan* pPath, const char* pszPaths,
                  std::ostream& os) {
    utsname names{};
    uname(&names);
    char szTime[32];
    std::time_t now = std::time(nullptr);
    std::strftime(szTime, sizeof(szTime), "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    const char* pszMode = pszPaths ? pszPaths : pPath ? "path" : plan.bQuick ? "quick" : "full";
    os << "QZR benchmark, " << pszMode << " run, " << szTime << "\n"
       << "machine: " << sysconf(_SC_NPROCESSORS_ONLN) << " cores, kernel " << names.release << ", "
       << names.machine << ", load average " << FirstLine("/proc/loadavg")
       << "\nUDP receive buffers: default " << FirstLine("/proc/sys/net/core/rmem_default")
       << " bytes, most a process may ask for " << FirstLine("/proc/sys/net/core/rmem_max")
       << " bytes (the kernel doubles what it grants)\n";
    if (pszPaths) {
        os << "endpoints: A 10.77.0.1 in NAME-a, B 10.77.0.2 in NAME-b of each path, ports "
              "42515 (QZR), 42519 (kernel TCP), 42520 (UDT), 42521 (SRT); every run in a process "
              "of its own, the receiver in another\n";
        return;
    }
    if (pPath) {
        os << "path " << pPath->strName << ": " << PathSettings(pPath->strName) << "\n"
           << "endpoints: A 10.77.0.1 in " << pPath->strName << "-a, B 10.77.0.2 in "
           << pPath->strName << "-b, ports 42515-42516; every run in a process of its own, the"
           << " receiver in another\n";
        return;
    }
    os << "endpoints: A 127.0.9.2, B 127.0.9.3 (relay 127.0.9.4/127.0.9.5), ports 42515-42518;"
       << " every run in a process of its own, the receiver of large commands in another\n";
}

// A whole number of at least 1 from argument text; 0 when it is not one.
unsigned long long Positive(const char* pszText) {
    char* pEnd = nullptr;
    unsigned long long nValue = std::strtoull(pszText, &pEnd, 10);
    return (pEnd && *pEnd == 0 && pszText[0] != '-') ? nValue : 0;
}

// Flushes the tables and writes the CSV when one was asked for; false (reported) on failure.
bool WriteCsv(const bench::CCsv& csv, const std::string& strCsv) {
    std::cout << std::flush;
    if (strCsv.empty() || csv.Write(strCsv))
        return true;
    std::cerr << "harness error: cannot write " << strCsv << "\n";
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    bool bQuick = false;
    std::string strCsv;
    std::set<int> scenarios = {1, 2, 3, 4, 5, 6, 8};
    bench::PathPlan path;
    bool bPaths = false;
    bool bPathsSmoke = false;
    bool bPathsQuick = false;
    std::string strPathsOnly;
    std::string strPathsRows;
    std::string strMarkdown;
    std::string strNetpath = QZR_BENCH_NETPATH;
    for (int i = 1; i < argc; ++i) {
        std::string strArg = argv[i];
        if (strArg == "--paths") {
            bPaths = true;
        } else if (strArg == "--paths-quick") {
            bPaths = true;
            bPathsQuick = true;
        } else if (strArg == "--paths-smoke") {
            bPathsSmoke = true;
        } else if (strArg == "--paths-only" && i + 1 < argc) {
            strPathsOnly = argv[++i];
        } else if (strArg == "--paths-rows" && i + 1 < argc) {
            strPathsRows = argv[++i];
        } else if (strArg == "--markdown" && i + 1 < argc) {
            strMarkdown = argv[++i];
        } else if (strArg == "--netpath" && i + 1 < argc) {
            strNetpath = argv[++i];
        } else if (strArg == "--path" && i + 1 < argc) {
            path.strName = argv[++i];
        } else if (strArg == "--path-bytes" && i + 1 < argc) {
            path.nBytes = Positive(argv[++i]);
            if (path.nBytes == 0)
                return Usage(argv[0]);
        } else if (strArg == "--path-runs" && i + 1 < argc) {
            path.nRuns = static_cast<unsigned>(Positive(argv[++i]));
            if (path.nRuns == 0)
                return Usage(argv[0]);
        } else if (strArg == "--path-deadline" && i + 1 < argc) {
            path.nDeadlineMs = static_cast<unsigned>(Positive(argv[++i]) * 1000);
            if (path.nDeadlineMs == 0)
                return Usage(argv[0]);
        } else if (strArg == "--quick") {
            bQuick = true;
        } else if (strArg == "--csv" && i + 1 < argc) {
            strCsv = argv[++i];
        } else if (strArg == "--scenarios" && i + 1 < argc) {
            scenarios.clear();
            std::istringstream list(argv[++i]);
            std::string strItem;
            while (std::getline(list, strItem, ',')) {
                int nScenario = std::atoi(strItem.c_str());
                if (nScenario < 1 || nScenario > 8 || nScenario == 7)
                    return Usage(argv[0]);
                scenarios.insert(nScenario);
            }
        } else {
            return Usage(argv[0]);
        }
    }

    bench::PathsPlan paths;
    if (bPaths && (!bench::FullPathsPlan(strNetpath, strPathsOnly, &paths) ||
                   !bench::PathsRows(strPathsRows, &paths)))
        return Usage(argv[0]);
    paths.strMarkdown = strMarkdown;
    if (bPathsQuick)
        bench::QuickPathsPlan(&paths);

    WaitForOtherRuns();
    platform::StartSockets();
    bench::Plan plan = bQuick ? bench::QuickPlan() : bench::FullPlan();
    bench::CCsv csv;
    const bool bPath = !path.strName.empty();
    PrintMachine(plan, bPath ? &path : nullptr,
                 bPathsSmoke ? "paths smoke"
                 : bPaths    ? "paths"
                             : nullptr,
                 std::cout);

    if (bPaths || bPathsSmoke) {
        int nStatus = 2;
        try {
            nStatus = bPathsSmoke ? bench::PathsSmoke(strNetpath, csv, std::cout)
                                  : bench::PathsScenario(paths, csv, std::cout);
        } catch (const std::exception& error) {
            std::cerr << "harness error: " << error.what() << "\n";
            return 2;
        }
        if (!WriteCsv(csv, strCsv))
            return 2;
        if (nStatus == 2)
            std::cerr << "harness error: a run crashed or a path could not be made (see above)\n";
        return nStatus;
    }

    bool bOk = true;
    try {
        if (bPath) {
            bOk = bench::PathScenario(path, csv, std::cout);
            scenarios.clear();  // the path's table alone
        }
        if (scenarios.count(1))
            bOk = bench::IdleScenario(plan, csv, std::cout) && bOk;
        if (scenarios.count(2))
            bOk = bench::RoundTripScenario(plan, csv, std::cout) && bOk;
        if (scenarios.count(3) || scenarios.count(5))
            bOk = bench::LargeCommandScenarios(plan, scenarios.count(3) != 0,
                                               scenarios.count(5) != 0, csv, std::cout) &&
                  bOk;
        if (scenarios.count(4))
            bOk = bench::ManyCommandsScenario(plan, csv, std::cout) && bOk;
        if (scenarios.count(6))
            bOk = bench::LossScenario(plan, csv, std::cout) && bOk;
        if (scenarios.count(8))
            bOk = bench::SizesAndVethScenario(plan, csv, std::cout) && bOk;
    } catch (const std::exception& error) {
        std::cerr << "harness error: " << error.what() << "\n";
        return 2;
    }
    if (!WriteCsv(csv, strCsv))
        return 2;
    if (!bOk) {
        std::cerr << "harness error: a run crashed (see the tables)\n";
        return 2;
    }
    return 0;
}
