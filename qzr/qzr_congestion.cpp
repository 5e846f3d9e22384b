// Congestion control of one destination key; the rule is written down in qzr_congestion.h.

#include "qzr/qzr_congestion.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "qzr/platform/tick.h"

bool CQzrCongestion::HasRoom(uint64_t nBytes) const {
    // An empty window always lets one packet go, so that no command waits for good.
    return m_nInFlight == 0 || m_nInFlight + nBytes <= m_nWindow;
}

uint64_t CQzrCongestion::OnTransmit() {
    ++m_nRecentSent;
    return ++m_nSequence;
}

void CQzrCongestion::OnEnterFlight(uint64_t nBytes, uint32_t dwNow, bool bLostWaiting) {
    // A flight that starts from nothing starts the wait for a stall afresh; one that comes back
    // in the middle of a stall (lost packets going again) must not put its probes off.
    if (m_nInFlight == 0 && m_nProbes == 0 && !bLostWaiting)
        m_dwProbeFrom = dwNow;
    m_bNothingToProbe = false;
    m_nInFlight += nBytes;
}

void CQzrCongestion::OnLeaveFlight(uint64_t nBytes) {
    m_nInFlight -= std::min(m_nInFlight, nBytes);
}

uint64_t CQzrCongestion::Sample(uint64_t nRttMicros, uint64_t nBytes) {
    uint64_t nRtt = std::max<uint64_t>(1, nRttMicros);
    if (m_nSmoothRtt == 0) {
        m_nSmoothRtt = nRtt;
        m_nRttVar = nRtt / 2;
    } else {
        uint64_t nDiff = nRtt > m_nSmoothRtt ? nRtt - m_nSmoothRtt : m_nSmoothRtt - nRtt;
        m_nRttVar = (3 * m_nRttVar + nDiff) / 4;
        m_nSmoothRtt = (7 * m_nSmoothRtt + nRtt) / 8;
    }
    int nClass = std::min(static_cast<int>(std::bit_width(nBytes)), SIZE_CLASSES - 1);
    uint64_t& nMin = m_nMinRtt[nClass];
    if (nMin == 0 || nRtt < nMin)
        nMin = nRtt;
    uint64_t nDelay = nRtt - nMin;
    m_nQueueDelay = (7 * m_nQueueDelay + nDelay) / 8;
    return nDelay;
}

uint64_t CQzrCongestion::MinRttMicros() const {
    uint64_t nMin = 0;
    for (uint64_t n : m_nMinRtt)
        if (n != 0 && (nMin == 0 || n < nMin))
            nMin = n;
    return nMin;
}

bool CQzrCongestion::LooksCongested() const {
    // A queue that builds is what a full bottleneck looks like; a steady round trip with the
    // odd loss is a lossy link, where a smaller window only costs throughput.
    if (m_nSmoothRtt != 0 && m_nQueueDelay > std::max(CONGESTED_DELAY, MinRttMicros() / 4))
        return true;
    return m_nRecentLost >= LOSS_MIN && m_nRecentLost * 10 > m_nRecentSent;
}

bool CQzrCongestion::OnConfirmed(const QzrConfirmed& confirmed, uint32_t dwNow) {
    bool bStallOver = m_nProbes > 0 && confirmed.nSequence >= m_nStallSequence;
    m_bHeard = true;
    m_nProbes = 0;
    m_dwProbeFrom = dwNow;
    if (confirmed.nSequence > m_nRoundSequence) {
        // A transmission of the round trip that just ended is confirmed: older counts weigh less.
        m_nRecentSent /= 2;
        m_nRecentLost /= 2;
        m_nRoundSequence = m_nSequence;
    }
    uint64_t nDelay = 0;
    if (confirmed.nRttMicros != 0)
        nDelay = Sample(confirmed.nRttMicros, confirmed.nBytes);
    if (!confirmed.bWasInFlight)
        return bStallOver;
    // The part of the window that waits in queues is the window times the sample's queueing
    // delay over its round trip.
    uint64_t nQueued = 0;
    if (confirmed.nRttMicros != 0)
        nQueued = (m_nInFlight + confirmed.nBytes) * nDelay / confirmed.nRttMicros;
    uint64_t nStep = m_nWindow < m_nThreshold
                         ? confirmed.nBytes
                         : std::max<uint64_t>(1, FULL_PACKET * confirmed.nBytes / m_nWindow);
    if (nQueued > QUEUE_HIGH) {
        m_nThreshold = std::min(m_nThreshold, m_nWindow);
        m_nWindow = std::max(MIN_WINDOW, m_nWindow - std::min(m_nWindow, nStep));
    } else if (nQueued < QUEUE_LOW) {
        m_nWindow = std::min(MAX_WINDOW, m_nWindow + nStep);
    }
    return bStallOver;
}

bool CQzrCongestion::OnLoss(uint64_t nSequence, bool bWasInFlight) {
    if (bWasInFlight)
        ++m_nRecentLost;
    // Losses of packets sent before the last decrease belong to the episode it answered.
    if (nSequence <= m_nRecoverySequence || !LooksCongested())
        return false;
    m_nThreshold = std::max(m_nWindow / 2, MIN_WINDOW);
    m_nWindow = m_nThreshold;
    m_nRecoverySequence = m_nSequence;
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
    return static_cast<uint32_t>(
        std::clamp<uint64_t>(nMillis, nFloor, std::numeric_limits<uint32_t>::max()));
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
