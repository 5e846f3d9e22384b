/*
 * Carries whole messages over one connection: a base class owns the threads, counters and failure
 * text, and a subclass supplies the socket calls, here for kernel TCP. Start connects or listens,
 * then launches a receiving thread that passes each non-empty message to the handler. Staged
 * messages go out on a second thread, and a mutex keeps them from mixing with direct sends. The
 * threads never write m_strNote; they record a failure under a mutex and Poll copies it over, so
 * Start, Stage, SendStaged and Poll belong on one thread. A subclass must stop the threads before
 * it closes its sockets.
 */
#include "bench/connected_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bench/harness.h"
#include "tools/payload.h"
#include "tools/udp_socket_figures.h"

namespace bench {

namespace {

// How long a blocked receive waits before it looks at the stop flag again.
constexpr int RECEIVE_WAIT_MS = 100;
// Pause between two accept attempts. TryAccept does not block, so without it the accept loop would
// spin.
constexpr unsigned ACCEPT_POLL_MS = 1;

}  // namespace

CConnectedEndpoint::CConnectedEndpoint(const EndpointSpec& spec, NetAddress addrLocal,
                                       NetAddress addrPeer, uint16_t nPort, DataHandler onData)
    : m_spec(spec),
      m_addrLocal(addrLocal),
      m_addrPeer(addrPeer),
      m_nPort(nPort),
      m_onData(std::move(onData)) {}

// After a subclass has called StopThreads, both joinable tests are false and nothing is left to
// do. Interrupt cannot be used here, since the subclass part that implements it is already
// destroyed.
CConnectedEndpoint::~CConnectedEndpoint() {
    // A subclass that forgot would leave threads on a dead object; stopping here is late but
    // still joins them.
    m_bStop.store(true);
    if (m_receiver.joinable())
        m_receiver.join();
    if (m_sender.joinable())
        m_sender.join();
}

void CConnectedEndpoint::StopThreads() {
    // The flag goes up before Interrupt, because the interrupted calls return errors and the loops
    // tell a wanted stop from a real failure by this flag.
    m_bStop.store(true);
    Interrupt();
    if (m_receiver.joinable())
        m_receiver.join();
    if (m_sender.joinable())
        m_sender.join();
}

// Every failure is counted, but the first text is kept and later ones are dropped. Poll carries
// that text to the caller's thread.
void CConnectedEndpoint::Fail(const std::string& strWhy) {
    m_nErrors.fetch_add(1);
    std::lock_guard<std::mutex> lock(m_failureMutex);
    if (m_strFailure.empty())
        m_strFailure = strWhy;
}

// The receive buffer must exist before either branch starts the thread that fills it. True means
// connected for the initiator, but merely listening for the other side, whose Send returns false
// until the accept has happened.
bool CConnectedEndpoint::Start(bool bInitiator, int64_t nDeadlineNs) {
    // Untouched pages cost nothing until a message lands in them, as a delivery's would.
    m_pReceive.reset(new uint8_t[m_spec.nMaxMessage]);
    std::string strNote;
    if (bInitiator) {
        if (!Connect(nDeadlineNs, &strNote)) {
            m_strNote = strNote;
            return false;
        }
        // Set after Connect has stored its socket, so whoever sees the flag true can use the
        // connection.
        m_bConnected.store(true);
        m_receiver = std::thread([this] { ReceiveLoop(false); });
        return true;
    }
    if (!Listen(&strNote)) {
        m_strNote = strNote;
        return false;
    }
    // The initiator connects after this returns, so accepting happens on the receiving thread.
    m_receiver = std::thread([this] { ReceiveLoop(true); });
    return true;
}

// Runs on the receiving thread until stop or the first failure; it does not reconnect. The handler
// runs right here, so a slow handler delays the next read, and its data are overwritten by the
// next message.
void CConnectedEndpoint::ReceiveLoop(bool bAccept) {
    std::string strNote;
    if (bAccept) {
        int nAccepted = 0;
        // Stopping is tested first, so a stop leaves nAccepted at 0 and does not look like a
        // failed accept.
        while (!Stopping() && (nAccepted = TryAccept(&strNote)) == 0)
            SleepMs(ACCEPT_POLL_MS);
        if (nAccepted < 0) {
            Fail("accept: " + strNote);
            return;
        }
        // A stop can coincide with a successful accept. The socket is then already stored, and the
        // subclass destructor closes it.
        if (Stopping())
            return;
        m_bConnected.store(true);
    }
    while (!Stopping()) {
        int64_t nBytes = ReceiveMessage(m_pReceive.get(), m_spec.nMaxMessage, &strNote);
        if (nBytes < 0) {
            // Interrupt makes a blocked receive fail, so without this test an orderly stop would
            // count as an error.
            if (!Stopping())
                Fail("receive: " + strNote);
            return;
        }
        // Zero means that nothing came within the wait, and the loop goes round to look at the
        // stop flag.
        if (nBytes > 0)
            m_onData(m_pReceive.get(), static_cast<size_t>(nBytes));
    }
}

bool CConnectedEndpoint::SendLocked(const uint8_t* pData, size_t nBytes) {
    std::string strNote;
    bool bOk;
    {
        // Held for the whole message: one message may take several system calls, and bytes of
        // another sender in between would destroy the framing. It is released before Fail takes
        // its own mutex, so the two are not nested.
        std::lock_guard<std::mutex> lock(m_sendMutex);
        bOk = SendMessage(pData, nBytes, &strNote);
    }
    if (!bOk && !Stopping())
        Fail("send: " + strNote);
    return bOk;
}

bool CConnectedEndpoint::Send(const uint8_t* pData, size_t nBytes) {
    if (!m_bConnected.load())
        return false;
    return SendLocked(pData, nBytes);
}

// Integer division sets the piece size: 1000 bytes with key 7 in 4 pieces give four messages of
// 250 bytes with keys 7, 8, 9 and 10. nPieces must not be zero.
void CConnectedEndpoint::Stage(size_t nBytes, uint64_t nKey, size_t nPieces) {
    size_t nPiece = nBytes / nPieces;
    for (size_t i = 0; i < nPieces; ++i) {
        m_staged.emplace_back(nPiece);
        FillPayload(m_staged.back().data(), nPiece, nKey + i);
    }
}

// True means that the sending thread was started, not that the data went out. A later failure
// reaches Note() through Fail and Poll.
bool CConnectedEndpoint::SendStaged() {
    if (!m_bConnected.load()) {
        m_strNote = "not connected";
        return false;
    }
    // Assigning to a std::thread that is still joinable terminates the process, so an earlier
    // batch is waited for here. That can block until its last message is sent.
    if (m_sender.joinable())
        m_sender.join();
    // The thread owns the messages it was given, so new ones can be staged while it sends. It
    // gives up the rest of the batch at the first failed send.
    m_sender = std::thread([this, staged = std::move(m_staged)] {
        for (const std::vector<uint8_t>& message : staged)
            if (Stopping() || !SendLocked(message.data(), message.size()))
                return;
    });
    // A moved-from vector is valid but its contents are unspecified; clearing makes it surely
    // empty for the next Stage.
    m_staged.clear();
    return true;
}

void CConnectedEndpoint::Poll(unsigned nMs) {
    SleepMs(nMs);
    // A note already present is kept, so the first problem stays visible.
    if (!m_strNote.empty())
        return;
    std::lock_guard<std::mutex> lock(m_failureMutex);
    if (!m_strFailure.empty())
        m_strNote = m_strFailure;
    else if (m_bConnected.load() && Broken())
        m_strNote = "connection broken";
}

EndpointStats CConnectedEndpoint::Stats() const {
    EndpointStats stats;
    // Before the connection exists there is no socket to ask, hence the test of the flag ahead of
    // each subclass call.
    stats.nRetransmissions = m_bConnected.load() ? Retransmissions() : 0;
    stats.nErrors = m_nErrors.load();
    // A broken connection counts as one error if no failure was recorded. With a count of 1 from
    // the receive loop it stays 1 and is not doubled.
    if (stats.nErrors == 0 && m_bConnected.load() && Broken())
        stats.nErrors = 1;
    return stats;
}

uint64_t CConnectedEndpoint::SocketDrops() const {
    return OverUdp() ? UdpSocketDrops(m_addrLocal, m_nPort) : 0;
}

namespace {

// The address already comes in network order, while the port is in host order and is converted
// here. Port 0 leaves the choice to the kernel.
sockaddr_in SocketAddress(NetAddress addr, uint16_t nPort) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr.NetworkOrder();
    sa.sin_port = htons(nPort);
    return sa;
}

// Reads errno, so it must be called straight after the failed call, before another one can
// overwrite it.
std::string Errno(const char* pszWhat) {
    return std::string(pszWhat) + ": " + std::strerror(errno);
}

// Kernel TCP: the commands framed by an 8-byte length, TCP_NODELAY so that a small command is
// not held back, and the kernel's own buffer sizes (setting them would turn autotuning off).
class CKernelTcpEndpoint : public CConnectedEndpoint {
public:
    CKernelTcpEndpoint(const EndpointSpec& spec, NetAddress addrLocal, NetAddress addrPeer,
                       DataHandler onData)
        : CConnectedEndpoint(spec, addrLocal, addrPeer, BENCH_KERNEL_TCP_PORT, std::move(onData)) {}

    ~CKernelTcpEndpoint() override {
        // Both threads use m_fd. Closing it before they are joined could let the kernel give the
        // same number to another file while they still read or write it.
        StopThreads();
        if (m_fd >= 0)
            close(m_fd);
        if (m_fdListen >= 0)
            close(m_fdListen);
    }

protected:
    // A failure leaves the descriptor in m_fdListen, and the destructor closes it. The socket is
    // non-blocking so that TryAccept returns at once when nobody is waiting.
    bool Listen(std::string* pNote) override {
        m_fdListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (m_fdListen < 0) {
            *pNote = Errno("socket");
            return false;
        }
        int nOn = 1;
        // Lets a new run bind the port while connections of an earlier one are still in TIME-WAIT.
        setsockopt(m_fdListen, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
        // Accepted connections take the listener's congestion control.
        if (!SetCongestion(m_fdListen, pNote))
            return false;
        sockaddr_in sa = SocketAddress(m_addrLocal, m_nPort);
        if (bind(m_fdListen, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            *pNote = Errno("bind");
            return false;
        }
        if (listen(m_fdListen, 1) != 0) {
            *pNote = Errno("listen");
            return false;
        }
        return true;
    }

    int TryAccept(std::string* pNote) override {
        // On Linux the accepted socket does not inherit O_NONBLOCK from the listener. It therefore
        // blocks, as the receive time-out and the whole-message sends expect.
        int fd = accept4(m_fdListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return 0;
            *pNote = Errno("accept");
            return -1;
        }
        if (!Configure(fd, pNote)) {
            close(fd);
            return -1;
        }
        // Stored after Configure has succeeded, so other threads never see a half-prepared socket.
        // On failure the descriptor is closed above and m_fd stays -1.
        m_fd = fd;
        return 1;
    }

    bool Connect(int64_t nDeadlineNs, std::string* pNote) override {
        // Non-blocking for the handshake alone, so that the wait can be bounded by the deadline;
        // the socket is switched to blocking afterwards.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            *pNote = Errno("socket");
            return false;
        }
        sockaddr_in local = SocketAddress(m_addrLocal, 0);
        sockaddr_in peer = SocketAddress(m_addrPeer, m_nPort);
        // The port is then chosen at connect, where only the whole address pair must be free:
        // a bind to port 0 alone takes none that the TCP transport's many connections left in
        // TIME-WAIT, and ran out of them.
        int nNoPort = 1;
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &nNoPort, sizeof(nNoPort));
        // SetCongestion writes its own note when it fails and bind does not. The branch further
        // down therefore adds the bind error only when the note is still empty.
        bool bOk = SetCongestion(fd, pNote) &&
                   bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
        if (bOk && connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) {
            // EINPROGRESS is the normal answer of a non-blocking connect: the handshake goes on
            // and poll reports its end.
            bOk = errno == EINPROGRESS;
            while (bOk) {
                pollfd pfd{fd, POLLOUT, 0};
                // Computed anew on each round, so an interrupted poll does not extend the
                // deadline. Fractions are cut off: 2,500,000 ns left give a wait of 2 ms, and the
                // remaining 500,000 ns give 0, which counts as expired.
                int64_t nLeftMs = (nDeadlineNs - NowNs()) / 1000000;
                if (nLeftMs <= 0) {
                    *pNote = "connect: no answer in time";
                    bOk = false;
                    break;
                }
                int nReady = poll(&pfd, 1, static_cast<int>(nLeftMs));
                if (nReady < 0 && errno == EINTR)
                    continue;
                // A failed handshake also makes the socket ready, so readiness alone proves
                // nothing; SO_ERROR tells success from refusal.
                int nError = 0;
                socklen_t nLength = sizeof(nError);
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &nError, &nLength);
                if (nReady > 0 && nError == 0)
                    break;
                if (nReady > 0) {
                    *pNote = std::string("connect: ") + std::strerror(nError);
                    bOk = false;
                }
            }
        } else if (!bOk && pNote->empty()) {
            *pNote = Errno("bind");
        }
        if (bOk)
            bOk = fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0 && Configure(fd, pNote);
        if (!bOk) {
            close(fd);
            return false;
        }
        m_fd = fd;
        return true;
    }

    bool SendMessage(const uint8_t* pData, size_t nBytes, std::string* pNote) override {
        uint64_t nLength = nBytes;
        // Length and data go out in one call, so TCP_NODELAY does not push the 8 bytes out as a
        // segment of their own. The length is in host byte order, so both ends must share it.
        iovec pieces[2] = {{&nLength, sizeof(nLength)}, {const_cast<uint8_t*>(pData), nBytes}};
        size_t nLeft = sizeof(nLength) + nBytes;
        iovec* pNext = pieces;
        int nPieces = 2;
        while (nLeft > 0) {
            msghdr message{};
            message.msg_iov = pNext;
            message.msg_iovlen = static_cast<size_t>(nPieces);
            // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise
            // SIGPIPE would by default end the process.
            ssize_t nSent = sendmsg(m_fd, &message, MSG_NOSIGNAL);
            if (nSent < 0) {
                if (errno == EINTR)
                    continue;
                *pNote = Errno("sendmsg");
                return false;
            }
            size_t nDone = static_cast<size_t>(nSent);
            nLeft -= nDone;
            // Steps over what a partial send has taken. For 100 data bytes 108 are due; if 50 go
            // out, the 8-byte length is finished, 42 remain in nDone, and the second piece moves
            // on by 42 with 58 left.
            while (nPieces > 0 && nDone >= pNext->iov_len) {
                nDone -= pNext->iov_len;
                ++pNext;
                --nPieces;
            }
            if (nPieces > 0) {
                pNext->iov_base = static_cast<uint8_t*>(pNext->iov_base) + nDone;
                pNext->iov_len -= nDone;
            }
        }
        return true;
    }

    // Waiting without result is allowed only before the length. Once that is in, the data must be
    // read to the end, or the next read would take payload for a length.
    int64_t ReceiveMessage(uint8_t* pBuffer, size_t nCapacity, std::string* pNote) override {
        uint64_t nLength = 0;
        int nRead = ReadAll(reinterpret_cast<uint8_t*>(&nLength), sizeof(nLength), true, pNote);
        if (nRead <= 0)
            return nRead;
        // Checked before a byte is stored, since the length comes from the peer. The data stay
        // unread in the stream, so the connection cannot be used further; -1 ends the receive
        // loop.
        if (nLength > nCapacity) {
            *pNote = "a message of " + std::to_string(nLength) + " bytes, more than " +
                     std::to_string(nCapacity);
            return -1;
        }
        if (ReadAll(pBuffer, nLength, false, pNote) < 0)
            return -1;
        return static_cast<int64_t>(nLength);
    }

    uint64_t Retransmissions() const override {
        tcp_info info{};
        socklen_t nLength = sizeof(info);
        if (getsockopt(m_fd, IPPROTO_TCP, TCP_INFO, &info, &nLength) != 0)
            return 0;
        return info.tcpi_total_retrans;
    }

    // Becomes true when a read meets the end of the stream or a hard error. A failed send does not
    // set it, but is counted through Fail.
    bool Broken() const override { return m_bPeerGone.load(); }

    void Interrupt() override {
        // shutdown wakes calls blocked on the socket yet keeps the descriptor valid until the
        // threads are joined; close would not ensure either.
        if (m_fd >= 0)
            shutdown(m_fd, SHUT_RDWR);
    }

    bool OverUdp() const override { return false; }

private:
    bool SetCongestion(int fd, std::string* pNote) const {
        const std::string& strName = m_spec.strCongestion;
        if (strName.empty())
            return true;
        if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, strName.data(),
                       static_cast<socklen_t>(strName.size())) != 0) {
            *pNote = Errno(("TCP_CONGESTION " + strName).c_str());
            return false;
        }
        return true;
    }

    bool Configure(int fd, std::string* pNote) const {
        int nOn = 1;
        // The wait is given in microseconds, here 100,000. That field must stay below 1,000,000,
        // so RECEIVE_WAIT_MS has to be less than 1000.
        timeval wait{0, RECEIVE_WAIT_MS * 1000};
        if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn)) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)) != 0) {
            *pNote = Errno("setsockopt");
            return false;
        }
        if (!SetCongestion(fd, pNote))
            return false;
        // Check what the kernel took: a name it does not know would have failed above, but one
        // it may not allow here falls back silently on some kernels.
        char szName[16] = {};
        socklen_t nLength = sizeof(szName);
        if (!m_spec.strCongestion.empty() &&
            (getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, szName, &nLength) != 0 ||
             m_spec.strCongestion != szName)) {
            *pNote =
                "congestion control is " + std::string(szName) + ", not " + m_spec.strCongestion;
            return false;
        }
        return true;
    }

    // Reads exactly nBytes: 1 once they are in, 0 when bMayWait and nothing came within the
    // receive wait, -1 when the connection ended or the endpoint is stopping.
    int ReadAll(uint8_t* pTarget, size_t nBytes, bool bMayWait, std::string* pNote) {
        size_t nHave = 0;
        while (nHave < nBytes) {
            ssize_t nRead = recv(m_fd, pTarget + nHave, nBytes - nHave, 0);
            if (nRead > 0) {
                nHave += static_cast<size_t>(nRead);
                continue;
            }
            // These errors mean that the wait ran out or a signal came, not that the connection is
            // lost. With 3 of 8 bytes read, the loop keeps them and continues; 0 is returned only
            // while nothing has been taken, so no byte gets lost.
            if (nRead < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                if (Stopping())
                    return -1;
                if (bMayWait && nHave == 0)
                    return 0;
                continue;
            }
            *pNote = nRead == 0 ? std::string("connection closed by the peer") : Errno("recv");
            m_bPeerGone.store(true);
            return -1;
        }
        return 1;
    }

    // Opened in Start before the receiving thread exists, then used by that thread, and closed
    // after it has been joined.
    int m_fdListen = -1;
    std::atomic<int> m_fd{-1};  // set on the receiving thread when it accepts
    std::atomic<bool> m_bPeerGone{false};
};

}  // namespace

// Opens no socket, so it leaves *pNote alone; socket errors appear when Start is called.
std::unique_ptr<CBenchEndpoint> MakeKernelTcpEndpoint(const EndpointSpec& spec,
                                                      NetAddress addrLocal, NetAddress addrPeer,
                                                      CBenchEndpoint::DataHandler onData,
                                                      std::string* pNote) {
    (void)pNote;
    return std::make_unique<CKernelTcpEndpoint>(spec, addrLocal, addrPeer, std::move(onData));
}

}  // namespace bench
