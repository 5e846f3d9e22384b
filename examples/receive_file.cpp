// The receiving half of the smallest QZR example: waits for one file and saves it.
//
//   qzr_receive_file OUTPUT [LOCAL_ADDRESS [PORT]]
//
// Run qzr_send_file on another host (or on this one from another local address) to send it.
// Exits 0 once the file is saved.

#include <qzr/qzr_protocol.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

constexpr uint16_t FILE_COMMAND = 1;  // the command code the sender gives a file

// The engine calls its receiver on deliverer threads of its own. The record belongs to the
// engine and is destroyed when the call returns: what is to be kept must be copied out.
class CFileSaver : public CReceiver {
public:
    explicit CFileSaver(std::string strPath) : m_strPath(std::move(strPath)) {}

    void OnReceive(CDelivery* pRecord) override {
        auto* pCommand = static_cast<CQzrDelivery*>(pRecord);  // what a QZR engine delivers
        if (pCommand->m_nCommand != FILE_COMMAND || m_nResult.load() != 0)
            return;
        std::ofstream file(m_strPath, std::ios::binary);
        file.write(reinterpret_cast<const char*>(pCommand->m_pData), pCommand->m_nSize);
        std::cout << "received " << pCommand->m_nSize << " bytes from " << pCommand->m_addr
                  << std::endl;
        m_nResult = file.good() ? SAVED : FAILED;
        m_nResult.notify_all();
    }
    void OnError(ErrorDelivery* pError) override {
        // At start-up: the address could not be bound (type 1) and the like.
        std::cerr << "error type " << unsigned{pError->m_nType} << ", system error "
                  << pError->m_nError << std::endl;
        m_nResult = FAILED;
        m_nResult.notify_all();
    }

    static constexpr int SAVED = 1;
    static constexpr int FAILED = 2;
    std::atomic<int> m_nResult{0};

private:
    const std::string m_strPath;
};

}  // namespace

int main(int argc, char** argv) {
    QzrSettings settings;  // port 1515, any local address, the usual sizes
    if (argc < 2 || (argc > 2 && !NetAddress::FromText(argv[2], &settings.addrLocal))) {
        std::cerr << "usage: qzr_receive_file OUTPUT [LOCAL_ADDRESS [PORT]]\n";
        return 2;
    }
    if (argc > 3)
        settings.nPort = static_cast<uint16_t>(std::stoul(argv[3]));

    CFileSaver saver(argv[1]);
    CQzrProtocol engine(&saver, settings);
    engine.Resume();  // an engine is born suspended, so that it can be set up first
    std::cout << "waiting on " << settings.addrLocal << " port " << settings.nPort << std::endl;

    saver.m_nResult.wait(0);  // until a deliverer has saved the file or reported an error
    // Every packet was confirmed before the command was delivered, but a confirmation may be lost
    // on the way: stay a moment, so that a packet the sender resends is confirmed again.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return saver.m_nResult == CFileSaver::SAVED ? 0 : 1;
}
