// Congestion control of one destination key; the rule is written down in qzr_congestion.h.

#include "qzr/qzr_congestion.h"

#include <algorithm>
#include <iterator>

#include "qzr/platform/tick.h"

namespace {

constexpr double PROBE_GAINS[CQzrCongestion::PROBE_PHASES] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};

uint64_t BytesIn(uint64_t nRate, uint64_t nMicros) {
    return static_cast<uint64_t>(static_cast<double>(nRate) * static_cast<double>(nMicros) / 1e6);
}

}  // namespace

bool CQzrCongestion::HasRoom(uint64_t nBytes) const {
    // An empty window always lets one packet go, so that no command waits for good.
    return m_nInFlight == 0 || m_nInFlight + nBytes <= m_nWindow;
}

bool CQzrCongestion::PacingAllows(uint64_t nNowMicros) const {
    return m_nPacingRate == 0 || nNowMicros * 1000 >= m_nNextSendNanos;
}

uint64_t CQzrCongestion::OnTransmit(uint64_t nBytes, uint64_t nNowMicros,
                                    QzrDeliveryStamp* pStamp) {
    ++m_nRecentSent;
    // Time with nothing in flight is no time the path took to deliver.
    if (m_bFlightFromEmpty) {
        m_bFlightFromEmpty = false;
        m_nDeliveredMicros = nNowMicros;
        m_nFirstSentMicros = nNowMicros;
    }
    if (pStamp != nullptr)
        *pStamp = {m_nDelivered, m_nDeliveredMicros, m_nFirstSentMicros, m_nAppLimitedUntil != 0};
    if (m_nPacingRate != 0) {
        // Time not used for sending is kept up to one quantum, so that a sender woken late
        // catches up with a short burst instead of falling behind the rate for good.
        // Nanoseconds, so that rounding per packet does not add up to a faster rate.
        uint64_t nNow = nNowMicros * 1000;
        uint64_t nFrom = std::max(m_nNextSendNanos, nNow - std::min(nNow, PACING_QUANTUM * 1000));
        m_nNextSendNanos = nFrom + nBytes * 1'000'000'000 / m_nPacingRate;
    }
    return ++m_nSequence;
}

void CQzrCongestion::OnEnterFlight(uint64_t nBytes, uint32_t dwNow, bool bLostWaiting) {
    // A flight that starts from nothing starts the wait for a stall afresh; one that comes back
    // in the middle of a stall (lost packets going again) must not put its probes off.
    if (m_nInFlight == 0 && m_nProbes == 0 && !bLostWaiting)
        m_dwProbeFrom = dwNow;
    if (m_nInFlight == 0)
        m_bFlightFromEmpty = true;
    m_bNothingToProbe = false;
    m_nInFlight += nBytes;
}

void CQzrCongestion::OnLeaveFlight(uint64_t nBytes) {
    m_nInFlight -= std::min(m_nInFlight, nBytes);
}

void CQzrCongestion::Sample(uint64_t nRttMicros, uint64_t nNowMicros) {
    uint64_t nRtt = std::max<uint64_t>(1, nRttMicros);
    if (m_nSmoothRtt == 0) {
        m_nSmoothRtt = nRtt;
        m_nRttVar = nRtt / 2;
    } else {
        uint64_t nDiff = nRtt > m_nSmoothRtt ? nRtt - m_nSmoothRtt : m_nSmoothRtt - nRtt;
        m_nRttVar = (3 * m_nRttVar + nDiff) / 4;
        m_nSmoothRtt = (7 * m_nSmoothRtt + nRtt) / 8;
    }
    // A route that changed makes the old minimum a lie: it lives only so long.
    if (m_nRoundMinRtt == 0 || nRtt < m_nRoundMinRtt)
        m_nRoundMinRtt = nRtt;
    // Start-up doubles what it sends each round trip: a queue is met within one, and is left
    // at the first few samples that show it rather than at the round trip's end.
    m_nQueuedSamples = IsQueued(nRtt) ? m_nQueuedSamples + 1 : 0;
    if (m_mode == Mode::Startup && m_nQueuedSamples >= QUEUED_SAMPLES) {
        m_mode = Mode::Drain;
        m_dPacingGain = 1 / STARTUP_GAIN;
    }
    if (m_nMinRtt == 0 || nRtt <= m_nMinRtt || nNowMicros - m_nMinRttMicros > MIN_RTT_LIFETIME) {
        m_nMinRtt = nRtt;
        m_nMinRttMicros = nNowMicros;
    }
}

uint64_t CQzrCongestion::WindowTarget() const {
    // On a path whose round trips vary by more than half the shortest, the shortest makes a
    // window that holds the rate down to what it lets through; a quarter over the smoothed one
    // leaves room to find more. Round trips many times the shortest are a queue of our own,
    // which that room would keep standing.
    double dMin = static_cast<double>(m_nMinRtt);
    double dMicros =
        std::max(m_dWindowGain * dMin,
                 std::min(1.25 * static_cast<double>(m_nSmoothRtt), JITTER_LIMIT * dMin)) +
        static_cast<double>(ACK_ALLOWANCE);
    return static_cast<uint64_t>(static_cast<double>(m_nBandwidth) * dMicros / 1e6);
}

uint64_t CQzrCongestion::Bdp() const {
    return BytesIn(m_nBandwidth, m_nMinRtt);
}

bool CQzrCongestion::IsQueued(uint64_t nRtt) const {
    return nRtt > m_nMinRtt + m_nMinRtt / 4 + STANDING_QUEUE;
}

bool CQzrCongestion::LossAbove(uint64_t nPerCent) const {
    return m_nRecentLost >= LOSS_MIN && m_nRecentLost * 100 > m_nRecentSent * nPerCent;
}

void CQzrCongestion::SampleRate(const QzrConfirmed& confirmed, bool bAppLimited,
                                uint64_t nNowMicros) {
    const QzrDeliveryStamp& stamp = confirmed.stamp;
    uint64_t nSendMicros =
        confirmed.nSentMicros - std::min(confirmed.nSentMicros, stamp.nFirstSentMicros);
    uint64_t nAckMicros = nNowMicros - std::min(nNowMicros, stamp.nDeliveredMicros);
    uint64_t nInterval = std::max(nSendMicros, nAckMicros);
    // Shorter than any round trip: confirmations that came in a burst.
    if (nInterval == 0 || nInterval < m_nMinRtt)
        return;
    uint64_t nRate =
        (m_nDelivered - std::min(m_nDelivered, stamp.nDelivered)) * 1'000'000 / nInterval;
    if (bAppLimited && nRate < m_nBandwidth)
        return;
    uint64_t& nSlot = m_nRates[m_nRounds % BANDWIDTH_ROUNDS];
    nSlot = std::max(nSlot, nRate);
    m_nBandwidth = std::max(m_nBandwidth, nRate);
}

void CQzrCongestion::EndRound(bool bAppLimited) {
    if (m_mode == Mode::Startup && !bAppLimited && m_nBandwidth != 0) {
        if (m_nBandwidth >= m_nFullBandwidth + m_nFullBandwidth / 4) {
            m_nFullBandwidth = m_nBandwidth;
            m_nFlatRounds = 0;
        } else if (++m_nFlatRounds >= 3) {
            m_mode = Mode::Drain;
        }
    }
    // A queue that outlasts a round trip, or losses, say start-up has filled the path already.
    bool bStandingQueue = IsQueued(m_nRoundMinRtt);
    if (m_mode == Mode::Startup && (LossAbove(LOSS_OVERRUN) || bStandingQueue))
        m_mode = Mode::Drain;
    if (m_mode == Mode::Drain && m_nInFlight <= Bdp()) {
        m_mode = Mode::ProbeBandwidth;
        m_nPhase = 0;
    } else if (m_mode == Mode::ProbeBandwidth) {
        m_nPhase = (m_nPhase + 1) % PROBE_PHASES;
    }
    m_dPacingGain = m_mode == Mode::Startup ? STARTUP_GAIN
                    : m_mode == Mode::Drain ? 1 / STARTUP_GAIN
                                            : PROBE_GAINS[m_nPhase];
    if (m_mode == Mode::ProbeBandwidth && bStandingQueue && m_dPacingGain == 1)
        m_dPacingGain = PROBE_GAINS[1];
    m_nRoundMinRtt = 0;
    m_dWindowGain = m_mode == Mode::ProbeBandwidth ? WINDOW_GAIN : STARTUP_GAIN;
    // A round trip without such loss lets the cap grow by a quarter: the queue may have
    // drained, or the receiver caught up.
    if (m_nWindowCap != 0 && !m_bRoundLoss) {
        m_nWindowCap += m_nWindowCap / 4;
        if (m_nWindowCap > 2 * WindowTarget())
            m_nWindowCap = 0;
    }
    m_bRoundLoss = false;
    // A round trip that had too little to send shows the sender, not the path: the oldest rate
    // stays for another.
    ++m_nRounds;
    if (!bAppLimited)
        m_nRates[m_nRounds % BANDWIDTH_ROUNDS] = 0;
    m_nBandwidth = *std::max_element(std::begin(m_nRates), std::end(m_nRates));
}

void CQzrCongestion::UpdateRates() {
    uint64_t nRate = m_nBandwidth;
    // Until a round trip was measured, the first window over the first round trip.
    if (nRate == 0 && m_nSmoothRtt != 0)
        nRate = m_nWindow * 1'000'000 / m_nSmoothRtt;
    m_nPacingRate = static_cast<uint64_t>(m_dPacingGain * static_cast<double>(nRate));
    if (m_nPacingRate != 0) {
        uint64_t nRtt = m_nSmoothRtt != 0 ? m_nSmoothRtt : uint64_t{m_nDefaultTimeout} * 1000;
        m_nPacingRate =
            std::max(m_nPacingRate, MIN_PACING_WINDOW * 1'000'000 / std::max<uint64_t>(1, nRtt));
    }
}

void CQzrCongestion::OnConfirmed(const QzrConfirmed& confirmed, uint32_t dwNow,
                                 uint64_t nNowMicros) {
    if (m_nProbes > 0 && confirmed.nSequence >= m_nStallSequence)
        OnProbeAnswered(confirmed.nSequence);
    else if (confirmed.nSequence < m_nStallSequence)
        m_bFellBehind = true;
    m_bHeard = true;
    m_dwConfirmed = dwNow;
    m_nProbes = 0;
    m_dwProbeFrom = dwNow;
    m_nDelivered += confirmed.nBytes;
    // Sent while app-limited, or in flight when the sender became so.
    bool bAppLimited = confirmed.stamp.bAppLimited || m_nAppLimitedUntil != 0;
    if (m_nAppLimitedUntil != 0 && m_nDelivered > m_nAppLimitedUntil)
        m_nAppLimitedUntil = 0;
    if (confirmed.nRttMicros != 0) {
        Sample(confirmed.nRttMicros, nNowMicros);
        SampleRate(confirmed, bAppLimited, nNowMicros);
    }
    m_nDeliveredMicros = nNowMicros;
    m_nFirstSentMicros = confirmed.nSentMicros;
    if (confirmed.nSequence > m_nRoundSequence) {
        // A transmission of the round trip that just ended is confirmed: older counts weigh less.
        m_nRecentSent /= 2;
        m_nRecentLost /= 2;
        m_nRoundSequence = m_nSequence;
        EndRound(bAppLimited);
    }
    if (confirmed.bWasInFlight) {
        uint64_t nTarget = WindowTarget();
        // Start-up grows the window by what arrives, doubling it each round trip; later it
        // grows back towards its target as fast, and no further.
        if (m_mode == Mode::Startup || m_nBandwidth == 0)
            m_nWindow += confirmed.nBytes;
        else
            m_nWindow = std::min(m_nWindow + confirmed.nBytes, std::max(nTarget, MIN_WINDOW));
        if (m_nWindowCap != 0)
            m_nWindow = std::min(m_nWindow, m_nWindowCap);
        m_nWindow = std::clamp(m_nWindow, MIN_WINDOW, MAX_WINDOW);
    }
    UpdateRates();
}

void CQzrCongestion::OnProbeAnswered(uint64_t nSequence) {
    if (m_nStallAnswer == 0)
        m_nStallAnswer = nSequence;
}

uint64_t CQzrCongestion::TakeStallAnswer() {
    uint64_t nAnswer = m_bFellBehind ? 0 : m_nStallAnswer;
    m_nStallAnswer = 0;
    m_bFellBehind = false;
    return nAnswer;
}

bool CQzrCongestion::OnLoss(uint64_t nSequence, bool bWasInFlight) {
    if (bWasInFlight)
        ++m_nRecentLost;
    // More loss than a lossy link gives, while the path delivers: what was in flight overran a
    // queue (a receiver's small socket buffer, a short router queue); the window stays below it
    // for a while. What a stall loses says nothing of queues.
    if (bWasInFlight && m_nProbes == 0 && nSequence > m_nCapSequence && !m_bRoundLoss &&
        LossAbove(LOSS_OVERRUN)) {
        m_nWindowCap = std::max(MIN_WINDOW, m_nInFlight - m_nInFlight / 8);
        m_nWindow = std::min(m_nWindow, m_nWindowCap);
        m_nCapSequence = m_nSequence;
        m_bRoundLoss = true;
    }
    // Losses of packets sent before the last decrease belong to the episode it answered.
    if (m_nProbes != 0 || nSequence <= m_nRecoverySequence || !LossAbove(LOSS_CONGESTED))
        return false;
    m_nWindow = std::max(m_nWindow / 2, MIN_WINDOW);
    m_nRecoverySequence = m_nSequence;
    if (m_mode == Mode::Startup)
        m_mode = Mode::Drain;
    return true;
}

uint32_t CQzrCongestion::Timeout() const {
    if (m_nSmoothRtt == 0)
        return m_nDefaultTimeout;
    uint64_t nMicros = m_nSmoothRtt + std::max<uint64_t>(1000, 4 * m_nRttVar);
    uint64_t nMillis = (nMicros + 999) / 1000;
    // The default is also the least: a path faster than it (a LAN, loopback) keeps the patience
    // of the give-up schedule built on it (255 time-outs, 25.5 s by default), so a receiver that
    // stalls for a second or a queue of full packets is not taken for a dead peer. Losses on
    // such a path are answered long before, by later confirmations and by probes.
    uint64_t nFloor = std::max<uint64_t>(MIN_TIMEOUT, m_nDefaultTimeout);
    // Round trips that long are a queue or a peer that holds its confirmations back (perhaps on
    // purpose): beyond the cap the doubling, not the estimate, waits them out, and the give-up
    // stays within 255 caps.
    uint64_t nCap = std::max<uint64_t>(nFloor, m_nMaxTimeout);
    return static_cast<uint32_t>(std::clamp<uint64_t>(nMillis, nFloor, nCap));
}

uint32_t CQzrCongestion::ProbeWait() const {
    uint64_t nFirst = (m_nSmoothRtt != 0 ? 2 * m_nSmoothRtt / 1000 : Timeout()) + PROBE_TIME;
    uint64_t nWait = nFirst << std::min<uint32_t>(m_nProbes, 16);
    return static_cast<uint32_t>(std::min(nWait, std::max<uint64_t>(PROBE_CAP, nFirst)));
}

bool CQzrCongestion::ProbeDue(uint32_t dwNow) const {
    return m_bHeard && !m_bNothingToProbe &&
           platform::TickElapsed(dwNow, m_dwProbeFrom) > ProbeWait();
}

void CQzrCongestion::OnProbe(uint32_t dwNow, uint64_t nSequence) {
    if (m_nProbes == 0)
        m_nStallSequence = nSequence;
    ++m_nProbes;
    m_dwProbeFrom = dwNow;
}
