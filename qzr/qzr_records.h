#pragma once
// The entries of the engine's four storages and of its window bookkeeping. Plain records; each
// is guarded by the lock of the storage that holds it (see qzr_core.h).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "qzr/foundation/data_buffer.h"
#include "qzr/foundation/deliveries.h"
#include "qzr/foundation/net_address.h"
#include "qzr/qzr_congestion.h"
#include "qzr/qzr_header.h"
#include "qzr/qzr_received_ids.h"

class CReceiver;

// Bounds on what peers can make the engine keep. A well-behaved peer reaches none of them; a
// packet beyond one is dropped unconfirmed, as if it had been lost, so its sender sends it again
// and in the end reports the command undelivered: nothing is lost silently.
// A sending session's first id is drawn below this.
constexpr uint32_t QZR_FIRST_ID_LIMIT = uint32_t{1} << 30;
// Sessions: when this many exist, the least recently used one goes to make room for a new one.
constexpr size_t QZR_MAX_SESSIONS = 65536;
// Ranges of received ids, per peer key and over all of them. A peer key beyond its share, or
// the least recently used ones when all together are beyond theirs, is forgotten and given a new
// incarnation: its senders learn of that from our confirmations and resend what we may have
// lost, as after a restart. A range costs a hostile peer one datagram.
constexpr size_t QZR_MAX_RANGES = 16384;
constexpr size_t QZR_MAX_RANGES_TOTAL = size_t{1} << 21;
// Large commands being assembled, per peer and over all peers.
constexpr size_t QZR_MAX_LARGE_COMMANDS_PER_PEER = 4096;
constexpr size_t QZR_MAX_LARGE_COMMANDS = 16384;
// Bytes reserved for the large commands being assembled, per peer (one command of the largest
// size, 4 GiB - 1, and room for others) and over all peers. An entry counts its data, reserved
// whole at its first packet, and each run of packets in place beyond the first, one per packet
// at most, as it comes: a command sent in order costs its data alone.
constexpr uint64_t QZR_MAX_LARGE_BYTES_PER_PEER = uint64_t{6} << 30;
constexpr uint64_t QZR_MAX_LARGE_BYTES = uint64_t{16} << 30;
// What one run of packets in place costs: its node and the allocator's share.
constexpr uint64_t QZR_LARGE_RUN_BYTES = 64;
// How far ahead of its filled front a large command's block is made ready at most, in bytes:
// never more than the front itself has come.
constexpr size_t QZR_FAULT_AHEAD_LIMIT = size_t{32} << 20;
// An incomplete large command that has taken no packet for this long (milliseconds) may go
// when room is needed; its sender gave it up long ago.
constexpr uint32_t QZR_LARGE_IDLE_LIMIT = 600000;

// Receivers told apart among those confirming one broadcast of several packets; past this the
// one that confirmed least makes room, so that strangers cannot crowd out the receiver that
// confirmed most.
constexpr size_t QZR_MAX_BROADCAST_CONFIRMERS = 64;

// A receiver of a broadcast of several packets, as its confirmations name it, and which packets
// it confirmed: the broadcast counts as delivered only once one receiver has them all, since
// packets confirmed by different receivers, or by one before and after it restarted, make no
// command anywhere.
struct QzrBroadcastConfirmer {
    uint32_t nAddr = 0;  // network order
    uint64_t qwIncarnation = 0;
    std::vector<bool> packets;
    uint32_t nConfirmed = 0;
    uint64_t nLast = 0;  // the entry's count of confirmations at its latest
};

// The waiting state of one sent packet.
struct QzrSentPacket {
    uint32_t nBackoff = 1;     // multiplier of the session time-out before the packet is due
    uint32_t dwFirstSent = 0;  // tick of the first transmission
    uint32_t dwLastSent = 0;   // tick of the last transmission or due check
    bool bConfirmed = false;
    bool bSent = false;      // transmitted at least once; a packet not yet sent is never due
    bool bInFlight = false;  // counted against its destination's window
    bool bResent = false;    // transmitted more than once: its round trip is ambiguous
    // Its last transmission was a probe of a stall: its confirmation may answer the probe or
    // the copy before, so it is judged as the probe's answer rather than as an overtaking one.
    bool bProbed = false;
    uint64_t nSequence = 0;    // its destination's transmission count at its last transmission
    uint64_t nSentMicros = 0;  // when it was last transmitted, microseconds
    QzrDeliveryStamp stamp;    // of its last transmission
};

// One command in the sent commands storage. Owns its packet table and, when the buffer's
// m_bAutoDelete is set, the buffer: both go when the entry is destroyed.
struct QzrSentCommand {
    QzrSentCommand(NetAddress addrTo, CDataBuffer* pBuf, uint32_t nCount, const QzrHeader& header);
    ~QzrSentCommand();
    QzrSentCommand(const QzrSentCommand&) = delete;
    QzrSentCommand& operator=(const QzrSentCommand&) = delete;

    // Sets bConfirmed of packet nPacket; true when every packet is confirmed (also for an
    // entry of no packets). A number not below nPackets changes nothing and gives false.
    bool MarkConfirmed(uint32_t nPacket);
    // Clears bConfirmed of a packet whose confirmation no longer counts.
    void MarkUnconfirmed(uint32_t nPacket);

    // Packet i as it lies in the buffer: its header followed by its data. Only for an entry cut
    // at the buffer's own slices (InPlace).
    uint8_t* Packet(uint32_t i) const;
    // Whether the packets are the buffer's slices with their gaps; otherwise each packet is
    // gathered from its header and the data it spans.
    bool InPlace() const { return nPacketData == pBuffer->m_nSliceSize; }
    uint32_t DataBytes(uint32_t i) const;
    QzrHeader HeaderOf(uint32_t i) const;
    // Where the data of packet i lie in the buffer: up to two pieces, as a slice boundary may
    // cut them. Returns the number of pieces.
    size_t DataPieces(uint32_t i, const uint8_t** ppPieces, size_t* pSizes) const;

    NetAddress addr;
    CDataBuffer* pBuffer;
    uint32_t nPackets;
    std::unique_ptr<QzrSentPacket[]> pPackets;

    QzrHeader sentHeader;            // packet 0's header: command code, options, first id
    uint32_t nPacketData = 0;        // data bytes per packet (all but the last)
    uint32_t nNextUnsent = 0;        // packets before this one have been transmitted
    uint32_t nFirstUnconfirmed = 0;  // packets before this one are all confirmed
    uint32_t nOwedPacket = 0;        // the packet whose give-up is owed
    // While packets of it wait for the window, the command has a schedule of its own, like a
    // packet's: its multiplier, and the tick of its Send, of its wait's last due check, or of
    // the destination's confirmation that started the wait again.
    uint32_t nWaitBackoff = 1;
    uint32_t dwWaitFrom = 0;
    bool bKeepOnFailure = true;
    bool bFailureReported = false;  // a failed first transmission was reported already
    bool bErrorOwed = false;        // a give-up held back by the one-error-per-run rule

    // The sender's view: the ticket of its Send (its place in Send order), what is confirmed of
    // it so far, whether its sender asked for the notice and whether it was given up.
    uint64_t nTicket = 0;
    uint32_t nConfirmedPackets = 0;
    uint64_t nConfirmedBytes = 0;
    bool bNotify = false;
    bool bGivenUp = false;

    // A broadcast of several packets: its receivers so far, and how many confirmations came.
    std::vector<QzrBroadcastConfirmer> confirmers;
    uint64_t nConfirmations = 0;
};

// What the engine knows about one peer key: its sending side (ids) and what the key has sent us
// (see CQzrReceivedIds). The time-out towards it is its window's (QzrWindow).
struct QzrSession {
    uint32_t dwLastId = 0;  // id most recently given to an outgoing packet
    bool bSentTo = false;   // ids of the current numbering have been given to packets for this key
    CQzrReceivedIds received;
    // Carried in our confirmations to this key; a new value tells its sender that we forgot
    // what it sent (a restart, or a bound), so that it resends what we may have lost.
    uint64_t qwIncarnation = 0;
    std::list<uint64_t>::iterator itRecent;  // place in the engine's use order of sessions
    // lastConfirmed, made under the current incarnation, went out once only so far.
    bool bConfirmedOnce = false;
    QzrHeader lastConfirmed;  // the header of the packet confirmed last
};

// Where a large command stands in the order of idleness, longest idle first: the engine's
// clock at its latest packet, then the one opened later first.
using QzrLargeIdle = std::pair<uint64_t, uint64_t>;

// A large command being assembled. Owns its record until it is queued.
struct QzrLargeCommand {
    uint64_t nNumbering = 0;  // serial of the numbering of its sender it belongs to
    uint32_t dwFirstId = 0;
    uint32_t nPackets = 0;
    uint32_t nPacketData = 0;  // data bytes per packet, as its sender cut it
    uint64_t qwDataSize = 0;
    // The packets in place, as runs: first packet to one past the last, disjoint and never
    // adjacent. They cost what arrived, whatever the count the header announced.
    std::map<uint32_t, uint32_t> runs;
    uint32_t nMissing = 0;        // packets whose data are not in place yet
    size_t nReadyEnd = 0;         // asked to be faulted in up to this data offset
    uint32_t dwLastProgress = 0;  // tick of its latest packet
    QzrLargeIdle idle;
    std::unique_ptr<CQzrDelivery> pDelivery;

    // Packets before this one are all in place.
    uint32_t Front() const {
        return runs.empty() || runs.begin()->first != 0 ? 0 : runs.begin()->second;
    }
    bool Has(uint32_t nPacket) const {
        auto it = runs.upper_bound(nPacket);
        return it != runs.begin() && nPacket < std::prev(it)->second;
    }
    // Its data and its runs beyond the first, as the bounds count them.
    uint64_t Cost() const {
        return qwDataSize + (runs.empty() ? 0 : runs.size() - 1) * QZR_LARGE_RUN_BYTES;
    }
};

// What the large commands of one peer hold, for the bounds above, and its place among the
// peers MakeLargeRoom may take room from.
struct QzrLargeUsage {
    size_t nCommands = 0;
    uint64_t nBytes = 0;
    std::set<QzrLargeIdle> idle;  // its entries, longest idle first
    // Listed in the storage's index of peers under nBeyondFrom, the least number of peers with
    // which it holds more than its share, and its longest idle entry then.
    bool bListed = false;
    uint32_t nBeyondFrom = 0;
    QzrLargeIdle listedIdle;
};

// The longest idle entry of the peers listed under each nBeyondFrom up to a given one: a tree
// of minimums over 1 to QZR_MAX_LARGE_COMMANDS + 1 (every peer listed holds a command, so there
// are never more peers than that, and each is beyond its share with that many).
class CQzrLargeIdleTree {
public:
    static constexpr QzrLargeIdle NONE{UINT64_MAX, UINT64_MAX};
    static constexpr size_t LEAVES = QZR_MAX_LARGE_COMMANDS + 1;
    // The longest idle entry listed under nBeyondFrom n (NONE: none).
    void Set(size_t n, QzrLargeIdle idle);
    // The longest idle entry listed under 1 to n.
    QzrLargeIdle Min(size_t n) const;
    void Clear() { m_nodes.clear(); }

private:
    std::vector<QzrLargeIdle> m_nodes;  // leaves from LEAVES on, made at the first Set
};

// The outcome of the duplicate test of a received command packet.
enum class QzrVerdict { New, Duplicate, Refused };

// What the incarnation a confirmation carries says: nothing new, a destination that forgot what
// we sent, or a confirmation to ignore.
enum class QzrIncarnationNote { Same, Changed, Ignore };

// A record waiting in the deliveries storage for a deliverer.
struct QzrPendingDelivery {
    CReceiver* pReceiver;
    void* pRecord;
    int32_t nKind;
};

// Flow control of one destination key: its congestion control (round trip, time-out, window,
// probes; qzr_congestion.h) and its packets that wait to be transmitted. Guarded with the sent
// commands storage.
struct QzrWindow : CQzrCongestion {
    uint64_t nWaiting = 0;  // packets stored but not yet transmitted
    // For the sender's view of the destination.
    uint64_t nRetransmissions = 0;  // packets sent again, probes included
    uint64_t nLosses = 0;           // packets found lost
};
