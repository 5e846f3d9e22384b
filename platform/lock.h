#pragma once
// A re-entrant lock and its scoped guard: the thread that holds the lock may take it again.
//
// A lock may carry an order level. A thread may take a lock of a level only while every lock of
// a level it holds has a lower one (or it holds this lock already), so that no two threads can
// ever wait for each other's locks; locks of level 0 are left out of the order. Builds with
// assertions (the Debug builds the sanitizer runs use) check that order at every Lock and the
// owner at every AssertHeld, and stop the process with the locks concerned named; other builds
// check nothing and pay only for a call.

#include <atomic>
#include <mutex>
#include <thread>

class CCriticalSection {
public:
    // pszName names the lock where a check fails; it must outlive the lock.
    explicit CCriticalSection(int nLevel = 0, const char* pszName = "lock")
        : m_nLevel(nLevel), m_pszName(pszName) {}
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void Lock();
    void Unlock();
    // For an operation that requires the lock held: checks that the calling thread holds it.
    void AssertHeld() const;

    int Level() const { return m_nLevel; }
    const char* Name() const { return m_pszName; }

private:
    std::recursive_mutex m_mutex;
    std::atomic<std::thread::id> m_owner{};
    int m_nDepth = 0;  // written by the owner only
    const int m_nLevel;
    const char* const m_pszName;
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
