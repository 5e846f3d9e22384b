// QZR with a subnet broadcast, and the error records: every copy of this program on a subnet
// announces a name to all the others, then prints what it hears and what goes wrong.
//
//   qzr_broadcast BROADCAST_ADDRESS NAME [SECONDS [PORT]]
//
// For instance "qzr_broadcast 192.168.1.255 alice" on one host and "qzr_broadcast
// 192.168.1.255 bob" on another. Each copy listens for SECONDS (10 by default) and exits 0 when
// some other host confirmed its announcement. A copy also hears its own announcement: it is
// bound to any local address, as it must be to receive broadcasts.

#include <qzr/qzr_protocol.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr uint16_t NAME_COMMAND = 7;  // this program's command code for an announcement

// What each error type means; m_nError is the system's errno value, 0 when there is none.
const char* Meaning(uint8_t nType) {
    switch (nType) {
        case NETERR_SOCKETS:
            return "the sockets could not be made";
        case NETERR_BIND:
            return "the local address and port could not be bound (in use?)";
        case NETERR_SEND:
            return "a packet could not be sent";
        case NETERR_RECEIVE:
            return "a receive call failed";
        case NETERR_UNDELIVERED:
            return "given up: nobody confirmed the command";
        default:
            return "unknown";
    }
}

class CRollCall : public CReceiver {
public:
    // Deliverer threads may call at the same time: the lock keeps the lines whole.
    void OnReceive(CDelivery* pRecord) override {
        auto* pCommand = static_cast<CQzrDelivery*>(pRecord);
        if (pCommand->m_nCommand != NAME_COMMAND)
            return;
        // The data are the name's bytes, without a terminating zero.
        std::string strName(reinterpret_cast<const char*>(pCommand->m_pData),
                            static_cast<size_t>(pCommand->m_nSize));
        std::lock_guard<std::mutex> lock(m_mutex);
        std::cout << "heard " << strName << " at " << pCommand->m_addr << std::endl;
    }
    // A broadcast is confirmed by the first host that answers; our own copy does not count.
    void OnConfirmed(ConfirmedDelivery*) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::cout << "announcement confirmed" << std::endl;
        m_bConfirmed = true;
    }
    void OnError(ErrorDelivery* pError) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::cout << pError->m_szTime << " error type " << unsigned{pError->m_nType} << ", "
                  << Meaning(pError->m_nType) << "; command " << pError->m_nCommand << ", address "
                  << pError->m_addr << ", system error " << pError->m_nError << " ("
                  << std::strerror(pError->m_nError) << ")" << std::endl;
    }

    std::atomic<bool> m_bConfirmed{false};

private:
    std::mutex m_mutex;
};

}  // namespace

int main(int argc, char** argv) {
    NetAddress addrBroadcast;
    if (argc < 3 || !NetAddress::FromText(argv[1], &addrBroadcast)) {
        std::cerr << "usage: qzr_broadcast BROADCAST_ADDRESS NAME [SECONDS [PORT]]\n";
        return 2;
    }
    const std::string strName = argv[2];
    const int nSeconds = argc > 3 ? std::stoi(argv[3]) : 10;
    QzrSettings settings;
    if (argc > 4)
        settings.nPort = static_cast<uint16_t>(std::stoul(argv[4]));
    // An unanswered command is given up after about 255 time-outs; a short time-out brings the
    // error record for an announcement that nobody heard within the listening time (5 s).
    settings.timeouts.nDefaultTimeout = 20;

    CRollCall rollCall;
    CQzrProtocol engine(&rollCall, settings);
    engine.Resume();

    // A buffer laid out for the engine: one slice of packet data behind room for the header.
    auto* pBuffer = new CDataBuffer(static_cast<uint32_t>(strName.size()), true, QZR_HEADER_SIZE,
                                    settings.nMaxPacketData);
    pBuffer->Write(strName.data(), static_cast<uint32_t>(strName.size()), false, 0);
    // Broadcast marks the destination as a broadcast address: any host's confirmation counts.
    uint64_t nTicket = 0;
    engine.Send(pBuffer, NAME_COMMAND, addrBroadcast, Broadcast, true, nTicket);

    std::this_thread::sleep_for(std::chrono::seconds(nSeconds));
    return rollCall.m_bConfirmed ? 0 : 1;
}
