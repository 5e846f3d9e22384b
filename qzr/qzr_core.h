#pragma once
// CQzrCore, the state and the work of one QZR engine behind CQzrProtocol. Internal: not
// installed, included by the engine's sources and by tests that reach the operations through
// qzr_test_access.h.
//
// Threads of one engine
//   - nServers server threads (qzr_server.cpp) and 0 to nMaxDeliverers deliverers
//     (qzr_delivery.cpp), started as such but trading roles: a thread holding one of the
//     nServers server roles receives, dispatches, confirms, runs the resend check and transmits
//     packets that were waiting for their destination's window or pacing; the others deliver. A
//     role holder whose receive step queued commands leaves its role to the idle deliverers
//     (followers) and delivers them itself, so no command waits for a second thread to wake;
//     while commands come in, one follower watches for the vacant role, so no one is woken
//     either, and the holder takes the role back when it is done first.
//     Only a thread without a role calls the receiver, always with no engine lock held; while
//     the engine is suspended, role holders, which then take nothing in, deliver too.
//   - one delivery manager (qzr_delivery.cpp): grows the deliverer pool.
//   - up to CFaultAhead::MaxThreads() threads that fault large commands' blocks in ahead of
//     their filled fronts (platform/memory.h); they touch nothing else.
//   - the owner's threads: construction, Send, destruction.
// Every engine thread holds a reference to the engine's CQzrCore, so a thread abandoned at
// shut-down (say a deliverer stuck in the receiver) still finds its locks and storages alive;
// it touches neither the CQzrProtocol object, the receiver, nor the log stream afterwards.
//
// Locks (CCriticalSection, re-entrant), what each guards:
//   m_csServers     m_serverThreads (the threads started as server threads)
//   m_csDeliverers  m_deliverers (the threads the manager started), m_pManagerThread
//   m_csDeliveries  m_deliveries
//   m_csSent        m_sentCommands, m_sentByTicket, m_windows (and their indexes of it),
//                   m_nSendOrder, m_ownAddresses, m_pacedKeys, m_sendBatch, and the
//                   transmission of a stored command's packets (so no entry is released while
//                   it is being sent)
//   m_csSessions    m_sessions with their use order and range count, the numbering serials
//   m_csLarge       m_largeCommands with its indexes, m_largeUsage, m_nLargeBytes, the entry
//                   where packets land next, and the landing regions of a receive step (parts of a
//                   block the system writes into) until what landed there is placed or copied out
//   m_csReceive     one receive call on m_sockReceive
//   m_csLog         the log stream: one line at a time
//   m_mutexWake     (a plain mutex) the roles' hand-over: m_roleHolders, m_vacantRoles,
//                   m_nFollowers, m_bWatched, m_dwLastHandOff; and the idle waits of the manager
//                   (m_cvWake) and of the deliverers (m_cvFollowers)
// Allowed nesting, outer before inner (no other pair is ever held at once):
//   m_csSent     before m_csSessions, m_csDeliveries, m_csLog, and m_mutexWake (a notice or an
//                error queued under it wakes the pool)
//   m_csLarge    before m_csSessions, m_csDeliveries, m_csLog (a packet of several is judged
//                and placed as one step), and before m_csReceive (a receive step with landing
//                regions); a block leaving the storage waits, under it, for the fault-ahead
//                threads to let go of it (their own lock, taken alone anywhere else)
//   m_csSessions before m_csLog
//   m_csServers, m_csDeliverers before m_csLog and m_mutexWake (starting server threads,
//                naming forgotten threads at shut-down)
//   m_csLog is always innermost among the critical sections; m_csReceive is held with no other
//   but m_csLarge, and nothing is taken inside it.
//   m_mutexWake is a leaf: nothing is taken while it is held.
// The critical sections carry order levels (QzrLockLevel) that builds with assertions check at
// every Lock, and each operation that requires a lock held asserts it (platform/lock.h): the
// thread lists 1, m_csSent and m_csLarge 2 (never held together), m_csSessions and m_csReceive
// 3, m_csDeliveries 4, m_csLog 5.
// Flags and counters read across threads without a lock are atomic: m_bStop (a CStopSignal that
// also cuts every wait short), the suspended flag, m_nBusyDeliverers and the status mirrors.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <unordered_map>
#include <vector>

#include "qzr/foundation/log_line.h"
#include "qzr/foundation/net_address.h"
#include "qzr/foundation/receiver.h"
#include "qzr/platform/lock.h"
#include "qzr/platform/memory.h"
#include "qzr/platform/socket_ops.h"
#include "qzr/platform/stop_signal.h"
#include "qzr/platform/thread.h"
#include "qzr/qzr_header.h"
#include "qzr/qzr_protocol.h"
#include "qzr/qzr_receive.h"
#include "qzr/qzr_records.h"
#include "qzr/qzr_send_batch.h"
#include "qzr/qzr_timeouts.h"

using QzrSentIterator = std::list<QzrSentCommand>::iterator;

// Order levels of the engine's critical sections (the lock block above).
enum QzrLockLevel : int {
    QZR_LOCK_THREADS = 1,
    QZR_LOCK_STORAGE = 2,   // m_csSent, m_csLarge
    QZR_LOCK_SESSIONS = 3,  // m_csSessions, m_csReceive
    QZR_LOCK_DELIVERIES = 4,
    QZR_LOCK_LOG = 5,
};

class CQzrCore;
// What a new engine thread is handed: its share of the core and, for a server thread, its role.
struct QzrThreadStart {
    std::shared_ptr<CQzrCore> pCore;
    QzrServerRole* pRole;
};

// What follows the duplicate test of a received command packet.
struct QzrJudgement {
    uint64_t qwIncarnation = 0;     // for the confirmation
    std::vector<uint64_t> evicted;  // numberings forgotten: their large commands are to go
    // The key's previous confirmation, to be sent once more behind this one: a lost
    // confirmation then rarely costs its sender a retransmission.
    bool bRepeat = false;
    QzrHeader repeat;
};

// One destination key's window and its part of the sent commands storage, indexed so that a
// confirmation finds its command and the window its next waiting packet without walking the
// whole storage. Each index entry carries the command's place in Send order.
struct QzrDestination : QzrWindow {
    using Indexed = std::pair<uint64_t, QzrSentIterator>;
    std::unordered_multimap<uint32_t, Indexed> byFirstId;
    // One-packet UniqueCmd entries by command code, in Send order.
    std::unordered_map<uint16_t, std::list<Indexed>> uniqueByCommand;
    // Entries with packets not yet transmitted, in Send order: short commands, then the others.
    std::list<QzrSentIterator> waitingShort;
    std::list<QzrSentIterator> waitingLong;
    // Due retransmissions the window had no room for, oldest first, by the command's first id
    // and Send order (the command may be gone by the time room is made).
    struct DueResend {
        uint32_t dwFirstId;
        uint64_t nOrder;
        uint32_t nPacket;
    };
    std::deque<DueResend> resendsDue;
    // The destination's incarnation as its confirmations carry it (0: none heard, or a peer
    // that sends none), and the ones it had before, whose late confirmations mean nothing now.
    uint64_t qwIncarnation = 0;
    std::deque<uint64_t> retiredIncarnations;
    uint32_t dwIncarnationHeard = 0;  // tick of the last confirmation carrying qwIncarnation
    bool bPaced = false;              // in m_pacedKeys
    uint32_t nFlightPackets = 0;      // packets counted against the window now
    uint32_t nRouteMtu = 0;           // of the route to the destination, 0 when not known
    bool bRouteAsked = false;         // nRouteMtu was asked for, at dwRouteChecked
    uint32_t dwRouteChecked = 0;      // tick at which it was asked
};

// The state and the work of one engine, shared by the CQzrProtocol that owns it and by each of
// the engine's threads. Internal: the application uses CQzrProtocol; unit tests reach the
// operations through QzrCore (qzr_test_access.h).
class CQzrCore : public std::enable_shared_from_this<CQzrCore> {
public:
    CQzrCore(CReceiver* pReceiver, uint16_t nPort, const QzrTimeouts* pTimeouts, std::ostream* pLog,
             uint16_t nMaxPacketData, uint16_t nMaxDeliverers, NetAddress addrLocal,
             int nReceiveBuffer, std::atomic<bool>* pSuspended);
    ~CQzrCore();  // closes the sockets if the owner left them open for an abandoned thread
    CQzrCore(const CQzrCore&) = delete;
    CQzrCore& operator=(const CQzrCore&) = delete;

    // --- qzr_protocol.cpp: start-up, single datagrams out, shut-down ------------------------
    bool CreateSockets();
    // Any thread. Logs the packet, then one sendto of the packet's wSize bytes; no lock held.
    bool SendPacket(const uint8_t* pPacket, NetAddress addr);
    // The same for a packet gathered from its header and up to two pieces of data.
    bool SendPacket(const QzrHeader& header, const uint8_t* const* ppPieces, const size_t* pSizes,
                    size_t nPieces, NetAddress addr);
    void StartThreads(uint16_t nServers);
    void Stop();  // the owner's shut-down, in the documented order
    void FreeSentCommands();
    void FreeSessions();
    void FreeLargeCommands();
    void FreeDeliveries();

    // Writes one log line (only when a log stream is set) under m_csLog.
    template <class WriteText>
    void Log(WriteText&& writeText) {
        if (!m_pLog.load(std::memory_order_relaxed))
            return;
        CSingleLock lock(m_csLog);
        if (std::ostream* pLog = m_pLog.load(std::memory_order_relaxed))
            WriteLogLine(*pLog, writeText);
    }
    // Appends a record for m_pReceiver to the deliveries storage; takes m_csDeliveries. Unless
    // bWake is false (a receive step that delivers what it queued), wakes the pool.
    void QueueDelivery(void* pRecord, int32_t nKind, bool bWake = true);
    // What a command record of the deliveries storage costs against the backlog bound: its data
    // bytes and QZR_DELIVERY_RECORD_COST; 0 for the other records.
    static uint64_t CommandBytes(const void* pRecord, int32_t nKind);
    void QueueError(uint8_t nType, uint16_t nCommand, int32_t nError, NetAddress addr);
    // The same for an error about a stored command, with its ticket (CommandErrorDelivery).
    // Made while the entry is at hand and queued once it has left the storage, if it leaves:
    // whoever is told of the error then finds the command gone.
    static std::unique_ptr<CommandErrorDelivery> CommandError(const QzrSentCommand& entry,
                                                              uint8_t nType, int32_t nError);
    void QueueCommandError(std::unique_ptr<CommandErrorDelivery> pError);
    // Wakes the delivery manager and idle deliverers from their waits; takes m_mutexWake.
    void WakeManager();
    // With m_mutexWake held: the calling thread holds a server role no more.
    void ForgetRoleHolder();
    // The owner's m_bSuspended, read safely even while the owner is going away.
    bool IsSuspended() const;
    void SetSuspended(bool bSuspended);

    // --- qzr_send.cpp ------------------------------------------------------------------------
    // With pTicket: the command's ticket goes there (0 when refused), and it gets the notice.
    bool Send(CDataBuffer* pBuffer, uint16_t nCommand, NetAddress addr, uint8_t nOptions,
              bool bKeepOnFailure, uint64_t* pTicket = nullptr);
    static void AdjustOptions(QzrHeader& header);
    // With m_csSent held: transmits waiting packets to the key, oldest command first, while
    // its window has room and its pacing lets them go, in one batch (SendBatch). False when a
    // first transmission of pOwn failed.
    bool TransmitWaiting(uint32_t nKey, const QzrSentCommand* pOwn = nullptr);
    // With m_csSent held: whether a packet of nBytes may go to the key now; one that waits only
    // for the pacing gets the key into m_pacedKeys, for the server threads to try again.
    bool MayTransmit(uint32_t nKey, QzrDestination& destination, uint64_t nBytes);
    // Server threads: tries the keys whose packets wait for their pacing. Takes m_csSent.
    void TransmitPaced();
    // With m_csSent held: the first transmission of packet i of the entry, counted at once and
    // sent with the batch (SendBatch).
    void TransmitFirst(QzrSentCommand& entry, uint32_t i);
    // With m_csSent held: packet i joins m_sendBatch.
    void BatchPacket(const QzrSentCommand& entry, uint32_t i);
    // With m_csSent held: sends m_sendBatch. A command whose packets failed gets its NETERR_SEND
    // (once) and, unless kept on failure, leaves the storage; *pOwnSent becomes false when it
    // is pOwn. True when anything failed.
    bool SendBatch(const QzrSentCommand* pOwn, bool* pOwnSent);
    // With m_csSent held: whether a command just stored for the key may wait for the next
    // confirmation from it instead of being transmitted by Send (see qzr_send.cpp).
    bool LeaveToConfirmations(const QzrDestination& destination) const;
    // With m_csSent held: the window of the key of an entry (created on first use).
    QzrDestination& WindowOf(uint32_t nKey);
    // With m_csSent held: the queue of the key's entries waiting for the window that holds
    // entries of this one's length.
    static std::list<QzrSentIterator>& WaitingQueue(QzrDestination& destination,
                                                    const QzrSentCommand& entry);
    static uint32_t WindowKey(const QzrSentCommand& entry);
    uint32_t PacketBytes(const QzrSentCommand& entry, uint32_t i) const;
    // The data bytes per packet of a command of nDataSize bytes to addr: packets that fit the
    // route's MTU towards peers that take the size from the packet, else m_nMaxPacketData.
    // Takes m_csSent.
    uint32_t PacketDataFor(NetAddress addr, uint8_t nOptions, uint32_t nDataSize);
    // With m_csSent held: the MTU of the route to the destination, asked for again now and then
    // (path MTU discovery may change it); 0 when the system cannot tell.
    uint32_t RouteMtuOf(QzrDestination& destination, NetAddress addr);
    // With m_csSent held: one transmission of packet i, from the buffer as it lies or gathered.
    bool TransmitPacket(const QzrSentCommand& entry, uint32_t i);
    // With m_csSent held: packet i starts or stops counting against its window.
    void EnterFlight(QzrSentCommand& entry, uint32_t i);
    void LeaveFlight(QzrSentCommand& entry, uint32_t i);
    // With m_csSent held: packet i is confirmed for the first time. Its window learns the round
    // trip and grows; a stall it answers is judged once the confirmations that came with it are
    // taken (RecoverStalledWindow).
    void OnPacketConfirmed(QzrSentCommand& entry, uint32_t i);
    // With m_csSent held: packet i is found lost and is about to be resent.
    void OnLoss(QzrSentCommand& entry, uint32_t i);
    // With m_csSent held: numbers and times a transmission of packet i.
    void StampTransmission(QzrSentCommand& entry, uint32_t i);
    // With m_csSent held: removes the entry and keeps the window and the count true.
    QzrSentIterator EraseSent(QzrSentIterator it);

    // --- qzr_resend.cpp ----------------------------------------------------------------------
    // Transmitted packets follow their doubling schedule to the give-up; so does a command's
    // wait for its window, counted from its Send and started again by every confirmation from
    // its destination.
    void ResendCommands();
    // With m_csSent held: packet i's schedule at its first transmission, at dwNow. It takes up
    // the point its command's wait had reached when the destination confirmed nothing since.
    void StartSchedule(QzrSentCommand& entry, uint32_t i, uint32_t dwNow);
    // Server threads: a destination heard from before whose confirmations stopped while it has
    // transmitted, unconfirmed packets (its last ones lost, or an outage) gets one of them
    // resent, at intervals that double up to a quarter of a second, for as long as such packets
    // remain; neither the multipliers nor the give-up schedule change (qzr_congestion.h). A
    // stalled transfer thus goes on within a quarter of a second of the path's return instead of at
    // the next due check, which a long outage puts far off. Takes m_csSent.
    void ProbeStalledWindows();
    // With m_csSent held, once the confirmations that came together are taken: when they
    // answered the probes of the key's stall, and none of them was of a packet transmitted
    // before the first probe, what was transmitted before the answer and is still unconfirmed
    // is lost: packets in flight leave it and are resent as the window has room, given-up ones
    // at once.
    void RecoverStalledWindow(uint32_t nKey);
    // With m_csSent held: one retransmission of packet i, with its log line.
    void Resend(QzrSentCommand& entry, uint32_t i);
    // With m_csSent held: packet i, found lost and out of flight, is to be resent as soon as its
    // window has room.
    void QueueResend(QzrSentIterator it, uint32_t i);
    // With m_csSent held: sends the window's queued retransmissions while it has room; false
    // when some must wait still.
    bool ResendQueued(uint32_t nKey, QzrDestination& window);
    // With m_csSent held: the error delivery for a command given up at packet i; with
    // DelAfterError the entry goes too, it then names the next entry, and the result is true.
    bool GiveUp(std::list<QzrSentCommand>::iterator& it, uint32_t i);

    // --- qzr_server.cpp ----------------------------------------------------------------------
    static unsigned ServerThread(void* pArgument);
    // A server thread's work while it holds the role: receive steps, the resend check, the
    // probes and paced transmissions. True once the role went to a follower after a step that
    // queued deliveries (the thread then delivers them), false at the stop.
    bool Serve(QzrServerRole& role);
    // Takes in the datagrams waiting on the socket and dispatches them, leaving the
    // confirmations they call for in the role's step; returns how many were taken.
    size_t ReceiveStep(QzrServerRole& role);
    // Everything that happens to one datagram from the network. With pStep (a receive step),
    // confirmations wait in it, and deliveries are queued without waking the pool.
    void DispatchDatagram(const uint8_t* pData, size_t nBytes, NetAddress from,
                          QzrReceiveStep* pStep = nullptr);
    // The same for a datagram whose header and data lie apart: nBytes in all, pBody the data.
    void DispatchPacket(const QzrHeader& header, const uint8_t* pBody, size_t nBytes,
                        NetAddress from, QzrReceiveStep* pStep);
    void QueueReceived(CQzrDelivery* pRecord, QzrReceiveStep* pStep);
    // The end of a receive step's dispatch: the confirmations it took in, all under one hold of
    // m_csSent (so that Send, which takes it for every command, waits once a step), then the
    // losses they show, judged with all of them marked, then the windows they made room in
    // transmit what waits.
    void TransmitStep(QzrReceiveStep& step);
    // Null when the header agrees with the datagram and the engine's packet size, else the
    // reason for dropping it.
    const char* CheckPacket(const QzrHeader& header, size_t nBytes) const;

    // --- qzr_sessions.cpp --------------------------------------------------------------------
    // The caller holds m_csSessions. Sending side: key 255.255.255.255 for broadcasts.
    QzrSession& GetSession(NetAddress addr, bool bBroadcast);
    // The caller holds m_csSessions. Receiving side: broadcasts are judged per sender.
    QzrSession& GetReceivingSession(NetAddress addr, bool bBroadcast);
    void AssignId(QzrHeader* pHeader, NetAddress addr);
    bool AcceptCommand(NetAddress addr, const QzrHeader& header);
    // The duplicate test of a received command packet. A new one is recorded only once place,
    // when given, took it: place runs with m_csSessions held and is handed the serial of the
    // packet's numbering; false refuses the packet, to be dropped unconfirmed as if lost.
    // *pAfter, when given, learns what the caller is to do next.
    QzrVerdict JudgeCommand(NetAddress addr, const QzrHeader& header,
                            const std::function<bool(uint64_t nNumbering)>& place = nullptr,
                            QzrJudgement* pAfter = nullptr);
    // With m_csSessions held: forgets what the key has sent us and gives it a new incarnation.
    void ResetReceiving(QzrSession& session);
    // With m_csSessions held: the key forgot part of what it was sent; a new incarnation tells
    // its sender so.
    void ForgetSomeReceived(QzrSession& session);
    // With m_csSessions held: the session of addr that holds numbering nSerial starts afresh.
    void ForgetNumbering(uint64_t nSerial, NetAddress addr);
    static bool IsNewer(uint32_t a, uint32_t b);
    // Answers a command packet with its header, 25 bytes, carrying our incarnation; with pStep
    // the answer waits in the step, to go out with the others it calls for.
    void SendConfirmation(NetAddress addr, QzrHeader header, uint64_t qwIncarnation,
                          QzrReceiveStep* pStep = nullptr);
    // Sends the confirmations a receive step collected, in as few calls as the system allows.
    void SendConfirmations(QzrReceiveStep& step);

    // --- qzr_large.cpp -----------------------------------------------------------------------
    // With m_csLarge and m_csSessions held, for a new packet of several (JudgeCommand's place):
    // copies its data into the entry of its command in numbering nNumbering, opening one for
    // its first packet. False (logged) when it does not fit its command's entry, when no room
    // can be made within the bounds, or when the data cannot be allocated. A command it
    // completes leaves the storage in *ppComplete, to be queued once the locks are released.
    bool PlaceLargeCommandPart(NetAddress addr, const QzrHeader& header, const uint8_t* pData,
                               uint64_t nNumbering, CQzrDelivery** ppComplete);
    // With m_csLarge and m_csSessions held: null when a new entry of nBytes from addr fits the
    // bounds, if need be after others went, else the reason why not.
    const char* MakeLargeRoom(NetAddress addr, uint64_t nBytes);
    // With m_csLarge held: whether numbering nNumbering holds the command of first id dwFirstId
    // half assembled.
    bool HoldsLargeCommand(uint64_t nNumbering, uint32_t dwFirstId) const;
    // With m_csLarge held: entries of numberings that were forgotten go.
    void DropLargeCommands(const std::vector<uint64_t>& numberings);
    // With m_csLarge held: the storage and its indexes are emptied.
    void ClearLargeCommands();
    // With m_csLarge held: where the packets most likely to arrive next would land, into
    // regions (its size bounds their number): the missing packets that follow the one placed
    // last, in the entry that took it. *pPerSlot, how many of them one datagram slot is to take
    // (several where the system coalesces datagrams), comes back bounded by what a slot holds.
    // The entry's block stays allocated until EndLanding, whatever happens to the entry.
    size_t LandingRegions(std::vector<QzrLandingRegion>& regions, size_t* pPerSlot);
    // With m_csLarge held: whether the packet of this header from `from` is the one expected in
    // landing region nRegion, so that it may be taken where it lies.
    bool LandsInRegion(const QzrHeader& header, NetAddress from, size_t nRegion) const;
    // With m_csLarge held: the landing regions are given up.
    void EndLanding();

    // --- qzr_confirm.cpp ---------------------------------------------------------------------
    // With pStep (a receive step), the windows it makes room in transmit at the step's end
    // (TransmitStep), in one batch each, instead of a packet or two per confirmation; the
    // packets it shows lost are judged there too.
    void ProcessConfirmation(NetAddress addr, const QzrHeader& header,
                             QzrReceiveStep* pStep = nullptr);
    // Any thread: the time-out towards a destination in milliseconds, from its round trips
    // (nDefaultTimeout before the first); the resend check waits it times each packet's
    // multiplier. Takes m_csSent.
    uint32_t GetTimeout(NetAddress addr, bool bBroadcast);
    // A packet that carries a broadcast of ours came from addr: when addr is not known as ours,
    // the host's addresses are read again (ReadOwnAddresses), at most once a period, since an
    // interface may have got a new one. Takes m_csSent.
    void NoteOwnBroadcast(NetAddress addr, const QzrHeader& header);
    // The engine's own addresses, from which its broadcasts come back to it: the bound address,
    // or bound to none, exactly those of the host's interfaces (not the whole of 127/8, where
    // other engines of the host bind addresses of their own). Taken from the system, never
    // from the wire, so that no datagram can make a peer pass for ourselves. Takes m_csSent.
    void ReadOwnAddresses();
    // With m_csSent held, once the confirmations that came together are taken: the key's stall
    // is judged (RecoverStalledWindow) and its window sends what it now has room for.
    void AfterConfirmations(uint32_t nKey);
    // With m_csSent held: the entries a confirmation from addr may be for, in the storage's
    // order.
    std::vector<QzrDestination::Indexed> ConfirmedEntries(NetAddress addr, const QzrHeader& header,
                                                          bool bUnique);
    // With m_csSent held, for a confirmation that matched a stored entry: Ignore when it is to be
    // ignored, as one of an incarnation of the destination that is gone (retired, while the
    // current one was heard within a time-out), one without an incarnation from a destination
    // known to carry one, or one with a new value that does not confirm a packet in flight
    // (bInFlight). A new incarnation (Changed) restarts the numbering towards it and resends
    // what the old one confirmed of the commands still stored.
    QzrIncarnationNote NoteIncarnation(NetAddress addr, const QzrHeader& header, bool bInFlight);
    // With m_csSent held, for a confirmation of packet k of a broadcast of several packets from
    // addr, carrying qwIncarnation: true when that receiver has now confirmed every packet.
    // When every packet is confirmed by someone (bAll) but by no one receiver whole, the
    // packets the receiver that confirmed most (the latest among equals) lacks are resent.
    bool NoteBroadcastConfirmer(QzrSentIterator it, NetAddress addr, uint64_t qwIncarnation,
                                uint32_t k, bool bAll);
    // With m_csSent held: packet i, confirmed before, no longer counts as confirmed and goes to
    // be resent through its window.
    void ResendConfirmed(QzrSentIterator it, uint32_t i, uint32_t dwNow);
    // With m_csSent held: takes a completely confirmed entry out; addr sent the confirmation.
    std::list<QzrSentCommand>::iterator Exclude(std::list<QzrSentCommand>::iterator it,
                                                NetAddress addr);
    // With m_csSent held: packets of the entry transmitted well before packet k, which was just
    // confirmed, and still unconfirmed were most likely lost; each is resent at once, without
    // waiting for its due check (which stays as it was).
    void ResendSkipped(QzrSentCommand& entry, uint32_t k);

    // --- qzr_sender_view.cpp ------------------------------------------------------------------
    // Any thread; each takes m_csSent.
    bool GetProgress(uint64_t nTicket, QzrProgress* pProgress);
    bool GetPeerFigures(uint32_t nKey, QzrPeerFigures* pFigures);
    std::vector<QzrPeerFigures> AllPeerFigures();
    // With m_csSent held.
    static QzrPeerFigures FiguresOf(uint32_t nKey, const QzrDestination& destination);

    // --- qzr_delivery.cpp --------------------------------------------------------------------
    static unsigned DeliveryManagerThread(void* pArgument);
    static unsigned DelivererThread(void* pArgument);
    void ManagerLoop();
    bool StartDeliverer();  // with m_csDeliverers held
    // Any thread: the deliverer pool's size, the engine threads that hold no role now.
    size_t PoolSize() const;
    // Every engine thread but the manager: serves while it holds a role (pRole, or one taken
    // later as a follower), delivers while it holds none, until the stop or its idle end.
    void ThreadLoop(QzrServerRole* pRole);
    // Delivers from the front of the deliveries storage until it is empty or the stop is
    // requested; true when anything was delivered. No engine lock is held in the calls.
    bool DeliverWaiting();
    // A role holder after a step that queued deliveries: leaves the role to the followers,
    // waking one unless one watches; false when none waits (or at the stop), and the caller
    // keeps it.
    bool HandOff(QzrServerRole& role);
    // After the deliveries of a hand-off: takes the role back unless a follower took it; returns
    // it then, else null.
    QzrServerRole* Reclaim(QzrServerRole& role);
    // An idle deliverer waits up to nDelivererPollPeriod for a delivery or a role handed over,
    // or, as the one watcher while commands come in, up to the watch period; returns the role it
    // took, if any, and *pWatched whether it watched. One past its idle time (bExpired) with
    // nothing queued waits for nothing.
    QzrServerRole* Follow(bool bExpired, bool* pWatched);
    // Whether the thread holds a server role now (for shut-down's lines). Takes m_mutexWake.
    bool HoldsRole(CThread* pThread);

    // --- state -------------------------------------------------------------------------------
    platform::Socket m_sockReceive = platform::INVALID_SOCKET;
    platform::Socket m_sockSend = platform::INVALID_SOCKET;
    CStopSignal m_bStop;
    const uint16_t m_nMaxDeliverers;
    std::atomic<std::ostream*> m_pLog;
    std::list<QzrPendingDelivery> m_deliveries;
    std::vector<CThread*> m_serverThreads;
    std::atomic<CThread*> m_pManagerThread{nullptr};
    std::vector<CThread*> m_deliverers;
    CCriticalSection m_csServers{QZR_LOCK_THREADS, "m_csServers"};
    CCriticalSection m_csDeliverers{QZR_LOCK_THREADS, "m_csDeliverers"};
    CCriticalSection m_csDeliveries{QZR_LOCK_DELIVERIES, "m_csDeliveries"};
    CCriticalSection m_csSent{QZR_LOCK_STORAGE, "m_csSent"};
    CCriticalSection m_csSessions{QZR_LOCK_SESSIONS, "m_csSessions"};
    CCriticalSection m_csLarge{QZR_LOCK_STORAGE, "m_csLarge"};
    CCriticalSection m_csReceive{QZR_LOCK_SESSIONS, "m_csReceive"};
    CCriticalSection m_csLog{QZR_LOCK_LOG, "m_csLog"};
    std::mutex m_mutexWake;
    std::condition_variable m_cvWake;       // the manager's idle wait
    std::condition_variable m_cvFollowers;  // idle deliverers' wait for work or a role
    std::vector<std::unique_ptr<QzrServerRole>> m_roles;  // made at start, one per server thread
    // With m_mutexWake: the threads that hold a role, the roles handed over and not yet taken,
    // the idle deliverers waiting that no hand-over has counted out yet, whether one of them
    // watches for vacant roles, and the tick of the last hand-over.
    std::vector<CThread*> m_roleHolders;
    std::vector<QzrServerRole*> m_vacantRoles;
    size_t m_nFollowers = 0;
    bool m_bWatched = false;
    uint32_t m_dwLastHandOff = 0;
    bool m_bCoalescing = false;  // the receiving socket coalesces datagrams (set at start-up)
    std::atomic<bool> m_bStarted{false};    // the sockets were made and bound
    std::atomic<bool> m_bSegmenting{true};  // the system cuts sends into datagrams (UDP GSO)
    std::atomic<uint16_t> m_nBusyDeliverers{0};
    // Keyed by the address in network order; receptions of broadcasts from a sender are kept
    // apart from its unicast session under the sender's address with RECEIVED_BROADCAST added.
    std::map<uint64_t, QzrSession> m_sessions;
    std::list<uint64_t> m_sessionOrder;         // keys of m_sessions, least recently used first
    size_t m_nRangeCount = 0;                   // ranges of received ids over all sessions
    uint64_t m_nNumberingSerial = 0;            // numberings made so far
    uint64_t m_nSessionSerial = 0;              // receiving incarnations given so far
    std::vector<uint64_t> m_evictedNumberings;  // forgotten, their large commands still stored
    const uint64_t m_qwIncarnation;             // drawn at start, never 0
    std::list<QzrSentCommand> m_sentCommands;
    std::unordered_map<uint64_t, QzrSentIterator> m_sentByTicket;  // with m_sentCommands
    std::list<QzrLargeCommand> m_largeCommands;                    // the one opened last first
    // Indexes of m_largeCommands, so that no packet walks the storage: by numbering and first
    // id; by idleness; the peers (m_largeUsage, by sender) by nBeyondFrom and their longest
    // idle entry, with the tree of the longest idle entry up to each nBeyondFrom.
    std::map<std::pair<uint64_t, uint32_t>, std::list<QzrLargeCommand>::iterator> m_largeById;
    std::map<QzrLargeIdle, std::list<QzrLargeCommand>::iterator> m_largeByIdle;
    std::map<uint32_t, QzrLargeUsage> m_largeUsage;
    std::set<std::pair<uint32_t, QzrLargeIdle>> m_largeBeyondFrom;
    CQzrLargeIdleTree m_largeIdleTree;
    uint64_t m_nLargeBytes = 0;       // what all of m_largeCommands cost (QzrLargeCommand::Cost)
    uint64_t m_nLargeOpened = 0;      // entries opened so far
    uint64_t m_qwLargeClock = 0;      // milliseconds, GetTickCount carried past its wrap
    uint32_t m_dwLargeClockTick = 0;  // the tick it was last carried to
    // With m_csLarge: the entry that took a packet last and the packet after it, where the next
    // ones most likely land; the entry whose block holds landing regions now; and its record,
    // kept until EndLanding when the entry went meanwhile.
    QzrLargeCommand* m_pHotLarge = nullptr;
    uint32_t m_nHotNext = 0;
    QzrLargeCommand* m_pLanding = nullptr;
    uint32_t m_nLandingFirst = 0;
    std::unique_ptr<CQzrDelivery> m_pLandingKept;
    // Faults in blocks ahead of their filled fronts; told to forget a block (with m_csLarge)
    // before the block leaves the storage. Declared after what holds the blocks, so that it
    // stops before they go.
    platform::CFaultAhead m_faultAhead;
    std::map<uint32_t, QzrDestination> m_windows;
    uint64_t m_nSendOrder = 0;          // Send order of the entries, with m_sentCommands
    std::set<uint32_t> m_ownAddresses;  // ReadOwnAddresses
    uint32_t m_dwOwnAddressesRead = 0;  // when the host's addresses were last read
    CReceiver* const m_pReceiver;
    NetAddress m_addrBind;  // the local address to bind, any by default
    const uint16_t m_nPort;
    const uint16_t m_nMaxPacketData;
    QzrTimeouts m_timeouts;
    const int m_nReceiveBuffer;                     // 0: the system's default
    std::atomic<bool> m_bPeersOfThisEngine{false};  // cut every command to its path

    // Momentary sizes for the status counters, written under the lock of their container.
    std::atomic<size_t> m_nSessionCount{0};
    std::atomic<size_t> m_nSentCount{0};
    std::atomic<size_t> m_nLargeCount{0};
    std::atomic<size_t> m_nDeliveryCount{0};
    // The cost of the commands in m_deliveries (CommandBytes), written under m_csDeliveries, and
    // the bound at which received command packets are dropped unconfirmed until the deliverers
    // catch up.
    std::atomic<uint64_t> m_nQueuedCommandBytes{0};
    std::atomic<uint64_t> m_nDeliveryBacklogLimit{QZR_DELIVERY_BACKLOG_LIMIT};
    // Engine threads but the manager (written under the lock of the list each is in) and the
    // server roles among them (set at start); the pool is the threads without a role.
    std::atomic<size_t> m_nThreads{0};
    std::atomic<size_t> m_nRoles{0};
    std::atomic<uint64_t> m_nRetransmissions{0};
    std::atomic<uint64_t> m_nGiveUps{0};
    std::atomic<uint32_t> m_nPacketsInFlight{0};  // over all windows, written under m_csSent
    std::vector<uint32_t> m_pacedKeys;            // with m_csSent: keys waiting for their pacing
    CQzrSendBatch m_sendBatch;                    // with m_csSent: first transmissions leaving
    std::atomic<size_t> m_nPacedKeys{0};          // its size, written under m_csSent

    static constexpr uint64_t RECEIVED_BROADCAST = uint64_t{1} << 32;

private:
    // The owner's flag and the readers inside IsSuspended, so that the owner can leave safely.
    std::atomic<std::atomic<bool>*> m_pSuspended;
    mutable std::atomic<int> m_nSuspendedReaders{0};
    bool m_bAbandoned = false;  // a thread was given up on; the core closes the sockets
};
