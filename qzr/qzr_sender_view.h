#pragma once
// What a sender can learn about its commands and its destinations while they are under way:
// plain records filled by CQzrProtocol's queries, momentary values.

#include <cstdint>

#include "qzr/foundation/net_address.h"

// One stored command, by the ticket its Send gave (CQzrProtocol::GetProgress).
struct QzrProgress {
    uint32_t nPackets = 0;           // packets the command was cut into
    uint32_t nConfirmedPackets = 0;  // of them confirmed so far
    uint32_t nSentPackets = 0;       // of them transmitted at least once
    uint64_t nBytes = 0;             // data bytes of the command
    uint64_t nConfirmedBytes = 0;    // data bytes of the confirmed packets
    // Given up (NETERR_UNDELIVERED delivered) and kept, without DelAfterError: its packets go on
    // being retransmitted at the capped interval.
    bool bGivenUp = false;
};

// One destination key as the sender sees it (CQzrProtocol::GetPeerFigures). Broadcasts have
// their own key, 255.255.255.255.
struct QzrPeerFigures {
    NetAddress addr;
    uint64_t nRttMicros = 0;        // smoothed round trip, 0 until the first sample
    uint64_t nMinRttMicros = 0;     // shortest round trip seen, 0 until the first sample
    uint32_t nTimeout = 0;          // ms an unconfirmed packet waits per unit of its multiplier
    uint64_t nWindow = 0;           // bytes that may be in flight
    uint64_t nInFlight = 0;         // bytes transmitted, neither confirmed nor found lost
    uint64_t nWaitingPackets = 0;   // stored packets not yet transmitted: beyond the window
    uint64_t nRetransmissions = 0;  // packets sent again so far, probes included
    uint64_t nLosses = 0;           // packets found lost so far
};
