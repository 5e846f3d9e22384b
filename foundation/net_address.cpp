/*
 * Converts an IPv4 address between its four bytes, a 32-bit value, text and a socket address. The
 * bytes stay in network order throughout, so copying them with memcpy needs no swap on any
 * processor; only the port is converted.
 */
#include "qzr/foundation/net_address.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <ostream>

#include "qzr/platform/socket_ops.h"

uint32_t NetAddress::NetworkOrder() const {
    uint32_t nValue;
    std::memcpy(&nValue, m_bytes, sizeof(nValue));
    return nValue;
}

NetAddress NetAddress::FromNetworkOrder(uint32_t nValue) {
    NetAddress addr;
    std::memcpy(addr.m_bytes, &nValue, sizeof(nValue));
    return addr;
}

bool NetAddress::FromText(const std::string& strText, NetAddress* pAddr) {
    in_addr addr{};
    if (inet_pton(AF_INET, strText.c_str(), &addr) != 1)
        return false;
    *pAddr = FromNetworkOrder(addr.s_addr);
    return true;
}

sockaddr_in NetAddress::ToSocketAddress(uint16_t nPort) const {
    return platform::MakeSocketAddress(NetworkOrder(), htons(nPort));
}

std::string AddressText(NetAddress addr) {
    char sz[16];
    std::snprintf(sz, sizeof(sz), "%d.%d.%d.%d", addr.m_bytes[0], addr.m_bytes[1], addr.m_bytes[2],
                  addr.m_bytes[3]);
    return sz;
}

std::ostream& operator<<(std::ostream& os, NetAddress addr) {
    return os << AddressText(addr);
}
