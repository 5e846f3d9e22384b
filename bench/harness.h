#pragma once
// The benchmark's measuring tools: clocks, statistics, page faults, the reset of the peak memory
// mark, TCP figures, and runs in child processes that are killed when they pass their deadline.
//
// Every measured run happens in a child process forked by the single-threaded main process, so
// each run starts without threads or sockets left over from the one before, its CPU time is
// exactly what its endpoints used, and a run that hangs (a command given up, a stalled peer)
// costs only its deadline.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "qzr/foundation/net_address.h"

namespace bench {

// CLOCK_MONOTONIC in nanoseconds: one clock for every process of the machine.
int64_t NowNs();
// CPU time used so far by all threads of this process, in nanoseconds.
int64_t ProcessCpuNs();
// Minor page faults of this process so far.
uint64_t MinorFaults();
void SleepMs(unsigned nMs);

struct Summary {
    size_t n = 0;
    double dMedian = 0;
    double dP99 = 0;  // linear interpolation between the sorted samples
    double dMin = 0;
    double dMax = 0;
};
Summary Summarize(std::vector<double> samples);

// Resets the kernel's peak resident mark to the current size; false when the system refuses.
bool ResetPeakResident();

// Times a listening TCP socket of this machine had its accept queue full (TcpExt
// ListenOverflows in /proc/net/netstat); the connection then waits for a 1 s SYN retry.
uint64_t TcpListenOverflows();

// TCP connections from addr that wait in TIME-WAIT (from /proc/net/tcp): each holds a port
// that a bind to addr cannot have.
uint64_t TcpTimeWaitCount(NetAddress addr);

// Moves this process, which must not have started a thread, into the network namespace
// /run/netns/strName, so that the sockets it makes from now on live there. False with *pNote
// saying why.
bool EnterNetworkNamespace(const std::string& strName, std::string* pNote);

// A T in memory shared with the child processes forked after it was made. T must be safe to
// use from two processes: plain data and lock-free atomics.
template <class T>
class CShared {
public:
    CShared();
    ~CShared();
    CShared(const CShared&) = delete;
    CShared& operator=(const CShared&) = delete;
    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }

private:
    T* m_p;
};

void* MapShared(size_t nBytes);  // throws std::bad_alloc
void UnmapShared(void* p, size_t nBytes);

template <class T>
CShared<T>::CShared() : m_p(new (MapShared(sizeof(T))) T()) {}
template <class T>
CShared<T>::~CShared() {
    m_p->~T();
    UnmapShared(m_p, sizeof(T));
}

// A child process that runs a function and exits with its result. Forking happens before the
// caller creates any thread, so the child starts with a single thread.
class CChildProcess {
public:
    // Forks; the child calls body and ends with its result as exit status, never returning here.
    // bOwnGroup puts the child in a process group of its own, which Kill then ends whole.
    CChildProcess(const std::function<int()>& body, bool bOwnGroup);
    ~CChildProcess();  // kills the child if it still runs
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    int Pid() const { return m_pid; }
    // Waits up to nMs for the child to end; true once it has ended.
    bool Wait(unsigned nMs);
    void Kill();
    // After Wait returned true: the exit status, or -1 when a signal ended the child.
    int ExitStatus() const { return m_nExit; }
    int Signal() const { return m_nSignal; }

private:
    pid_t m_pid = -1;
    bool m_bOwnGroup;
    bool m_bEnded = false;
    int m_nExit = -1;
    int m_nSignal = 0;
};

}  // namespace bench
