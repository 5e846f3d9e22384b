#pragma once
// Runs the sends of one transport off the user-interface thread: a thread of its own takes the
// work in the order it was posted, one piece at a time (a transport's Send may block for seconds
// on a peer that does not answer, and reading a large file takes a while), and each outcome comes
// back to the UI thread as a queued call, in the same order. Once closed, work not yet begun is
// dropped and outcomes not yet handed over are never handed over.

#include <QObject>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>

template <class Outcome>
class CSendWorker {
public:
    using Work = std::function<Outcome()>;
    using Done = std::function<void(const Outcome&)>;

    // The outcomes are handed to pContext's thread, the UI thread, while pContext lives. Starts
    // the thread. UI thread.
    explicit CSendWorker(QObject* pContext)
        : m_pContext(pContext), m_pState(std::make_shared<State>()) {
        m_pRunner = std::make_unique<QObject>();
        m_pRunner->moveToThread(&m_thread);
        m_thread.start();
    }
    // Closes and waits for the work under way to return. UI thread.
    ~CSendWorker() {
        Close();
        m_thread.quit();
        m_thread.wait();
    }
    CSendWorker(const CSendWorker&) = delete;
    CSendWorker& operator=(const CSendWorker&) = delete;

    // Runs work on the worker's thread after what was posted before, then done with its outcome
    // on the UI thread. UI thread.
    void Post(Work work, Done done) {
        QMetaObject::invokeMethod(
            m_pRunner.get(),
            [pState = m_pState, pContext = m_pContext, work = std::move(work),
             done = std::move(done)] {
                if (pState->bClosed)
                    return;
                Outcome outcome = work();
                QMetaObject::invokeMethod(
                    pContext,
                    [pState, done, outcome = std::move(outcome)] {
                        if (!pState->bClosed)
                            done(outcome);
                    },
                    Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
    }

    // From now on no work begins and no outcome is handed over; work under way goes on to its
    // end (the owner makes it end promptly). Any thread.
    void Close() { m_pState->bClosed = true; }

private:
    struct State {
        std::atomic<bool> bClosed{false};
    };

    QObject* const m_pContext;
    std::shared_ptr<State> m_pState;
    QThread m_thread;
    std::unique_ptr<QObject> m_pRunner;  // lives in m_thread; its queued calls are the work
};
