#include "qzr/platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it with EINVAL
#endif

namespace platform {

uint8_t* AllocateBlock(size_t nBytes) {
    return static_cast<uint8_t*>(std::malloc(nBytes ? nBytes : 1));
}

void FreeBlock(uint8_t* pBlock) {
    std::free(pBlock);
}

CFaultAhead::~CFaultAhead() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
    }
    m_cvWork.notify_all();
    for (std::thread& thread : m_threads)
        thread.join();
}

void CFaultAhead::Request(uint8_t* pBlock, size_t nFilled, size_t nEnd) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bUnsupported || m_bStop)
        return;
    Target& target =
        m_targets.try_emplace(pBlock, Target{nFilled, nFilled, 0, false}).first->second;
    target.nNext = std::max(target.nNext, nFilled);
    target.nEnd = std::max(target.nEnd, nEnd);
    if (target.nNext >= target.nEnd)
        return;
    if (!target.bQueued) {
        m_pending.push_back(pBlock);
        target.bQueued = true;
    }
    // Another thread while more than one chunk waits, up to the limit.
    if (m_threads.size() < MaxThreads() && target.nEnd - target.nNext > CHUNK * m_threads.size())
        m_threads.emplace_back([this] { Work(); });
    m_cvWork.notify_one();
}

unsigned CFaultAhead::MaxThreads() {
    static const unsigned nMax = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
    return nMax;
}

void CFaultAhead::Forget(uint8_t* pBlock) {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto it = m_targets.find(pBlock);
    if (it == m_targets.end())
        return;
    // A reference stays valid while others are added meanwhile, where an iterator may not.
    Target& target = it->second;
    target.nEnd = target.nNext;  // nothing more is taken of it
    m_cvIdle.wait(lock, [&] { return target.nBusy == 0; });
    m_targets.erase(pBlock);
}

std::unordered_map<const uint8_t*, CFaultAhead::Target>::iterator CFaultAhead::NextPending() {
    while (!m_pending.empty()) {
        auto it = m_targets.find(m_pending.front());
        if (it != m_targets.end() && it->second.nNext < it->second.nEnd)
            return it;
        if (it != m_targets.end())
            it->second.bQueued = false;
        m_pending.pop_front();
    }
    return m_targets.end();
}

void CFaultAhead::Work() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        auto it = m_targets.end();
        m_cvWork.wait(lock, [&] {
            it = NextPending();
            return m_bStop || m_bUnsupported || it != m_targets.end();
        });
        if (m_bStop || m_bUnsupported)
            return;
        uint8_t* pBlock = m_pending.front();
        Target& target = it->second;
        auto nAddress = reinterpret_cast<uintptr_t>(pBlock + target.nNext);
        // Chunks end on a multiple of CHUNK in the address space, where one table of the
        // system's pages ends (512 pages of 4 KiB): threads side by side then never wait for
        // each other's table.
        size_t nLength = std::min(CHUNK - nAddress % CHUNK, target.nEnd - target.nNext);
        // The system takes whole pages from a page boundary; the one the range begins in may
        // hold data already, which faulting in leaves as it is.
        uintptr_t nPageStart = nAddress / m_nPageSize * m_nPageSize;
        auto* pStart = reinterpret_cast<uint8_t*>(nPageStart);
        target.nNext += nLength;
        nLength += nAddress - nPageStart;
        ++target.nBusy;
        lock.unlock();
        // Faults the pages in as a write would, without writing: the filling thread may be
        // writing them at this very moment.
        bool bRefused = madvise(pStart, nLength, MADV_POPULATE_WRITE) != 0 && errno == EINVAL;
        lock.lock();
        m_bUnsupported = m_bUnsupported || bRefused;
        // A block being faulted in is not forgotten meanwhile: its target stays.
        --target.nBusy;
        m_cvIdle.notify_all();
    }
}

}  // namespace platform
