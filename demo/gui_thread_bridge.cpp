/*
 * Queues work to the thread this object lives in and blocks the caller until the work reports
 * completion or the bridge closes. Run is RunUntilDone with a completion called straight after the
 * work. Both outcomes are flags guarded by one mutex and announced through one condition variable.
 */
#include "demo/gui_thread_bridge.h"

#include <QThread>

CGuiThreadBridge::CGuiThreadBridge(QObject* pParent)
    : QObject(pParent), m_pState(std::make_shared<State>()) {}

CGuiThreadBridge::~CGuiThreadBridge() {
    Close();
}

bool CGuiThreadBridge::OnUiThread() const {
    return QThread::currentThread() == thread();
}

bool CGuiThreadBridge::Run(const std::function<void()>& work) {
    if (OnUiThread()) {
        {
            // The lock ends before work runs, so work may itself call the bridge without deadlock.
            std::lock_guard lock(m_pState->mutex);
            if (m_pState->bClosed)
                return false;
        }
        work();
        return true;
    }
    return RunUntilDone([&work](Completion done) {
        work();
        done();
    });
}

bool CGuiThreadBridge::RunUntilDone(std::function<void(Completion)> start) {
    // This copy keeps the mutex alive if the bridge is destroyed while the caller waits.
    std::shared_ptr<State> pState = m_pState;
    auto pCall = std::make_shared<Call>();
    {
        std::lock_guard lock(pState->mutex);
        if (pState->bClosed)
            return false;
        ++pState->nWaiting;
    }
    QMetaObject::invokeMethod(
        this,
        [pState, pCall, start = std::move(start)] {
            {
                // Close runs on this thread too, so the bridge cannot close while start runs.
                std::lock_guard lock(pState->mutex);
                if (pState->bClosed)
                    return;
            }
            start([pState, pCall] {
                std::lock_guard lock(pState->mutex);
                pCall->bDone = true;
                pState->changed.notify_all();
            });
        },
        Qt::QueuedConnection);

    std::unique_lock lock(pState->mutex);
    // Waiters share one condition variable, so each checks its own call's flag after a wake-up.
    pState->changed.wait(lock, [&] { return pCall->bDone || pState->bClosed; });
    --pState->nWaiting;
    return pCall->bDone;
}

void CGuiThreadBridge::Close() {
    std::lock_guard lock(m_pState->mutex);
    m_pState->bClosed = true;
    m_pState->changed.notify_all();
}

size_t CGuiThreadBridge::WaitingCount() const {
    std::lock_guard lock(m_pState->mutex);
    return m_pState->nWaiting;
}
