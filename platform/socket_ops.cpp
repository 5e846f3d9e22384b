/*
 * Wraps the POSIX and Linux socket calls so that callers see one convention: a result or a failure
 * value, with the reason left in errno. Waiting goes through poll, with a stop signal's descriptor
 * beside the sockets, so a stop ends a wait early; calls that a signal interrupts are repeated.
 * Connect and SendAll share one wait for writability and turn its outcome into errno. Batched
 * traffic is cut into calls of bounded size over arrays on the stack, and SendDatagrams and
 * SendSegmented both end in SendMessages. No state is kept between calls beyond what the socket
 * itself holds.
 */
#include "qzr/platform/socket_ops.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "qzr/platform/stop_signal.h"

namespace platform {
namespace {

bool SetIntOption(Socket sock, int nLevel, int nName, int nValue) {
    return setsockopt(sock, nLevel, nName, &nValue, sizeof(nValue)) == 0;
}

// After a signal the wait starts again at its full length, so interruptions can stretch it beyond
// nTimeoutMs.
int PollRetrying(pollfd* pFds, nfds_t nCount, unsigned nTimeoutMs) {
    // poll takes an int; a larger wait would turn negative, which means "forever".
    int nWait = static_cast<int>(std::min<unsigned>(nTimeoutMs, INT_MAX));
    int n;
    do {
        n = poll(pFds, nCount, nWait);
    } while (n < 0 && errno == EINTR);
    return n;
}

// The most messages one recvmmsg or sendmmsg call is given; larger batches take several calls.
constexpr size_t BATCH_CALL_LIMIT = 64;

// Room for the one control message of a segment length: a coalesced datagram's on receipt (an
// int), a cut send's (16 bits).
constexpr size_t SEGMENT_CONTROL_SPACE = CMSG_SPACE(sizeof(int));

// The system attaches this control message only to a coalesced datagram, so 0 means an ordinary
// one. Datagrams of 1200, 1200 and 500 bytes taken in as one give 2900 bytes with a segment size
// of 1200, from which the caller finds the borders.
size_t SegmentSizeOf(msghdr& message) {
    for (cmsghdr* pControl = CMSG_FIRSTHDR(&message); pControl;
         pControl = CMSG_NXTHDR(&message, pControl)) {
        if (pControl->cmsg_level == SOL_UDP && pControl->cmsg_type == UDP_GRO &&
            pControl->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int nSize = 0;
            // Copied rather than read through a cast pointer, since CMSG_DATA does not promise the
            // alignment of an int.
            std::memcpy(&nSize, CMSG_DATA(pControl), sizeof(nSize));
            return nSize > 0 ? static_cast<size_t>(nSize) : 0;
        }
    }
    return 0;
}

// Puts the socket back into blocking mode without disturbing the errno of the outcome.
void RestoreFlags(Socket sock, int nFlags) {
    int nSavedErrno = errno;
    fcntl(sock, F_SETFL, nFlags);
    errno = nSavedErrno;
}

// Waits until sock is writable: 0, or ETIMEDOUT, ECANCELED when pStop is set, or the errno of
// a failed wait.
int WaitWritableOrStop(Socket sock, unsigned nTimeoutMs, const CStopSignal* pStop) {
    // poll skips a negative descriptor, so a stop signal without a usable handle merely fails to
    // wake the wait; it is still noticed by the check of IsSet afterwards.
    pollfd fds[2] = {{sock, POLLOUT, 0}, {pStop ? pStop->WaitHandle() : -1, POLLIN, 0}};
    int n = PollRetrying(fds, pStop ? 2 : 1, nTimeoutMs);
    if (n < 0)
        return errno;
    // Asked before the count is looked at, so a stop wins over both a writable socket and a
    // time-out.
    if (pStop && pStop->IsSet())
        return ECANCELED;
    // An error or hang-up on the socket also ends the poll and gives 0 here. The caller finds the
    // error itself: Connect through SO_ERROR, SendAll through its next send.
    return n == 0 ? ETIMEDOUT : 0;
}

}  // namespace

void StartSockets() {
    signal(SIGPIPE, SIG_IGN);
}

int LastError() {
    return errno;
}

Socket CreateDatagramSocket() {
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

Socket CreateStreamSocket() {
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// INVALID_SOCKET is passed over, so a caller can clean up without asking whether the socket was
// ever created.
void CloseSocket(Socket sock) {
    if (sock != INVALID_SOCKET)
        close(sock);
}

sockaddr_in MakeSocketAddress(uint32_t nAddress, uint16_t nPort) {
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    // Port and address arrive in network order already; converting them here would swap their
    // bytes twice on a little-endian host.
    addr.sin_port = nPort;
    addr.sin_addr.s_addr = nAddress;
    return addr;
}

bool SetBroadcast(Socket sock) {
    return SetIntOption(sock, SOL_SOCKET, SO_BROADCAST, 1);
}

bool SetReuseAddress(Socket sock) {
    return SetIntOption(sock, SOL_SOCKET, SO_REUSEADDR, 1);
}

bool SetReceiveBufferSize(Socket sock, int nBytes) {
    return SetIntOption(sock, SOL_SOCKET, SO_RCVBUF, nBytes);
}

bool SetSendBufferSize(Socket sock, int nBytes) {
    return SetIntOption(sock, SOL_SOCKET, SO_SNDBUF, nBytes);
}

// Linux reports the size it really set aside, not the one asked for: a request for 65536 reads
// back as 131072 if the system's limit allows it. Do not compare the two for equality.
int GetReceiveBufferSize(Socket sock) {
    int nValue = 0;
    socklen_t nLength = sizeof(nValue);
    if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &nValue, &nLength) != 0)
        return SOCKET_ERROR;
    return nValue;
}

bool Bind(Socket sock, const sockaddr_in& addr) {
    return bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
}

bool Listen(Socket sock, int nBacklog) {
    return listen(sock, nBacklog) == 0;
}

// The close-on-exec flag is set by the accept itself, so a fork and exec in another thread cannot
// inherit the connection in between. *pPeer is written only on success.
Socket Accept(Socket sock, sockaddr_in* pPeer) {
    sockaddr_in peer;
    socklen_t nLength = sizeof(peer);
    Socket conn;
    do {
        conn = accept4(sock, reinterpret_cast<sockaddr*>(&peer), &nLength, SOCK_CLOEXEC);
    } while (conn < 0 && errno == EINTR);
    if (conn >= 0 && pPeer)
        *pPeer = peer;
    return conn;
}

// The socket is made non-blocking for the attempt, because a blocking connect could be ended
// neither by nTimeoutMs nor by the stop. Its former flags come back on each path after the change.
// A time-out or a stop does not call off the attempt in the system, so the caller should close the
// socket rather than use it again.
bool Connect(Socket sock, const sockaddr_in& addr, unsigned nTimeoutMs, const CStopSignal* pStop) {
    if (pStop && pStop->IsSet()) {
        errno = ECANCELED;
        return false;
    }
    int nFlags = fcntl(sock, F_GETFL, 0);
    if (nFlags < 0 || fcntl(sock, F_SETFL, nFlags | O_NONBLOCK) < 0)
        return false;
    int nResult = connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    // Anything else is final already: 0 for a connection made at once, or an immediate error whose
    // errno stands.
    if (nResult != 0 && errno == EINPROGRESS) {
        int nError = WaitWritableOrStop(sock, nTimeoutMs, pStop);
        socklen_t nLength = sizeof(nError);
        // Writable means only that the attempt is over, not that it succeeded; SO_ERROR holds the
        // result. For a refused connection the wait gives 0, this call then puts ECONNREFUSED into
        // nError, and nResult becomes -1.
        if (nError == 0 && getsockopt(sock, SOL_SOCKET, SO_ERROR, &nError, &nLength) != 0)
            nError = errno;
        errno = nError;
        nResult = nError == 0 ? 0 : -1;
    }
    RestoreFlags(sock, nFlags);
    return nResult == 0;
}

// May send less than nBytes on a stream. Repeating after EINTR sends nothing twice, since that
// error is given only when no byte was taken.
ssize_t Send(Socket sock, const void* pData, size_t nBytes) {
    ssize_t n;
    do {
        n = send(sock, pData, nBytes, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Alternates sends that do not block with waits for room. nStallMs limits each wait, not the whole
// transfer: with 5000, a peer that makes room every 4 seconds keeps it going for as long as it
// takes. After false an unknown part of the data may have gone out, so the stream cannot be taken
// up again at a message border.
bool SendAll(Socket sock, const void* pData, size_t nBytes, unsigned nStallMs,
             const CStopSignal* pStop) {
    const auto* pNext = static_cast<const uint8_t*>(pData);
    while (nBytes > 0) {
        if (pStop && pStop->IsSet()) {
            errno = ECANCELED;
            return false;
        }
        // Without blocking, so that the wait below can also see the stop.
        ssize_t n = send(sock, pNext, nBytes, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            pNext += n;
            nBytes -= static_cast<size_t>(n);
            continue;
        }
        // A send that takes nothing sets no errno, so one is supplied; otherwise LastError would
        // show a stale code.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        // Its 0 only leads back to the send, which either makes progress or reports the socket's
        // error.
        int nError = WaitWritableOrStop(sock, nStallMs, pStop);
        if (nError != 0) {
            errno = nError;
            return false;
        }
    }
    return true;
}

// On a stream, 0 means that the peer closed its side, not that nothing is waiting.
ssize_t Receive(Socket sock, void* pData, size_t nBytes) {
    ssize_t n;
    do {
        n = recv(sock, pData, nBytes, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t SendTo(Socket sock, const void* pData, size_t nBytes, const sockaddr_in& addr) {
    ssize_t n;
    do {
        n = sendto(sock, pData, nBytes, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                   sizeof(addr));
    } while (n < 0 && errno == EINTR);
    return n;
}

// The system joins the pieces itself, so a header and its payload need no common buffer.
ssize_t SendToGathered(Socket sock, const void* const* ppPieces, const size_t* pSizes,
                       size_t nPieces, const sockaddr_in& addr) {
    iovec pieces[4];
    nPieces = std::min<size_t>(nPieces, 4);
    for (size_t i = 0; i < nPieces; ++i)
        pieces[i] = {const_cast<void*>(ppPieces[i]), pSizes[i]};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in*>(&addr);
    message.msg_namelen = sizeof(addr);
    message.msg_iov = pieces;
    message.msg_iovlen = nPieces;
    ssize_t n;
    do {
        n = sendmsg(sock, &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

std::vector<uint32_t> HostAddresses() {
    std::vector<uint32_t> addresses;
    ifaddrs* pList = nullptr;
    if (getifaddrs(&pList) != 0)
        return addresses;
    // An interface may have no address at all, hence the null check before the family is read.
    for (const ifaddrs* pEntry = pList; pEntry; pEntry = pEntry->ifa_next)
        if (pEntry->ifa_addr && pEntry->ifa_addr->sa_family == AF_INET)
            addresses.push_back(
                reinterpret_cast<const sockaddr_in*>(pEntry->ifa_addr)->sin_addr.s_addr);
    freeifaddrs(pList);
    return addresses;
}

int RouteMtu(const sockaddr_in& addr) {
    Socket sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock == INVALID_SOCKET)
        return 0;
    int nMtu = 0;
    socklen_t nLength = sizeof(nMtu);
    // Broadcast destinations need the permission even to be connected to.
    SetIntOption(sock, SOL_SOCKET, SO_BROADCAST, 1);
    // Connecting a datagram socket sends nothing; it only makes the system choose a route, and
    // IP_MTU can be read only from a connected socket.
    if (connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockopt(sock, IPPROTO_IP, IP_MTU, &nMtu, &nLength) != 0)
        nMtu = 0;
    close(sock);
    return nMtu;
}

ssize_t ReceiveFrom(Socket sock, void* pData, size_t nBytes, sockaddr_in* pFrom, bool* pTruncated) {
    sockaddr_in from;
    std::memset(&from, 0, sizeof(from));
    iovec iov{pData, nBytes};
    msghdr msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
        n = recvmsg(sock, &msg, 0);
    } while (n < 0 && errno == EINTR);
    // Written on failure too: the sender is then the zeroed address, never leftover stack
    // contents.
    if (pFrom)
        *pFrom = from;
    if (pTruncated)
        *pTruncated = n >= 0 && (msg.msg_flags & MSG_TRUNC) != 0;
    return n;
}

int ReceiveDatagrams(Socket sock, DatagramSlot* pSlots, size_t nSlots) {
    // Finding nothing waiting is no failure: errno stays as it was, for whoever reports the
    // last error next.
    int nSavedErrno = errno;
    size_t nTaken = 0;
    while (nTaken < nSlots) {
        // With 150 slots and full batches the calls ask for 64, 64 and 22.
        size_t nCall = std::min(nSlots - nTaken, BATCH_CALL_LIMIT);
        mmsghdr messages[BATCH_CALL_LIMIT];
        // The control headers are read in place, so the bytes need the alignment of a cmsghdr.
        alignas(cmsghdr) uint8_t control[BATCH_CALL_LIMIT][SEGMENT_CONTROL_SPACE];
        for (size_t i = 0; i < nCall; ++i) {
            DatagramSlot& slot = pSlots[nTaken + i];
            std::memset(&slot.from, 0, sizeof(slot.from));
            msghdr& message = messages[i].msg_hdr;
            std::memset(&messages[i], 0, sizeof(messages[i]));
            message.msg_name = &slot.from;
            message.msg_namelen = sizeof(slot.from);
            message.msg_iov = slot.pPieces;
            message.msg_iovlen = slot.nPieces;
            message.msg_control = control[i];
            // The system overwrites this length with what it used, so it is set anew for each
            // batch.
            message.msg_controllen = sizeof(control[i]);
        }
        int n;
        do {
            n = recvmmsg(sock, messages, static_cast<unsigned>(nCall), MSG_DONTWAIT, nullptr);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                errno = nSavedErrno;
                break;
            }
            // Datagrams taken by earlier calls are already in the caller's slots and must be
            // reported, so an error after them gives their count.
            return nTaken == 0 ? SOCKET_ERROR : static_cast<int>(nTaken);
        }
        for (int i = 0; i < n; ++i) {
            DatagramSlot& slot = pSlots[nTaken + static_cast<size_t>(i)];
            msghdr& message = messages[i].msg_hdr;
            slot.nBytes = messages[i].msg_len;
            slot.bTruncated = (message.msg_flags & MSG_TRUNC) != 0;
            slot.nSegmentSize = SegmentSizeOf(message);
        }
        nTaken += static_cast<size_t>(n);
        // Fewer than asked for means the queue ran dry or an error cut the batch short; either way
        // another call is left to the caller.
        if (static_cast<size_t>(n) < nCall)
            break;
    }
    return static_cast<int>(nTaken);
}

// Once this is on, one receive can hold several datagrams. The caller must split it by
// nSegmentSize and offer more room than one packet needs, or the excess is cut off.
bool EnableReceiveCoalescing(Socket sock) {
    return SetIntOption(sock, SOL_UDP, UDP_GRO, 1);
}

// Wraps each datagram as a message of one piece with no segment length and leaves the sending to
// SendMessages. The messages point into the local pieces array, which therefore has to outlive
// that call.
int SendDatagrams(Socket sock, const OutgoingDatagram* pDatagrams, size_t nCount) {
    size_t nSent = 0;
    while (nSent < nCount) {
        size_t nCall = std::min(nCount - nSent, BATCH_CALL_LIMIT);
        iovec pieces[BATCH_CALL_LIMIT];
        OutgoingMessage messages[BATCH_CALL_LIMIT];
        for (size_t i = 0; i < nCall; ++i) {
            const OutgoingDatagram& datagram = pDatagrams[nSent + i];
            pieces[i] = {const_cast<void*>(datagram.pData), datagram.nBytes};
            messages[i] = {&pieces[i], 1, 0, datagram.to};
        }
        int n = SendMessages(sock, messages, nCall);
        if (n <= 0)
            return nSent == 0 ? SOCKET_ERROR : static_cast<int>(nSent);
        nSent += static_cast<size_t>(n);
        // SendMessages stops short only at a failure. Going on would try the failed datagram again
        // and might replace the errno that belongs to this count.
        if (static_cast<size_t>(n) < nCall)
            break;
    }
    return static_cast<int>(nSent);
}

int SendMessages(Socket sock, const OutgoingMessage* pMessages, size_t nCount) {
    size_t nSent = 0;
    while (nSent < nCount) {
        size_t nCall = std::min(nCount - nSent, BATCH_CALL_LIMIT);
        mmsghdr messages[BATCH_CALL_LIMIT];
        alignas(cmsghdr) uint8_t control[BATCH_CALL_LIMIT][SEGMENT_CONTROL_SPACE];
        for (size_t i = 0; i < nCall; ++i) {
            const OutgoingMessage& outgoing = pMessages[nSent + i];
            std::memset(&messages[i], 0, sizeof(messages[i]));
            msghdr& message = messages[i].msg_hdr;
            message.msg_name = const_cast<sockaddr_in*>(&outgoing.to);
            message.msg_namelen = sizeof(outgoing.to);
            message.msg_iov = const_cast<iovec*>(outgoing.pPieces);
            message.msg_iovlen = outgoing.nPieces;
            // Without a control message the system sends the pieces as a single datagram.
            if (outgoing.nSegment == 0)
                continue;
            std::memset(control[i], 0, sizeof(control[i]));
            message.msg_control = control[i];
            // Must be set before CMSG_FIRSTHDR, which returns null when the length has no room for
            // a header. It covers a 16-bit value, while the buffer has room for an int.
            message.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
            cmsghdr* pControl = CMSG_FIRSTHDR(&message);
            pControl->cmsg_level = SOL_UDP;
            pControl->cmsg_type = UDP_SEGMENT;
            pControl->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            // The system takes 16 bits here, so nSegment must stay below 65536.
            auto nSize = static_cast<uint16_t>(outgoing.nSegment);
            std::memcpy(CMSG_DATA(pControl), &nSize, sizeof(nSize));
        }
        int n;
        do {
            n = sendmmsg(sock, messages, static_cast<unsigned>(nCall), MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        // sendmmsg reports an error only when its first message fails; a later failure just
        // shortens the count. So the loop goes on after a short call: if the eleventh of 100
        // messages is bad, the first call returns 10, the next starts at the bad one and fails
        // with its errno, and the result is 10.
        if (n <= 0)
            return nSent == 0 ? SOCKET_ERROR : static_cast<int>(nSent);
        nSent += static_cast<size_t>(n);
    }
    return static_cast<int>(nSent);
}

// All or nothing, as it is a single message: 3000 bytes with nSegment 1200 leave as 1200, 1200 and
// 600, and the result is 3000.
ssize_t SendSegmented(Socket sock, const void* pData, size_t nBytes, size_t nSegment,
                      const sockaddr_in& addr) {
    iovec piece{const_cast<void*>(pData), nBytes};
    OutgoingMessage message{&piece, 1, nSegment, addr};
    return SendMessages(sock, &message, 1) == 1 ? static_cast<ssize_t>(nBytes) : SOCKET_ERROR;
}

// Ask this only about a cut send: EINVAL and EIO have other causes elsewhere.
bool SegmentingRefused(int nError) {
    return nError == EINVAL || nError == EIO || nError == ENOPROTOOPT;
}

int WaitReadable(Socket sock, unsigned nTimeoutMs, const CStopSignal* pStop) {
    pollfd fds[2] = {{sock, POLLIN, 0}, {pStop ? pStop->WaitHandle() : -1, POLLIN, 0}};
    if (pStop && pStop->IsSet())
        return 0;
    // A stop during the wait ends the poll with nothing set for sock, which gives 0 below. If data
    // came as well, the result is 1, so callers must check the stop themselves.
    int n = PollRetrying(fds, pStop ? 2 : 1, nTimeoutMs);
    if (n < 0)
        return SOCKET_ERROR;
    if ((fds[0].revents & POLLNVAL) != 0) {
        // Not an open descriptor: report it instead of returning at once forever as a time-out.
        errno = EBADF;
        return SOCKET_ERROR;
    }
    // Errors and hang-ups count as readable, so that the caller's next read returns the reason.
    if (n == 0 || (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0)
        return 0;
    return 1;
}

int WaitReadableAny(const Socket* pSockets, size_t nCount, bool* pReadable, unsigned nTimeoutMs,
                    const CStopSignal* pStop) {
    // Cleared first, so that the array is valid after a stop, a time-out or a failure too.
    std::fill(pReadable, pReadable + nCount, false);
    if (pStop && pStop->IsSet())
        return 0;
    // The extra last entry is for the stop signal; the result loop leaves it out, so a wake-up by
    // the stop alone counts 0 sockets.
    std::vector<pollfd> fds(nCount + 1);
    for (size_t i = 0; i < nCount; ++i)
        fds[i] = {pSockets[i], POLLIN, 0};
    fds[nCount] = {pStop ? pStop->WaitHandle() : -1, POLLIN, 0};
    int n = PollRetrying(fds.data(), static_cast<nfds_t>(fds.size()), nTimeoutMs);
    if (n <= 0)
        return n < 0 ? SOCKET_ERROR : 0;
    int nReadable = 0;
    for (size_t i = 0; i < nCount; ++i) {
        // A descriptor that is not open counts as readable here, where WaitReadable fails the
        // whole call: one bad socket must not hide the others that have data.
        pReadable[i] = (fds[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
        nReadable += pReadable[i] ? 1 : 0;
    }
    return nReadable;
}

}  // namespace platform
