#include "platform/stop_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

CStopSignal::CStopSignal() : m_fdWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CStopSignal::~CStopSignal() {
    if (m_fdWake >= 0) close(m_fdWake);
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
    if (IsSet()) return true;
    if (m_fdWake < 0) {
        usleep(nMilliseconds * 1000u);
        return IsSet();
    }
    pollfd fd{m_fdWake, POLLIN, 0};
    while (poll(&fd, 1, static_cast<int>(nMilliseconds)) < 0 && errno == EINTR) {
    }
    return IsSet();
}
