/*
 * Builds the records handed to a receiver and routes them by kind through untyped pointers. The
 * two data records own a block from platform::AllocateBlock, while the error and confirmation
 * records stamp themselves with the time when built. A record goes to DeliverRecord first and to
 * FreeRecord afterwards, with the same nKind both times, since that number is all that tells its
 * type.
 */
#include "qzr/foundation/deliveries.h"

#include <cstring>
#include <new>

#include "qzr/foundation/receiver.h"
#include "qzr/foundation/time_stamp.h"
#include "qzr/platform/memory.h"

namespace {

uint8_t* AllocateData(int64_t nSize, const uint8_t* pSource) {
    auto nBytes = static_cast<size_t>(nSize);
    uint8_t* pData = platform::AllocateBlock(nBytes);
    if (!pData)
        throw std::bad_alloc();
    if (pSource && nBytes)
        std::memcpy(pData, pSource, nBytes);
    return pData;
}

}  // namespace

// m_pData is sized from m_nSize, which works because the class declares m_nSize first: a negative
// nSize has become 0 by then.
CQzrDelivery::CQzrDelivery(uint16_t nCommand, int64_t nSize, NetAddress addr,
                           const uint8_t* pSource)
    : m_nCommand(nCommand),
      m_nSize(nSize > 0 ? nSize : 0),
      m_addr(addr),
      m_pData(AllocateData(m_nSize, pSource)) {}

CQzrDelivery::~CQzrDelivery() {
    platform::FreeBlock(m_pData);
}

CNetDelivery::CNetDelivery(int64_t nSize, NetAddress addr, const uint8_t* pSource)
    : m_nSize(nSize > 0 ? nSize : 0), m_addr(addr), m_pData(AllocateData(m_nSize, pSource)) {}

CNetDelivery::~CNetDelivery() {
    platform::FreeBlock(m_pData);
}

ErrorDelivery::ErrorDelivery(uint8_t nType, uint16_t nCommand, int32_t nError, NetAddress addr)
    : m_nType(nType), m_nCommand(nCommand), m_nError(nError), m_addr(addr), m_szTime{} {
    MakeTimeStamp(m_szTime);
}

CommandErrorDelivery::CommandErrorDelivery(uint8_t nType, uint64_t nTicket, uint16_t nCommand,
                                           int32_t nError, NetAddress addr)
    : ErrorDelivery(nType, nCommand, nError, addr), m_nTicket(nTicket) {}

ConfirmedDelivery::ConfirmedDelivery(uint64_t nTicket, uint16_t nCommand, int64_t nSize,
                                     uint32_t nPackets, NetAddress addr, bool bAfterGiveUp)
    : m_nTicket(nTicket),
      m_nCommand(nCommand),
      m_nSize(nSize),
      m_nPackets(nPackets),
      m_addr(addr),
      m_bAfterGiveUp(bAfterGiveUp),
      m_szTime{} {
    MakeTimeStamp(m_szTime);
}

// A void pointer may be cast back only to the type it was made from, so a record of kind
// DELIVERY_COMMAND has to be stored as a CDelivery*, not as a pointer to its derived class.
void DeliverRecord(CReceiver* pReceiver, void* pRecord, int32_t nKind) {
    if (!pReceiver || !pRecord)
        return;
    if (nKind == DELIVERY_COMMAND)
        pReceiver->OnReceive(static_cast<CDelivery*>(pRecord));
    else if (nKind == DELIVERY_ERROR)
        pReceiver->OnError(static_cast<ErrorDelivery*>(pRecord));
    else if (nKind == DELIVERY_CONFIRMED)
        pReceiver->OnConfirmed(static_cast<ConfirmedDelivery*>(pRecord));
    else if (nKind == DELIVERY_COMMAND_ERROR)
        pReceiver->OnCommandError(static_cast<CommandErrorDelivery*>(pRecord));
}

// ErrorDelivery has no virtual destructor, so a CommandErrorDelivery must be deleted as its own
// type and needs a branch of its own.
void FreeRecord(void* pRecord, int32_t nKind) {
    if (!pRecord)
        return;
    if (nKind == DELIVERY_COMMAND)
        delete static_cast<CDelivery*>(pRecord);
    else if (nKind == DELIVERY_CONFIRMED)
        delete static_cast<ConfirmedDelivery*>(pRecord);
    else if (nKind == DELIVERY_COMMAND_ERROR)
        delete static_cast<CommandErrorDelivery*>(pRecord);
    else
        delete static_cast<ErrorDelivery*>(pRecord);
}
