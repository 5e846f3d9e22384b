/*
 * Finds the sockets bound to one local address and port by a fresh pass over the kernel's UDP
 * table on each call, and leaves all figures at zero when none matches or the table cannot be
 * opened.
 */
#include "tools/udp_socket_figures.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

UdpSocketFigures ReadUdpSocketFigures(NetAddress addr, uint16_t nPort) {
    // The kernel prints the address as the 32-bit value it holds in network order.
    char szLocal[32];
    std::snprintf(szLocal, sizeof(szLocal), "%08X:%04X", addr.NetworkOrder(), nPort);
    std::ifstream table("/proc/net/udp");
    std::string strLine;
    std::getline(table, strLine);  // column titles
    UdpSocketFigures figures;
    while (std::getline(table, strLine)) {
        std::istringstream fields(strLine);
        std::string strSlot, strLocal, strRemote, strState, strQueues, strField;
        fields >> strSlot >> strLocal;
        if (strLocal != szLocal)
            continue;
        figures.bFound = true;
        // rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ref pointer
        fields >> strRemote >> strState >> strQueues;
        // The receive queue stands after the colon, in hexadecimal: "00000000:00000240" adds 576
        // bytes.
        size_t nColon = strQueues.find(':');
        if (nColon != std::string::npos)
            figures.nQueuedBytes += std::strtoull(strQueues.c_str() + nColon + 1, nullptr, 16);
        // Skips the seven columns from tr:tm->when to pointer; the drops come next.
        for (int i = 0; i < 7; ++i)
            fields >> strField;
        uint64_t nSocketDrops = 0;
        fields >> nSocketDrops;
        figures.nDrops += nSocketDrops;
    }
    return figures;
}

uint64_t UdpSocketDrops(NetAddress addr, uint16_t nPort) {
    return ReadUdpSocketFigures(addr, nPort).nDrops;
}
