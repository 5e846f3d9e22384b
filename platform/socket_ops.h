#pragma once
// Thin free functions over the POSIX socket calls. Failures return INVALID_SOCKET or
// SOCKET_ERROR, and LastError() gives the system's code (errno), which reaches error records
// unchanged. None of these throws; all are safe to call from any thread.

#include <netinet/in.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class CStopSignal;

namespace platform {

using Socket = int;
constexpr Socket INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

// Process-wide start-up: writes to a closed connection must fail with EPIPE, not end the process.
void StartSockets();

int LastError();

Socket CreateDatagramSocket();
Socket CreateStreamSocket();
void CloseSocket(Socket sock);

// addr and port in network order.
sockaddr_in MakeSocketAddress(uint32_t nAddress, uint16_t nPort);

bool SetBroadcast(Socket sock);
bool SetReuseAddress(Socket sock);
bool SetReceiveBufferSize(Socket sock, int nBytes);
bool SetSendBufferSize(Socket sock, int nBytes);
int GetReceiveBufferSize(Socket sock);
bool Bind(Socket sock, const sockaddr_in& addr);
bool Listen(Socket sock, int nBacklog);
Socket Accept(Socket sock, sockaddr_in* pPeer);

// Connects with a time-out; false on failure, when the time runs out (LastError ETIMEDOUT) or
// when pStop (when given) is set before it is done (ECANCELED).
bool Connect(Socket sock, const sockaddr_in& addr, unsigned nTimeoutMs,
             const CStopSignal* pStop = nullptr);

// One call each; the result is the byte count or SOCKET_ERROR.
ssize_t Send(Socket sock, const void* pData, size_t nBytes);
// Writes all nBytes to a connected socket, waiting while its send buffer is full. False on
// failure, when no byte could be written for nStallMs (ETIMEDOUT) or when pStop (when given) is
// set before the last byte went (ECANCELED).
bool SendAll(Socket sock, const void* pData, size_t nBytes, unsigned nStallMs,
             const CStopSignal* pStop = nullptr);
ssize_t Receive(Socket sock, void* pData, size_t nBytes);
ssize_t SendTo(Socket sock, const void* pData, size_t nBytes, const sockaddr_in& addr);
// One datagram gathered from nPieces pieces (at most 4) of the given sizes.
ssize_t SendToGathered(Socket sock, const void* const* ppPieces, const size_t* pSizes,
                       size_t nPieces, const sockaddr_in& addr);
// The IPv4 addresses given to the host's interfaces, in network order, exactly as assigned (on
// loopback usually 127.0.0.1 alone, though the whole of 127/8 reaches the host); empty when the
// system cannot tell.
std::vector<uint32_t> HostAddresses();
// The MTU of the route to addr as the system knows it (path MTU discovery included), or 0 when
// it cannot tell.
int RouteMtu(const sockaddr_in& addr);
// *pTruncated (when given) tells whether the datagram was longer than nBytes; its excess is lost.
ssize_t ReceiveFrom(Socket sock, void* pData, size_t nBytes, sockaddr_in* pFrom,
                    bool* pTruncated = nullptr);

// One datagram of a batch taken in by ReceiveDatagrams. The caller says where its bytes go, in
// order; the call fills in the rest.
struct DatagramSlot {
    iovec* pPieces = nullptr;
    size_t nPieces = 0;
    sockaddr_in from{};
    size_t nBytes = 0;        // bytes received
    bool bTruncated = false;  // the datagram was longer than the pieces; its excess is lost
    // 0, or the length of each of the datagrams the system coalesced into this one (the last
    // may be shorter): see EnableReceiveCoalescing.
    size_t nSegmentSize = 0;
};
// Takes in up to nSlots datagrams that are waiting, without waiting for more, in as few calls as
// the system allows. Returns how many were taken (0 when none waits), SOCKET_ERROR when the
// first failed.
int ReceiveDatagrams(Socket sock, DatagramSlot* pSlots, size_t nSlots);
// Lets the system hand over datagrams of one sender that arrive back to back as one, in
// segments of equal length (UDP GRO): one call for many small packets. False where the system
// refuses, which changes nothing else.
bool EnableReceiveCoalescing(Socket sock);

// One datagram for SendDatagrams.
struct OutgoingDatagram {
    const void* pData;
    size_t nBytes;
    sockaddr_in to;
};
// Sends nCount datagrams in as few calls as the system allows. Returns how many went out before
// the first failure (LastError() tells it), SOCKET_ERROR when none did.
int SendDatagrams(Socket sock, const OutgoingDatagram* pDatagrams, size_t nCount);

// One send for SendMessages: the bytes of nPieces pieces, in order, to `to`; as one datagram, or
// with nSegment (not 0) cut by the system into datagrams of nSegment bytes each, the last of
// which may be shorter (UDP GSO): at most MAX_SEGMENTS of them and MAX_SEGMENTED_BYTES in all.
struct OutgoingMessage {
    const iovec* pPieces;
    size_t nPieces;
    size_t nSegment;
    sockaddr_in to;
};
constexpr size_t MAX_SEGMENTS = 64;
constexpr size_t MAX_SEGMENTED_BYTES = 65535 - 20 - 8;  // an IPv4 datagram's payload
// Sends nCount messages in as few calls as the system allows (sendmmsg). Returns how many went
// out before the first failure (LastError() tells it), SOCKET_ERROR when none did.
int SendMessages(Socket sock, const OutgoingMessage* pMessages, size_t nCount);
// Sends nBytes as datagrams of nSegment bytes each (the last may be shorter) in one call, cut by
// the system (UDP GSO). Returns the byte count or SOCKET_ERROR.
ssize_t SendSegmented(Socket sock, const void* pData, size_t nBytes, size_t nSegment,
                      const sockaddr_in& addr);
// Whether the error of a failed cut send says that the system cannot cut sends on this socket
// or its route (no checksum offload on the way, checksums turned off): send the datagrams one by
// one from then on. Any other error is the datagrams' own, as for one sent alone.
bool SegmentingRefused(int nError);

// Waits until sock is readable, nTimeoutMs passes or pStop (when given) is set.
// Returns 1 when readable, 0 on time-out or stop, SOCKET_ERROR on failure.
int WaitReadable(Socket sock, unsigned nTimeoutMs, const CStopSignal* pStop = nullptr);

// Waits as WaitReadable does, for any of nCount sockets; pReadable[i] tells afterwards whether
// pSockets[i] is readable (data, end of stream, an error, or no open descriptor, so that reading
// it reports the fault). Returns how many are, 0 on time-out or stop, SOCKET_ERROR on failure.
int WaitReadableAny(const Socket* pSockets, size_t nCount, bool* pReadable, unsigned nTimeoutMs,
                    const CStopSignal* pStop = nullptr);

}  // namespace platform
