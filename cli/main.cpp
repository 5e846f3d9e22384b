// qzr, a command-line peer of QZR: listen for commands, or send one and wait for its outcome.

#include <iostream>
#include <string>

#include "cli/cli_arguments.h"
#include "cli/exit_codes.h"
#include "cli/listen_command.h"
#include "cli/send_command.h"

int main(int argc, char** argv) {
    CliArguments args;
    std::string strError;
    if (!ParseArguments(argc, argv, &args, &strError)) {
        std::cerr << "qzr: " << strError << "\nTry 'qzr --help'.\n";
        return QZR_EXIT_USAGE;
    }
    if (args.bHelp) {
        WriteUsage(std::cout);
        return QZR_EXIT_OK;
    }
    if (args.bVersion) {
        std::cout << "qzr " << QZR_VERSION << "\n";
        return QZR_EXIT_OK;
    }
    return args.strCommand == "listen" ? RunListen(args) : RunSend(args);
}
