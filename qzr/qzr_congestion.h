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
// SRTT + max(1 ms, 4 RTTVAR), at least the engine's nDefaultTimeout (and MIN_TIMEOUT), at most
// its nMaxTimeout (unless that is below the least), and nDefaultTimeout until the first sample.
// The resend check waits that long times each packet's multiplier.
//
// Bandwidth. Every packet confirmed after one transmission gives a delivery rate: the bytes
// confirmed from its transmission until its confirmation, over that time, or over the time in
// which they were sent if that was longer, since confirmations that come in a burst do not make
// the path faster; an interval shorter than the shortest round trip gives none. A round trip
// ends when a packet sent after the one that ended the last is confirmed. The bottleneck
// bandwidth is the highest rate of the last BANDWIDTH_ROUNDS round trips: one rate per round
// trip, an average over it, came out low wherever the sending paused. A packet sent while the
// sender had room but nothing to send (app-limited), or before what was in flight then is
// confirmed, gives a rate that counts only when it raises the estimate. The shortest round trip
// seen (a fresh one after MIN_RTT_LIFETIME) stands for the path without queues; with the
// bandwidth it gives the bandwidth-delay product (BDP).
//
// Pacing. Packets leave at a pacing rate, a gain times the bandwidth, in bursts of at most
// PACING_QUANTUM of it, so that a window is spread over the round trip instead of queueing at the
// bottleneck; never below MIN_PACING_WINDOW per round trip, so that a stall's round trips cannot
// leave an estimate too low to recover from. Start-up doubles the window each round trip at
// STARTUP_GAIN, until the bandwidth grew by less than a quarter in three round trips, start-up
// lost more than LOSS_OVERRUN per cent, or QUEUED_SAMPLES round trips in a row waited in a queue
// (longer than 5/4 of the shortest plus STANDING_QUEUE). A drain at 1 / STARTUP_GAIN empties what
// it queued, down to one BDP in flight. From then on the gain cycles, one round trip each,
// through 1.25 (to find more bandwidth), 0.75 (to drain what that queued) and six at 1; a round
// trip all of whose samples waited in a queue says the bandwidth is overestimated, and the next one
// at 1 goes at 0.75 instead.
//
// Window. The bytes in flight stay within the window, except that an empty window lets one
// packet go. Past start-up it follows its target, the bandwidth times the longer of WINDOW_GAIN
// shortest round trips and 5/4 of the smoothed one (a path whose round trips vary widely needs
// the latter), but no more than JITTER_LIMIT shortest ones (beyond, the smoothed round trip is
// a queue the window would keep standing), plus ACK_ALLOWANCE; at least MIN_WINDOW. Below a full
// bottleneck queue of one BDP that leaves room to spare, so that an overestimate does not overflow
// it.
//
// Loss. A packet found lost while in flight counts against the transmissions of the last round
// trips (both counts halve at every round trip). Random loss is not congestion and changes
// nothing. Loss above LOSS_OVERRUN per cent (at least LOSS_MIN) overran a queue, a receiver's
// small socket buffer or a short router queue: the window is capped at 7/8 of what was in flight
// (once a round trip, as the queue stays full for one after the cut),
// a cap that grows by a quarter each round trip without such loss. Above LOSS_CONGESTED per cent
// the window halves, once per episode (losses of packets transmitted before a halving belong to
// it). What a probed stall loses says nothing of queues and changes neither.
//
// Probes. A destination that confirmed something before and has transmitted, unconfirmed packets
// (in flight or out of it as lost, given up included) gets one of them resent after
// 2 SRTT + PROBE_TIME without a new confirmation, then at intervals that double up to PROBE_CAP
// (or the first interval if longer), for as long as such packets remain. A probe touches no
// multiplier and no schedule. When a transmission made since the first probe is confirmed, the
// destination is back: what was transmitted before and is still unconfirmed is lost and goes
// again at once. That is decided once the confirmations that came with the answer are taken (a
// receive step's, together): the answer may be the confirmation of the probed packet's first
// copy, from a receiver that fell behind rather than a path that was cut, and then confirmations
// of packets transmitted before the probe come with it; they call the stall off, and the packets
// still missing wait for the ordinary loss rules, since they are most likely on their way. The
// same goes for a probed packet's confirmation that would show every packet before it lost as
// the last transmission (the engine's lost-tail rule). A destination never heard from is not
// probed, so a silent peer sees exactly the resend schedule.

#include <algorithm>
#include <cstdint>

#include "qzr/qzr_timeouts.h"

// What a transmission found of the deliveries before it: the confirmation of that
// transmission measures the rate against it.
struct QzrDeliveryStamp {
    uint64_t nDelivered = 0;        // bytes confirmed so far
    uint64_t nDeliveredMicros = 0;  // when the last of them was
    uint64_t nFirstSentMicros = 0;  // when the last of them was transmitted
    bool bAppLimited = false;
};

// What one new confirmation of a packet tells its destination's congestion control.
struct QzrConfirmed {
    uint64_t nBytes = 0;       // the packet's bytes on the wire, header included
    uint64_t nSequence = 0;    // the transmission count at its last transmission
    uint64_t nRttMicros = 0;   // the round trip of its only transmission, 0 when resent
    uint64_t nSentMicros = 0;  // when it was last transmitted
    bool bWasInFlight = false;
    QzrDeliveryStamp stamp;  // of its last transmission; a rate only with nRttMicros
};

class CQzrCongestion {
public:
    static constexpr uint64_t FULL_PACKET = 65536;
    static constexpr uint64_t INITIAL_WINDOW = 2 * FULL_PACKET;
    // A few packets cut to a 1500-byte path. Every sender keeps at least this much in flight
    // towards each destination, so many senders into one receiver must fit its socket buffer
    // with it (250 of them: 2 MiB); a full packet's worth each overran receivers short of CPU
    // and kept them overrun. An empty window still lets one full packet go.
    static constexpr uint64_t MIN_WINDOW = 8192;
    // The pacing rate is never below this per round trip.
    static constexpr uint64_t MIN_PACING_WINDOW = FULL_PACKET;
    static constexpr uint64_t MAX_WINDOW = uint64_t{64} << 20;
    static constexpr uint32_t MIN_TIMEOUT = 5;      // ms
    static constexpr uint64_t LOSS_MIN = 3;         // losses before a rate counts
    static constexpr uint64_t LOSS_CONGESTED = 10;  // per cent
    static constexpr uint64_t LOSS_OVERRUN = 5;     // per cent: above what lossy links lose
    static constexpr uint32_t PROBE_TIME = 10;      // ms
    static constexpr uint32_t PROBE_CAP = 250;      // ms
    static constexpr int BANDWIDTH_ROUNDS = 10;
    static constexpr uint64_t MIN_RTT_LIFETIME = 10'000'000;  // microseconds
    static constexpr uint64_t PACING_QUANTUM = 1000;          // microseconds
    static constexpr uint64_t ACK_ALLOWANCE = 1000;           // microseconds of bandwidth
    static constexpr double STARTUP_GAIN = 2.885;             // 2 / ln 2: doubling per round
    static constexpr int PROBE_PHASES = 8;
    static constexpr double WINDOW_GAIN = 1.5;        // of the BDP, once start-up is over
    static constexpr double JITTER_LIMIT = 4;         // shortest round trips a window covers
    static constexpr uint64_t STANDING_QUEUE = 1000;  // microseconds beyond 5/4 of the shortest
    static constexpr uint32_t QUEUED_SAMPLES = 4;

    explicit CQzrCongestion(const QzrTimeouts& timeouts = QzrTimeouts{}) { SetTimeouts(timeouts); }
    // Takes nDefaultTimeout and nMaxTimeout.
    void SetTimeouts(const QzrTimeouts& timeouts) {
        m_nDefaultTimeout = timeouts.nDefaultTimeout;
        m_nMaxTimeout = timeouts.nMaxTimeout;
    }

    // --- the send path ---
    // Whether a packet of nBytes fits the window now.
    bool HasRoom(uint64_t nBytes) const;
    // Whether the pacing lets a packet go at nNowMicros.
    bool PacingAllows(uint64_t nNowMicros) const;
    // Counts a transmission of nBytes, first or not, against the pacing; gives its number, from
    // 1 on, and fills *pStamp when given.
    uint64_t OnTransmit(uint64_t nBytes, uint64_t nNowMicros, QzrDeliveryStamp* pStamp = nullptr);
    // nBytes now count against the window. bLostWaiting: lost packets wait for a retransmission,
    // so a flight that starts from nothing is no fresh start.
    void OnEnterFlight(uint64_t nBytes, uint32_t dwNow, bool bLostWaiting);
    void OnLeaveFlight(uint64_t nBytes);
    // The window had room and nothing waited to be sent: rates of what goes until what is in
    // flight now is confirmed say little.
    void OnAppLimited() { m_nAppLimitedUntil = std::max<uint64_t>(1, m_nDelivered + m_nInFlight); }

    // --- the confirm path and the resend check ---
    // A packet confirmed for the first time, after it left the flight. When this answers the
    // probes of a stall, whether the stall was an outage is known once the confirmations that
    // came with it are taken too (TakeStallAnswer).
    void OnConfirmed(const QzrConfirmed& confirmed, uint32_t dwNow, uint64_t nNowMicros);
    // A probed packet's confirmation, transmission nSequence, that no later one can overtake
    // (the last transmission, nothing waiting): it is judged as the probe's answer.
    void OnProbeAnswered(uint64_t nSequence);
    // After the confirmations that came together: the transmission whose confirmation answered
    // the probes of a stall, which packets transmitted before it and still unconfirmed missed
    // (lost), or 0 when no probe was answered or a confirmation of a packet transmitted before
    // the first probe came along (a receiver that fell behind, whose answer may be for the
    // probed packet's copy before the probe). Starts afresh for the next confirmations.
    uint64_t TakeStallAnswer();
    // A packet whose last transmission had number nSequence was found lost. True when the
    // window was reduced.
    bool OnLoss(uint64_t nSequence, bool bWasInFlight);
    // Milliseconds an unconfirmed packet waits per unit of its multiplier.
    uint32_t Timeout() const;
    // Whether a packet was confirmed for the first time after tick dwTick: the destination made
    // progress since.
    bool ConfirmedAfter(uint32_t dwTick) const {
        return m_bHeard && static_cast<int32_t>(m_dwConfirmed - dwTick) > 0;
    }
    // The tick of the last such confirmation; only once one came.
    uint32_t LastConfirmed() const { return m_dwConfirmed; }
    // The number of the last transmission.
    uint64_t Transmissions() const { return m_nSequence; }

    // --- probes ---
    bool ProbeDue(uint32_t dwNow) const;
    // A probe went out as transmission nSequence.
    void OnProbe(uint32_t dwNow, uint64_t nSequence);
    // Nothing transmitted is unconfirmed: no probe until something enters the flight again.
    void OnNothingToProbe() { m_bNothingToProbe = true; }
    // The wait before the next probe, in milliseconds.
    uint32_t ProbeWait() const;

    uint64_t Window() const { return m_nWindow; }
    uint64_t InFlight() const { return m_nInFlight; }
    uint64_t SmoothRttMicros() const { return m_nSmoothRtt; }
    uint64_t MinRttMicros() const { return m_nMinRtt; }
    uint64_t Bandwidth() const { return m_nBandwidth; }    // bytes per second, 0 while unknown
    uint64_t PacingRate() const { return m_nPacingRate; }  // bytes per second, 0: unpaced
    bool InStartup() const { return m_mode == Mode::Startup; }

private:
    enum class Mode : uint8_t { Startup, Drain, ProbeBandwidth };

    void Sample(uint64_t nRttMicros, uint64_t nNowMicros);
    // The delivery rate a confirmed packet measured.
    void SampleRate(const QzrConfirmed& confirmed, bool bAppLimited, uint64_t nNowMicros);
    // A round trip ended, on a confirmation that was app-limited or not: the mode, the gains.
    void EndRound(bool bAppLimited);
    void UpdateRates();
    uint64_t Bdp() const;
    uint64_t WindowTarget() const;
    bool LossAbove(uint64_t nPerCent) const;
    // Whether a round trip this long waited in a queue.
    bool IsQueued(uint64_t nRtt) const;

    uint32_t m_nDefaultTimeout = 0;
    uint32_t m_nMaxTimeout = 0;
    Mode m_mode = Mode::Startup;
    uint64_t m_nWindow = INITIAL_WINDOW;  // bytes that may be in flight
    uint64_t m_nInFlight = 0;             // bytes transmitted, neither confirmed nor found lost
    uint64_t m_nSequence = 0;             // transmissions so far; 64 bits never wrap
    uint64_t m_nRecoverySequence = 0;     // losses of transmissions up to here: answered already
    uint64_t m_nRoundSequence = 0;        // a confirmation of a later one ends the round trip
    uint64_t m_nRecentSent = 0;           // transmissions and losses of the last round trips
    uint64_t m_nRecentLost = 0;
    uint64_t m_nSmoothRtt = 0;  // microseconds, 0 while no sample
    uint64_t m_nRttVar = 0;
    uint64_t m_nMinRtt = 0;           // microseconds, 0 while no sample
    uint64_t m_nMinRttMicros = 0;     // when it was taken
    uint64_t m_nDelivered = 0;        // bytes confirmed so far
    uint64_t m_nDeliveredMicros = 0;  // when the last of them was
    uint64_t m_nFirstSentMicros = 0;  // when the last of them was transmitted
    bool m_bFlightFromEmpty = true;   // the next transmission starts the delivery clock
    uint64_t m_nAppLimitedUntil = 0;  // m_nDelivered past which rates count again, 0: they do
    uint64_t m_nRoundMinRtt = 0;      // the shortest round trip of this one's samples, 0: none
    uint32_t m_nQueuedSamples = 0;    // samples in a row that waited in a queue
    bool m_bRoundLoss = false;        // it lost more than a lossy link would
    uint64_t m_nWindowCap = 0;        // learned from such losses, 0: none
    uint64_t m_nCapSequence = 0;      // losses of transmissions up to here set it already
    uint64_t m_nRounds = 0;
    uint64_t m_nRates[BANDWIDTH_ROUNDS] = {};  // delivery rates of the last round trips
    uint64_t m_nBandwidth = 0;
    uint64_t m_nFullBandwidth = 0;  // start-up: the bandwidth that the next must exceed by 1/4
    uint32_t m_nFlatRounds = 0;
    int m_nPhase = 0;  // of the pacing gain's cycle
    double m_dPacingGain = STARTUP_GAIN;
    double m_dWindowGain = STARTUP_GAIN;
    uint64_t m_nPacingRate = 0;
    uint64_t m_nNextSendNanos = 0;
    uint32_t m_dwProbeFrom = 0;     // tick of the last progress or probe
    uint32_t m_nProbes = 0;         // probes since the last new confirmation
    uint64_t m_nStallSequence = 0;  // the first probe's transmission
    uint64_t m_nStallAnswer = 0;    // see TakeStallAnswer
    bool m_bFellBehind = false;     // a packet sent before the stall's first probe was confirmed
    bool m_bHeard = false;          // a confirmation has come from this key
    uint32_t m_dwConfirmed = 0;     // tick of the last new one, when heard
    bool m_bNothingToProbe = false;
};
