#pragma once
// A one-way stop request that also wakes every thread waiting on it: the flag is polled as a
// plain atomic, and the waits of the socket layer and SleepFor end as soon as it is set.

#include <atomic>

class CStopSignal {
public:
    CStopSignal();
    ~CStopSignal();
    CStopSignal(const CStopSignal&) = delete;
    CStopSignal& operator=(const CStopSignal&) = delete;

    // Safe to call from any thread, any number of times.
    void Set();
    bool IsSet() const { return m_bSet.load(std::memory_order_acquire); }

    // Sleeps up to nMilliseconds; returns true when the stop was requested before or meanwhile.
    bool SleepFor(unsigned nMilliseconds) const;

    // Readable descriptor once the stop is requested, for waits on several descriptors.
    int WaitHandle() const { return m_fdWake; }

private:
    std::atomic<bool> m_bSet{false};
    int m_fdWake;
};
