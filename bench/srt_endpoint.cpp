// SRT as a comparison peer: one connection in file mode (SRTT_FILE: no time-stamp based
// delivery, the file congestion control) with the message API, each command one message.

#include <srt/srt.h>

#include <netinet/in.h>
#include <syslog.h>

#include <algorithm>
#include <mutex>

#include "bench/connected_endpoint.h"
#include "qzr/qzr_protocol.h"

namespace bench {

namespace {

constexpr int RECEIVE_WAIT_MS = 100;
// SRT's packets fill Ethernet's 1,500 bytes, the path's MTU (its default).
constexpr int SRT_MSS_BYTES = 1500;

bool Started() {
    static std::once_flag s_once;
    static bool s_bOk = false;
    std::call_once(s_once, [] {
        s_bOk = srt_startup() >= 0;
        // Its error lines (a broken connection, say) would fall into the benchmark's tables.
        srt_setloglevel(LOG_CRIT);
    });
    return s_bOk;
}

std::string LastError() {
    return srt_getlasterror_str();
}

template <class T>
bool SetFlag(SRTSOCKET sock, SRT_SOCKOPT option, const T& value) {
    return srt_setsockflag(sock, option, &value, sizeof(value)) != SRT_ERROR;
}

class CSrtEndpoint : public CConnectedEndpoint {
public:
    CSrtEndpoint(const EndpointSpec& spec, NetAddress addrLocal, NetAddress addrPeer,
                 DataHandler onData)
        : CConnectedEndpoint(spec, addrLocal, addrPeer, BENCH_SRT_PORT, std::move(onData)) {}

    ~CSrtEndpoint() override {
        StopThreads();
        Close();
    }

protected:
    bool Listen(std::string* pNote) override {
        SRTSOCKET listener = Open(pNote);
        m_listener.store(listener);
        if (listener == SRT_INVALID_SOCK)
            return false;
        // Accepting looks without blocking; the accepted socket is made blocking again.
        SetFlag(listener, SRTO_RCVSYN, false);
        sockaddr_in sa = m_addrLocal.ToSocketAddress(m_nPort);
        if (srt_bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == SRT_ERROR ||
            srt_listen(listener, 1) == SRT_ERROR) {
            *pNote = LastError();
            return false;
        }
        return true;
    }

    int TryAccept(std::string* pNote) override {
        sockaddr_in peer{};
        int nLength = sizeof(peer);
        SRTSOCKET sock =
            srt_accept(m_listener.load(), reinterpret_cast<sockaddr*>(&peer), &nLength);
        if (sock == SRT_INVALID_SOCK) {
            if (srt_getlasterror(nullptr) == SRT_EASYNCRCV)
                return 0;
            *pNote = LastError();
            return -1;
        }
        SetFlag(sock, SRTO_RCVSYN, true);
        SetFlag(sock, SRTO_RCVTIMEO, RECEIVE_WAIT_MS);
        m_sock.store(sock);
        return 1;
    }

    bool Connect(int64_t, std::string* pNote) override {
        // SRT's own connect time-out (3 s) lies within the start time.
        SRTSOCKET sock = Open(pNote);
        if (sock == SRT_INVALID_SOCK)
            return false;
        sockaddr_in local = m_addrLocal.ToSocketAddress(m_nPort);
        sockaddr_in peer = m_addrPeer.ToSocketAddress(m_nPort);
        if (srt_bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == SRT_ERROR ||
            srt_connect(sock, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) == SRT_ERROR) {
            *pNote = LastError();
            srt_close(sock);
            return false;
        }
        SetFlag(sock, SRTO_RCVTIMEO, RECEIVE_WAIT_MS);
        m_sock.store(sock);
        return true;
    }

    bool SendMessage(const uint8_t* pData, size_t nBytes, std::string* pNote) override {
        const char* p = reinterpret_cast<const char*>(pData);
        int nSent = srt_sendmsg2(m_sock.load(), p, static_cast<int>(nBytes), nullptr);
        if (nSent == SRT_ERROR || static_cast<size_t>(nSent) != nBytes) {
            *pNote = nSent == SRT_ERROR ? LastError() : "message cut short";
            return false;
        }
        return true;
    }

    int64_t ReceiveMessage(uint8_t* pBuffer, size_t nCapacity, std::string* pNote) override {
        int nCap = static_cast<int>(std::min<size_t>(nCapacity, INT32_MAX));
        int nGot = srt_recvmsg(m_sock.load(), reinterpret_cast<char*>(pBuffer), nCap);
        if (nGot > 0)
            return nGot;
        int nError = srt_getlasterror(nullptr);
        std::string strError = srt_strerror(nError, 0);
        // The receive wait ran out (reported either way, depending on the mode).
        if (nGot == 0 || nError == SRT_EASYNCRCV || nError == SRT_ETIMEOUT)
            return Broken() ? -1 : 0;
        *pNote = strError + " (" + std::to_string(nError) + ")";
        return -1;
    }

    uint64_t Retransmissions() const override {
        SRT_TRACEBSTATS stats{};
        // A broken connection has no figures any more: the last ones read stand.
        if (srt_bstats(m_sock.load(), &stats, 0) != SRT_ERROR)
            m_nRetransmissions.store(static_cast<uint64_t>(stats.pktRetransTotal));
        return m_nRetransmissions.load();
    }

    bool Broken() const override {
        SRT_SOCKSTATUS state = srt_getsockstate(m_sock.load());
        return state == SRTS_BROKEN || state == SRTS_CLOSING || state == SRTS_CLOSED ||
               state == SRTS_NONEXIST;
    }

    void Interrupt() override { Close(); }

    bool OverUdp() const override { return true; }

private:
    SRTSOCKET Open(std::string* pNote) const {
        if (!Started()) {
            *pNote = "srt_startup failed";
            return SRT_INVALID_SOCK;
        }
        SRTSOCKET sock = srt_create_socket();
        if (sock == SRT_INVALID_SOCK) {
            *pNote = LastError();
            return sock;
        }
        // File mode first: it sets the defaults the options after it adjust. A message must fit
        // whole in the sender's buffer and in the receiver's, which the flow window bounds: all
        // get room for the largest command. The UDP buffers are what QZR asks for.
        int nBuffer = static_cast<int>(std::min<size_t>(m_spec.nMaxMessage + (1 << 20), INT32_MAX));
        int nWindow = nBuffer / (SRT_MSS_BYTES - 28) + 1;
        int nUdpBuffer = QZR_RECEIVE_BUFFER;
        linger noLinger{0, 0};
        bool bOk =
            SetFlag(sock, SRTO_TRANSTYPE, SRTT_FILE) && SetFlag(sock, SRTO_MESSAGEAPI, true) &&
            SetFlag(sock, SRTO_MSS, SRT_MSS_BYTES) && SetFlag(sock, SRTO_FC, nWindow) &&
            SetFlag(sock, SRTO_SNDBUF, nBuffer) && SetFlag(sock, SRTO_RCVBUF, nBuffer) &&
            SetFlag(sock, SRTO_UDP_SNDBUF, nUdpBuffer) &&
            SetFlag(sock, SRTO_UDP_RCVBUF, nUdpBuffer) && SetFlag(sock, SRTO_LINGER, noLinger);
        if (!bOk) {
            *pNote = "srt_setsockflag: " + LastError();
            srt_close(sock);
            return SRT_INVALID_SOCK;
        }
        return sock;
    }

    void Close() {
        std::lock_guard<std::mutex> lock(m_closeMutex);
        if (m_sock.load() != SRT_INVALID_SOCK)
            srt_close(m_sock.load());
        if (m_listener.load() != SRT_INVALID_SOCK)
            srt_close(m_listener.load());
        m_sock.store(SRT_INVALID_SOCK);
        m_listener.store(SRT_INVALID_SOCK);
    }

    std::mutex m_closeMutex;
    std::atomic<SRTSOCKET> m_listener{SRT_INVALID_SOCK};
    std::atomic<SRTSOCKET> m_sock{SRT_INVALID_SOCK};  // set on the receiving thread on accept
    mutable std::atomic<uint64_t> m_nRetransmissions{0};
};

}  // namespace

std::unique_ptr<CBenchEndpoint> MakeSrtEndpoint(const EndpointSpec& spec, NetAddress addrLocal,
                                                NetAddress addrPeer,
                                                CBenchEndpoint::DataHandler onData,
                                                std::string* pNote) {
    (void)pNote;
    return std::make_unique<CSrtEndpoint>(spec, addrLocal, addrPeer, std::move(onData));
}

}  // namespace bench
