/*
 * Runs procedures on detached threads, each with an object that Begin and the new thread share by
 * reference count. Run makes the object findable through Current, calls the procedure and drops
 * the thread's reference; whichever side lets go last deletes the object.
 */
#include "qzr/platform/thread.h"

#include <pthread.h>

#include <cstring>

namespace {

thread_local CThread* t_pCurrent = nullptr;

void* HandleOf(pthread_t thread) {
    void* p = nullptr;
    std::memcpy(&p, &thread, sizeof(thread) < sizeof(p) ? sizeof(thread) : sizeof(p));
    return p;
}

}  // namespace

CThread* CThread::Begin(Procedure pProcedure, void* pArgument) {
    auto* pThread = new CThread(pProcedure, pArgument);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    static_assert(sizeof(pthread_t) <= sizeof(void*));
    int nResult = pthread_create(&thread, &attr, &CThread::Run, pThread);
    pthread_attr_destroy(&attr);
    if (nResult != 0) {
        delete pThread;  // never shared
        return nullptr;
    }
    pThread->m_pHandle.store(HandleOf(thread), std::memory_order_relaxed);
    // Held until now, so that the store above reaches a live object even if the procedure has
    // already returned.
    pThread->Release();
    return pThread;
}

void* CThread::Run(void* pSelf) {
    auto* pThread = static_cast<CThread*>(pSelf);
    pThread->m_pHandle.store(HandleOf(pthread_self()), std::memory_order_relaxed);
    t_pCurrent = pThread;
    // The procedure's result is dropped.
    pThread->m_pProcedure(pThread->m_pArgument);
    t_pCurrent = nullptr;
    pThread->Release();
    return nullptr;
}

void CThread::Release() {
    if (m_nReferences.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

CThread* CThread::Current() {
    return t_pCurrent;
}
