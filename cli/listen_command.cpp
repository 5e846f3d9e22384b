#include "cli/listen_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "cli/cli_peer.h"
#include "cli/exit_codes.h"
#include "cli/text_form.h"
#include "qzr/foundation/time_stamp.h"

namespace {

constexpr uint16_t COMMAND_TEXT = 0;

// Writes nSize bytes to a new file DIR/ADDR-COMMAND-N.bin, N the first number not taken yet.
// Gives the path, or an empty one with the reason in *pError.
std::string SaveData(const std::string& strDir, const CQzrDelivery& delivery, std::string* pError) {
    for (unsigned n = 1;; ++n) {
        std::string strPath = strDir + "/" + AddressText(delivery.m_addr) + "-" +
                              std::to_string(delivery.m_nCommand) + "-" + std::to_string(n) +
                              ".bin";
        // O_EXCL makes the test for an existing file and its creation one step, so two listeners
        // saving into one folder cannot take the same name. With -1 and -2 present, the third try
        // creates -3.
        int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            *pError = strPath + ": " + SystemErrorText(errno);
            return {};
        }
        auto nLeft = static_cast<size_t>(delivery.m_nSize);
        const uint8_t* pData = delivery.m_pData;
        while (nLeft > 0) {
            // write may take less than it was given, so the loop moves on by what was written. A
            // delivery of 0 bytes skips the loop and leaves an empty file.
            ssize_t nWritten = write(fd, pData, nLeft);
            if (nWritten < 0 && errno == EINTR)
                continue;
            if (nWritten <= 0) {
                *pError = strPath + ": " + SystemErrorText(errno);
                // Closed only after the reason has been put into words, because close may change
                // errno.
                close(fd);
                return {};
            }
            pData += nWritten;
            nLeft -= static_cast<size_t>(nWritten);
        }
        // Some file systems report a failed write only at close, so the data does not count as
        // saved before this succeeds.
        if (close(fd) != 0) {
            *pError = strPath + ": " + SystemErrorText(errno);
            return {};
        }
        return strPath;
    }
}

class CListenReceiver : public CReceiver {
public:
    explicit CListenReceiver(const CliArguments& args) : m_args(args) {}

    void OnReceive(CDelivery* pRecord) override {
        // A record of another kind is neither printed nor counted.
        auto* pDelivery = dynamic_cast<CQzrDelivery*>(pRecord);
        if (!pDelivery)
            return;
        char szTime[24];
        MakeTimeStamp(szTime);
        // At most one of these two gets filled, and without --save both stay empty. A failed save
        // does not hide the command: its line carries the reason and it still counts.
        std::string strSaved;
        std::string strSaveError;
        if (!m_args.strSaveDir.empty())
            strSaved = SaveData(m_args.strSaveDir, *pDelivery, &strSaveError);
        auto nSize = static_cast<size_t>(pDelivery->m_nSize);
        bool bText = pDelivery->m_nCommand == COMMAND_TEXT;
        std::ostringstream line;
        if (m_args.bJson) {
            line << "{\"event\":\"command\",\"time\":" << JsonString(szTime)
                 << ",\"from\":" << JsonString(AddressText(pDelivery->m_addr))
                 << ",\"command\":" << pDelivery->m_nCommand << ",\"size\":" << nSize;
            if (bText)
                line << ",\"text\":" << JsonString(TextOf(pDelivery->m_pData, nSize));
            if (!strSaved.empty())
                line << ",\"saved\":" << JsonString(strSaved);
            if (!strSaveError.empty())
                line << ",\"save_error\":" << JsonString(strSaveError);
            line << "}";
        } else {
            line << szTime << " command " << pDelivery->m_nCommand << " from " << pDelivery->m_addr
                 << ", " << nSize << " bytes";
            if (!strSaved.empty())
                line << ", saved as " << strSaved;
            if (!strSaveError.empty())
                line << ", not saved: " << strSaveError;
            if (bText)
                line << ": " << EscapeText(TextOf(pDelivery->m_pData, nSize));
        }
        Print(line.str());
        // Counted after printing, so that RunListen cannot stop on --count before this line is
        // out.
        m_nCommands.fetch_add(1);
    }

    void OnError(ErrorDelivery* pError) override {
        std::ostringstream line;
        if (m_args.bJson) {
            line << "{\"event\":\"error\",\"time\":" << JsonString(pError->m_szTime)
                 << ",\"type\":" << unsigned{pError->m_nType}
                 << ",\"name\":" << JsonString(ErrorName(pError->m_nType))
                 << ",\"command\":" << pError->m_nCommand << ",\"code\":" << pError->m_nError
                 << ",\"peer\":" << JsonString(AddressText(pError->m_addr)) << "}";
        } else {
            line << pError->m_szTime << " error " << ErrorName(pError->m_nType) << " ("
                 << ErrorMeaning(pError->m_nType) << ") concerning " << pError->m_addr
                 << ", system error " << pError->m_nError << ": "
                 << SystemErrorText(pError->m_nError);
        }
        Print(line.str());
        m_nErrors.fetch_add(1);
    }

    uint64_t CommandCount() const { return m_nCommands.load(); }
    uint64_t ErrorCount() const { return m_nErrors.load(); }

private:
    void Print(const std::string& strLine) {
        // Keeps a line whole should two callbacks overlap. The flush passes each line on at once
        // even when the output is a pipe.
        std::lock_guard<std::mutex> lock(m_mutexOut);
        std::cout << strLine << std::endl;
    }

    // Held by reference: the arguments must outlive the receiver.
    const CliArguments& m_args;
    std::mutex m_mutexOut;
    std::atomic<uint64_t> m_nCommands{0};
    std::atomic<uint64_t> m_nErrors{0};
};

}  // namespace

int RunListen(const CliArguments& args) {
    if (!args.strSaveDir.empty() && access(args.strSaveDir.c_str(), W_OK | X_OK) != 0) {
        std::cerr << "qzr: cannot save into " << args.strSaveDir << ": " << SystemErrorText(errno)
                  << "\n";
        return QZR_EXIT_CANNOT_SAVE;
    }
    CStopSignals signals;
    CListenReceiver receiver(args);
    CliPeer peer;
    std::string strError;
    // One deliverer: commands are reported in the order they were completed.
    if (!StartPeer(&receiver, args, QzrTimeouts{}, 1, &peer, &strError)) {
        std::cerr << "qzr: " << strError << "\n";
        return QZR_EXIT_USAGE;
    }
    if (peer.bStartFailed) {
        while (receiver.ErrorCount() == 0 && !signals.Wait(10)) {
        }
        return QZR_EXIT_NETWORK;
    }
    if (!args.bJson)
        std::cout << "listening on " << args.local << " port " << args.nPort << std::endl;
    while (!signals.Wait(50)) {
        if (args.nCount && receiver.CommandCount() >= args.nCount)
            break;
    }
    // Commands beyond the count that were confirmed meanwhile are printed too: their senders
    // count them as arrived.
    StopPeer(&peer, &signals);
    return QZR_EXIT_OK;
}
