/*
 * Passes UDP datagrams between two engines in both directions and loses, doubles, delays or holds
 * back some of them on the way. The constructor binds one socket per side and starts a thread that
 * runs the whole loop: wait, read what arrived, decide the fate of each datagram, then send what
 * is due from the pending lists. Settings are copied under a mutex for each datagram, so a change
 * takes effect from the next one read; the counters are atomic. Datagrams still pending when the
 * relay stops are discarded.
 */
#include "tools/lossy_relay.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "qzr/platform/tick.h"

namespace {

constexpr size_t RELAY_DATAGRAM_MAX = 65536;
// Large commands leave an engine as one burst of 65,425-byte datagrams; the relay must not be
// the bottleneck that drops them.
constexpr int RELAY_SOCKET_BUFFER = 16 * 1024 * 1024;
// A datagram burst is read in portions so that the other direction is served in between.
constexpr int RELAY_READS_PER_PASS = 64;
constexpr int RELAY_IDLE_WAIT_MS = 100;

// The signed difference keeps this right when the tick count wraps: due at 5 and now 0xFFFFFFFE
// gives 7, so not yet due. It holds while the two are less than 2^31 ms apart.
bool IsDue(uint32_t dwDue, uint32_t dwNow) {
    return static_cast<int32_t>(dwDue - dwNow) <= 0;
}

// The caller owns the returned socket and has to close it; on failure nothing stays open and a
// system_error is thrown.
platform::Socket OpenBound(NetAddress addr, uint16_t nPort) {
    platform::Socket sock = platform::CreateDatagramSocket();
    if (sock == platform::INVALID_SOCKET) {
        throw std::system_error(errno, std::generic_category(), "relay socket");
    }
    int nSize = RELAY_SOCKET_BUFFER;
    // The forced form passes the system's limit when the process may do so; else take the limit.
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &nSize, sizeof(nSize)) != 0) {
        platform::SetReceiveBufferSize(sock, nSize);
    }
    if (setsockopt(sock, SOL_SOCKET, SO_SNDBUFFORCE, &nSize, sizeof(nSize)) != 0) {
        platform::SetSendBufferSize(sock, nSize);
    }
    if (!platform::Bind(sock, addr.ToSocketAddress(nPort))) {
        // Saved first, because closing the socket may change errno.
        int nError = errno;
        platform::CloseSocket(sock);
        throw std::system_error(nError, std::generic_category(),
                                "relay bind " + AddressText(addr) + ":" + std::to_string(nPort));
    }
    return sock;
}

}  // namespace

// One way through the relay: what arrives on sockFrom leaves through sockTo for addrTo.
struct CLossyRelay::Direction {
    struct Held {
        std::vector<uint8_t> data;
        uint32_t dwBase;      // when it goes out once released: arrival plus the delay
        uint32_t dwDeadline;  // when it goes out at the latest
        uint32_t nAfter;      // later datagrams still to pass it; 0 once released
    };

    platform::Socket sockFrom;
    platform::Socket sockTo;
    sockaddr_in addrTo;
    std::list<Held> pending;

    // With arrival at 1000, a delay of 20 and a hold of 200, a held datagram is due at 1220, but
    // at 1020 once enough later ones have passed it.
    uint32_t DueTick(const Held& held) const {
        return held.nAfter == 0 ? held.dwBase : held.dwDeadline;
    }
};

CLossyRelay::CLossyRelay(NetAddress addrEngineA, NetAddress addrRelayA, NetAddress addrRelayB,
                         NetAddress addrEngineB, uint16_t nPort, const LossyRelaySettings& settings)
    : m_addrEngineA(addrEngineA), m_addrEngineB(addrEngineB), m_nPort(nPort), m_settings(settings) {
    m_sockA = OpenBound(addrRelayA, nPort);
    // The destructor does not run when the constructor throws, so the first socket has to be
    // closed here.
    try {
        m_sockB = OpenBound(addrRelayB, nPort);
    } catch (...) {
        platform::CloseSocket(m_sockA);
        throw;
    }
    // Started last, since Run uses both sockets from its first lines on.
    m_thread = std::thread([this] { Run(); });
}

CLossyRelay::~CLossyRelay() {
    // Setting the stop wakes the poll through its wait handle. The join has to precede the
    // closing, or the thread could still use a closed socket.
    m_stop.Set();
    m_thread.join();
    platform::CloseSocket(m_sockA);
    platform::CloseSocket(m_sockB);
}

// The seed is the exception: Run reads it once at its start, so a later change of nSeed has no
// effect. The count behind nDropFromA is not restarted either.
void CLossyRelay::SetSettings(const LossyRelaySettings& settings) {
    std::lock_guard<std::mutex> lock(m_mutexSettings);
    m_settings = settings;
}

// Each counter is read on its own, so while traffic flows the values may not add up: a datagram
// can be in nSeen before its fate is counted.
LossyRelayCounters CLossyRelay::Counters() const {
    LossyRelayCounters counters;
    counters.nSeen = m_nSeen.load();
    counters.nDropped = m_nDropped.load();
    counters.nDuplicated = m_nDuplicated.load();
    counters.nReordered = m_nReordered.load();
    counters.nForwarded = m_nForwarded.load();
    return counters;
}

void CLossyRelay::Run() {
    Direction directions[2] = {
        {m_sockA, m_sockB, m_addrEngineB.ToSocketAddress(m_nPort), {}},
        {m_sockB, m_sockA, m_addrEngineA.ToSocketAddress(m_nPort), {}},
    };
    uint32_t nSeed;
    {
        std::lock_guard<std::mutex> lock(m_mutexSettings);
        nSeed = m_settings.nSeed;
    }
    // Both directions draw from this one generator, so a datagram's fate depends on the order in
    // which arrivals are read as well as on the seed.
    std::mt19937 random(nSeed);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::vector<uint8_t> datagram(RELAY_DATAGRAM_MAX);
    uint64_t nFromA = 0;

    auto forward = [this](Direction& direction, const uint8_t* pData, size_t nBytes) {
        // A failed send is neither retried nor counted. Copies count singly, so nForwarded can
        // exceed nSeen.
        if (platform::SendTo(direction.sockTo, pData, nBytes, direction.addrTo) >= 0) {
            m_nForwarded.fetch_add(1);
        }
    };

    while (!m_stop.IsSet()) {
        uint32_t dwNow = platform::GetTickCount();
        int nWaitMs = RELAY_IDLE_WAIT_MS;
        for (Direction& direction : directions) {
            for (const Direction::Held& held : direction.pending) {
                int32_t nLeft = static_cast<int32_t>(direction.DueTick(held) - dwNow);
                // An overdue datagram gives a negative value, which poll would take as waiting
                // without limit; 0 makes it return at once.
                nWaitMs = std::max(0, std::min(nWaitMs, static_cast<int>(nLeft)));
            }
        }
        pollfd fds[3] = {
            {m_sockA, POLLIN, 0}, {m_sockB, POLLIN, 0}, {m_stop.WaitHandle(), POLLIN, 0}};
        if (poll(fds, 3, nWaitMs) < 0 && errno != EINTR)
            break;

        for (int d = 0; d < 2; ++d) {
            Direction& direction = directions[d];
            if ((fds[d].revents & POLLIN) == 0)
                continue;
            for (int nRead = 0; nRead < RELAY_READS_PER_PASS; ++nRead) {
                ssize_t n =
                    recv(direction.sockFrom, datagram.data(), datagram.size(), MSG_DONTWAIT);
                // Negative also when the queue is empty, as the read does not block. Zero is an
                // empty datagram and is relayed like the others.
                if (n < 0)
                    break;
                size_t nBytes = static_cast<size_t>(n);
                LossyRelaySettings settings;
                {
                    std::lock_guard<std::mutex> lock(m_mutexSettings);
                    settings = m_settings;
                }
                m_nSeen.fetch_add(1);
                uint32_t dwArrival = platform::GetTickCount();
                // Done before this datagram can be queued, so it does not count itself. One that
                // is lost below still counts as having passed.
                for (Direction::Held& held : direction.pending) {
                    if (held.nAfter > 0)
                        --held.nAfter;
                }
                // Drawn whatever else happens, so that the random sequence stays as it was.
                bool bLost = chance(random) < settings.dLoss;
                // Counts from 1 and only in the direction from A: a value of 1 loses the first
                // datagram, 0 none.
                if (d == 0 && ++nFromA == settings.nDropFromA)
                    bLost = true;
                if (bLost) {
                    m_nDropped.fetch_add(1);
                    continue;
                }
                int nCopies = chance(random) < settings.dDuplicate ? 2 : 1;
                if (nCopies == 2)
                    m_nDuplicated.fetch_add(1);
                bool bHold = chance(random) < settings.dReorder;
                uint32_t dwBase = dwArrival + settings.nDelayMs;
                if (bHold) {
                    m_nReordered.fetch_add(1);
                    // At least 1, or the remainder below would divide by zero. A depth of 3 gives
                    // 1 to 3 datagrams to let pass.
                    uint32_t nDepth = std::max<uint32_t>(1, settings.nReorderDepth);
                    uint32_t nAfter = 1 + static_cast<uint32_t>(random() % nDepth);
                    for (int i = 0; i < nCopies; ++i) {
                        direction.pending.push_back(
                            {std::vector<uint8_t>(datagram.begin(), datagram.begin() + n), dwBase,
                             dwBase + settings.nReorderHoldMs, nAfter});
                    }
                } else if (settings.nDelayMs > 0) {
                    for (int i = 0; i < nCopies; ++i) {
                        // With nAfter 0 it counts as released from the start, so only the delay
                        // holds it.
                        direction.pending.push_back(
                            {std::vector<uint8_t>(datagram.begin(), datagram.begin() + n), dwBase,
                             dwBase, 0});
                    }
                } else {
                    for (int i = 0; i < nCopies; ++i)
                        forward(direction, datagram.data(), nBytes);
                }
            }
        }

        // Read anew, as the reads above took time. Held datagrams leave only here, after up to 64
        // reads per direction, so in a burst more than nAfter later ones may overtake them.
        dwNow = platform::GetTickCount();
        for (Direction& direction : directions) {
            for (auto it = direction.pending.begin(); it != direction.pending.end();) {
                if (IsDue(direction.DueTick(*it), dwNow)) {
                    forward(direction, it->data.data(), it->data.size());
                    it = direction.pending.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
}
