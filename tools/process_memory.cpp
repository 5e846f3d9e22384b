#include "tools/process_memory.h"

#include <fstream>
#include <sstream>
#include <string>

uint64_t StatusKiB(const char* pszField) {
    std::ifstream status("/proc/self/status");
    std::string strLine;
    std::string strPrefix = std::string(pszField) + ":";
    while (std::getline(status, strLine)) {
        if (strLine.rfind(strPrefix, 0) == 0) {
            std::istringstream fields(strLine.substr(strPrefix.size()));
            uint64_t nKiB = 0;
            fields >> nKiB;
            return nKiB;
        }
    }
    return 0;
}

uint64_t ResidentMemoryKiB() {
    return StatusKiB("VmRSS");
}
