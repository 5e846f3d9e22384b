#include "tools/process_memory.h"

#include <fstream>
#include <sstream>
#include <string>

uint64_t ResidentMemoryKiB() {
    std::ifstream status("/proc/self/status");
    std::string strLine;
    while (std::getline(status, strLine)) {
        if (strLine.rfind("VmRSS:", 0) == 0) {
            std::istringstream fields(strLine.substr(6));
            uint64_t nKiB = 0;
            fields >> nKiB;
            return nKiB;
        }
    }
    return 0;
}
