#pragma once
// An IPv4 address as four bytes in network order, the first byte being the leftmost number of
// the dotted form. Passed by value.

#include <netinet/in.h>

#include <cstdint>
#include <iosfwd>
#include <string>

struct NetAddress {
    uint8_t m_bytes[4];

    NetAddress() : m_bytes{127, 0, 0, 1} {}
    NetAddress(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) : m_bytes{b0, b1, b2, b3} {}
    explicit NetAddress(const sockaddr_in& addr)
        : NetAddress(FromNetworkOrder(addr.sin_addr.s_addr)) {}

    // The 32-bit value as it lies in memory, network order: the key of a peer.
    uint32_t NetworkOrder() const;
    static NetAddress FromNetworkOrder(uint32_t nValue);
    // The dotted form "a.b.c.d" of four decimal numbers 0 to 255; false (*pAddr untouched) for
    // any other text, names and IPv6 addresses included.
    static bool FromText(const std::string& strText, NetAddress* pAddr);
    // nPort in host order.
    sockaddr_in ToSocketAddress(uint16_t nPort) const;

    static NetAddress Any() { return NetAddress(0, 0, 0, 0); }
    static NetAddress Broadcast() { return NetAddress(255, 255, 255, 255); }
    // An address of 127/8, which never leaves the host.
    bool IsLoopback() const { return m_bytes[0] == 127; }

    bool operator==(const NetAddress& other) const = default;
};

// "%d.%d.%d.%d" of the four bytes in order.
std::string AddressText(NetAddress addr);
std::ostream& operator<<(std::ostream& os, NetAddress addr);
