#pragma once
// Loopback addresses of their own for the endpoints of one test, so that many tests can run at
// once, each with the same port number: 127.B.C.1 to 127.B.C.254. Each group (B, C) is claimed
// with a lock file held until the process ends, so no two running test processes share one.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

#include "qzr/foundation/net_address.h"

class CTestAddresses {
public:
    CTestAddresses() {
        unsigned nGroup = ClaimGroup();
        m_bSecond = static_cast<uint8_t>(1 + nGroup / 254);
        m_bThird = static_cast<uint8_t>(1 + nGroup % 254);
    }
    // The n-th address of this group, n from 1 to 254.
    NetAddress operator[](unsigned n) const {
        return NetAddress(127, m_bSecond, m_bThird, static_cast<uint8_t>(n));
    }

private:
    static constexpr unsigned GROUPS = 254 * 254;

    // The lock descriptors stay open, and so claimed, for the life of the process.
    static unsigned ClaimGroup() {
        static std::mutex s_mutex;
        static unsigned s_nNext = static_cast<unsigned>(getpid()) * 16u;
        std::lock_guard<std::mutex> guard(s_mutex);
        const std::string strDir = "/tmp/qzr-test-addresses";
        mkdir(strDir.c_str(), 0777);
        for (unsigned nTry = 0; nTry < GROUPS; ++nTry) {
            unsigned nGroup = s_nNext++ % GROUPS;
            std::string strPath = strDir + "/" + std::to_string(nGroup);
            int fd = open(strPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0) continue;
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) return nGroup;
            close(fd);
        }
        throw std::runtime_error("no free loopback address group for tests");
    }

    uint8_t m_bSecond;
    uint8_t m_bThird;
};

// A port number for tests, away from the demo's 1515, 5150 and 5151.
constexpr uint16_t TEST_PORT = 41515;
