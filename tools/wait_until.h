#pragma once
// Waiting for a condition with a generous deadline instead of sleeping for a fixed time.

#include <chrono>
#include <thread>

// Polls pred every few milliseconds until it holds or nTimeoutMs passes; returns its last value.
template <class Predicate>
bool WaitUntil(Predicate&& pred, unsigned nTimeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// As WaitUntil, but pred must hold twice, nGapMs apart: for a state that a thread may leave just
// after it was seen in it.
template <class Predicate>
bool WaitUntilSteady(Predicate&& pred, unsigned nGapMs, unsigned nTimeoutMs = 10000) {
    return WaitUntil(
        [&] {
            if (!pred())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(nGapMs));
            return pred();
        },
        nTimeoutMs);
}
