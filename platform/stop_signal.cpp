#include "qzr/platform/stop_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <thread>

CStopSignal::CStopSignal() : m_fdWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CStopSignal::~CStopSignal() {
    if (m_fdWake >= 0)
        close(m_fdWake);
}

void CStopSignal::Set() {
    m_bSet.store(true, std::memory_order_release);
    if (m_fdWake >= 0) {
        // The counter is never read back, so the descriptor stays readable for every waiter.
        uint64_t one = 1;
        ssize_t n = write(m_fdWake, &one, sizeof(one));
        (void)n;
    }
}

bool CStopSignal::SleepFor(unsigned nMilliseconds) const {
    if (IsSet())
        return true;
    if (m_fdWake < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(nMilliseconds));
        return IsSet();
    }
    // poll takes an int; a larger wait would turn negative, which means "forever".
    int nWait = static_cast<int>(std::min<unsigned>(nMilliseconds, INT_MAX));
    pollfd fd{m_fdWake, POLLIN, 0};
    while (poll(&fd, 1, nWait) < 0 && errno == EINTR) {
    }
    return IsSet();
}
