#pragma once
// What the system holds and drops for a UDP socket of this network namespace, from
// /proc/net/udp: for receiver drops in the benchmark and the scale run.

#include <cstdint>

#include "qzr/foundation/net_address.h"

struct UdpSocketFigures {
    bool bFound = false;        // a socket is bound to the address and port
    uint64_t nQueuedBytes = 0;  // in its receive queue now
    uint64_t nDrops = 0;        // datagrams dropped at it so far (a full receive queue)
};

// Summed over the sockets bound to addr:nPort (NetAddress::Any() for those bound to any).
UdpSocketFigures ReadUdpSocketFigures(NetAddress addr, uint16_t nPort);
// Datagrams the system dropped at the UDP socket bound to addr:nPort; 0 when there is none.
uint64_t UdpSocketDrops(NetAddress addr, uint16_t nPort);
