#pragma once
// What one peer key has sent us: its numberings, each the ids of one run of the peer's id
// counter, kept as merged ranges. Plain data with no lock, clock or I/O of its own; the engine
// guards it with m_csSessions.
//
// A numbering is known by the first ids of its session-starting commands. A packet that
// carries StartSession belongs to the numbering that knows its command's first id (one that
// dropped starts to keep within its bound knows every first id it received among them); an
// unknown one joins the numbering that last took a packet, unless that would mix two counters
// (its first id received already, or before that numbering's own start), and otherwise starts
// a numbering of its own. A packet without StartSession belongs to the numbering, among those
// whose ids it could continue, that took a packet last: a restarted peer's new numbering
// outranks its old one once it is heard from.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "qzr/qzr_header.h"

// The serial order of ids: a is newer than b when it lies less than 2^31 ahead; of two ids
// exactly 2^31 apart the smaller is the newer.
inline bool IsNewerId(uint32_t a, uint32_t b) {
    if (a == b)
        return false;
    uint32_t d = a > b ? a - b : b - a;
    return d <= 0x7FFFFFFFu ? a > b : a < b;
}

// Ids this far behind a numbering's newest are still told apart; older ones count as received.
// A sender gives a packet up long before it has sent this many others.
constexpr uint32_t QZR_ID_REACH = 1u << 30;
// How far from the ids a numbering holds a packet without StartSession may lie and still
// continue it: more than a sender can have in flight beyond a loss.
constexpr uint32_t QZR_ID_SLACK = 1u << 24;
// Numberings kept per peer key (the least recently used goes), and announced starts kept per
// numbering (the oldest go, leaving the span they covered; a subnet broadcaster announces one
// with every command).
constexpr size_t QZR_MAX_NUMBERINGS = 16;
constexpr size_t QZR_MAX_STARTS = 1024;

// Received ids of one numbering: offsets from dwBase in sorted, disjoint, never adjacent ranges.
class CQzrNumbering {
public:
    CQzrNumbering(uint64_t nSerial, uint32_t dwFirstId);

    // True when dwId was received, or lies beyond reach behind the newest.
    bool Contains(uint32_t dwId) const;
    // Whether a packet without StartSession could continue this numbering.
    bool CouldContinue(uint32_t dwId) const;
    bool HasStart(uint32_t dwFirstId) const;
    // Whether dwFirstId was received within the span of the starts dropped to keep within the
    // bound, and so may have been one of them.
    bool MayHaveDropped(uint32_t dwFirstId) const;
    // Whether dwFirstId comes before the start that opened it (wrap-aware); false for a
    // numbering opened by a packet without a start.
    bool IsBeforeStarts(uint32_t dwFirstId) const;
    void AddStart(uint32_t dwFirstId);
    bool HasStarts() const { return !m_starts.empty(); }
    // Records dwId as received (it must not be yet); returns the change in the range count.
    int Insert(uint32_t dwId);

    size_t RangeCount() const { return m_ranges.size(); }
    // The received ids as [first, last] pairs of ids, oldest first: for tests and figures.
    std::vector<std::pair<uint32_t, uint32_t>> Ranges() const;

    uint64_t nSerial;            // names the numbering in the large commands storage
    uint64_t nLastAccepted = 0;  // its peer's count of new packets at its latest one

private:
    struct Range {
        uint32_t nFirst;
        uint32_t nLast;
    };
    // Offset of an id at or behind the newest; false when it lies beyond reach.
    bool OffsetBehind(uint32_t dwId, uint32_t* pOffset) const;
    // Where an id lies on the scale of the offsets, which it may be beyond on either side.
    int64_t Position(uint32_t dwId) const;
    // Moves the base to QZR_ID_REACH behind the newest, so that any id less than 2^31 ahead
    // gets an offset; what falls behind the base counts as received from then on.
    void Rebase();

    uint32_t m_dwBase;
    uint32_t m_nNewest;  // offset of the newest id received, or of the first id seen
    bool m_bEmpty = true;
    std::vector<Range> m_ranges;
    std::vector<uint32_t> m_starts;  // oldest first
    uint32_t m_nFirstStart = 0;      // offset of the first start, while it is in reach
    bool m_bStartInReach = false;
    // Positions (see Position) of the lowest and highest start dropped, once one was.
    int64_t m_nDroppedLow = 0;
    int64_t m_nDroppedHigh = 0;
    bool m_bDropped = false;
};

// Every numbering of one peer key.
class CQzrReceivedIds {
public:
    // Where a packet belongs, and whether it is new there. Judging may add a numbering or an
    // announced start (both harmless should the packet then be refused), never an id.
    struct Placement {
        CQzrNumbering* pNumbering = nullptr;
        bool bNew = false;
    };
    // nNextSerial is the engine's count of numberings, advanced for a new one; a numbering
    // evicted to make room has its serial appended to *pEvicted. holdsCommand, when given, says
    // whether a numbering (by serial) holds the packet's command half assembled: a packet of
    // several without StartSession goes there, so that one command's packets never part.
    Placement Judge(const QzrHeader& header, uint64_t& nNextSerial, std::vector<uint64_t>* pEvicted,
                    const std::function<bool(uint64_t nSerial)>& holdsCommand = nullptr);
    // Records a new packet's id where Judge placed it; returns the change in the range count.
    int Record(const Placement& placement, uint32_t dwId);

    size_t RangeCount() const;
    const std::deque<CQzrNumbering>& Numberings() const { return m_numberings; }
    // Forgets everything, appending the serials of the numberings to *pEvicted.
    void Clear(std::vector<uint64_t>* pEvicted);

private:
    CQzrNumbering* LastUsed();
    CQzrNumbering& Open(uint32_t dwFirstId, uint64_t& nNextSerial, std::vector<uint64_t>* pEvicted);

    std::deque<CQzrNumbering> m_numberings;
    uint64_t m_nAccepted = 0;
};
