#pragma once
// A UDP relay between two QZR engines A and B that share one port P, for tests, soak runs and
// benchmarks. The relay binds its side-A address R_A and its side-B address R_B, both at P.
// A sends to R_A; the relay forwards the datagram from R_B to B at P, so B sees R_B as its peer
// and confirms to R_B:P, which the relay forwards from R_A to A at P. Since QZR ignores source
// ports and always sends to its own port, each engine takes the relay's address for its peer.
//
// On the way the relay drops, duplicates, holds back (reorders) and delays datagrams with seeded
// probabilities, and counts what it did. It runs one thread of its own, started by the
// constructor and stopped by the destructor.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "qzr/foundation/net_address.h"
#include "qzr/platform/socket_ops.h"
#include "qzr/platform/stop_signal.h"

struct LossyRelaySettings {
    double dLoss = 0.0;       // probability that a datagram is dropped
    double dDuplicate = 0.0;  // probability that a forwarded datagram is sent twice
    double dReorder = 0.0;    // probability that a datagram is held back
    // A held datagram goes out after 1 to nReorderDepth later datagrams of its direction, or
    // after nReorderHoldMs when no more come, so that holding back never becomes a loss.
    uint32_t nReorderDepth = 3;
    uint32_t nReorderHoldMs = 20;
    uint32_t nDelayMs = 0;  // added to every datagram's way through the relay
    uint32_t nSeed = 1;
    // When not 0, the datagram from A with this ordinal (counted from 1) is dropped, whatever
    // the probabilities: a loss at a place of the test's choosing.
    uint64_t nDropFromA = 0;
};

// Momentary totals over both directions.
struct LossyRelayCounters {
    uint64_t nSeen = 0;        // datagrams received by the relay
    uint64_t nDropped = 0;     // of them not forwarded
    uint64_t nDuplicated = 0;  // of them forwarded twice
    uint64_t nReordered = 0;   // of them held back behind later datagrams
    uint64_t nForwarded = 0;   // datagrams sent on, copies included
};

class CLossyRelay {
public:
    // Binds addrRelayA and addrRelayB at nPort and starts the relay thread; addrEngineA and
    // addrEngineB are where the engines receive, at nPort. Throws std::system_error when a
    // socket cannot be made or bound. Call from any thread.
    CLossyRelay(NetAddress addrEngineA, NetAddress addrRelayA, NetAddress addrRelayB,
                NetAddress addrEngineB, uint16_t nPort, const LossyRelaySettings& settings);
    // Stops the thread within a few milliseconds and closes the sockets; datagrams still held
    // back are dropped.
    ~CLossyRelay();
    CLossyRelay(const CLossyRelay&) = delete;
    CLossyRelay& operator=(const CLossyRelay&) = delete;

    // Replaces the settings but keeps the random sequence going. Safe from any thread; applies
    // from the next datagram on.
    void SetSettings(const LossyRelaySettings& settings);
    // Safe from any thread at any moment.
    LossyRelayCounters Counters() const;

private:
    struct Direction;
    void Run();

    platform::Socket m_sockA = platform::INVALID_SOCKET;  // bound at R_A: from A, and to A
    platform::Socket m_sockB = platform::INVALID_SOCKET;  // bound at R_B: from B, and to B
    NetAddress m_addrEngineA;
    NetAddress m_addrEngineB;
    uint16_t m_nPort;

    mutable std::mutex m_mutexSettings;
    LossyRelaySettings m_settings;

    std::atomic<uint64_t> m_nSeen{0};
    std::atomic<uint64_t> m_nDropped{0};
    std::atomic<uint64_t> m_nDuplicated{0};
    std::atomic<uint64_t> m_nReordered{0};
    std::atomic<uint64_t> m_nForwarded{0};

    CStopSignal m_stop;
    std::thread m_thread;
};
