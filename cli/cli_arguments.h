#pragma once
// The qzr program's command line: what each subcommand was asked to do, and its usage text.

#include <cstdint>
#include <iosfwd>
#include <string>

#include "qzr/foundation/net_address.h"

enum class QzrSource { None, Text, File, Stdin };
enum class QzrProgressMode { Auto, Always, Never };

struct CliArguments {
    std::string strCommand;  // "listen" or "send"; empty with --help or --version alone
    bool bHelp = false;
    bool bVersion = false;

    // Both subcommands.
    NetAddress local = NetAddress::Any();
    uint16_t nPort = 1515;
    bool bJson = false;
    std::string strLog;  // the engine's log lines go to this file

    // listen
    std::string strSaveDir;
    uint64_t nCount = 0;  // deliveries after which to stop; 0 for none

    // send
    NetAddress destination;
    QzrSource source = QzrSource::None;
    std::string strText;
    std::string strFile;
    uint16_t nCommand = 0;
    bool bCommandGiven = false;
    uint8_t nOptions = 0;
    uint32_t nTimeout = 100;  // ms before the first round trip is measured
    QzrProgressMode progress = QzrProgressMode::Auto;
    bool bStats = false;
    bool bFixedPackets = false;
};

// Fills *pArguments from argv; false with the reason in *pError when the line is wrong.
bool ParseArguments(int argc, char** argv, CliArguments* pArguments, std::string* pError);

void WriteUsage(std::ostream& os);
