#pragma once
// A re-entrant lock and its scoped guard: the thread that holds the lock may take it again.

#include <mutex>

class CCriticalSection {
public:
    void Lock() { m_mutex.lock(); }
    void Unlock() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};

// Takes the lock on construction and gives it back on destruction, unless Unlock() came first.
class CSingleLock {
public:
    explicit CSingleLock(CCriticalSection& cs) : m_cs(cs) { m_cs.Lock(); }
    ~CSingleLock() {
        if (m_bLocked)
            m_cs.Unlock();
    }
    CSingleLock(const CSingleLock&) = delete;
    CSingleLock& operator=(const CSingleLock&) = delete;

    void Lock() {
        if (!m_bLocked) {
            m_cs.Lock();
            m_bLocked = true;
        }
    }
    void Unlock() {
        if (m_bLocked) {
            m_cs.Unlock();
            m_bLocked = false;
        }
    }
    bool IsLocked() const { return m_bLocked; }

private:
    CCriticalSection& m_cs;
    bool m_bLocked = true;
};
