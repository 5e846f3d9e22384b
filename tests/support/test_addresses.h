#pragma once
// Loopback addresses of their own for the endpoints of one test, so that many tests can run at
// once, each with the same port number: 127.P.N.1 to 127.P.N.254, where P comes from the process
// id and N counts the groups this process has handed out.

#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "foundation/net_address.h"

class CTestAddresses {
public:
    CTestAddresses() {
        static std::atomic<unsigned> s_nGroups{0};
        unsigned nGroup = s_nGroups.fetch_add(1);
        unsigned nPid = static_cast<unsigned>(getpid());
        m_bSecond = static_cast<uint8_t>(1 + (nPid + nGroup / 254) % 254);
        m_bThird = static_cast<uint8_t>(1 + nGroup % 254);
    }
    // The n-th address of this group, n from 1 to 254.
    NetAddress operator[](unsigned n) const {
        return NetAddress(127, m_bSecond, m_bThird, static_cast<uint8_t>(n));
    }

private:
    uint8_t m_bSecond;
    uint8_t m_bThird;
};

// A port number for tests, away from the demo's 1515, 5150 and 5151.
constexpr uint16_t TEST_PORT = 41515;
