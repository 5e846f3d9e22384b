#pragma once
// Data blocks for received commands, and the faulting in of their pages ahead of the thread
// that fills them: first-touch page faults (the system zeroing each page) cost that thread more
// than copying the data in, so threads of their own take them (CFaultAhead).

#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform {

// Returns nullptr when the memory cannot be had. The caller owns the block and frees it with
// FreeBlock only. Safe to call from any thread.
uint8_t* AllocateBlock(size_t nBytes);
void FreeBlock(uint8_t* pBlock);

// Faults in parts of blocks ahead of the thread that fills them, on a few threads of its own
// (started when first needed; idle, they wait at no cost until the object goes), so that the
// filling thread finds its pages allocated and zeroed. The contents are never touched. Where
// the system cannot fault memory in without writing it, requests are ignored. All members are
// safe from any thread.
class CFaultAhead {
public:
    CFaultAhead() = default;
    ~CFaultAhead();  // waits for its threads, each at most one chunk
    CFaultAhead(const CFaultAhead&) = delete;
    CFaultAhead& operator=(const CFaultAhead&) = delete;

    // Asks for the block to be faulted in up to pBlock + nEnd, where earlier requests for it
    // asked for less. What lies below pBlock + nFilled is filled already: what earlier requests
    // asked for there and no thread took yet is skipped. pBlock must stay allocated until
    // Forget(pBlock) has returned.
    void Request(uint8_t* pBlock, size_t nFilled, size_t nEnd);
    // No more faulting in pBlock: returns once none of the threads works on it.
    void Forget(uint8_t* pBlock);

    // The chunk one thread faults in at a time.
    static constexpr size_t CHUNK = size_t{2} << 20;
    // The threads that may fault in at once: half the processors, 2 to 8. Memory the system
    // has never backed (a virtual machine's host hands it over at the first touch) costs
    // about ten times what memory freed a moment before does, 2.5 to 3 ms per MiB on one
    // thread on the benchmark machine, and only threads side by side keep ahead of a
    // transfer at loopback's rate there.
    static unsigned MaxThreads();

private:
    struct Target {
        size_t nNext;  // faulted in, or being so, up to here
        size_t nEnd;
        unsigned nBusy;  // threads in a chunk of it
        bool bQueued;    // in m_pending
    };
    // The first block with parts asked for and not taken yet; m_pending then starts with it.
    std::unordered_map<const uint8_t*, Target>::iterator NextPending();
    void Work();

    std::mutex m_mutex;
    std::condition_variable m_cvWork;
    std::condition_variable m_cvIdle;
    // By block: a receiving thread asks for and forgets blocks of as many large commands as
    // are being assembled, and no request walks the others.
    std::unordered_map<const uint8_t*, Target> m_targets;
    // Blocks with parts to be taken, oldest first; it may still name blocks taken up or
    // forgotten since, which are passed over.
    std::deque<uint8_t*> m_pending;
    std::vector<std::thread> m_threads;
    bool m_bStop = false;
    bool m_bUnsupported = false;  // the system refused: nothing more is done
    const uintptr_t m_nPageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
};

}  // namespace platform
