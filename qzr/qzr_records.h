#pragma once
// The entries of the engine's four storages and of its window bookkeeping. Plain records; each
// is guarded by the lock of the storage that holds it (see qzr_protocol.h).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>

#include "foundation/data_buffer.h"
#include "foundation/deliveries.h"
#include "foundation/net_address.h"
#include "qzr/qzr_header.h"

class CReceiver;

// Bounds on what peers can make the engine keep. A well-behaved peer reaches none of them; a
// packet beyond one is dropped unconfirmed, as if it had been lost, so its sender sends it again
// and in the end reports the command undelivered: nothing is lost silently.
// Sessions: a packet from a peer without one is refused while this many exist.
constexpr size_t QZR_MAX_SESSIONS = 65536;
// Remembered ids of one session: the end of its unbroken run and the ids received beyond it.
// A burst of ten thousand short commands, all in one window, may leave that many beyond a lost
// packet until it is resent; each id costs a hostile peer one datagram.
constexpr size_t QZR_MAX_RECEIVED_IDS = 16384;
// How long the oldest gap of a session at that bound is waited for, in milliseconds. A sender
// gives a packet up after 255 session time-outs (25.5 s with the default one); a gap older than
// this will not fill (a packet sent with NoResend and lost, say), so it is taken as received
// rather than shutting the peer out for good.
constexpr uint32_t QZR_GAP_HORIZON = 120000;
// Large commands being assembled, per peer and over all peers.
constexpr size_t QZR_MAX_LARGE_COMMANDS_PER_PEER = 4096;
constexpr size_t QZR_MAX_LARGE_COMMANDS = 16384;
// Bytes reserved for the data of the large commands being assembled, per peer (one command of
// the largest size, 4 GiB - 1, and room for others) and over all peers.
constexpr uint64_t QZR_MAX_LARGE_BYTES_PER_PEER = uint64_t{6} << 30;
constexpr uint64_t QZR_MAX_LARGE_BYTES = uint64_t{16} << 30;

// The waiting state of one sent packet.
struct QzrSentPacket {
    uint32_t nBackoff = 1;     // multiplier of the session time-out before the packet is due
    uint32_t dwFirstSent = 0;  // tick of the first transmission
    uint32_t dwLastSent = 0;   // tick of the last transmission or due check
    bool bConfirmed = false;
    bool bSent = false;        // transmitted at least once; a packet not yet sent is never due
    bool bInFlight = false;    // counted against its destination's window
    bool bResent = false;      // transmitted more than once: its round trip is ambiguous
    uint32_t nSequence = 0;    // its destination's transmission count at its last transmission
    uint64_t nSentMicros = 0;  // when it was last transmitted, microseconds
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

    // Packet i as it lies in the buffer: its header followed by its data.
    uint8_t* Packet(uint32_t i) const;

    NetAddress addr;
    CDataBuffer* pBuffer;
    uint32_t nPackets;
    std::unique_ptr<QzrSentPacket[]> pPackets;

    QzrHeader sentHeader;            // packet 0's header: command code, options, first id
    uint32_t nNextUnsent = 0;        // packets before this one have been transmitted
    uint32_t nFirstUnconfirmed = 0;  // packets before this one are all confirmed
    uint32_t nOwedPacket = 0;        // the packet whose give-up is owed
    bool bKeepOnFailure = true;
    bool bFailureReported = false;  // a failed first transmission was reported already
    bool bErrorOwed = false;        // a give-up held back by the one-error-per-run rule
};

// What the engine knows about one peer key (see AcceptCommand for the received-ids rules).
struct QzrSession {
    uint32_t dwLastId = 0;   // id most recently given to an outgoing packet
    bool bStarted = false;   // a StartSession packet from this key was accepted
    bool bSentTo = false;    // ids have been given to packets for this key
    uint32_t dwTimeout = 0;  // measured time-out, 0 while none
    std::deque<uint32_t> receivedIds;
    bool bHasStartId = false;
    uint32_t dwStartId = 0;     // first id of the command that started the current numbering
    uint32_t dwFrontSince = 0;  // tick since which receivedIds has had its first element
    // Ids from before dwStartId: a restarted peer's commands that overtook its new start.
    std::deque<uint32_t> earlyIds;
};

// A large command being assembled. Owns its table and its record until it is queued.
struct QzrLargeCommand {
    uint32_t dwFirstId = 0;
    uint32_t nPackets = 0;
    std::unique_ptr<uint8_t[]> pReceived;
    uint32_t nMissing = 0;   // packets whose data are not in place yet
    uint32_t nClaimed = 0;   // packets given a place while their duplicate test is pending
    uint32_t nFront = 0;     // packets before this one are all in place
    size_t nAdvisedEnd = 0;  // huge pages have been asked for up to this data offset
    std::unique_ptr<CQzrDelivery> pDelivery;
};

// What the large commands of one peer hold, for the bounds above.
struct QzrLargeUsage {
    size_t nCommands = 0;
    uint64_t nBytes = 0;
};

// The outcome of the duplicate test of a received command packet.
enum class QzrVerdict { New, Duplicate, Refused };

// A unicast peer that began a new numbering: the first ids of its old and new one.
struct QzrRestart {
    // Whether dwId may belong to the new numbering: it runs from its first id on and, when it
    // began before the old one, stays before the old first id for as long as that matters.
    bool IsOfNewNumbering(uint32_t dwId) const;

    bool bRestarted = false;
    uint32_t dwOldStart = 0;
    uint32_t dwNewStart = 0;
};

// A record waiting in the deliveries storage for a deliverer.
struct QzrPendingDelivery {
    CReceiver* pReceiver;
    void* pRecord;
    int32_t nKind;
};

// Flow control of one destination key: a congestion window in bytes over the packets sent and
// not yet confirmed. Guarded with the sent commands storage.
struct QzrWindow {
    uint64_t nWindow = 0;            // bytes that may be in flight
    uint64_t nThreshold = 0;         // below it the window doubles per round trip
    uint64_t nInFlight = 0;          // bytes sent and neither confirmed nor given up
    uint64_t nWaiting = 0;           // packets stored but not yet transmitted
    uint32_t nSequence = 0;          // transmissions so far
    uint32_t nRecoverySequence = 0;  // losses of packets sent up to here: already answered
    uint64_t nMinRttMicros = 0;      // the shortest round trip seen, 0 while none
    uint64_t nSmoothRttMicros = 0;   // a running average of round trips, 0 while none
    uint32_t dwLastProgress = 0;     // tick of the last new confirmation or start of a flight
    uint32_t nProbes = 0;            // probes sent since then
    bool bHeard = false;             // a confirmation has come from this key
};
