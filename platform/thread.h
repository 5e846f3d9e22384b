#pragma once
// A thread object in the manner the engine expects of one: started with a procedure and an
// argument, carrying a native handle that can be printed as a pointer, findable from inside
// its own thread, and deleting itself when the procedure returns. Threads are detached; an
// owner that gives up waiting for one simply forgets it, so whatever such a thread still uses
// must be shared with it rather than owned by the one who forgets it.

#include <atomic>

class CThread {
public:
    using Procedure = unsigned (*)(void* pArgument);

    // Starts the thread; returns nullptr when the system cannot start one. The object belongs to
    // the thread from then on: it is deleted right after the procedure returns, so the caller
    // may use the returned pointer only while it knows the procedure has not yet returned
    // (typically: it files the pointer under a lock that the procedure takes before it ends).
    // Safe to call from any thread.
    static CThread* Begin(Procedure pProcedure, void* pArgument);

    // The object of the calling thread, or nullptr on a thread not started by Begin.
    static CThread* Current();

    // The native handle (pthread_t), written the way a stream writes a pointer.
    void* Handle() const { return m_pHandle.load(std::memory_order_relaxed); }

private:
    CThread(Procedure pProcedure, void* pArgument)
        : m_pProcedure(pProcedure), m_pArgument(pArgument) {}
    static void* Run(void* pSelf);

    Procedure m_pProcedure;
    void* m_pArgument;
    void Release();

    // Both the starter and the thread store the handle, so whichever reads first finds it.
    std::atomic<void*> m_pHandle{nullptr};
    // Begin and the thread each hold one reference; the last to let go deletes the object.
    std::atomic<int> m_nReferences{2};
};
