// qzr_bench: QZR against the TCP and UDP transports and ENet, side by side on loopback.
//
//   qzr_bench [--quick] [--csv FILE] [--scenarios 1,2,...]
//
// Prints one table per scenario; with --csv also writes every figure in long form for
// tools/bench-chart. Exit status: 0 when every run could be made (a transport's failures are
// results and appear in the tables), 1 on a usage error, 2 on a harness error.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "bench/report.h"
#include "bench/scenarios.h"
#include "platform/socket_ops.h"

namespace {

int Usage(const char* pszProgram) {
    std::cerr << "usage: " << pszProgram << " [--quick] [--csv FILE] [--scenarios 1,2,3,4,5,6]\n";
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

void PrintMachine(const bench::Plan& plan, std::ostream& os) {
    utsname names{};
    uname(&names);
    char szTime[32];
    std::time_t now = std::time(nullptr);
    std::strftime(szTime, sizeof(szTime), "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    os << "QZR benchmark, " << (plan.bQuick ? "quick" : "full") << " run, " << szTime << "\n"
       << "machine: " << sysconf(_SC_NPROCESSORS_ONLN) << " cores, kernel " << names.release << ", "
       << names.machine << ", load average " << FirstLine("/proc/loadavg")
       << "\nUDP receive buffers: default " << FirstLine("/proc/sys/net/core/rmem_default")
       << " bytes, most a process may ask for " << FirstLine("/proc/sys/net/core/rmem_max")
       << " bytes (the kernel doubles what it grants)\n"
       << "endpoints: A 127.0.9.2, B 127.0.9.3 (relay 127.0.9.4/127.0.9.5), ports 42515-42518;"
       << " every run in a process of its own, the receiver of large commands in another\n";
}

}  // namespace

int main(int argc, char** argv) {
    bool bQuick = false;
    std::string strCsv;
    std::set<int> scenarios = {1, 2, 3, 4, 5, 6};
    for (int i = 1; i < argc; ++i) {
        std::string strArg = argv[i];
        if (strArg == "--quick") {
            bQuick = true;
        } else if (strArg == "--csv" && i + 1 < argc) {
            strCsv = argv[++i];
        } else if (strArg == "--scenarios" && i + 1 < argc) {
            scenarios.clear();
            std::istringstream list(argv[++i]);
            std::string strItem;
            while (std::getline(list, strItem, ',')) {
                int nScenario = std::atoi(strItem.c_str());
                if (nScenario < 1 || nScenario > 6)
                    return Usage(argv[0]);
                scenarios.insert(nScenario);
            }
        } else {
            return Usage(argv[0]);
        }
    }

    WaitForOtherRuns();
    platform::StartSockets();
    bench::Plan plan = bQuick ? bench::QuickPlan() : bench::FullPlan();
    bench::CCsv csv;
    PrintMachine(plan, std::cout);

    bool bOk = true;
    try {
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
    } catch (const std::exception& error) {
        std::cerr << "harness error: " << error.what() << "\n";
        return 2;
    }
    std::cout << std::flush;
    if (!strCsv.empty() && !csv.Write(strCsv)) {
        std::cerr << "harness error: cannot write " << strCsv << "\n";
        return 2;
    }
    if (!bOk) {
        std::cerr << "harness error: a run crashed (see the tables)\n";
        return 2;
    }
    return 0;
}
