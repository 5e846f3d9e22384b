#pragma once
// How the hosts of a scale run place themselves and name their commands, so that every delivery
// and every error record stands for exactly one command: codes unique per sender incarnation and
// destination (broadcasts have codes of their own), contents keyed by sender, destination, code
// and size. Shared by the host program and the verdict.

#include <cstdint>

#include "qzr/foundation/net_address.h"

// Each incarnation of a host has a range of codes: a host is restarted at most once.
constexpr unsigned SCALE_MAX_INCARNATIONS = 2;
constexpr uint32_t SCALE_CODES_PER_INCARNATION = 0x8000 / SCALE_MAX_INCARNATIONS;
// The top of a range is for broadcasts, the rest for each destination alike.
constexpr uint32_t SCALE_BROADCAST_CODES = 1024;
constexpr uint32_t SCALE_UNICAST_CODES = SCALE_CODES_PER_INCARNATION - SCALE_BROADCAST_CODES;

// The code of the nSequence-th command of its kind (nSequence below the kind's count).
inline uint16_t ScaleCode(unsigned nIncarnation, bool bBroadcast, uint32_t nSequence) {
    uint32_t nCode = nIncarnation * SCALE_CODES_PER_INCARNATION +
                     (bBroadcast ? SCALE_UNICAST_CODES : 0) + nSequence;
    return static_cast<uint16_t>(nCode);
}

inline unsigned ScaleIncarnationOf(uint16_t nCode) {
    return nCode / SCALE_CODES_PER_INCARNATION;
}

inline bool IsScaleBroadcastCode(uint16_t nCode) {
    return nCode % SCALE_CODES_PER_INCARNATION >= SCALE_UNICAST_CODES;
}

// The payload key of a command (tools/payload.h). to is the subnet's broadcast address for a
// broadcast, so that a command delivered to the wrong host, or attributed to the wrong sender,
// does not match.
inline uint64_t ScaleKey(NetAddress from, NetAddress to, uint16_t nCode, uint32_t nSize) {
    return (uint64_t{from.NetworkOrder()} << 32 ^ to.NetworkOrder()) * 0x9E3779B97F4A7C15ull ^
           (uint64_t{nCode} << 32 | nSize);
}

// The address as a number, the first byte the highest.
inline uint32_t ScaleAddressValue(NetAddress addr) {
    return uint32_t{addr.m_bytes[0]} << 24 | uint32_t{addr.m_bytes[1]} << 16 |
           uint32_t{addr.m_bytes[2]} << 8 | addr.m_bytes[3];
}

// Host n (from 1) of the subnet whose address is base (host part 0): base + n.
inline NetAddress ScaleHostAddress(NetAddress base, unsigned nHost) {
    uint32_t nValue = ScaleAddressValue(base) + nHost;
    return NetAddress(static_cast<uint8_t>(nValue >> 24), static_cast<uint8_t>(nValue >> 16),
                      static_cast<uint8_t>(nValue >> 8), static_cast<uint8_t>(nValue));
}

// The host number of addr in the subnet of base, 0 when it is none of nHosts.
inline unsigned ScaleHostNumber(NetAddress base, unsigned nHosts, NetAddress addr) {
    uint32_t nOffset = ScaleAddressValue(addr) - ScaleAddressValue(base);
    return nOffset >= 1 && nOffset <= nHosts ? nOffset : 0;
}
