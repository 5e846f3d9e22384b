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
    auto it = Find(pBlock);
    if (it == m_targets.end())
        it = m_targets.insert(m_targets.end(), Target{pBlock, nFilled, nFilled, 0});
    it->nNext = std::max(it->nNext, nFilled);
    it->nEnd = std::max(it->nEnd, nEnd);
    if (it->nNext >= it->nEnd)
        return;
    // Another thread while more than one chunk waits, up to the limit.
    if (m_threads.size() < MaxThreads() && it->nEnd - it->nNext > CHUNK * m_threads.size())
        m_threads.emplace_back([this] { Work(); });
    m_cvWork.notify_one();
}

unsigned CFaultAhead::MaxThreads() {
    static const unsigned nMax = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
    return nMax;
}

void CFaultAhead::Forget(uint8_t* pBlock) {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto it = Find(pBlock);
    if (it == m_targets.end())
        return;
    it->nEnd = it->nNext;  // nothing more is taken of it
    m_cvIdle.wait(lock, [&] { return Find(pBlock)->nBusy == 0; });
    m_targets.erase(Find(pBlock));
}

std::vector<CFaultAhead::Target>::iterator CFaultAhead::Find(const uint8_t* pBlock) {
    return std::find_if(m_targets.begin(), m_targets.end(),
                        [&](const Target& target) { return target.pBlock == pBlock; });
}

void CFaultAhead::Work() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        auto it = m_targets.end();
        m_cvWork.wait(lock, [&] {
            it = std::find_if(m_targets.begin(), m_targets.end(),
                              [](const Target& target) { return target.nNext < target.nEnd; });
            return m_bStop || m_bUnsupported || it != m_targets.end();
        });
        if (m_bStop || m_bUnsupported)
            return;
        uint8_t* pBlock = it->pBlock;
        auto nAddress = reinterpret_cast<uintptr_t>(pBlock + it->nNext);
        // Chunks end on a multiple of CHUNK in the address space, where one table of the
        // system's pages ends (512 pages of 4 KiB): threads side by side then never wait for
        // each other's table.
        size_t nLength = std::min(CHUNK - nAddress % CHUNK, it->nEnd - it->nNext);
        // The system takes whole pages from a page boundary; the one the range begins in may
        // hold data already, which faulting in leaves as it is.
        uintptr_t nPageStart = nAddress / m_nPageSize * m_nPageSize;
        auto* pStart = reinterpret_cast<uint8_t*>(nPageStart);
        it->nNext += nLength;
        nLength += nAddress - nPageStart;
        ++it->nBusy;
        lock.unlock();
        // Faults the pages in as a write would, without writing: the filling thread may be
        // writing them at this very moment.
        bool bRefused = madvise(pStart, nLength, MADV_POPULATE_WRITE) != 0 && errno == EINVAL;
        lock.lock();
        m_bUnsupported = m_bUnsupported || bRefused;
        --Find(pBlock)->nBusy;
        m_cvIdle.notify_all();
    }
}

}  // namespace platform
