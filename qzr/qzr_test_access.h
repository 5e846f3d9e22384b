#pragma once
// What tests, benchmarks and fuzzers reach inside an engine beside its public interface: its
// core (qzr_core.h), where they hand datagrams to reception without a socket, look at the
// storages and move an engine's state by hand. Internal: not installed.

#include "qzr/qzr_core.h"
#include "qzr/qzr_protocol.h"

class CQzrTestAccess {
public:
    static CQzrCore& Core(CQzrProtocol& engine) { return *engine.m_pCore; }
};

// The core of an engine. Any thread; a datagram handed to its DispatchDatagram is taken in as if
// a server thread had received it (construct with nServers 0 to keep the network out).
inline CQzrCore& QzrCore(CQzrProtocol& engine) {
    return CQzrTestAccess::Core(engine);
}
