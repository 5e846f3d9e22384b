// The sending half of the smallest QZR example: sends one file and waits for its confirmation.
//
//   qzr_send_file FILE PEER_ADDRESS [LOCAL_ADDRESS [PORT]]
//
// Exits 0 once every packet of the file has been confirmed by the peer (qzr_receive_file), 1
// when the engine gives the file up or cannot start.

#include <qzr/qzr_protocol.h>

#include <atomic>
#include <iostream>
#include <string>

namespace {

constexpr uint16_t FILE_COMMAND = 1;  // the command code the receiver looks for

class CConfirmationWaiter : public CReceiver {
public:
    void OnReceive(CDelivery*) override {}  // this program expects no commands

    // Every packet of the command was confirmed: the peer has it.
    void OnConfirmed(ConfirmedDelivery* pNotice) override {
        std::cout << "confirmed: " << pNotice->m_nSize << " bytes in " << pNotice->m_nPackets
                  << " packets" << std::endl;
        Finish(CONFIRMED);
    }
    // Type 4 (NETERR_UNDELIVERED) when the peer never confirmed; 0 or 1 when the engine could
    // not make or bind its sockets; 2 when a packet could not be sent.
    void OnError(ErrorDelivery* pError) override {
        std::cerr << "error type " << unsigned{pError->m_nType} << " about " << pError->m_addr
                  << ", system error " << pError->m_nError << std::endl;
        Finish(FAILED);
    }

    static constexpr int CONFIRMED = 1;
    static constexpr int FAILED = 2;
    std::atomic<int> m_nResult{0};

private:
    void Finish(int nResult) {
        m_nResult = nResult;
        m_nResult.notify_all();
    }
};

}  // namespace

int main(int argc, char** argv) {
    QzrSettings settings;  // port 1515, any local address, the usual sizes
    NetAddress addrPeer;
    if (argc < 3 || !NetAddress::FromText(argv[2], &addrPeer) ||
        (argc > 3 && !NetAddress::FromText(argv[3], &settings.addrLocal))) {
        std::cerr << "usage: qzr_send_file FILE PEER_ADDRESS [LOCAL_ADDRESS [PORT]]\n";
        return 2;
    }
    if (argc > 4)
        settings.nPort = static_cast<uint16_t>(std::stoul(argv[4]));

    CConfirmationWaiter waiter;
    CQzrProtocol engine(&waiter, settings);
    engine.Resume();  // an engine is born suspended, so that it can be set up first

    // The file is read whole into one block, cut into slices of the engine's packet size with a
    // gap for the packet header before each. With m_bAutoDelete set (the true) the engine owns
    // the buffer from Send on and deletes it when it is done with it.
    CDataBuffer* pBuffer;
    try {
        pBuffer = new CDataBuffer(argv[1], 0, true, QZR_HEADER_SIZE, settings.nMaxPacketData);
    } catch (const CFileError& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    // Options 0: a plain command. bKeepOnFailure true: a packet that cannot go out at once is
    // kept and resent like a lost one. The ticket names the command in progress queries and in
    // error records; 0 means Send refused it (a buffer not cut to the engine's packet size).
    uint64_t nTicket = 0;
    engine.Send(pBuffer, FILE_COMMAND, addrPeer, 0, true, nTicket);
    if (nTicket == 0) {
        std::cerr << "refused\n";
        return 1;
    }
    waiter.m_nResult.wait(0);  // until the confirmation or an error arrives
    return waiter.m_nResult == CConfirmationWaiter::CONFIRMED ? 0 : 1;
}
