#pragma once
// The transport interface behind which the QZR engine and the TCP and UDP transports meet the
// application. Every concrete transport also has a public atomic m_bSuspended.

#include <cstdint>

#include "qzr/foundation/data_buffer.h"
#include "qzr/foundation/net_address.h"

class CNetProtocol {
public:
    // Hands a command to the network; the destination port is the transport's own. With
    // pBuffer->m_bAutoDelete set the transport owns the buffer from this call on, whatever the
    // result. nCommand, nOptions and bKeepOnFailure mean something to QZR only. True when the
    // data was handed to the network without an error from the socket layer.
    virtual bool Send(CDataBuffer* pBuffer, uint16_t nCommand, NetAddress addr, uint8_t nOptions,
                      bool bKeepOnFailure) = 0;
    virtual bool IsActive() { return true; }

protected:
    ~CNetProtocol() = default;  // owners destroy a transport through its concrete class
};
