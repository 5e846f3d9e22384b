#pragma once
// qzr send: one command to one peer, followed until it is confirmed or given up.

#include "cli/cli_arguments.h"

// Returns the exit status.
int RunSend(const CliArguments& args);
