#include "cli/send_command.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "cli/cli_peer.h"
#include "cli/exit_codes.h"
#include "cli/figures_text.h"
#include "cli/progress_bar.h"
#include "cli/text_form.h"

namespace {

// How often the progress bar is redrawn, and the wait for a start-up error.
constexpr unsigned POLL_MILLIS = 100;

// Learns the outcome of the one command: its notice, or an error about it or about the engine.
class CSendReceiver : public CReceiver {
public:
    // The engine receives on the port while it sends, so commands from peers may arrive. They are
    // dropped here.
    void OnReceive(CDelivery*) override {}
    void OnError(ErrorDelivery* pError) override { Finish(*pError); }
    void OnConfirmed(ConfirmedDelivery* pNotice) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_notice) {
            // Copied, because RunSend reads it later from another thread.
            m_notice.emplace(*pNotice);
            m_cv.notify_all();
        }
    }

    // Waits up to nMillis for an outcome; true when there is one.
    bool Wait(unsigned nMillis) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition is tested before sleeping and after each wake-up, so an outcome that came
        // before the call is not missed and a spurious wake-up is not taken for one.
        return m_cv.wait_for(lock, std::chrono::milliseconds(nMillis),
                             [this] { return m_notice || m_error; });
    }
    std::optional<ConfirmedDelivery> Notice() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notice;
    }
    std::optional<ErrorDelivery> Error() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_error;
    }

private:
    void Finish(const ErrorDelivery& error) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only the first error is kept and reported.
        if (!m_error) {
            m_error.emplace(error);
            m_cv.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::optional<ConfirmedDelivery> m_notice;
    std::optional<ErrorDelivery> m_error;
};

// The command's buffer, laid out for the engine; null with the reason in *pError.
CDataBuffer* MakeBuffer(const CliArguments& args, std::string* pError) {
    try {
        // The buffer reads the file itself, and its failures arrive as the exceptions caught
        // below. Text and standard input are gathered in a string first, as their size must be
        // known before the buffer is made.
        if (args.source == QzrSource::File)
            return new CDataBuffer(args.strFile, 0, true, QZR_HEADER_SIZE, CLI_PACKET_DATA);
        std::string strData;
        if (args.source == QzrSource::Text) {
            strData = args.strText;
            // "hi" is thus sent as 3 bytes, and an empty text as 1.
            strData.push_back('\0');
        } else {
            strData.assign(std::istreambuf_iterator<char>(std::cin),
                           std::istreambuf_iterator<char>());
            if (std::cin.bad()) {
                *pError = "standard input: " + SystemErrorText(errno);
                return nullptr;
            }
        }
        // The size has to fit a uint32_t: 4294967295 bytes pass, while one more would wrap to 0 in
        // the cast below.
        if (strData.size() > UINT32_MAX) {
            *pError = "more than 4 GiB - 1 bytes";
            return nullptr;
        }
        auto nSize = static_cast<uint32_t>(strData.size());
        auto* pBuffer = new CDataBuffer(nSize, true, QZR_HEADER_SIZE, CLI_PACKET_DATA);
        pBuffer->Write(strData.data(), nSize, true, 0);
        // The caller owns the buffer from here on.
        return pBuffer;
    } catch (const CFileError& error) {
        *pError = error.what();
    } catch (const std::length_error&) {
        *pError = "more than 4 GiB - 1 bytes";
    } catch (const std::bad_alloc&) {
        *pError = "not enough memory";
    }
    return nullptr;
}

// JSON goes to standard output, where a program reads the other events, and text goes to standard
// error. nTicket is 0 for an error of the start-up, when nothing has been sent yet.
void ReportError(const ErrorDelivery& error, uint64_t nTicket, bool bJson) {
    if (bJson) {
        std::cout << "{\"event\":\"error\",\"time\":" << JsonString(error.m_szTime)
                  << ",\"type\":" << unsigned{error.m_nType}
                  << ",\"name\":" << JsonString(ErrorName(error.m_nType))
                  << ",\"ticket\":" << nTicket << ",\"command\":" << error.m_nCommand
                  << ",\"code\":" << error.m_nError
                  << ",\"peer\":" << JsonString(AddressText(error.m_addr)) << "}" << std::endl;
        return;
    }
    std::cerr << "qzr: " << ErrorName(error.m_nType) << ": " << ErrorMeaning(error.m_nType);
    if (error.m_nType == NETERR_UNDELIVERED || error.m_nType == NETERR_SEND)
        std::cerr << ", command " << error.m_nCommand << " to " << error.m_addr;
    // A give-up's code is whatever the system said last: it means nothing.
    if (error.m_nType != NETERR_UNDELIVERED)
        std::cerr << " (" << SystemErrorText(error.m_nError) << ")";
    if (error.m_nType == NETERR_BIND)
        std::cerr << "; is another peer on this address and port? Give each its own with --local";
    std::cerr << std::endl;
}

void ReportConfirmed(const ConfirmedDelivery& notice, double dSeconds, bool bJson) {
    char szSeconds[32];
    // Formatted apart from the stream, so that cout's own settings stay as they are and both forms
    // show the same digits.
    std::snprintf(szSeconds, sizeof(szSeconds), "%.3f", dSeconds);
    if (bJson) {
        std::cout << "{\"event\":\"confirmed\",\"time\":" << JsonString(notice.m_szTime)
                  << ",\"ticket\":" << notice.m_nTicket << ",\"command\":" << notice.m_nCommand
                  << ",\"size\":" << notice.m_nSize << ",\"packets\":" << notice.m_nPackets
                  << ",\"to\":" << JsonString(AddressText(notice.m_addr))
                  << ",\"seconds\":" << szSeconds << "}" << std::endl;
        return;
    }
    std::cout << "confirmed: command " << notice.m_nCommand << ", " << notice.m_nSize
              << " bytes in " << notice.m_nPackets << " packets to " << notice.m_addr << " after "
              << szSeconds << " s" << std::endl;
}

}  // namespace

int RunSend(const CliArguments& args) {
    std::string strError;
    CDataBuffer* pBuffer = MakeBuffer(args, &strError);
    if (!pBuffer) {
        std::cerr << "qzr: cannot read " << (args.source == QzrSource::File ? "" : "the data: ")
                  << strError << "\n";
        return QZR_EXIT_NO_INPUT;
    }
    std::unique_ptr<CDataBuffer> pOwned(pBuffer);
    CStopSignals signals;
    CSendReceiver receiver;
    QzrTimeouts timeouts;
    timeouts.nDefaultTimeout = args.nTimeout;
    CliPeer peer;
    if (!StartPeer(&receiver, args, timeouts, 2, &peer, &strError)) {
        std::cerr << "qzr: " << strError << "\n";
        return QZR_EXIT_USAGE;
    }
    if (peer.bStartFailed) {
        while (!receiver.Wait(POLL_MILLIS) && !signals.Wait(0)) {
        }
        if (std::optional<ErrorDelivery> error = receiver.Error())
            ReportError(*error, 0, args.bJson);
        return QZR_EXIT_NETWORK;
    }
    CQzrProtocol& engine = *peer.pEngine;
    engine.SetPeersOfThisEngine(!args.bFixedPackets);
    const uint64_t nBytes = pBuffer->m_nDataSize;
    const bool bBar = args.progress == QzrProgressMode::Always ||
                      (args.progress == QzrProgressMode::Auto && isatty(STDERR_FILENO) &&
                       nBytes > CLI_PACKET_DATA);
    auto start = std::chrono::steady_clock::now();
    uint64_t nTicket = 0;
    // A failed first transmission is not kept: the error says at once what went wrong.
    engine.Send(pOwned.release(), args.nCommand, args.destination, args.nOptions, false, nTicket);
    std::optional<CProgressBar> bar;
    if (bBar)
        bar.emplace(stderr);
    uint64_t nConfirmed = 0;
    bool bInterrupted = false;
    while (!receiver.Wait(POLL_MILLIS)) {
        if (signals.Wait(0)) {
            bInterrupted = true;
            break;
        }
        QzrProgress progress;
        if (bar && engine.GetProgress(nTicket, &progress)) {
            nConfirmed = progress.nConfirmedBytes;
            bar->Update(nConfirmed, nBytes);
        }
    }
    double dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::optional<ConfirmedDelivery> notice = receiver.Notice();
    if (bar)
        bar->Finish(notice ? nBytes : nConfirmed, nBytes);
    int nExit = QZR_EXIT_OK;
    if (notice) {
        ReportConfirmed(*notice, dSeconds, args.bJson);
    } else if (std::optional<ErrorDelivery> error = receiver.Error()) {
        ReportError(*error, nTicket, args.bJson);
        nExit = error->m_nType == NETERR_UNDELIVERED ? QZR_EXIT_GIVEN_UP : QZR_EXIT_NETWORK;
    } else if (bInterrupted) {
        std::cerr << "qzr: interrupted before the command was confirmed\n";
        nExit = QZR_EXIT_INTERRUPTED;
    }
    QzrPeerFigures figures;
    NetAddress key = (args.nOptions & Broadcast) ? NetAddress::Broadcast() : args.destination;
    if (args.bStats && engine.GetPeerFigures(key, &figures))
        WriteFigures(std::cout, figures, args.bJson);
    StopPeer(&peer, &signals);
    return nExit;
}
