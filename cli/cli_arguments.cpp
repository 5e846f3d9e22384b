/*
 * Turns the arguments of the qzr program into a CliArguments and holds its help text.
 * ParseArguments walks argv once from left to right; the word listen or send, once met, decides
 * which later options are accepted. Numbers and option lists go through strict helpers that refuse
 * a value rather than use part of it. What can only be judged from the whole line, such as a
 * missing destination, is checked after the loop. Errors are returned as false with a message in
 * *pError; nothing here prints them or exits.
 */
#include "cli/cli_arguments.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <ostream>
#include <string_view>

#include "qzr/qzr_header.h"

namespace {

// Parses decimal digits into an unsigned type, both bounds included. The digits are read as 64
// bits and narrowed only after the range check, so 65537 for a 16-bit port is refused instead of
// wrapping to 1. *pValue is left alone on failure.
template <class Number>
bool ParseNumber(std::string_view text, Number nLow, Number nHigh, Number* pValue) {
    uint64_t nValue = 0;
    auto [pEnd, error] = std::from_chars(text.data(), text.data() + text.size(), nValue);
    // Requiring pEnd at the end of the text refuses trailing characters, as in "80x". A sign or a
    // leading space already fails in from_chars, and so does a number beyond 64 bits.
    if (error != std::errc() || pEnd != text.data() + text.size() || text.empty() ||
        nValue < uint64_t{nLow} || nValue > uint64_t{nHigh})
        return false;
    *pValue = static_cast<Number>(nValue);
    return true;
}

// Compares without regard to case, so "noresend" matches NoResend. The casts matter: std::tolower
// is undefined for a negative char other than EOF, which a byte above 127 can be where char is
// signed.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A comma-separated list of option names, or one number. StartSession is the engine's own.
bool ParseOptions(std::string_view text, uint8_t* pOptions) {
    // A leading digit selects the numeric form for the whole text, so numbers and names cannot be
    // mixed. Names have no way to ask for StartSession, being absent from the table below; a
    // number must be tested for its bit.
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])))
        return ParseNumber<uint8_t>(text, 0, 255, pOptions) && !(*pOptions & StartSession);
    const struct {
        const char* pszName;
        uint8_t nBit;
    } names[] = {{"DelAfterError", DelAfterError},
                 {"NoResend", NoResend},
                 {"UniqueCmd", UniqueCmd},
                 {"Broadcast", Broadcast}};
    uint8_t nOptions = 0;
    // Takes one name per pass and ORs in its bit, so order and repeats make no difference. Empty
    // text gives 0. Spaces are not trimmed, and an empty name before a comma is refused, while a
    // single comma at the very end just leaves nothing more to read.
    while (!text.empty()) {
        size_t nComma = text.find(',');
        std::string_view name = text.substr(0, nComma);
        bool bFound = false;
        for (const auto& known : names)
            if (SameName(name, known.pszName)) {
                nOptions = static_cast<uint8_t>(nOptions | known.nBit);
                bFound = true;
            }
        if (!bFound)
            return false;
        text = nComma == std::string_view::npos ? std::string_view() : text.substr(nComma + 1);
    }
    *pOptions = nOptions;
    return true;
}

}  // namespace

// On false, *pArguments may already hold the values read before the error, so the caller should
// use it only after true. An option given twice keeps its last value, except for the data source
// of send, which may be given once.
bool ParseArguments(int argc, char** argv, CliArguments* pArguments, std::string* pError) {
    CliArguments& args = *pArguments;
    bool bDestination = false;
    for (int i = 1; i < argc; ++i) {
        std::string strArg = argv[i];
        // The value of an option that takes one.
        auto value = [&](std::string* pValue) {
            if (i + 1 >= argc) {
                *pError = strArg + " needs a value";
                return false;
            }
            *pValue = argv[++i];
            return true;
        };
        std::string strValue;
        // Returns false in every case, so a branch can set the message and leave with a single
        // return.
        auto bad = [&](const char* pszWhat) {
            *pError = "bad " + strArg + " '" + strValue + "': " + pszWhat;
            return false;
        };
        if (strArg == "--help" || strArg == "-h") {
            args.bHelp = true;
        } else if (strArg == "--version") {
            args.bVersion = true;
        } else if (strArg == "--local") {
            if (!value(&strValue))
                return false;
            if (!NetAddress::FromText(strValue, &args.local))
                return bad("an IPv4 address is expected");
        } else if (strArg == "--port") {
            if (!value(&strValue))
                return false;
            if (!ParseNumber<uint16_t>(strValue, 1, 65535, &args.nPort))
                return bad("1 to 65535");
        } else if (strArg == "--json") {
            args.bJson = true;
        } else if (strArg == "--log") {
            if (!value(&args.strLog))
                return false;
        } else if (strArg == "--save" && args.strCommand == "listen") {
            if (!value(&args.strSaveDir))
                return false;
        } else if (strArg == "--count" && args.strCommand == "listen") {
            if (!value(&strValue))
                return false;
            if (!ParseNumber<uint64_t>(strValue, 1, std::numeric_limits<uint64_t>::max(),
                                       &args.nCount))
                return bad("a number from 1 is expected");
        } else if ((strArg == "--text" || strArg == "--file" || strArg == "-") &&
                   args.strCommand == "send") {
            // The source is recorded before its value is read and never reset, so any second one
            // is refused, even the same option again.
            if (args.source != QzrSource::None) {
                *pError = "give one of --text, --file and -";
                return false;
            }
            if (strArg == "-") {
                args.source = QzrSource::Stdin;
            } else if (strArg == "--text") {
                args.source = QzrSource::Text;
                if (!value(&args.strText))
                    return false;
            } else {
                args.source = QzrSource::File;
                if (!value(&args.strFile))
                    return false;
            }
        } else if (strArg == "--command" && args.strCommand == "send") {
            if (!value(&strValue))
                return false;
            // The upper bound keeps the code below QZR_CONFIRMATION; the message spells the limit
            // out as a number and must follow if that constant changes.
            if (!ParseNumber<uint16_t>(strValue, 0, QZR_CONFIRMATION - 1, &args.nCommand))
                return bad("0 to 32767");
            // Needed because 0 is a valid code: the value alone cannot tell "--command 0" from no
            // option at all.
            args.bCommandGiven = true;
        } else if (strArg == "--options" && args.strCommand == "send") {
            if (!value(&strValue))
                return false;
            if (!ParseOptions(strValue, &args.nOptions))
                return bad("DelAfterError, NoResend, UniqueCmd, Broadcast, or a number");
        } else if (strArg == "--timeout" && args.strCommand == "send") {
            if (!value(&strValue))
                return false;
            if (!ParseNumber<uint32_t>(strValue, 1, 60000, &args.nTimeout))
                return bad("1 to 60000 milliseconds");
        } else if ((strArg == "--progress" || strArg == "--no-progress") &&
                   args.strCommand == "send") {
            args.progress =
                strArg == "--progress" ? QzrProgressMode::Always : QzrProgressMode::Never;
        } else if (strArg == "--stats" && args.strCommand == "send") {
            args.bStats = true;
        } else if (strArg == "--fixed-packets" && args.strCommand == "send") {
            args.bFixedPackets = true;
        } else if (strArg.size() > 1 && strArg[0] == '-') {
            *pError = "unknown option " + strArg +
                      (args.strCommand.empty() ? "" : " for " + args.strCommand);
            return false;
        } else if (args.strCommand.empty()) {
            if (strArg != "listen" && strArg != "send") {
                *pError = "unknown command " + strArg;
                return false;
            }
            args.strCommand = strArg;
        } else if (args.strCommand == "send" && !bDestination) {
            strValue = strArg;
            if (!NetAddress::FromText(strArg, &args.destination)) {
                *pError = "bad destination '" + strArg + "': an IPv4 address is expected";
                return false;
            }
            bDestination = true;
        } else {
            *pError = "unexpected argument " + strArg;
            return false;
        }
    }
    // Help and version need no command, so the completeness checks are skipped. The loop has still
    // read everything, so "--help --bogus" is an error.
    if (args.bHelp || args.bVersion)
        return true;
    if (args.strCommand.empty()) {
        *pError = "no command: listen or send";
        return false;
    }
    if (args.strCommand == "send") {
        if (!bDestination) {
            *pError = "send needs a destination address";
            return false;
        }
        if (args.source == QzrSource::None) {
            *pError = "send needs --text, --file or -";
            return false;
        }
        // Waits until here because --command may come before or after the source. Text defaults to
        // 0, a file or standard input to 1; "--file F --command 0" keeps its 0.
        if (!args.bCommandGiven)
            args.nCommand = args.source == QzrSource::Text ? 0 : 1;
    }
    return true;
}

// The defaults and limits in this text are written by hand, so a change to the parser above, such
// as a new option or range, has to be repeated here. The raw string is printed exactly as laid
// out, line breaks and indentation included.
void WriteUsage(std::ostream& os) {
    os << R"(Usage:
  qzr listen [--local ADDR] [--port N] [--save DIR] [--count N] [--json] [--log FILE]
  qzr send ADDR (--text TEXT | --file FILE | -) [--command N] [--options LIST]
           [--local ADDR] [--port N] [--timeout MS] [--progress | --no-progress]
           [--stats] [--fixed-packets] [--json] [--log FILE]
  qzr --help | --version

A peer of QZR, reliable commands over UDP. Every peer sends to and receives on the same port
(1515 unless --port), so two peers on one host need an address each (--local).

listen   Prints one line per received command and per error (JSON lines with --json) until
         stopped by SIGINT or SIGTERM; every command it confirmed is printed before it exits
         (a second signal: at once).
  --local ADDR    the local IPv4 address to receive on (all of them by default)
  --port N        the port of every peer (1515)
  --save DIR      writes each received command's data to DIR/ADDR-COMMAND-N.bin
  --count N       stops after N received commands (and those confirmed meanwhile)
  --json          one JSON object per line instead of text
  --log FILE      the engine's log lines, for debugging

send     Sends one command to ADDR and waits until it is confirmed or given up.
  --text TEXT     the text and a terminating zero byte, command 0 by default
  --file FILE     the file's bytes, command 1 by default
  -               the bytes of standard input, command 1 by default
  --command N     the command code, 0 to 32767
  --options LIST  comma-separated: DelAfterError, NoResend, UniqueCmd, Broadcast; or a number
  --timeout MS    the time-out before a round trip is measured (100); a silent peer is given
                  up after about 255 of them
  --progress      a progress bar on standard error even when it is not a terminal (shown on a
                  terminal for commands of more than one packet); --no-progress: never
  --stats         the destination's figures afterwards: round trip, time-out, window, bytes
                  in flight, retransmissions, losses
  --fixed-packets packets of 65400 data bytes whatever the path, for peers that are not of
                  this engine (by default a command is cut into packets that fit the route)

Exit status:
  0    confirmed (send); stopped by a signal or after --count (listen)
  1    send: the command was given up without confirmation
  2    the sockets could not be made or bound (is another peer on the address and port?), or
       a packet could not be sent
  64   the command line is wrong
  66   send: the file cannot be read
  73   listen: the --save folder cannot be written
  130  send: stopped by a signal before the outcome
)";
}
