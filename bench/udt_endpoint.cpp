// UDT4 as a comparison peer: one connection of a SOCK_DGRAM (message mode) UDT socket, each
// command one message sent in order.

#include <udt/udt.h>

#include <netinet/in.h>

#include <algorithm>
#include <mutex>

#include "bench/connected_endpoint.h"
#include "qzr/qzr_protocol.h"

namespace bench {

namespace {

// Bounds each blocking receive, so ReceiveMessage returns to its caller about ten times a second
// even when nothing arrives.
constexpr int RECEIVE_WAIT_MS = 100;
// UDT's packets fill Ethernet's 1,500 bytes, the path's MTU (its default).
constexpr int UDT_MSS_BYTES = 1500;

// Run from the first Open rather than at load time. The result is kept, so after a failed startup
// each later Open in this process fails too.
bool Started() {
    static std::once_flag s_once;
    static bool s_bOk = false;
    std::call_once(s_once, [] { s_bOk = UDT::startup() == 0; });
    return s_bOk;
}

std::string LastError() {
    return UDT::getlasterror_desc();
}

// Listen and TryAccept serve the accepting end, Connect the other. Either way the connected socket
// ends up in m_sock, which sending, receiving and the statistics share. Close puts both handles
// back to INVALID_SOCK.
class CUdtEndpoint : public CConnectedEndpoint {
public:
    CUdtEndpoint(const EndpointSpec& spec, NetAddress addrLocal, NetAddress addrPeer,
                 DataHandler onData)
        : CConnectedEndpoint(spec, addrLocal, addrPeer, BENCH_UDT_PORT, std::move(onData)) {}

    // The threads must stop here and not in a base destructor: by then the overrides and the
    // members below would be gone.
    ~CUdtEndpoint() override {
        StopThreads();
        Close();
    }

protected:
    bool Listen(std::string* pNote) override {
        UDTSOCKET listener = Open(pNote);
        // Stored before the checks, so that a listener whose bind or listen fails is still closed
        // by Close.
        m_listener.store(listener);
        if (listener == UDT::INVALID_SOCK)
            return false;
        // Accepting looks without blocking; the accepted socket is made blocking again.
        bool bNo = false;
        UDT::setsockopt(listener, 0, UDT_RCVSYN, &bNo, sizeof(bNo));
        sockaddr_in sa = m_addrLocal.ToSocketAddress(m_nPort);
        if (UDT::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == UDT::ERROR ||
            UDT::listen(listener, 1) == UDT::ERROR) {
            *pNote = LastError();
            return false;
        }
        return true;
    }

    // Returns 1 once a peer is connected, 0 when none is waiting yet, and -1 with a note on any
    // other error.
    int TryAccept(std::string* pNote) override {
        sockaddr_in peer{};
        int nLength = sizeof(peer);
        UDTSOCKET sock =
            UDT::accept(m_listener.load(), reinterpret_cast<sockaddr*>(&peer), &nLength);
        if (sock == UDT::INVALID_SOCK) {
            if (UDT::getlasterror_code() == CUDTException::EASYNCRCV)
                return 0;
            *pNote = LastError();
            return -1;
        }
        bool bYes = true;
        UDT::setsockopt(sock, 0, UDT_RCVSYN, &bYes, sizeof(bYes));
        SetReceiveWait(sock);
        // Published last, so whoever reads m_sock finds a socket with its receive mode and wait
        // already set.
        m_sock.store(sock);
        return 1;
    }

    bool Connect(int64_t, std::string* pNote) override {
        // UDT's own connect gives up after a few seconds: within the start time.
        UDTSOCKET sock = Open(pNote);
        if (sock == UDT::INVALID_SOCK)
            return false;
        // The connecting end binds the same port number as the listener, on its own address.
        sockaddr_in local = m_addrLocal.ToSocketAddress(m_nPort);
        sockaddr_in peer = m_addrPeer.ToSocketAddress(m_nPort);
        if (UDT::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == UDT::ERROR ||
            UDT::connect(sock, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) == UDT::ERROR) {
            *pNote = LastError();
            // Closed here because m_sock does not hold it yet, so Close would not find it. The
            // error text is read first, before another UDT call can replace it.
            UDT::close(sock);
            return false;
        }
        SetReceiveWait(sock);
        m_sock.store(sock);
        return true;
    }

    bool SendMessage(const uint8_t* pData, size_t nBytes, std::string* pNote) override {
        const char* p = reinterpret_cast<const char*>(pData);
        // The -1 means the message never expires, and true asks for delivery in order. The length
        // travels as an int, so a message must stay below 2 GiB.
        int nSent = UDT::sendmsg(m_sock.load(), p, static_cast<int>(nBytes), -1, true);
        if (nSent == UDT::ERROR || static_cast<size_t>(nSent) != nBytes) {
            *pNote = nSent == UDT::ERROR ? LastError() : "message cut short";
            return false;
        }
        return true;
    }

    // Returns the message's length, 0 when the wait passed without one, or -1 when the connection
    // is over. If the wait ends on a broken connection, pNote stays untouched.
    int64_t ReceiveMessage(uint8_t* pBuffer, size_t nCapacity, std::string* pNote) override {
        // Without the cap a large capacity would turn negative: 4,290,000,000 becomes -4,967,296
        // as an int.
        int nCap = static_cast<int>(std::min<size_t>(nCapacity, INT32_MAX));
        int nGot = UDT::recvmsg(m_sock.load(), reinterpret_cast<char*>(pBuffer), nCap);
        if (nGot > 0)
            return nGot;
        int nError = UDT::getlasterror_code();
        std::string strError = LastError();
        // The receive wait ran out (reported either way, depending on the mode).
        if (nGot == 0 || nError == CUDTException::ETIMEOUT || nError == CUDTException::EASYNCRCV)
            return Broken() ? -1 : 0;
        *pNote = strError + " (" + std::to_string(nError) + ")";
        return -1;
    }

    // Passing false leaves UDT's counters running, and the figure read is the total for the
    // connection.
    uint64_t Retransmissions() const override {
        UDT::TRACEINFO perf{};
        // A broken connection has no figures any more: the last ones read stand.
        if (UDT::perfmon(m_sock.load(), &perf, false) != UDT::ERROR)
            m_nRetransmissions.store(static_cast<uint64_t>(perf.pktRetransTotal));
        return m_nRetransmissions.load();
    }

    // An invalid handle reports NONEXIST, so this is also true before a connection exists and
    // after Close.
    bool Broken() const override {
        UDTSTATUS state = UDT::getsockstate(m_sock.load());
        return state == BROKEN || state == CLOSING || state == CLOSED || state == NONEXIST;
    }

    // Sends have no time-out of their own; closing the socket is what ends a blocked one.
    void Interrupt() override { Close(); }

    bool OverUdp() const override { return true; }

private:
    // Both ends open their sockets here, before bind, because UDT refuses changes to the packet
    // and buffer sizes afterwards.
    UDTSOCKET Open(std::string* pNote) const {
        if (!Started()) {
            *pNote = "UDT::startup failed";
            return UDT::INVALID_SOCK;
        }
        UDTSOCKET sock = UDT::socket(AF_INET, SOCK_DGRAM, 0);
        if (sock == UDT::INVALID_SOCK) {
            *pNote = LastError();
            return sock;
        }
        // A message must fit whole in the sender's buffer and in the receiver's, and the
        // receiver's buffer is bounded by the flow window: all three get room for the largest
        // command. The UDP buffers are what QZR asks for.
        int nBuffer = static_cast<int>(std::min<size_t>(m_spec.nMaxMessage + (1 << 20), INT32_MAX));
        // The window counts packets, each 1,500 bytes less 28 for the IPv4 and UDP headers. For a
        // 64 MiB command nBuffer is 68,157,440, and divided by 1,472 that gives 46,302, plus 1 for
        // the remainder.
        int nWindow = nBuffer / (UDT_MSS_BYTES - 28) + 1;
        int nUdpBuffer = QZR_RECEIVE_BUFFER;
        int nMss = UDT_MSS_BYTES;
        // With linger off, close returns without waiting for unsent data.
        linger noLinger{0, 0};
        // The order matters: UDT converts buffer sizes to packets using the current MSS, and cuts
        // the receive buffer to the current window. MSS therefore comes first and the window
        // before UDT_RCVBUF. The chain stops at the first failure, so LastError describes that
        // option.
        bool bOk =
            UDT::setsockopt(sock, 0, UDT_MSS, &nMss, sizeof(nMss)) != UDT::ERROR &&
            UDT::setsockopt(sock, 0, UDT_FC, &nWindow, sizeof(nWindow)) != UDT::ERROR &&
            UDT::setsockopt(sock, 0, UDT_SNDBUF, &nBuffer, sizeof(nBuffer)) != UDT::ERROR &&
            UDT::setsockopt(sock, 0, UDT_RCVBUF, &nBuffer, sizeof(nBuffer)) != UDT::ERROR &&
            UDT::setsockopt(sock, 0, UDP_SNDBUF, &nUdpBuffer, sizeof(nUdpBuffer)) != UDT::ERROR &&
            UDT::setsockopt(sock, 0, UDP_RCVBUF, &nUdpBuffer, sizeof(nUdpBuffer)) != UDT::ERROR &&
            UDT::setsockopt(sock, 0, UDT_LINGER, &noLinger, sizeof(noLinger)) != UDT::ERROR;
        if (!bOk) {
            *pNote = "setsockopt: " + LastError();
            UDT::close(sock);
            return UDT::INVALID_SOCK;
        }
        return sock;
    }

    static void SetReceiveWait(UDTSOCKET sock) {
        int nWait = RECEIVE_WAIT_MS;
        UDT::setsockopt(sock, 0, UDT_RCVTIMEO, &nWait, sizeof(nWait));
    }

    // Interrupt and the destructor may both get here. The lock and the reset handles let the
    // second call find nothing left to close.
    void Close() {
        std::lock_guard<std::mutex> lock(m_closeMutex);
        UDTSOCKET sock = m_sock.load();
        if (sock != UDT::INVALID_SOCK)
            UDT::close(sock);
        if (m_listener.load() != UDT::INVALID_SOCK)
            UDT::close(m_listener.load());
        m_listener.store(UDT::INVALID_SOCK);
        m_sock.store(UDT::INVALID_SOCK);
    }

    std::mutex m_closeMutex;
    std::atomic<UDTSOCKET> m_listener{UDT::INVALID_SOCK};
    std::atomic<UDTSOCKET> m_sock{UDT::INVALID_SOCK};  // set on the receiving thread on accept
    // Mutable because the const Retransmissions refreshes it; it keeps the last good reading after
    // the socket is closed.
    mutable std::atomic<uint64_t> m_nRetransmissions{0};
};

}  // namespace

// Always returns an endpoint. A UDT startup or socket failure shows only later, in the note from
// Listen or Connect.
std::unique_ptr<CBenchEndpoint> MakeUdtEndpoint(const EndpointSpec& spec, NetAddress addrLocal,
                                                NetAddress addrPeer,
                                                CBenchEndpoint::DataHandler onData,
                                                std::string* pNote) {
    (void)pNote;
    return std::make_unique<CUdtEndpoint>(spec, addrLocal, addrPeer, std::move(onData));
}

}  // namespace bench
