/*
 * Reads memory figures from the kernel: process-wide sizes from the text of /proc/self/status, and
 * the state of single pages from mincore.
 */
#include "tools/process_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

uint64_t StatusKiB(const char* pszField) {
    std::ifstream status("/proc/self/status");
    std::string strLine;
    // The colon keeps a name from matching a longer field that begins with it.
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

size_t ResidentPages(const uint8_t* p, size_t nBytes) {
    const size_t nPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto nStart = reinterpret_cast<uintptr_t>(p) / nPage * nPage;
    // Rounds up to whole pages: with 4096-byte pages, p = 4100 and nBytes = 4096 give nStart =
    // 4096 and 8195 / 4096 = 2.
    size_t nPages = (reinterpret_cast<uintptr_t>(p) + nBytes - nStart + nPage - 1) / nPage;
    std::vector<unsigned char> resident(nPages);
    if (mincore(reinterpret_cast<void*>(nStart), nPages * nPage, resident.data()) != 0)
        return 0;
    size_t n = 0;
    // Only the lowest bit of each mincore byte is defined.
    for (unsigned char b : resident)
        n += b & 1;
    return n;
}
