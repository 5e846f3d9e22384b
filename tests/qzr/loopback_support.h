#pragma once
// What the loopback tests of the engine share: short timings, self-checking payloads keyed by
// command code and size, and engines bound to addresses of their own.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include "qzr/qzr_header.h"
#include "qzr/qzr_test_access.h"
#include "short_timeouts.h"
#include "test_addresses.h"
#include "tools/payload.h"
#include "tools/recording_receiver.h"
#include "tools/wait_until.h"

constexpr uint16_t TEST_PACKET_DATA = 65400;

inline uint64_t PayloadKey(uint16_t nCommand, int64_t nSize) {
    return (uint64_t{nCommand} << 40) ^ static_cast<uint64_t>(nSize);
}

// The key function (CRecordingReceiver::KeyFunction) of deliveries of PayloadKey.
inline uint64_t DeliveryPayloadKey(uint16_t nCommand, NetAddress, int64_t nSize) {
    return PayloadKey(nCommand, nSize);
}

// A receiver that checks each delivery against PayloadKey and keeps no copies.
inline std::unique_ptr<CRecordingReceiver> MakeCheckingReceiver() {
    return std::make_unique<CRecordingReceiver>(false, DeliveryPayloadKey);
}

// Two engines' addresses and checking receivers for a pair that talks through a relay: A at 1
// sends to the relay's side 2; B at 4 sends to the relay's side 3.
class CRelayedPairTest : public ::testing::Test {
protected:
    NetAddress AddrA() const { return m_addrs[1]; }
    NetAddress RelayA() const { return m_addrs[2]; }
    NetAddress RelayB() const { return m_addrs[3]; }
    NetAddress AddrB() const { return m_addrs[4]; }

    CTestAddresses m_addrs;
    std::unique_ptr<CRecordingReceiver> m_pReceiverA = MakeCheckingReceiver();
    std::unique_ptr<CRecordingReceiver> m_pReceiverB = MakeCheckingReceiver();
};

// An engine with one server thread on addr:TEST_PORT, resumed unless bSuspended.
inline std::unique_ptr<CQzrProtocol> StartEngine(CReceiver* pReceiver, NetAddress addr,
                                                 std::ostream* pLog = nullptr,
                                                 bool bSuspended = false,
                                                 const QzrTimeouts& timeouts = ShortTimeouts()) {
    auto pEngine = std::make_unique<CQzrProtocol>(pReceiver, TEST_PORT, 1, &timeouts, pLog,
                                                  TEST_PACKET_DATA, 8, addr);
    pEngine->m_bSuspended = bSuspended;
    return pEngine;
}

// An auto-deleted buffer of nSize bytes of PayloadKey(nCommand, nSize).
inline CDataBuffer* PayloadBuffer(uint32_t nSize, uint16_t nCommand) {
    return MakePayloadBuffer(nSize, PayloadKey(nCommand, nSize), true, TEST_PACKET_DATA);
}

// Sends PayloadBuffer(nSize, nCommand).
inline bool SendPayload(CQzrProtocol& engine, uint32_t nSize, uint16_t nCommand, NetAddress addr,
                        uint8_t nOptions = 0) {
    return engine.Send(PayloadBuffer(nSize, nCommand), nCommand, addr, nOptions, true);
}

// The same with a ticket, so that the sender's receiver hears OnConfirmed of it
// (confirmed_delivered.h checks the notices against the deliveries).
inline bool SendWithTicket(CQzrProtocol& engine, uint32_t nSize, uint16_t nCommand, NetAddress addr,
                           uint8_t nOptions = 0) {
    uint64_t nTicket = 0;
    return engine.Send(PayloadBuffer(nSize, nCommand), nCommand, addr, nOptions, true, nTicket);
}

// How often the delivery of (nCommand, from) reached the receiver, and whether every one was
// intact and of nSize bytes.
struct DeliveryTally {
    size_t nTimes = 0;
    bool bAllIntact = true;
};

inline DeliveryTally Tally(const CRecordingReceiver& receiver, uint16_t nCommand, NetAddress from,
                           int64_t nSize) {
    DeliveryTally tally;
    for (const ReceivedCommand& command : receiver.Commands()) {
        if (command.nCommand != nCommand || !(command.addr == from))
            continue;
        ++tally.nTimes;
        tally.bAllIntact = tally.bAllIntact && command.bIntact && command.nSize == nSize;
    }
    return tally;
}

// The most ranges of received ids that one session of an engine holds, for the memory figures.
inline size_t MostReceivedRanges(CQzrProtocol& engine) {
    CQzrCore& core = QzrCore(engine);
    CSingleLock lock(core.m_csSessions);
    size_t nMost = 0;
    for (const auto& entry : core.m_sessions)
        nMost = std::max(nMost, entry.second.received.RangeCount());
    return nMost;
}

// A datagram made by hand, as a raw socket sends it: the header exactly as given, then
// nDataBytes bytes of filler.
inline std::vector<uint8_t> HandMadeDatagram(uint16_t wSize, uint16_t wCommand, uint32_t dwNumber,
                                             uint32_t dwCount, uint32_t dwId, uint64_t qwDataSize,
                                             size_t nDataBytes, uint8_t bOptions = 0) {
    QzrHeader header{wSize, wCommand, dwNumber, dwCount, dwId, qwDataSize, bOptions};
    std::vector<uint8_t> datagram(QZR_HEADER_SIZE + nDataBytes, 0x5A);
    header.Encode(datagram.data());
    return datagram;
}

// The same with wSize true to the datagram's length.
inline std::vector<uint8_t> HandMadePacket(uint16_t wCommand, uint32_t dwNumber, uint32_t dwCount,
                                           uint32_t dwId, uint64_t qwDataSize, size_t nDataBytes,
                                           uint8_t bOptions = 0) {
    return HandMadeDatagram(static_cast<uint16_t>(QZR_HEADER_SIZE + nDataBytes), wCommand, dwNumber,
                            dwCount, dwId, qwDataSize, nDataBytes, bOptions);
}
