#pragma once
// qzr listen: receives commands and errors and reports each on one line, saving the data when
// asked.

#include "cli/cli_arguments.h"

// Runs until a stop signal or --count deliveries; returns the exit status.
int RunListen(const CliArguments& args);
