#pragma once
// The qzr program (the target qzr_cli, whose path the test target defines as QZR_CLI_PATH) run
// as a child process.

#include <string>
#include <utility>
#include <vector>

#include "child_process.h"

class CQzrProcess : public CChildProcess {
public:
    CQzrProcess(const std::string& strDir, std::vector<std::string> args,
                const std::string& strStdinPath = "/dev/null")
        : CChildProcess(strDir, WithProgram(std::move(args)), strStdinPath) {}

private:
    static std::vector<std::string> WithProgram(std::vector<std::string> args) {
        args.insert(args.begin(), QZR_CLI_PATH);
        return args;
    }
};
