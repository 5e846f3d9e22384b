#pragma once
// An engine's configuration by name, for CQzrProtocol's settings constructor: fields with
// defaults, so that a caller sets only what it needs and no two numbers can be swapped unseen.
//     QzrSettings settings;
//     settings.addrLocal = NetAddress(192, 168, 1, 20);
//     CQzrProtocol engine(&receiver, settings);
// The defaults are the demo program's choices.

#include <cstdint>
#include <iosfwd>

#include "qzr/foundation/net_address.h"
#include "qzr/qzr_timeouts.h"

// What the receiving socket asks the system for by default: room for bursts of full packets.
constexpr int QZR_RECEIVE_BUFFER = 8 << 20;

struct QzrSettings {
    // The UDP port bound and the one every packet is sent to: all peers use the same port, so
    // two engines on one host need two local addresses.
    uint16_t nPort = 1515;
    // The local address bound and sent from; any address by default.
    NetAddress addrLocal = NetAddress::Any();
    // Server threads, which receive, confirm and resend; 0 keeps the network out (tests).
    uint16_t nServers = 1;
    // Data bytes per packet: the slice size of every buffer given to Send, at most
    // QZR_PACKET_DATA_LIMIT. Towards peers known to be of this engine commands may go in smaller
    // packets, ones that fit the route.
    uint16_t nMaxPacketData = 65400;
    // Deliverer threads at most, the threads that call the receiver.
    uint16_t nMaxDeliverers = 50;
    // Copied at construction.
    QzrTimeouts timeouts;
    // The log stream, none by default; when given it must outlive the engine.
    std::ostream* pLog = nullptr;
    // The receive buffer the receiving socket asks for; 0 keeps the system's default.
    int nReceiveBuffer = QZR_RECEIVE_BUFFER;
};
