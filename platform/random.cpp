#include "qzr/platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <random>

namespace platform {

uint32_t SecureRandom() {
    uint32_t n = 0;
    auto* pBytes = reinterpret_cast<unsigned char*>(&n);
    size_t nGot = 0;
    while (nGot < sizeof n) {
        ssize_t nRead = getrandom(pBytes + nGot, sizeof n - nGot, 0);
        if (nRead > 0)
            nGot += static_cast<size_t>(nRead);
        else if (errno != EINTR)
            break;
    }
    if (nGot == sizeof n)
        return n;
    // A system without the call: the library's own device, which reads the same source.
    std::random_device device;
    return static_cast<uint32_t>(device());
}

}  // namespace platform
