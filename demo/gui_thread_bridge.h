#pragma once
// Runs work on the user-interface thread on behalf of another thread and makes that thread wait
// for it, as a queued call to this object. Once closed (the window is going away), every waiting
// caller gives up at once and later calls return without running anything, so no thread ever
// waits for a user-interface thread that no longer serves it.

#include <QObject>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

class CGuiThreadBridge : public QObject {
public:
    // The creating thread is the user-interface thread that runs the work.
    explicit CGuiThreadBridge(QObject* pParent = nullptr);
    // Closes the bridge. UI thread.
    ~CGuiThreadBridge() override;
    CGuiThreadBridge(const CGuiThreadBridge&) = delete;
    CGuiThreadBridge& operator=(const CGuiThreadBridge&) = delete;

    // Runs work on the UI thread and returns true once it has returned; on the UI thread itself
    // it runs at once. False when the bridge is closed before the work could run; the work then
    // never runs, so it may refer to the caller's locals. Any thread.
    bool Run(const std::function<void()>& work);

    // Calls start on the UI thread with a completion that the started work calls later, on the UI
    // thread, when it has finished (a dialog that stays open after start returns). Returns true
    // once the completion has been called, false when the bridge closes first; start never runs
    // on a closed bridge, but what it started may outlive the wait, so it must keep its results in
    // storage it shares with the caller. Any thread but the UI thread.
    using Completion = std::function<void()>;
    bool RunUntilDone(std::function<void(Completion)> start);

    // From now on nothing runs and every waiting caller returns false. UI thread.
    void Close();
    // Callers waiting for the UI thread at this moment. Any thread.
    size_t WaitingCount() const;

private:
    // Shared with the queued calls and completions, which may outlive the bridge.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool bClosed = false;
        size_t nWaiting = 0;
    };
    struct Call {
        bool bDone = false;
    };

    bool OnUiThread() const;

    std::shared_ptr<State> m_pState;
};
