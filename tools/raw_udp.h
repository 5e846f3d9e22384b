#pragma once
// A plain UDP socket for tests that play a peer by hand: malformed datagrams, hostile floods,
// watching what an engine sends. One owner thread at a time.

#include <cstdint>
#include <vector>

#include "qzr/foundation/net_address.h"
#include "qzr/platform/socket_ops.h"

struct RawDatagram {
    std::vector<uint8_t> data;
    NetAddress from;
};

class CRawUdpSocket {
public:
    // Binds addr:nPort (nPort 0: a port the system chooses). Throws std::system_error on failure.
    CRawUdpSocket(NetAddress addr, uint16_t nPort);
    ~CRawUdpSocket();
    CRawUdpSocket(const CRawUdpSocket&) = delete;
    CRawUdpSocket& operator=(const CRawUdpSocket&) = delete;

    bool SendTo(const void* pData, size_t nBytes, NetAddress addr, uint16_t nPort);
    bool SendTo(const std::vector<uint8_t>& data, NetAddress addr, uint16_t nPort) {
        return SendTo(data.data(), data.size(), addr, nPort);
    }
    // Sends with source address addrFrom instead of the bound one: any local address will do,
    // which on loopback is all of 127/8. For floods from many addresses.
    bool SendFrom(const void* pData, size_t nBytes, NetAddress addrFrom, NetAddress addr,
                  uint16_t nPort);
    // Waits up to nTimeoutMs for one datagram; false when none came.
    bool Receive(RawDatagram* pDatagram, unsigned nTimeoutMs);

private:
    platform::Socket m_sock;
};
