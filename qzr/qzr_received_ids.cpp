// Received ids: numberings of merged ranges, and the rules that place a packet in one.

#include "qzr/qzr_received_ids.h"

#include <algorithm>
#include <limits>

CQzrNumbering::CQzrNumbering(uint64_t nSerialOf, uint32_t dwFirstId)
    : nSerial(nSerialOf), m_dwBase(dwFirstId - QZR_ID_REACH), m_nNewest(QZR_ID_REACH) {}

bool CQzrNumbering::OffsetBehind(uint32_t dwId, uint32_t* pOffset) const {
    uint32_t nBehind = (m_dwBase + m_nNewest) - dwId;
    if (nBehind > m_nNewest)
        return false;
    *pOffset = m_nNewest - nBehind;
    return true;
}

bool CQzrNumbering::Contains(uint32_t dwId) const {
    if (IsNewerId(dwId, m_dwBase + m_nNewest))
        return false;
    uint32_t nOffset;
    if (!OffsetBehind(dwId, &nOffset))
        return true;
    auto it = std::upper_bound(m_ranges.begin(), m_ranges.end(), nOffset,
                               [](uint32_t n, const Range& range) { return n < range.nFirst; });
    return it != m_ranges.begin() && std::prev(it)->nLast >= nOffset;
}

bool CQzrNumbering::CouldContinue(uint32_t dwId) const {
    if (IsBeforeStarts(dwId))
        return false;
    uint32_t dwNewest = m_dwBase + m_nNewest;
    if (IsNewerId(dwId, dwNewest))
        return dwId - dwNewest <= QZR_ID_SLACK;
    uint32_t nOldest = m_ranges.empty() ? m_nNewest : m_ranges.front().nFirst;
    return dwNewest - dwId <= uint64_t{m_nNewest - nOldest} + QZR_ID_SLACK;
}

bool CQzrNumbering::HasStart(uint32_t dwFirstId) const {
    // The latest starts are the likeliest.
    return std::find(m_starts.rbegin(), m_starts.rend(), dwFirstId) != m_starts.rend();
}

bool CQzrNumbering::MayHaveDropped(uint32_t dwFirstId) const {
    if (!m_bDropped)
        return false;
    int64_t nAt = Position(dwFirstId);
    return nAt >= m_nDroppedLow && nAt <= m_nDroppedHigh && Contains(dwFirstId);
}

int64_t CQzrNumbering::Position(uint32_t dwId) const {
    return int64_t{m_nNewest} + static_cast<int32_t>(dwId - (m_dwBase + m_nNewest));
}

bool CQzrNumbering::IsBeforeStarts(uint32_t dwFirstId) const {
    // Compared by position, as ids more than 2^31 apart have no serial order; a start that fell
    // behind reach no longer bounds anything.
    return m_bStartInReach && Position(dwFirstId) < int64_t{m_nFirstStart};
}

void CQzrNumbering::AddStart(uint32_t dwFirstId) {
    // Only a start that opened the numbering bounds it: one that joins ids received before it
    // (a restarted receiver's view of a numbering going on) follows ids that are of it too.
    if (m_starts.empty() && m_bEmpty) {
        int64_t nAt = Position(dwFirstId);
        m_bStartInReach = nAt >= 0 && nAt <= std::numeric_limits<uint32_t>::max();
        m_nFirstStart = static_cast<uint32_t>(nAt);
    }
    // The first start stays: it bounds what the numbering can hold. A dropped one widens the
    // span within which a received first id is still taken for one of ours.
    if (m_starts.size() >= QZR_MAX_STARTS) {
        int64_t nAt = Position(m_starts[1]);
        m_nDroppedLow = m_bDropped ? std::min(m_nDroppedLow, nAt) : nAt;
        m_nDroppedHigh = m_bDropped ? std::max(m_nDroppedHigh, nAt) : nAt;
        m_bDropped = true;
        m_starts.erase(m_starts.begin() + 1);
    }
    m_starts.push_back(dwFirstId);
}

void CQzrNumbering::Rebase() {
    uint32_t nShift = m_nNewest - QZR_ID_REACH;
    std::vector<Range> kept;
    kept.reserve(m_ranges.size());
    for (const Range& range : m_ranges) {
        if (range.nLast < nShift)
            continue;
        kept.push_back({std::max(range.nFirst, nShift) - nShift, range.nLast - nShift});
    }
    m_ranges = std::move(kept);
    if (m_nFirstStart < nShift)
        m_bStartInReach = false;
    m_nFirstStart -= nShift;
    m_nDroppedLow -= nShift;
    m_nDroppedHigh -= nShift;
    m_dwBase += nShift;
    m_nNewest -= nShift;
}

int CQzrNumbering::Insert(uint32_t dwId) {
    uint32_t dwNewest = m_dwBase + m_nNewest;
    uint32_t nOffset;
    if (IsNewerId(dwId, dwNewest)) {
        uint32_t nAhead = dwId - dwNewest;
        if (uint64_t{m_nNewest} + nAhead > std::numeric_limits<uint32_t>::max())
            Rebase();
        nOffset = m_nNewest + nAhead;
        m_nNewest = nOffset;
    } else if (!OffsetBehind(dwId, &nOffset)) {
        return 0;  // beyond reach: counts as received already
    } else if (m_bEmpty) {
        m_nNewest = nOffset;
    }
    m_bEmpty = false;
    auto it = std::upper_bound(m_ranges.begin(), m_ranges.end(), nOffset,
                               [](uint32_t n, const Range& range) { return n < range.nFirst; });
    bool bJoinsPrevious = it != m_ranges.begin() && std::prev(it)->nLast + 1 == nOffset;
    bool bJoinsNext = it != m_ranges.end() && it->nFirst == nOffset + 1;
    if (bJoinsPrevious && bJoinsNext) {
        std::prev(it)->nLast = it->nLast;
        m_ranges.erase(it);
        return -1;
    }
    if (bJoinsPrevious) {
        std::prev(it)->nLast = nOffset;
        return 0;
    }
    if (bJoinsNext) {
        it->nFirst = nOffset;
        return 0;
    }
    m_ranges.insert(it, {nOffset, nOffset});
    return 1;
}

std::vector<std::pair<uint32_t, uint32_t>> CQzrNumbering::Ranges() const {
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (const Range& range : m_ranges)
        ranges.emplace_back(m_dwBase + range.nFirst, m_dwBase + range.nLast);
    return ranges;
}

CQzrNumbering* CQzrReceivedIds::LastUsed() {
    CQzrNumbering* pLast = nullptr;
    for (CQzrNumbering& numbering : m_numberings)
        if (!pLast || numbering.nLastAccepted >= pLast->nLastAccepted)
            pLast = &numbering;
    return pLast;
}

CQzrNumbering& CQzrReceivedIds::Open(uint32_t dwFirstId, uint64_t& nNextSerial,
                                     std::vector<uint64_t>* pEvicted) {
    if (m_numberings.size() >= QZR_MAX_NUMBERINGS) {
        auto oldest = std::min_element(m_numberings.begin(), m_numberings.end(),
                                       [](const CQzrNumbering& a, const CQzrNumbering& b) {
                                           return a.nLastAccepted < b.nLastAccepted;
                                       });
        pEvicted->push_back(oldest->nSerial);
        m_numberings.erase(oldest);
    }
    return m_numberings.emplace_back(++nNextSerial, dwFirstId);
}

CQzrReceivedIds::Placement CQzrReceivedIds::Judge(
    const QzrHeader& header, uint64_t& nNextSerial, std::vector<uint64_t>* pEvicted,
    const std::function<bool(uint64_t nSerial)>& holdsCommand) {
    uint32_t dwId = header.dwId;
    if (header.bOptions & StartSession) {
        uint32_t dwFirst = header.FirstId();
        for (auto it = m_numberings.rbegin(); it != m_numberings.rend(); ++it)
            if (it->HasStart(dwFirst))
                return {&*it, !it->Contains(dwId)};
        // A first id received among the dropped starts is taken for one of them: a late copy
        // is far likelier than a restarted peer that drew its first id there, and what a
        // numbering forgot must never be delivered again.
        for (auto it = m_numberings.rbegin(); it != m_numberings.rend(); ++it)
            if (it->MayHaveDropped(dwFirst))
                return {&*it, !it->Contains(dwId)};
        // A start that continues the counter of the numbering in use joins it: a subnet
        // broadcaster announces every command, and a peer that restarts beyond its old ids
        // cannot collide with them. One whose first id was received already, or that comes
        // before that numbering's own start, is another counter.
        CQzrNumbering* pLast = LastUsed();
        if (pLast && !pLast->Contains(dwFirst) && !pLast->IsBeforeStarts(dwFirst)) {
            pLast->AddStart(dwFirst);
            return {pLast, !pLast->Contains(dwId)};
        }
        CQzrNumbering& numbering = Open(dwFirst, nNextSerial, pEvicted);
        numbering.AddStart(dwFirst);
        return {&numbering, true};
    }
    // Another numbering, which took a packet since (a stranger's under the peer's address, say),
    // would take this one into an entry of its own: the command would never be whole, though
    // every packet of it was confirmed.
    if (holdsCommand)
        for (CQzrNumbering& numbering : m_numberings)
            if (numbering.CouldContinue(dwId) && holdsCommand(numbering.nSerial))
                return {&numbering, !numbering.Contains(dwId)};
    CQzrNumbering* pBest = nullptr;
    for (CQzrNumbering& numbering : m_numberings)
        if (numbering.CouldContinue(dwId) &&
            (!pBest || numbering.nLastAccepted >= pBest->nLastAccepted))
            pBest = &numbering;
    if (pBest)
        return {pBest, !pBest->Contains(dwId)};
    return {&Open(dwId, nNextSerial, pEvicted), true};
}

int CQzrReceivedIds::Record(const Placement& placement, uint32_t dwId) {
    int nChange = placement.pNumbering->Insert(dwId);
    placement.pNumbering->nLastAccepted = ++m_nAccepted;
    return nChange;
}

size_t CQzrReceivedIds::RangeCount() const {
    size_t nRanges = 0;
    for (const CQzrNumbering& numbering : m_numberings)
        nRanges += numbering.RangeCount();
    return nRanges;
}

void CQzrReceivedIds::Clear(std::vector<uint64_t>* pEvicted) {
    for (const CQzrNumbering& numbering : m_numberings)
        pEvicted->push_back(numbering.nSerial);
    m_numberings.clear();
}
