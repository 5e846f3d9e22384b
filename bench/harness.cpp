/*
 * Takes readings from kernel clocks and /proc, reduces samples to a summary, and runs work in
 * forked children. Memory from MapShared must be mapped before the fork for parent and child to
 * see the same pages. CChildProcess goes one way, from running to ended: Wait reaps the child and
 * records how it ended, Kill signals it and then relies on Wait, and the destructor calls Kill for
 * a child not yet reaped.
 */
#include "bench/harness.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

namespace {

int64_t ClockNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace

int64_t NowNs() {
    return ClockNs(CLOCK_MONOTONIC);
}

int64_t ProcessCpuNs() {
    return ClockNs(CLOCK_PROCESS_CPUTIME_ID);
}

uint64_t MinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<uint64_t>(usage.ru_minflt);
}

void SleepMs(unsigned nMs) {
    // 2500 ms becomes 2 s and 500000000 ns. When a signal interrupts the sleep, nanosleep writes
    // the remaining time back into ts, so the loop sleeps only the rest.
    timespec ts{static_cast<time_t>(nMs / 1000), static_cast<long>(nMs % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

Summary Summarize(std::vector<double> samples) {
    Summary summary;
    summary.n = samples.size();
    if (samples.empty())
        return summary;
    std::sort(samples.begin(), samples.end());
    auto quantile = [&](double q) {
        // The position may fall between two samples. For 10, 20, 30, 40 the median sits at 0.5 * 3
        // = 1.5, halfway from 20 to 30, giving 25; P99 sits at 2.97, giving 39.7. The cap on nHigh
        // keeps a single sample, or q = 1, inside the vector.
        double dPos = q * static_cast<double>(samples.size() - 1);
        size_t nLow = static_cast<size_t>(dPos);
        size_t nHigh = std::min(nLow + 1, samples.size() - 1);
        double dFraction = dPos - static_cast<double>(nLow);
        return samples[nLow] + (samples[nHigh] - samples[nLow]) * dFraction;
    };
    summary.dMedian = quantile(0.5);
    summary.dP99 = quantile(0.99);
    summary.dMin = samples.front();
    summary.dMax = samples.back();
    return summary;
}

bool ResetPeakResident() {
    std::ofstream clearRefs("/proc/self/clear_refs");
    clearRefs << "5";
    // The stream buffers the write, so a refusal by the kernel shows in good() only after the
    // flush.
    clearRefs.flush();
    return clearRefs.good();
}

uint64_t TcpListenOverflows() {
    // Pairs of lines: the field names, then their values, each led by "TcpExt:".
    std::ifstream netstat("/proc/net/netstat");
    std::string strNames, strValues;
    while (std::getline(netstat, strNames) && std::getline(netstat, strValues)) {
        if (strNames.rfind("TcpExt:", 0) != 0)
            continue;
        std::istringstream names(strNames), values(strValues);
        std::string strName;
        uint64_t nValue = 0;
        while (names >> strName && values >> nValue) {
            if (strName == "ListenOverflows")
                return nValue;
        }
    }
    return 0;
}

uint64_t TcpTimeWaitCount(NetAddress addr) {
    char szPrefix[16];
    std::snprintf(szPrefix, sizeof(szPrefix), "%08X:", addr.NetworkOrder());
    std::ifstream table("/proc/net/tcp");
    std::string strLine;
    std::getline(table, strLine);  // column titles
    uint64_t nCount = 0;
    while (std::getline(table, strLine)) {
        std::istringstream fields(strLine);
        std::string strSlot, strLocal, strRemote, strState;
        fields >> strSlot >> strLocal >> strRemote >> strState;
        // State 06 is TIME-WAIT in this table.
        if (strLocal.rfind(szPrefix, 0) == 0 && strState == "06")
            ++nCount;
    }
    return nCount;
}

bool EnterNetworkNamespace(const std::string& strName, std::string* pNote) {
    std::string strPath = "/run/netns/" + strName;
    int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *pNote = "no network namespace " + strName + ": " + std::strerror(errno);
        return false;
    }
    bool bOk = setns(fd, CLONE_NEWNET) == 0;
    if (!bOk)
        *pNote = "cannot enter network namespace " + strName + ": " + std::strerror(errno);
    close(fd);
    return bOk;
}

void* MapShared(size_t nBytes) {
    void* p = mmap(nullptr, nBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    return p;
}

void UnmapShared(void* p, size_t nBytes) {
    munmap(p, nBytes);
}

CChildProcess::CChildProcess(const std::function<int()>& body, bool bOwnGroup)
    : m_bOwnGroup(bOwnGroup) {
    // Text still buffered here would be copied into the child by fork and printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    m_pid = fork();
    if (m_pid == 0) {
        if (bOwnGroup)
            setpgid(0, 0);
        int nResult = body();
        std::fflush(stdout);
        std::fflush(stderr);
        // Endpoints are torn down by body; what remains (detached threads) goes with _exit.
        _exit(nResult);
    }
    if (m_pid > 0 && bOwnGroup)
        setpgid(m_pid, m_pid);  // both sides set it, so Kill never races the child's own call
}

CChildProcess::~CChildProcess() {
    if (m_pid > 0 && !m_bEnded) {
        Kill();
    }
}

bool CChildProcess::Wait(unsigned nMs) {
    if (m_pid <= 0 || m_bEnded)
        return true;
    int64_t nDeadline = NowNs() + int64_t{nMs} * 1000000;
    for (;;) {
        int nStatus = 0;
        pid_t pid = waitpid(m_pid, &nStatus, WNOHANG);
        // Reaping happens once: m_bEnded stops later calls from waiting on a pid the system may
        // have given to another process.
        if (pid == m_pid) {
            m_bEnded = true;
            if (WIFEXITED(nStatus))
                m_nExit = WEXITSTATUS(nStatus);
            else if (WIFSIGNALED(nStatus))
                m_nSignal = WTERMSIG(nStatus);
            return true;
        }
        if (pid < 0) {
            m_bEnded = true;
            return true;
        }
        // Checked after waitpid, so even Wait(0) notices a child that has already ended.
        if (NowNs() >= nDeadline)
            return false;
        SleepMs(2);
    }
}

void CChildProcess::Kill() {
    // This guard also protects other processes: after a failed fork m_pid is -1, and kill with -1
    // would signal every process it may reach.
    if (m_pid <= 0 || m_bEnded)
        return;
    kill(m_bOwnGroup ? -m_pid : m_pid, SIGKILL);
    // SIGKILL takes effect asynchronously; waiting reaps the child and records its signal.
    Wait(5000);
}

}  // namespace bench
