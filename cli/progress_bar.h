#pragma once
// A one-line progress bar of a command's confirmed bytes, redrawn in place with a carriage
// return: "[#########...........]  45%  28.8 MiB of 64.0 MiB  96.1 MiB/s". One thread.

#include <chrono>
#include <cstdint>
#include <cstdio>

class CProgressBar {
public:
    explicit CProgressBar(std::FILE* pOut) : m_pOut(pOut), m_start(Clock::now()) {}
    // Redraws the line when it changed; nConfirmed only grows in what is shown.
    void Update(uint64_t nConfirmed, uint64_t nTotal);
    // Draws the final state and ends the line.
    void Finish(uint64_t nConfirmed, uint64_t nTotal);

private:
    using Clock = std::chrono::steady_clock;
    void Draw(uint64_t nConfirmed, uint64_t nTotal);

    std::FILE* m_pOut;
    Clock::time_point m_start;
    uint64_t m_nShown = 0;
    bool m_bDrawn = false;
};
