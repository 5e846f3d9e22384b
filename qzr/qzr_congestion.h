#pragma once
// Congestion control of one destination key: the round-trip estimator and the time-out it gives,
// the window, and when a destination whose confirmations stopped is probed. It takes no lock,
// reads no clock and sends nothing: the send and confirm paths call it with the sent commands
// storage's lock (m_csSent) held and pass the time, so a test can drive it alone.
//
// The rule
//
// Round trip. A packet of any size confirmed in flight after one transmission gives a sample; a
// retransmitted packet's confirmation may answer either transmission, and one found lost
// meanwhile may have waited out a stall: neither gives one. The smoothed round trip (SRTT) and
// its variation (RTTVAR) follow RFC 6298, gains 1/8 and 1/4; the time-out is
// SRTT + max(1 ms, 4 RTTVAR), at least the engine's nDefaultTimeout (and MIN_TIMEOUT), and
// nDefaultTimeout until the first sample. The resend check waits that long times each packet's
// multiplier.
//
// Queueing delay. A sample's excess over the shortest round trip seen for packets of its size
// (sizes grouped by powers of two: a longer packet takes longer to cross the path even with no
// queue) is the time it spent in queues; its smoothed value tells whether a queue builds.
//
// Window. The bytes in flight stay within the window, except that an empty window lets one
// packet go. It starts at INITIAL_WINDOW, which a system-default receive buffer (about 208 KiB,
// three full packets) holds. Each packet confirmed in flight grows it by its own bytes below the
// threshold (doubling per round trip) and by about FULL_PACKET per round trip above it. Delay
// brake: when a sample says that more than QUEUE_HIGH bytes of the window wait in queues, the
// step shrinks the window instead and the threshold comes down to it; from QUEUE_LOW to
// QUEUE_HIGH the window holds.
//
// Loss. A packet found lost while in flight counts against the transmissions of the last round
// trips (both counts halve at every round trip). The window and the threshold halve only when
// the loss looks like congestion: the smoothed queueing delay is above a quarter of the
// shortest round trip and above CONGESTED_DELAY, or more than a tenth of the recent
// transmissions (at least LOSS_MIN) were lost. Losses of packets transmitted before a halving
// belong to its episode. Random loss at a steady round trip keeps the window.
//
// Probes. A destination that confirmed something before and has transmitted, unconfirmed packets
// (in flight or out of it as lost, given up included) gets one of them resent after
// 2 SRTT + PROBE_TIME without a new confirmation, then at intervals that double up to PROBE_CAP
// (or the first interval if longer), for as long as such packets remain. A probe touches no
// multiplier and no schedule. When a transmission made since the first probe is confirmed, the
// destination is back: what was transmitted before and is still unconfirmed is lost and goes
// again at once. A destination never heard from is not probed, so a silent peer sees exactly the
// resend schedule.

#include <cstdint>

#include "qzr/qzr_timeouts.h"

// What one new confirmation of a packet tells its destination's congestion control.
struct QzrConfirmed {
    uint64_t nBytes = 0;      // the packet's bytes on the wire, header included
    uint64_t nSequence = 0;   // the transmission count at its last transmission
    uint64_t nRttMicros = 0;  // the round trip of its only transmission, 0 when resent
    bool bWasInFlight = false;
};

class CQzrCongestion {
public:
    static constexpr uint64_t FULL_PACKET = 65536;
    static constexpr uint64_t INITIAL_WINDOW = 2 * FULL_PACKET;
    static constexpr uint64_t INITIAL_THRESHOLD = 3 * FULL_PACKET;
    static constexpr uint64_t MIN_WINDOW = FULL_PACKET;
    static constexpr uint64_t MAX_WINDOW = uint64_t{64} << 20;
    static constexpr uint64_t QUEUE_LOW = FULL_PACKET;
    static constexpr uint64_t QUEUE_HIGH = 2 * FULL_PACKET;
    static constexpr uint32_t MIN_TIMEOUT = 5;         // ms
    static constexpr uint64_t CONGESTED_DELAY = 2000;  // microseconds
    static constexpr uint64_t LOSS_MIN = 3;            // losses before a rate counts
    static constexpr uint32_t PROBE_TIME = 10;         // ms
    static constexpr uint32_t PROBE_CAP = 1000;        // ms

    explicit CQzrCongestion(uint32_t nDefaultTimeout = QzrTimeouts{}.nDefaultTimeout)
        : m_nDefaultTimeout(nDefaultTimeout) {}
    void SetDefaultTimeout(uint32_t nDefaultTimeout) { m_nDefaultTimeout = nDefaultTimeout; }

    // --- the send path ---
    // Whether a packet of nBytes may be transmitted into the window now.
    bool HasRoom(uint64_t nBytes) const;
    // Counts a transmission, first or not; gives its number, from 1 on.
    uint64_t OnTransmit();
    // nBytes now count against the window. bLostWaiting: lost packets wait for a retransmission,
    // so a flight that starts from nothing is no fresh start.
    void OnEnterFlight(uint64_t nBytes, uint32_t dwNow, bool bLostWaiting);
    void OnLeaveFlight(uint64_t nBytes);

    // --- the confirm path and the resend check ---
    // A packet confirmed for the first time, after it left the flight. True when this ends a
    // stall that was probed: packets transmitted before it and still unconfirmed are lost.
    bool OnConfirmed(const QzrConfirmed& confirmed, uint32_t dwNow);
    // A packet whose last transmission had number nSequence was found lost. True when the
    // window was reduced.
    bool OnLoss(uint64_t nSequence, bool bWasInFlight);
    // Milliseconds an unconfirmed packet waits per unit of its multiplier.
    uint32_t Timeout() const;

    // --- probes ---
    bool ProbeDue(uint32_t dwNow) const;
    // A probe went out as transmission nSequence.
    void OnProbe(uint32_t dwNow, uint64_t nSequence);
    // Nothing transmitted is unconfirmed: no probe until something enters the flight again.
    void OnNothingToProbe() { m_bNothingToProbe = true; }
    // The wait before the next probe, in milliseconds.
    uint32_t ProbeWait() const;

    uint64_t Window() const { return m_nWindow; }
    uint64_t Threshold() const { return m_nThreshold; }
    uint64_t InFlight() const { return m_nInFlight; }
    uint64_t SmoothRttMicros() const { return m_nSmoothRtt; }
    uint64_t MinRttMicros() const;

private:
    // Updates the estimator with one sample; gives the sample's queueing delay.
    uint64_t Sample(uint64_t nRttMicros, uint64_t nBytes);
    bool LooksCongested() const;

    static constexpr int SIZE_CLASSES = 18;  // bit widths of packet sizes up to 2^17

    uint32_t m_nDefaultTimeout;
    uint64_t m_nWindow = INITIAL_WINDOW;  // bytes that may be in flight
    uint64_t m_nThreshold = INITIAL_THRESHOLD;
    uint64_t m_nInFlight = 0;          // bytes transmitted, neither confirmed nor found lost
    uint64_t m_nSequence = 0;          // transmissions so far; 64 bits never wrap
    uint64_t m_nRecoverySequence = 0;  // losses of transmissions up to here: answered already
    uint64_t m_nRoundSequence = 0;     // a confirmation of a later one ends the round trip
    uint64_t m_nRecentSent = 0;        // transmissions and losses of the last round trips
    uint64_t m_nRecentLost = 0;
    uint64_t m_nSmoothRtt = 0;  // microseconds, 0 while no sample
    uint64_t m_nRttVar = 0;
    uint64_t m_nQueueDelay = 0;             // smoothed, microseconds
    uint64_t m_nMinRtt[SIZE_CLASSES] = {};  // per size class, 0 while none
    uint32_t m_dwProbeFrom = 0;             // tick of the last progress or probe
    uint32_t m_nProbes = 0;                 // probes since the last new confirmation
    uint64_t m_nStallSequence = 0;          // the first probe's transmission
    bool m_bHeard = false;                  // a confirmation has come from this key
    bool m_bNothingToProbe = false;
};
