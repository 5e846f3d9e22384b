#include "qzr/platform/lock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

#ifndef NDEBUG
// The locks of a level the calling thread holds, in the order it took them.
thread_local std::vector<const CCriticalSection*> t_held;

[[noreturn]] void LockFault(const char* pszWhat, const CCriticalSection& cs,
                            const CCriticalSection* pOther) {
    std::fprintf(stderr, "lock order: %s %s (level %d)", pszWhat, cs.Name(), cs.Level());
    if (pOther)
        std::fprintf(stderr, " while holding %s (level %d)", pOther->Name(), pOther->Level());
    std::fprintf(stderr, "\n");
    std::abort();
}
#endif

}  // namespace

void CCriticalSection::Lock() {
    std::thread::id self = std::this_thread::get_id();
    if (m_owner.load(std::memory_order_relaxed) == self) {
        m_mutex.lock();
        ++m_nDepth;
        return;
    }
#ifndef NDEBUG
    if (m_nLevel != 0)
        for (const CCriticalSection* pHeld : t_held)
            if (pHeld->m_nLevel >= m_nLevel)
                LockFault("taking", *this, pHeld);
#endif
    m_mutex.lock();
    m_owner.store(self, std::memory_order_relaxed);
    m_nDepth = 1;
#ifndef NDEBUG
    if (m_nLevel != 0)
        t_held.push_back(this);
#endif
}

void CCriticalSection::Unlock() {
    if (--m_nDepth == 0) {
        m_owner.store(std::thread::id(), std::memory_order_relaxed);
#ifndef NDEBUG
        auto it = std::find(t_held.rbegin(), t_held.rend(), this);
        if (it != t_held.rend())
            t_held.erase(std::next(it).base());
#endif
    }
    m_mutex.unlock();
}

void CCriticalSection::AssertHeld() const {
#ifndef NDEBUG
    if (m_owner.load(std::memory_order_relaxed) != std::this_thread::get_id())
        LockFault("not holding", *this, nullptr);
#endif
}
