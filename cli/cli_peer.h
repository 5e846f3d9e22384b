#pragma once
// What both subcommands share: the engine of this peer with its log file, and the signals that
// stop the program.

#include <fstream>
#include <memory>

#include "cli/cli_arguments.h"
#include "qzr/qzr_protocol.h"

// Data bytes per packet: the demo's and every peer's that does not take the size from packets.
constexpr uint16_t CLI_PACKET_DATA = 65400;

// Blocks SIGINT and SIGTERM for the calling thread and every thread it starts afterwards, so
// that only Wait takes them. Make it first, before any engine exists.
class CStopSignals {
public:
    CStopSignals();
    // Waits up to nMillis; true when one of the signals came.
    bool Wait(unsigned nMillis);
};

struct CliPeer {
    std::ofstream log;  // declared first: it outlives the engine
    std::unique_ptr<CQzrProtocol> pEngine;
    bool bStartFailed = false;  // sockets or bind failed; the error is on its way to pReceiver
};

// Starts the engine on the arguments' address and port, resumed. When its sockets could not be
// made or bound, bStartFailed is set and the receiver gets the error shortly. False with the
// reason in *pError when the log file cannot be opened.
bool StartPeer(CReceiver* pReceiver, const CliArguments& args, const QzrTimeouts& timeouts,
               uint16_t nMaxDeliverers, CliPeer* pPeer, std::string* pError);

// Destroys the engine without dropping a command it confirmed: suspended, it takes nothing in
// and confirms nothing more while its threads deliver what waits, and it goes once that is
// delivered, or at once when a signal cuts the wait short.
void StopPeer(CliPeer* pPeer, CStopSignals* pSignals);
