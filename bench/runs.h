#pragma once
// The measured runs. Each Measure... function is the body of one run and executes inside a
// child process of its own (RunInChild); the endpoints sit on loopback addresses of their own:
// A 127.0.9.2 sends, B 127.0.9.3 receives, and the lossy relay, when used, binds 127.0.9.4
// (facing A) and 127.0.9.5 (facing B).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "bench/endpoint.h"

namespace bench {

constexpr size_t MAX_SAMPLES = 20000;

// What one run measured. Lives in memory shared with the child that fills it, so it is plain
// data only.
struct RunResult {
    bool bOk = false;  // the run did all it set out to do
    char szNote[240] = {};
    uint32_t nSamples = 0;
    double samples[MAX_SAMPLES] = {};
    double dElapsedMs = std::numeric_limits<double>::quiet_NaN();
    double dCpuMs = std::numeric_limits<double>::quiet_NaN();      // the measuring process
    double dRecvCpuMs = std::numeric_limits<double>::quiet_NaN();  // the receiving process
    uint64_t nRetransmissions = 0;
    uint64_t nGiveUps = 0;
    uint64_t nSocketDrops = 0;  // at the receiving socket
    uint64_t nErrors = 0;
    uint64_t nDelivered = 0;
    uint64_t nExpected = 0;
    uint64_t nLost = 0;             // round trips without an answer
    uint32_t nTimeoutMs = 0;        // QZR: the sender's session time-out at the end
    uint64_t nListenOverflows = 0;  // TCP: accept queues found full meanwhile (machine-wide)
    uint64_t nTimeWaitAtStart = 0;  // TCP: connections from A in TIME-WAIT when the run began
    bool bIntact = false;
    uint64_t nPeakKiB = 0;  // receiving process: peak resident memory during the transfer
    uint64_t nBaseKiB = 0;  // receiving process: resident memory just before it
    uint64_t nRecvFaults = 0;
    uint64_t nRelaySeen = 0;
    uint64_t nRelayDropped = 0;
    // A disruption in the middle of a large transfer (LargeTransfer::disruption).
    bool bDisrupted = false;                                           // it happened
    double dDisruptedAtMs = std::numeric_limits<double>::quiet_NaN();  // its start, from Send
    // From the link's return (an outage) or the kill (a dead receiver) to the end: the receiver
    // holding every byte, or the sender's report that the command failed.
    double dAfterMs = std::numeric_limits<double>::quiet_NaN();
    // From the link's return to the receiver's interface having taken 64 KiB since: the
    // transfer resumed.
    double dResumedMs = std::numeric_limits<double>::quiet_NaN();

    void AddSample(double dValue) {
        if (nSamples < MAX_SAMPLES)
            samples[nSamples++] = dValue;
    }
    void SetNote(const std::string& strNote);
    std::string Note() const { return szNote; }
};

enum class RunOutcome { Completed, TimedOut, Crashed };

// Runs body in a child process with a process group of its own and copies what it measured to
// *pResult; a child still running after nDeadlineMs is killed with its group.
RunOutcome RunInChild(const std::function<void(RunResult&)>& body, unsigned nDeadlineMs,
                      RunResult* pResult);

// CPU time of an idle pair: nIntervals samples of nIntervalMs each, in % of one core.
void MeasureIdle(const EndpointSpec& spec, unsigned nSettleMs, unsigned nIntervalMs,
                 unsigned nIntervals, RunResult& result);

// nRounds round trips of an nBytes command after nWarmup unmeasured ones; samples in µs.
void MeasureRoundTrips(const EndpointSpec& spec, size_t nBytes, unsigned nWarmup, unsigned nRounds,
                       RunResult& result);

// nCount commands of nBytes sent back to back; samples are each command's latency in ms, and
// dElapsedMs runs from the first Send to the last delivery.
void MeasureManyCommands(const EndpointSpec& spec, size_t nCount, size_t nBytes,
                         unsigned nDeadlineMs, RunResult& result);

// The two ends of an emulated path (tools/netpath): each side runs in a network namespace of
// its own, at its address there.
struct PathEnds {
    std::string strNetnsA;  // the sender's namespace, a name under /run/netns
    std::string strNetnsB;  // the receiver's
    NetAddress addrA;
    NetAddress addrB;
};

// Something that happens to a transfer across a path once nAfterBytes (0: half the command)
// have left the sender's interface: the path drops every frame for nOutageMs (its wirefilter
// console sets 100 % loss, then the path's own again), or the receiving process is killed.
struct Disruption {
    enum class Kind { None, Outage, KillReceiver };
    Kind kind = Kind::None;
    unsigned nOutageMs = 0;
    std::string strPathName;  // an outage: tools/netpath's NAME of the path
    double dLossPct = 0;      // an outage: the path's loss, restored after it
    std::string strInterface = "np0";
    uint64_t nAfterBytes = 0;
};

struct LargeTransfer {
    size_t nBytes = 0;
    size_t nPieces = 1;  // commands that together carry nBytes
    uint64_t nKey = 1;   // payload key of the first piece
    bool bRelay = false;
    double dLoss = 0;  // relay: probability that a datagram is dropped
    uint32_t nSeed = 1;
    unsigned nDeadlineMs = 60000;
    std::optional<PathEnds> path;  // set: across the path instead of loopback (no relay)
    Disruption disruption;         // path only
};

// Round trips as MeasureRoundTrips, across a path: A in the path's first namespace, the echoing
// B in a process of its own in the second.
void MeasurePathRoundTrips(const EndpointSpec& spec, const PathEnds& path, size_t nBytes,
                           unsigned nWarmup, unsigned nRounds, RunResult& result);

// One large transfer from A to a receiving process of its own: dElapsedMs from SendStaged to
// the receiver holding every byte, its peak memory, the sender's retransmissions and give-ups.
void MeasureLargeTransfer(const EndpointSpec& spec, const LargeTransfer& transfer,
                          RunResult& result);

}  // namespace bench
