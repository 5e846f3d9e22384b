#pragma once
// CQzrProtocol, the QZR engine: reliable commands over UDP between engines that share a port.
//
// The engine's threads call the receiver: OnReceive and OnError (OnCommandError, OnConfirmed for
// the sender's view) come from its deliverer threads, never with an engine lock held. Send, the
// setters and the status counters may be called from any thread; construction and destruction from
// the owner's thread only. Its internals are in qzr_core.h (the threads, the locks and what each
// guards).

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

#include "qzr/foundation/data_buffer.h"
#include "qzr/foundation/net_address.h"
#include "qzr/foundation/net_protocol.h"
#include "qzr/foundation/receiver.h"
#include "qzr/qzr_header.h"
#include "qzr/qzr_sender_view.h"
#include "qzr/qzr_settings.h"
#include "qzr/qzr_timeouts.h"

// The most data bytes per packet that wSize can count. Above 65482 a full packet is larger than
// an IPv4 datagram and its sendto fails (reported as NETERR_SEND); above this limit wSize would
// wrap and headers would lie about their packets.
constexpr uint16_t QZR_PACKET_DATA_LIMIT = 0xFFFF - QZR_HEADER_SIZE;
// The default bound on the memory that received commands waiting for a deliverer take
// (SetDeliveryBacklogLimit): their data bytes and QZR_DELIVERY_RECORD_COST for each.
constexpr uint64_t QZR_DELIVERY_BACKLOG_LIMIT = uint64_t{256} << 20;
// What each waiting command takes besides its data: its record, its entry in the deliveries
// list and the allocator's share of these and of its data block (128 bytes measured for an
// empty command on glibc). Counted so that the bound holds for empty and tiny commands too.
constexpr uint64_t QZR_DELIVERY_RECORD_COST = 128;

class CQzrCore;

class CQzrProtocol : public CNetProtocol {
public:
    // pReceiver gets every delivered command and error and must outlive the engine; pLog, when
    // given, must outlive it too. pTimeouts is copied (null keeps the defaults). The engine is
    // born suspended; the owner clears m_bSuspended. Call from the owner's thread.
    CQzrProtocol(CReceiver* pReceiver, uint16_t nPort, uint16_t nServers,
                 const QzrTimeouts* pTimeouts, std::ostream* pLog, uint16_t nMaxPacketData,
                 uint16_t nMaxDeliverers, NetAddress addrLocal = NetAddress::Any());
    // The same by name (qzr_settings.h); pReceiver as above.
    CQzrProtocol(CReceiver* pReceiver, const QzrSettings& settings);
    // Stops every engine thread (forcing those still running after nStopWaitTime) and frees
    // the storages. Call from the owner's thread, never from a receiver call.
    virtual ~CQzrProtocol();
    CQzrProtocol(const CQzrProtocol&) = delete;
    CQzrProtocol& operator=(const CQzrProtocol&) = delete;

    // Any thread. The engine owns pBuffer from this call on when its m_bAutoDelete is set,
    // whatever the result. Refused (false, nothing sent) unless the buffer has 25-byte gaps and
    // slices of nMaxPacketData bytes, and when nCommand has bit 15 (QZR_CONFIRMATION) set.
    // True when every packet it transmitted itself went out; packets beyond the destination's
    // window follow from the engine's threads, and so does the whole command while several
    // packets to the destination are in flight (a failure then comes as NETERR_SEND only).
    bool Send(CDataBuffer* pBuffer, uint16_t nCommand, NetAddress addr, uint8_t nOptions,
              bool bKeepOnFailure) override;
    // The same, and the sender follows the command: nTicket gets its ticket (non-zero, unique
    // for the engine's life; 0 when the command was refused), which GetProgress takes and which
    // the error records about the command carry (OnCommandError). When every packet has been
    // confirmed, the receiver's OnConfirmed gets a notice with the ticket, on a deliverer
    // thread, perhaps before this call has returned. A command stored and then given up with
    // DelAfterError, or whose first transmission failed without bKeepOnFailure, gets none.
    bool Send(CDataBuffer* pBuffer, uint16_t nCommand, NetAddress addr, uint8_t nOptions,
              bool bKeepOnFailure, uint64_t& nTicket);
    bool IsActive() override;
    // Any thread: whether construction made and bound the sockets. When not, the engine
    // receives and sends nothing, and its receiver gets the error (NETERR_SOCKETS or
    // NETERR_BIND) as soon as a thread of the engine delivers it, which may be before or after
    // the owner resumes it.
    bool IsStarted() const;
    // Any thread, at any time. Bounds the command data waiting for a deliverer (by default
    // QZR_DELIVERY_BACKLOG_LIMIT bytes): while that much waits, received command packets are
    // dropped unconfirmed, so that their senders resend them later and their windows shrink;
    // a command held back past its sender's give-up is reported undelivered there. The waiting
    // data may pass the bound by one command per server thread; commands that receiver calls
    // are busy with do not count.
    void SetDeliveryBacklogLimit(uint64_t nBytes);
    // Any thread. Commands longer than one small packet go to a peer in packets that fit the
    // route's MTU (so that no datagram is cut into IP fragments) once the peer is known to be of
    // this engine: its confirmations carry an incarnation. With bAll set, every peer is taken to
    // be, from the first command on; only for networks where that holds, as a peer that places
    // packets at a fixed size of its own would assemble such commands wrongly.
    void SetPeersOfThisEngine(bool bAll);
    std::atomic<bool> m_bSuspended;  // set at construction; the owner clears it
    // Any thread: the engine takes nothing in and confirms nothing while suspended, and its
    // running threads go on delivering what was queued; the same as setting m_bSuspended.
    void Suspend() { m_bSuspended.store(true); }
    void Resume() { m_bSuspended.store(false); }
    // Any thread but a receiver call's. Waits up to nMillis until no record waits for a
    // deliverer and no deliverer is busy (DeliveryCount() and BusyDelivererCount() both 0); true
    // when so. Meant for a suspended engine, which takes nothing in and confirms nothing while
    // its threads go on delivering: an owner that suspends it, waits for this and then destroys
    // it has handed the receiver every command it confirmed. With no server thread (nServers 0)
    // and no deliverer left running, nothing is delivered while suspended, and this times out.
    bool WaitForDeliveries(uint32_t nMillis);

    // Status counters: safe from any thread at any moment, momentary values.
    size_t SessionCount() const;
    size_t SentCommandCount() const;
    size_t LargeCommandCount() const;
    size_t DeliveryCount() const;
    size_t DelivererCount() const;  // the deliverer pool: engine threads holding no server role
    unsigned BusyDelivererCount() const;
    uint64_t RetransmissionCount() const;  // packets resent so far
    uint64_t GiveUpCount() const;          // NETERR_UNDELIVERED deliveries made so far

    // The sender's view (qzr_sender_view.h). Any thread, receiver calls included; each takes the
    // sent commands storage's lock for a moment. GetProgress: false when no command of that
    // ticket is stored (confirmed in full, deleted, or never stored). GetPeerFigures: false
    // while nothing was ever sent to addr; broadcasts are under NetAddress::Broadcast().
    bool GetProgress(uint64_t nTicket, QzrProgress* pProgress) const;
    bool GetPeerFigures(NetAddress addr, QzrPeerFigures* pFigures) const;
    // Every destination key sent to so far, in the order of their addresses.
    std::vector<QzrPeerFigures> AllPeerFigures() const;

private:
    friend class CQzrTestAccess;  // the seam of tests and benchmarks (qzr_test_access.h)
    CQzrProtocol(CReceiver* pReceiver, uint16_t nPort, uint16_t nServers,
                 const QzrTimeouts* pTimeouts, std::ostream* pLog, uint16_t nMaxPacketData,
                 uint16_t nMaxDeliverers, NetAddress addrLocal, int nReceiveBuffer);

    std::shared_ptr<CQzrCore> m_pCore;
};
