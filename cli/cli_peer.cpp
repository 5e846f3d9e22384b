#include "cli/cli_peer.h"

#include <signal.h>

#include <cerrno>
#include <ctime>

namespace {

// How often the wait for the last deliveries looks for a signal.
constexpr uint32_t DRAIN_LOOK_MILLIS = 50;

sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

CStopSignals::CStopSignals() {
    sigset_t set = StopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool CStopSignals::Wait(unsigned nMillis) {
    sigset_t set = StopSet();
    // The nanoseconds must stay below one billion: 1500 ms becomes 1 s and 500000000 ns.
    timespec wait{static_cast<time_t>(nMillis / 1000), static_cast<long>(nMillis % 1000) * 1000000};
    // A signal taken here is used up. Time-out and interruption both give -1, so false may come
    // early.
    return sigtimedwait(&set, nullptr, &wait) > 0;
}

bool StartPeer(CReceiver* pReceiver, const CliArguments& args, const QzrTimeouts& timeouts,
               uint16_t nMaxDeliverers, CliPeer* pPeer, std::string* pError) {
    if (!args.strLog.empty()) {
        pPeer->log.open(args.strLog, std::ios::out | std::ios::app);
        if (!pPeer->log) {
            *pError = "cannot open the log file " + args.strLog;
            return false;
        }
    }
    pPeer->pEngine = std::make_unique<CQzrProtocol>(pReceiver, args.nPort, 1, &timeouts,
                                                    args.strLog.empty() ? nullptr : &pPeer->log,
                                                    CLI_PACKET_DATA, nMaxDeliverers, args.local);
    // Known at once: the error itself reaches the receiver only when a thread of the engine
    // delivers it, perhaps before a look at what waits for delivery, perhaps after.
    pPeer->bStartFailed = !pPeer->pEngine->IsStarted();
    pPeer->pEngine->Resume();
    return true;
}

void StopPeer(CliPeer* pPeer, CStopSignals* pSignals) {
    CQzrProtocol& engine = *pPeer->pEngine;
    engine.Suspend();
    while (!engine.WaitForDeliveries(DRAIN_LOOK_MILLIS) && !pSignals->Wait(0)) {
    }
    pPeer->pEngine.reset();
}
