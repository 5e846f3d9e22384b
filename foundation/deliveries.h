#pragma once
// The records by which received commands and errors reach a receiver, and the entries in which
// they wait for delivery. A transport creates every record it delivers and destroys it as soon
// as the receiver's call returns; receivers keep nothing.

#include <cstdint>

#include "qzr/foundation/net_address.h"

class CReceiver;

enum NetErrorType : uint8_t {
    NETERR_SOCKETS = 0,      // creating the sockets failed
    NETERR_BIND = 1,         // binding (for TCP also listening) failed
    NETERR_SEND = 2,         // sending a packet of a command failed
    NETERR_RECEIVE = 3,      // a receive call failed
    NETERR_UNDELIVERED = 4,  // the command was given up without confirmation
};

enum DeliveryKind : int32_t {
    DELIVERY_COMMAND = 0,  // a CDelivery, destroyed through its virtual destructor
    DELIVERY_ERROR = 1,    // an ErrorDelivery, freed as a plain record
    // The QZR engine's sender's view. No kind is 2: entries of kinds without a name here are
    // freed undelivered, as plain ErrorDelivery records.
    DELIVERY_CONFIRMED = 3,      // a ConfirmedDelivery, for OnConfirmed
    DELIVERY_COMMAND_ERROR = 4,  // a CommandErrorDelivery, for OnCommandError
};

// Common base of the delivered-command records: what OnReceive is declared to take.
class CDelivery {
public:
    virtual ~CDelivery() = default;
};

// A command received by the QZR engine. Owns m_nSize bytes at m_pData.
class CQzrDelivery : public CDelivery {
public:
    // Copies nSize bytes from pSource when given; otherwise the data are left for the creator
    // to fill. A negative nSize counts as 0. Throws std::bad_alloc when the block cannot be
    // allocated.
    CQzrDelivery(uint16_t nCommand, int64_t nSize, NetAddress addr, const uint8_t* pSource);
    ~CQzrDelivery() override;
    CQzrDelivery(const CQzrDelivery&) = delete;
    CQzrDelivery& operator=(const CQzrDelivery&) = delete;

    uint16_t m_nCommand;
    int64_t m_nSize;
    NetAddress m_addr;
    uint8_t* m_pData;
};

// Data received by the TCP or UDP transport. Owns m_nSize bytes at m_pData.
class CNetDelivery : public CDelivery {
public:
    CNetDelivery(int64_t nSize, NetAddress addr, const uint8_t* pSource);
    ~CNetDelivery() override;
    CNetDelivery(const CNetDelivery&) = delete;
    CNetDelivery& operator=(const CNetDelivery&) = delete;

    int64_t m_nSize;
    NetAddress m_addr;
    uint8_t* m_pData;
};

// A plain record: the error, the command concerned, the system's error code, the peer
// (127.0.0.1 when none) and the moment it was built.
struct ErrorDelivery {
    ErrorDelivery(uint8_t nType, uint16_t nCommand, int32_t nError, NetAddress addr);

    uint8_t m_nType;
    uint16_t m_nCommand;
    int32_t m_nError;
    NetAddress m_addr;
    char m_szTime[24];
};

// An error about one command the QZR engine stored (NETERR_SEND, NETERR_UNDELIVERED): the
// ErrorDelivery as it is, and the ticket of the Send that stored the command.
struct CommandErrorDelivery : ErrorDelivery {
    CommandErrorDelivery(uint8_t nType, uint64_t nTicket, uint16_t nCommand, int32_t nError,
                         NetAddress addr);

    uint64_t m_nTicket;
};

// The QZR engine's notice that every packet of a command sent with a ticket was confirmed: the
// destination (or, for a broadcast, some host at it) holds the whole command.
struct ConfirmedDelivery {
    ConfirmedDelivery(uint64_t nTicket, uint16_t nCommand, int64_t nSize, uint32_t nPackets,
                      NetAddress addr, bool bAfterGiveUp);

    uint64_t m_nTicket;   // what Send gave for the command
    uint16_t m_nCommand;  // the command code
    int64_t m_nSize;      // data bytes
    uint32_t m_nPackets;  // packets it was cut into
    NetAddress m_addr;    // the destination given to Send
    // The command had been given up (OnError, NETERR_UNDELIVERED) and was kept, without
    // DelAfterError, until a later retransmission got through.
    bool m_bAfterGiveUp;
    char m_szTime[24];  // when the last confirmation came, as in ErrorDelivery
};

// A record waiting for delivery inside a TCP or UDP transport.
struct PendingDelivery {
    void* pRecord;
    int32_t nKind;
};

// Hands a record to the receiver by its kind on the calling deliverer thread; records of any
// other kind, null records and a null receiver reach no receiver. The record stays the caller's.
void DeliverRecord(CReceiver* pReceiver, void* pRecord, int32_t nKind);
// Destroys a record by its kind: kind 0 through the virtual destructor of CDelivery, the
// sender's view's kinds as their records, any other kind as an ErrorDelivery. Null records are
// ignored.
void FreeRecord(void* pRecord, int32_t nKind);
