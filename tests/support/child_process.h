#pragma once
// A program run as a child process by the end-to-end tests: its arguments, what it is given on
// standard input, and what it writes and returns.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class CChildProcess {
public:
    // Starts argv[0] (searched on PATH) with the rest of argv as its arguments; standard input
    // comes from strStdinPath (or /dev/null), standard output and error go to files of their
    // own under strDir. Running() is false when it could not be started.
    CChildProcess(const std::string& strDir, std::vector<std::string> argv,
                  const std::string& strStdinPath = "/dev/null")
        : m_strOut(strDir + "/out-" + std::to_string(++s_nRuns)),
          m_strErr(strDir + "/err-" + std::to_string(s_nRuns)) {
        std::vector<char*> pointers;
        for (std::string& arg : argv)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, strStdinPath.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, m_strOut.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, m_strErr.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawnp(&m_pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~CChildProcess() {
        if (m_pid > 0 && m_nStatus < 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    bool Started() const { return m_pid > 0; }

    // The exit status once the process ends within nMillis; -1 when it was still running (it is
    // then killed), did not exit normally or was never started.
    int Wait(unsigned nMillis = 60000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMillis);
        while (!Ended()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
                m_nStatus = 257;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return m_nStatus >= 0 && m_nStatus <= 255 ? m_nStatus : -1;
    }
    // Whether it has ended (or never started), without waiting.
    bool Ended() {
        int nStatus = 0;
        if (m_pid > 0 && m_nStatus < 0 && waitpid(m_pid, &nStatus, WNOHANG) == m_pid)
            m_nStatus = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 256;
        return m_pid <= 0 || m_nStatus >= 0;
    }
    void Signal(int nSignal) {
        if (m_pid > 0 && m_nStatus < 0)
            kill(m_pid, nSignal);
    }

    std::string Out() const { return ReadAll(m_strOut); }
    std::string Err() const { return ReadAll(m_strErr); }

    static std::string ReadAll(const std::string& strPath) {
        std::ifstream in(strPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    static inline int s_nRuns = 0;
    std::string m_strOut;
    std::string m_strErr;
    pid_t m_pid = -1;
    int m_nStatus = -1;
};
