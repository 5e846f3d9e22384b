#pragma once
// The runs of one table row, shared by the scenarios: each run in a child process of its own,
// with the figures of the runs that completed and of all of them. Main thread only.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/runs.h"

namespace bench {

// A row stops after this many failed runs: each may have waited out a give-up.
constexpr unsigned MAX_FAILED_RUNS = 2;

// The runs of one row.
struct RowRuns {
    std::vector<std::unique_ptr<RunResult>> results;
    unsigned nFailed = 0;
    bool bHarnessError = false;
    std::string strNote;  // the first failure's note, else the first note of any run

    std::vector<const RunResult*> Succeeded() const {
        std::vector<const RunResult*> ok;
        for (const auto& pResult : results)
            if (pResult->bOk)
                ok.push_back(pResult.get());
        return ok;
    }
    // A figure of every run that completed.
    Summary Of(const std::function<double(const RunResult&)>& figure) const {
        std::vector<double> values;
        for (const RunResult* pResult : Succeeded())
            values.push_back(figure(*pResult));
        return Summarize(values);
    }
    // A figure of every run, failed ones too (what a run that gave up had to resend).
    Summary OfAll(const std::function<double(const RunResult&)>& figure) const {
        std::vector<double> values;
        for (const auto& pResult : results)
            values.push_back(figure(*pResult));
        return Summarize(values);
    }
    uint64_t Sum(const std::function<uint64_t(const RunResult&)>& figure) const {
        uint64_t nSum = 0;
        for (const auto& pResult : results)
            nSum += figure(*pResult);
        return nSum;
    }
    // Every sample of every run that completed.
    Summary Samples() const {
        std::vector<double> values;
        for (const RunResult* pResult : Succeeded())
            values.insert(values.end(), pResult->samples, pResult->samples + pResult->nSamples);
        return Summarize(values);
    }
    // The sender's session time-out at the end of the runs: one value or the range.
    std::string TimeoutText() const {
        uint32_t nLow = UINT32_MAX;
        uint32_t nHigh = 0;
        for (const auto& pResult : results) {
            nLow = std::min(nLow, pResult->nTimeoutMs);
            nHigh = std::max(nHigh, pResult->nTimeoutMs);
        }
        if (nHigh == 0)
            return "-";
        return nLow == nHigh ? std::to_string(nLow)
                             : std::to_string(nLow) + "-" + std::to_string(nHigh);
    }
    std::string OkText() const {
        return std::to_string(Succeeded().size()) + "/" + std::to_string(results.size());
    }
};

// Runs body nRuns times, each in a child process killed after nDeadlineMs.
RowRuns RunRow(unsigned nRuns, unsigned nDeadlineMs,
               const std::function<void(RunResult&, unsigned nRun)>& body);

}  // namespace bench
