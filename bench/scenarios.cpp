/*
 * Runs the benchmark's scenarios and reports each as a printed table plus CSV figures. A scenario
 * lists its endpoint specs, passes a measuring body to RunRow for each, and reduces the returned
 * results to medians and percentiles. RunRow executes the body in child processes one after
 * another, so rows never compete with each other and the RunResult is the way back for what a run
 * measured. A failed measurement leaves dashes and a note in its row, while a crashed child makes
 * the scenario return false. The table numbers in the titles are also the first argument of the
 * CSV calls and must stay in step.
 */
#include "bench/scenarios.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/netpath.h"
#include "bench/rows.h"
#include "bench/runs.h"
#include "qzr/qzr_protocol.h"

namespace bench {

// Runs body up to nRuns times, one child after the other, and keeps the result of each attempt,
// failed ones included. Gives up early once MAX_FAILED_RUNS attempts have failed, so that a row
// that cannot work does not use up its full deadline again and again.
RowRuns RunRow(unsigned nRuns, unsigned nDeadlineMs,
               const std::function<void(RunResult&, unsigned nRun)>& body) {
    RowRuns row;
    for (unsigned nRun = 0; nRun < nRuns; ++nRun) {
        // A RunResult holds 20000 doubles, about 160 KB, so it lives on the heap and the row
        // stores a pointer rather than a copy.
        auto pResult = std::make_unique<RunResult>();
        // The body runs in another process: whatever it writes to captured variables is lost to
        // this one, and only the RunResult comes back. Capturing by reference is fine, because
        // RunInChild has finished with the body before nRun and the caller's locals go away.
        RunOutcome outcome =
            RunInChild([&](RunResult& result) { body(result, nRun); }, nDeadlineMs, pResult.get());
        // Only a crash counts against the harness. A run that was killed at its deadline is
        // treated like any other run and fails through its bOk.
        if (outcome == RunOutcome::Crashed)
            row.bHarnessError = true;
        std::string strNote = pResult->Note();
        if (!pResult->bOk) {
            // The first failure's note wins, even over a note left by an earlier good run. It is
            // never empty, so neither later failures nor later successes replace it: ok "a",
            // failed "b", failed "c" leaves "b".
            if (row.nFailed == 0)
                row.strNote = strNote.empty() ? "failed" : strNote;
            ++row.nFailed;
        } else if (row.strNote.empty() && !strNote.empty()) {
            row.strNote = strNote;
        }
        // Pushed for failed runs too, so results.size() is the number of attempts, which the
        // scenarios print as the denominator of the "intact" column.
        row.results.push_back(std::move(pResult));
        // The second condition keeps the "stopped after" note away when the failure was in the
        // last planned run, since nothing was cut short then.
        if (row.nFailed >= MAX_FAILED_RUNS && nRun + 1 < nRuns) {
            row.strNote += "; stopped after " + std::to_string(row.nFailed) + " failed runs";
            break;
        }
    }
    return row;
}

namespace {

// Stands for "no figure" where a table takes a number. It is a NaN and compares unequal even to
// itself, so the code below tests bOk rather than comparing with NONE.
constexpr double NONE = std::numeric_limits<double>::quiet_NaN();
constexpr size_t SMALL_COMMAND = 64;
constexpr size_t MANY_COMMAND = 1024;

std::string SizeText(size_t nBytes) {
    return Bytes(nBytes);
}

// Yields 0 when the file cannot be opened or does not start with a number, because a failed
// extraction leaves or stores 0. The caller then shows a size of 0 instead of failing.
int ReadProcInt(const char* pszPath) {
    std::ifstream file(pszPath);
    int nValue = 0;
    file >> nValue;
    return nValue;
}

// Baseline for the QZR rows: the name and transport are set and the rest stays at EndpointSpec's
// defaults. Scenarios copy it and change one thing, so that a row's difference can be put down to
// that change.
EndpointSpec QzrDefault() {
    EndpointSpec spec;
    spec.strName = "QZR default timeouts";
    spec.transport = Transport::Qzr;
    return spec;
}

EndpointSpec QzrShort() {
    EndpointSpec spec;
    spec.strName = "QZR 1 ms periods";
    spec.transport = Transport::Qzr;
    spec.timeouts = ShortPeriods();
    return spec;
}

// Meant for the TCP and UDP transports only: anything other than Tcp gets the UDP label, so
// another transport passed here would be misnamed in the tables.
EndpointSpec Plain(Transport transport) {
    EndpointSpec spec;
    spec.strName = transport == Transport::Tcp ? "TCP transport" : "UDP transport";
    spec.transport = transport;
    return spec;
}

// nMaxMessage has to cover the largest command the row sends; the callers pass the command's own
// size.
EndpointSpec KernelTcp(size_t nMaxMessage) {
    EndpointSpec spec;
    spec.strName = "kernel TCP";
    spec.transport = Transport::KernelTcp;
    spec.nMaxMessage = nMaxMessage;
    return spec;
}

// A non-empty strWhat replaces the service wait in the name, but the wait still applies. Enet(10)
// is named "ENet 10 ms service"; Enet(1, "64 x 1 MiB") becomes "ENet 64 x 1 MiB" and still waits 1
// ms.
EndpointSpec Enet(unsigned nWaitMs, const std::string& strWhat = "") {
    EndpointSpec spec;
    spec.strName = "ENet " + (strWhat.empty() ? std::to_string(nWaitMs) + " ms service" : strWhat);
    spec.transport = Transport::Enet;
    spec.nServiceWaitMs = nWaitMs;
    return spec;
}

// Looks at crashes alone. Rows whose runs failed or timed out do not count, so a scenario can
// return true with dashes in its table.
bool AnyHarnessError(const std::vector<RowRuns>& rows) {
    for (const RowRuns& row : rows)
        if (row.bHarnessError)
            return true;
    return false;
}

// Resident memory is reported in KiB, hence one division by 1024: 1536 KiB gives 1.5.
double MiB(uint64_t nKiB) {
    return static_cast<double>(nKiB) / 1024.0;
}

}  // namespace

// The full plan is simply Plan's default member values, so a change to those defaults changes the
// full benchmark.
Plan FullPlan() {
    return Plan{};
}

// Starts from the full plan and shrinks it. A field not assigned here, such as nLargestRuns or
// strVethName, keeps its full-plan value, so a new costly field needs a line here as well.
Plan QuickPlan() {
    Plan plan;
    plan.bQuick = true;
    plan.nIdleSettleMs = 200;
    plan.nIdleIntervalMs = 100;
    // Ten intervals of 100 ms make a measured span of 1 s per row, after 200 ms of settling.
    plan.nIdleIntervals = 10;
    plan.nRoundWarmup = 5;
    plan.nRounds = 40;
    // The size_t operand makes the shift happen in size_t, so larger sizes do not overflow an int;
    // 4 << 20 is 4 MiB.
    plan.nLargeBytes = size_t{4} << 20;
    plan.nLargeRuns = 1;
    plan.nManyCount = 300;
    plan.nManyRuns = 1;
    plan.nManyDeadlineMs = 10000;
    plan.nLossSmallBytes = size_t{256} << 10;
    plan.nLossLargeBytes = size_t{4} << 20;
    plan.nLossSmallRuns = 1;
    plan.nLossLargeRuns = 1;
    plan.nTransferDeadlineMs = 15000;
    plan.nHugeBytes = size_t{16} << 20;
    plan.nHugeRuns = 1;
    plan.nLargestBytes = size_t{24} << 20;
    return plan;
}

// Each spec gets a single run, because one run already yields nIdleIntervals samples to take the
// median and p99 from.
bool IdleScenario(const Plan& plan, CCsv& csv, std::ostream& os) {
    std::vector<EndpointSpec> specs = {QzrDefault(), QzrShort(), Plain(Transport::Tcp),
                                       Plain(Transport::Udp), Enet(10)};
    unsigned nSpanMs = plan.nIdleIntervalMs * plan.nIdleIntervals;
    CTable table("1. Idle cost: CPU time of an idle endpoint pair over " +
                     Fixed(nSpanMs / 1000.0, 1) + " s, in % of one core, sampled every " +
                     std::to_string(plan.nIdleIntervalMs) + " ms",
                 {"row", "median %", "p99 %", "CPU ms in all", "note"}, "median CPU", true);
    std::vector<RowRuns> rows;
    for (const EndpointSpec& spec : specs) {
        // The deadline is the settling time plus the measured span plus 20 s for set-up and
        // teardown: 200 + 1000 + 20000 = 21200 ms in the quick plan.
        rows.push_back(RunRow(1, plan.nIdleSettleMs + nSpanMs + 20000, [&](RunResult& r, unsigned) {
            MeasureIdle(spec, plan.nIdleSettleMs, plan.nIdleIntervalMs, plan.nIdleIntervals, r);
        }));
        // This reference is valid only until the next push_back, which may move the vector's
        // elements. It must not be kept beyond this turn of the loop.
        const RowRuns& row = rows.back();
        Summary cpu = row.Samples();
        Summary total = row.Of([](const RunResult& r) { return r.dCpuMs; });
        // Without samples there is nothing to rank: the cells become dashes, the table gets NONE
        // and the CSV gets no line for this row, so a reader of the CSV must expect gaps.
        bool bOk = cpu.n != 0;
        table.AddRow(
            {spec.strName, bOk ? Fixed(cpu.dMedian, 3) : "-", bOk ? Fixed(cpu.dP99, 3) : "-",
             bOk ? Fixed(total.dMedian, 1) : "-", row.strNote},
            bOk ? cpu.dMedian : NONE);
        if (bOk) {
            csv.Add(1, spec.strName, "cpu_median", "percent_core", cpu.dMedian);
            csv.Add(1, spec.strName, "cpu_p99", "percent_core", cpu.dP99);
        }
    }
    table.Print(os);
    // The rows are kept to the end for this check alone; their figures have already gone into the
    // table and the CSV.
    return !AnyHarnessError(rows);
}

// Compares the transports by the time a small command needs to go there and back. As with the idle
// cost, one run per row suffices, since its rounds supply the samples.
bool RoundTripScenario(const Plan& plan, CCsv& csv, std::ostream& os) {
    // Default timeouts but for the deliverers' pause: shows what that one period costs.
    EndpointSpec qzrDeliverer = QzrDefault();
    // The name must change together with the setting: it is the CSV key, and without it this row
    // could not be told from the plain QzrDefault row.
    qzrDeliverer.strName = "QZR deliverer poll 1 ms";
    qzrDeliverer.timeouts.nDelivererPollPeriod = 1;
    std::vector<EndpointSpec> specs = {QzrDefault(),          qzrDeliverer,          QzrShort(),
                                       Plain(Transport::Tcp), Plain(Transport::Udp), Enet(1)};
    CTable table("2. Round trip of a " + SizeText(SMALL_COMMAND) +
                     " command A -> B -> A, in microseconds; " + Count(plan.nRounds) +
                     " rounds after " + Count(plan.nRoundWarmup) + " unmeasured",
                 {"row", "median us", "p99 us", "min us", "rounds", "lost", "retransmissions",
                  "time-out ms", "note"},
                 "median round trip", true);
    std::vector<RowRuns> rows;
    // Generous: a transport that polls every 50 ms on each side needs ~100 ms a round.
    unsigned nDeadlineMs = (plan.nRounds + plan.nRoundWarmup) * 250 + 30000;
    for (const EndpointSpec& spec : specs) {
        // With the quick plan's 40 measured and 5 warm-up rounds the deadline comes to 45 * 250 +
        // 30000 = 41250 ms, the last part being a fixed allowance.
        rows.push_back(RunRow(1, nDeadlineMs, [&](RunResult& r, unsigned) {
            MeasureRoundTrips(spec, SMALL_COMMAND, plan.nRoundWarmup, plan.nRounds, r);
        }));
        const RowRuns& row = rows.back();
        Summary rtt = row.Samples();
        bool bOk = rtt.n != 0;
        uint64_t nLost = row.Sum([](const RunResult& r) { return r.nLost; });
        uint64_t nRetransmissions = row.Sum([](const RunResult& r) { return r.nRetransmissions; });
        // Retransmissions are shown for QZR alone; the dash keeps "not counted for this transport"
        // apart from a true zero.
        table.AddRow(
            {spec.strName, bOk ? Fixed(rtt.dMedian, 0) : "-", bOk ? Fixed(rtt.dP99, 0) : "-",
             bOk ? Fixed(rtt.dMin, 0) : "-", Count(rtt.n), Count(nLost),
             spec.transport == Transport::Qzr ? Count(nRetransmissions) : "-", row.TimeoutText(),
             row.strNote},
            bOk ? rtt.dMedian : NONE);
        if (bOk) {
            csv.Add(2, spec.strName, "rtt_median", "us", rtt.dMedian);
            csv.Add(2, spec.strName, "rtt_p99", "us", rtt.dP99);
        }
    }
    table.Print(os);
    return !AnyHarnessError(rows);
}

// One set of transfers feeds both tables, so asking for both costs no more runs than asking for
// one. The flags choose what is printed; the transfers run whatever they say.
bool LargeCommandScenarios(const Plan& plan, bool bTransferTable, bool bMemoryTable, CCsv& csv,
                           std::ostream& os) {
    const size_t nBytes = plan.nLargeBytes;
    const std::string strSize = SizeText(nBytes);
    // The divisor has to match the piece count of the enetPieces row below, or its label would be
    // wrong. A 4 MiB command gives 64 pieces of 64 KiB.
    const std::string strPiece = SizeText(nBytes / 64);

    EndpointSpec qzrOwn = QzrDefault();
    qzrOwn.strName = "QZR rcvbuf " + SizeText(QZR_RECEIVE_BUFFER) + " (engine's ask)";
    EndpointSpec qzrSystem = QzrDefault();
    // Differs from qzrOwn in the receive buffer setting only. The label takes the size from the
    // running system, so this row's name, and with it its CSV key, can differ between machines.
    qzrSystem.nReceiveBuffer = 0;
    qzrSystem.strName =
        "QZR rcvbuf " +
        SizeText(static_cast<size_t>(ReadProcInt("/proc/sys/net/core/rmem_default"))) +
        " (system default)";
    EndpointSpec enetOne = Enet(1, "1 x " + strSize);
    EndpointSpec enetRaised = Enet(1, "1 x " + strSize + " raised limits");
    // Twice the command size leaves headroom above the single packet that carries it. The enetOne
    // row keeps the spec's own limit, which makes the two rows comparable.
    enetRaised.nEnetPacketLimit = nBytes * 2;
    EndpointSpec enetPieces = Enet(1, "64 x " + strPiece);
    struct LargeRow {
        EndpointSpec spec;
        size_t nPieces;
    };
    // The tables below pair specs[i] with rows[i], so the loop that fills rows must push exactly
    // one entry per spec, in this order.
    std::vector<LargeRow> specs = {{qzrOwn, 1},
                                   {qzrSystem, 1},
                                   {Plain(Transport::Tcp), 1},
                                   {KernelTcp(nBytes), 1},
                                   {enetOne, 1},
                                   {enetRaised, 1},
                                   {enetPieces, 64}};

    std::vector<RowRuns> rows;
    for (const LargeRow& large : specs) {
        // The child's deadline lies 30 s beyond the transfer's own, so the transfer can time out
        // by itself and report what it saw before the child is killed. In the quick plan that is
        // 15 s inside 45 s.
        rows.push_back(RunRow(plan.nLargeRuns, plan.nTransferDeadlineMs + 30000,
                              [&](RunResult& r, unsigned nRun) {
                                  LargeTransfer transfer;
                                  transfer.nBytes = nBytes;
                                  transfer.nPieces = large.nPieces;
                                  // Runs start their payload keys 100 apart, more than the 64
                                  // pieces of the largest row, which leaves room for a key per
                                  // piece without reaching the next run's. Run 1 starts at 0x6464.
                                  // More than 100 pieces would need a wider step.
                                  transfer.nKey = 0x6400 + nRun * 100;
                                  transfer.nDeadlineMs = plan.nTransferDeadlineMs;
                                  MeasureLargeTransfer(large.spec, transfer, r);
                              }));
    }

    const double dMiB = static_cast<double>(nBytes) / (1 << 20);
    // Written once for the scenario under the row name "all", and even when neither table is asked
    // for, so that the figures can be related to the command's size.
    csv.Add(3, "all", "command_size", "bytes", static_cast<double>(nBytes));
    if (bTransferTable) {
        CTable table(
            "3. One " + strSize + " command: from Send to the receiver holding every " +
                "byte (checked against the pattern afterwards), in ms; ENet serviced with " +
                "1 ms waits",
            {"row", "runs ok", "median ms", "p99 ms", "MiB/s", "retransmissions", "give-ups",
             "time-out ms", "receiver drops", "intact", "sender CPU ms", "receiver CPU ms", "note"},
            "MiB/s at the median", false);
        for (size_t i = 0; i < specs.size(); ++i) {
            const RowRuns& row = rows[i];
            const EndpointSpec& spec = specs[i].spec;
            Summary time = row.Of([](const RunResult& r) { return r.dElapsedMs; });
            Summary retrans = row.OfAll(
                [](const RunResult& r) { return static_cast<double>(r.nRetransmissions); });
            Summary drops =
                row.OfAll([](const RunResult& r) { return static_cast<double>(r.nSocketDrops); });
            Summary sendCpu = row.Of([](const RunResult& r) { return r.dCpuMs; });
            Summary recvCpu = row.Of([](const RunResult& r) { return r.dRecvCpuMs; });
            uint64_t nGiveUps = row.Sum([](const RunResult& r) { return r.nGiveUps; });
            // Sum adds numbers, so the flag is turned into 1 or 0 and the total is the number of
            // intact runs.
            uint64_t nIntact = row.Sum([](const RunResult& r) { return r.bIntact ? 1u : 0u; });
            bool bOk = time.n != 0;
            bool bQzr = spec.transport == Transport::Qzr;
            // Derived from the median time, not averaged over the runs: 64 MiB in a median of 500
            // ms gives 64 / 0.5 = 128 MiB/s. Without a time the rate stays NONE, which avoids a
            // division by a meaningless median.
            double dRate = bOk ? dMiB / (time.dMedian / 1000.0) : NONE;
            // QZR's counters are shown even when no run succeeded, as they help explain the
            // failure. The drops cell is a dash for both TCP kinds, and for ENet when there is no
            // time to go with it.
            table.AddRow({spec.strName, row.OkText(), bOk ? Fixed(time.dMedian, 1) : "-",
                          bOk ? Fixed(time.dP99, 1) : "-", Fixed(dRate, 0),
                          bQzr ? Fixed(retrans.dMedian, 0) : "-", bQzr ? Count(nGiveUps) : "-",
                          row.TimeoutText(),
                          spec.transport == Transport::Tcp ||
                                  spec.transport == Transport::KernelTcp || !(bOk || bQzr)
                              ? "-"
                              : Fixed(drops.dMedian, 0),
                          Count(nIntact) + "/" + std::to_string(row.results.size()),
                          Fixed(bOk ? sendCpu.dMedian : NONE, 0),
                          Fixed(bOk ? recvCpu.dMedian : NONE, 0), row.strNote},
                         dRate);
            if (bOk) {
                csv.Add(3, spec.strName, "time_median", "ms", time.dMedian);
                csv.Add(3, spec.strName, "time_p99", "ms", time.dP99);
                csv.Add(3, spec.strName, "rate", "MiB_per_s", dRate);
            }
            // Outside the bOk test on purpose of the count: a QZR row in which each run failed
            // still reports its give-ups, though it has no times.
            if (bQzr)
                csv.Add(3, spec.strName, "give_ups", "count", static_cast<double>(nGiveUps));
        }
        table.Print(os);
    }
    if (bMemoryTable) {
        CTable table(
            std::string("5. Memory: peak resident memory of the receiving process while it ") +
                "takes in the " + strSize + " command (the process holds only the receiving " +
                "endpoint)",
            {"row", "runs ok", "median MiB", "p99 MiB", "peak / data", "before MiB",
             "(peak - before) / data", "minor faults", "note"},
            "median peak", true);
        // Reads the same runs again, this time for the memory figures; nothing is transferred
        // anew.
        for (size_t i = 0; i < specs.size(); ++i) {
            const RowRuns& row = rows[i];
            const EndpointSpec& spec = specs[i].spec;
            Summary peak = row.Of([](const RunResult& r) { return MiB(r.nPeakKiB); });
            Summary before = row.Of([](const RunResult& r) { return MiB(r.nBaseKiB); });
            Summary faults =
                row.Of([](const RunResult& r) { return static_cast<double>(r.nRecvFaults); });
            bool bOk = peak.n != 0;
            // The second ratio takes off what the process held before the transfer. With 64 MiB of
            // data, a peak of 70 MiB and 5 MiB before, the cells show 1.09 and 1.02.
            table.AddRow(
                {spec.strName, row.OkText(), bOk ? Fixed(peak.dMedian, 1) : "-",
                 bOk ? Fixed(peak.dP99, 1) : "-", bOk ? Fixed(peak.dMedian / dMiB, 2) : "-",
                 bOk ? Fixed(before.dMedian, 1) : "-",
                 bOk ? Fixed((peak.dMedian - before.dMedian) / dMiB, 2) : "-",
                 bOk ? Fixed(faults.dMedian, 0) : "-", row.strNote},
                bOk ? peak.dMedian : NONE);
            if (bOk) {
                csv.Add(5, spec.strName, "peak_median", "MiB", peak.dMedian);
                csv.Add(5, spec.strName, "peak_per_data", "ratio", peak.dMedian / dMiB);
            }
        }
        table.Print(os);
    }
    return !AnyHarnessError(rows);
}

// Measures throughput and latency under a burst of small commands. Unlike the transfer scenarios
// it works on the raw results, because a run with missing deliveries still has a usable rate.
bool ManyCommandsScenario(const Plan& plan, CCsv& csv, std::ostream& os) {
    std::vector<EndpointSpec> specs = {QzrDefault(), QzrShort(), Plain(Transport::Tcp),
                                       Plain(Transport::Udp), Enet(1)};
    CTable table("4. Many commands: " + Count(plan.nManyCount) + " commands of " +
                     SizeText(MANY_COMMAND) + " sent back to back, " +
                     std::to_string(plan.nManyRuns) + " runs; latency from Send to delivery",
                 {"row", "runs ok", "delivered", "commands/s", "latency median ms",
                  "latency p99 ms", "retransmissions", "time-out ms", "receiver drops", "note"},
                 "commands/s", false);
    std::vector<RowRuns> rows;
    for (const EndpointSpec& spec : specs) {
        // Allows twice the measurement's own deadline plus 30 s, so the body can run into its
        // limit and still hand back its counts: 50 s for the quick plan's 10 s.
        rows.push_back(
            RunRow(plan.nManyRuns, 2 * plan.nManyDeadlineMs + 30000, [&](RunResult& r, unsigned) {
                MeasureManyCommands(spec, plan.nManyCount, MANY_COMMAND, plan.nManyDeadlineMs, r);
            }));
        const RowRuns& row = rows.back();
        // A lossy transport's rate counts what it delivered, so every run that ended is used.
        std::vector<double> rates;
        std::vector<double> latencies;
        uint64_t nDelivered = 0;
        uint64_t nExpected = 0;
        // Failed runs are included: their counts go into the "delivered" cell and their samples
        // into the latencies.
        for (const auto& pResult : row.results) {
            nDelivered += pResult->nDelivered;
            nExpected += pResult->nExpected;
            // A run that never recorded an end has a NaN time, for which the comparison is false,
            // so it adds no rate. The test also rules out a division by zero. 300 deliveries in
            // 150 ms count as 2000 commands/s.
            if (pResult->nDelivered != 0 && pResult->dElapsedMs > 0)
                rates.push_back(static_cast<double>(pResult->nDelivered) /
                                (pResult->dElapsedMs / 1000.0));
            // Only the first nSamples entries were filled. AddSample stops at MAX_SAMPLES, so with
            // more commands per run than that the latencies cover just the first 20000, while the
            // delivered count is not limited by it.
            latencies.insert(latencies.end(), pResult->samples,
                             pResult->samples + pResult->nSamples);
        }
        // The two medians have different bases: rate has one value per run, whereas latency pools
        // the commands of the runs, so a run that delivered more weighs more in it.
        Summary rate = Summarize(rates);
        Summary latency = Summarize(latencies);
        bool bOk = rate.n != 0;
        uint64_t nRetransmissions = row.Sum([](const RunResult& r) { return r.nRetransmissions; });
        uint64_t nDrops = row.Sum([](const RunResult& r) { return r.nSocketDrops; });
        uint64_t nOverflows = row.Sum([](const RunResult& r) { return r.nListenOverflows; });
        std::string strNote = row.strNote;
        if (nOverflows != 0)
            strNote += (strNote.empty() ? "" : "; ") + Count(nOverflows) +
                       " listen queue overflows, each a 1 s SYN retry";
        // Connections left over from earlier runs can slow or block new ones, so the count at the
        // start of each run is listed in run order, for example "0 / 300 / 600".
        if (spec.transport == Transport::Tcp) {
            std::string strTimeWait;
            for (const auto& pResult : row.results)
                strTimeWait +=
                    (strTimeWait.empty() ? "" : " / ") + Count(pResult->nTimeWaitAtStart);
            strNote += (strNote.empty() ? "" : "; ") + std::string("TIME-WAIT from A at start: ") +
                       strTimeWait;
        }
        table.AddRow(
            {spec.strName, row.OkText(), Count(nDelivered) + "/" + Count(nExpected),
             bOk ? Fixed(rate.dMedian, 0) : "-", bOk ? Fixed(latency.dMedian, 2) : "-",
             bOk ? Fixed(latency.dP99, 2) : "-",
             spec.transport == Transport::Qzr ? Count(nRetransmissions) : "-", row.TimeoutText(),
             spec.transport == Transport::Tcp ? "-" : Count(nDrops), strNote},
            bOk ? rate.dMedian : NONE);
        if (bOk) {
            csv.Add(4, spec.strName, "rate", "commands_per_s", rate.dMedian);
            csv.Add(4, spec.strName, "latency_median", "ms", latency.dMedian);
            csv.Add(4, spec.strName, "latency_p99", "ms", latency.dP99);
        }
    }
    table.Print(os);
    return !AnyHarnessError(rows);
}

// Sends QZR commands through the relay at two sizes, with and without loss. The rows vary one
// thing at a time, so neighbouring rows can be compared.
bool LossScenario(const Plan& plan, CCsv& csv, std::ostream& os) {
    // dLoss is a probability from 0 to 1, so 0.05 is the 5 % in the label. The label is typed
    // separately and serves as the CSV key, so both have to be changed together.
    struct LossRow {
        std::string strName;
        size_t nBytes;
        double dLoss;
        unsigned nRuns;
        EndpointSpec spec;
    };
    // The last row keeps the loss but shortens the periods, the resend check's among them.
    std::vector<LossRow> specs = {
        {"QZR " + SizeText(plan.nLossSmallBytes) + " 5 % loss", plan.nLossSmallBytes, 0.05,
         plan.nLossSmallRuns, QzrDefault()},
        {"QZR " + SizeText(plan.nLossLargeBytes) + " 5 % loss", plan.nLossLargeBytes, 0.05,
         plan.nLossLargeRuns, QzrDefault()},
        {"QZR " + SizeText(plan.nLossLargeBytes) + " through the relay without loss",
         plan.nLossLargeBytes, 0.0, plan.nLossLargeRuns, QzrDefault()},
        {"QZR " + SizeText(plan.nLossLargeBytes) + " 5 % loss with 1 ms periods",
         plan.nLossLargeBytes, 0.05, plan.nLossLargeRuns, QzrShort()},
    };
    CTable table(std::string("6. Loss: QZR commands (default timeouts unless the row says) ") +
                     "through a relay that drops datagrams in both directions; from Send to the "
                     "receiver holding every byte, in ms",
                 {"row", "runs ok", "median ms", "p99 ms", "MiB/s", "retransmissions", "give-ups",
                  "time-out ms", "relay dropped", "receiver drops", "intact", "note"},
                 "MiB/s at the median", false);
    std::vector<RowRuns> rows;
    for (const LossRow& loss : specs) {
        rows.push_back(
            RunRow(loss.nRuns, plan.nTransferDeadlineMs + 30000, [&](RunResult& r, unsigned nRun) {
                LargeTransfer transfer;
                transfer.nBytes = loss.nBytes;
                transfer.nKey = 0x10550 + nRun * 100;
                // Set for the lossless row too. Its time then contains the relay's own cost, and
                // the difference to the 5 % row is down to the loss.
                transfer.bRelay = true;
                transfer.dLoss = loss.dLoss;
                // The seed depends on the run number alone: run 0 uses 1000 in each row and run 1
                // uses 1001. Runs within a row differ, while equal run numbers across rows start
                // the relay from the same seed.
                transfer.nSeed = 1000 + nRun;
                transfer.nDeadlineMs = plan.nTransferDeadlineMs;
                MeasureLargeTransfer(loss.spec, transfer, r);
            }));
        const RowRuns& row = rows.back();
        Summary time = row.Of([](const RunResult& r) { return r.dElapsedMs; });
        Summary retrans =
            row.OfAll([](const RunResult& r) { return static_cast<double>(r.nRetransmissions); });
        Summary dropped =
            row.OfAll([](const RunResult& r) { return static_cast<double>(r.nRelayDropped); });
        Summary drops =
            row.OfAll([](const RunResult& r) { return static_cast<double>(r.nSocketDrops); });
        uint64_t nGiveUps = row.Sum([](const RunResult& r) { return r.nGiveUps; });
        uint64_t nIntact = row.Sum([](const RunResult& r) { return r.bIntact ? 1u : 0u; });
        bool bOk = time.n != 0;
        // The size varies by row, so the rate is worked out from the row's own bytes: 256 KiB in
        // 50 ms is 0.25 / 0.05 = 5 MiB/s.
        double dRate =
            bOk ? static_cast<double>(loss.nBytes) / (1 << 20) / (time.dMedian / 1000.0) : NONE;
        table.AddRow(
            {loss.strName, row.OkText(), bOk ? Fixed(time.dMedian, 1) : "-",
             bOk ? Fixed(time.dP99, 1) : "-", Fixed(dRate, 1), Fixed(retrans.dMedian, 0),
             Count(nGiveUps), row.TimeoutText(), Fixed(dropped.dMedian, 0), Fixed(drops.dMedian, 0),
             Count(nIntact) + "/" + std::to_string(row.results.size()), row.strNote},
            dRate);
        if (bOk) {
            csv.Add(6, loss.strName, "time_median", "ms", time.dMedian);
            csv.Add(6, loss.strName, "time_p99", "ms", time.dP99);
        }
        // Written for failed rows as well, since giving up is a result of its own under loss.
        csv.Add(6, loss.strName, "give_ups", "count", static_cast<double>(nGiveUps));
    }
    table.Print(os);
    return !AnyHarnessError(rows);
}

// Shows how the time grows with the size, and what a path with a real MTU changes against
// loopback. The veth rows are optional: if the pair cannot be set up they are skipped and the
// loopback rows still run.
bool SizesAndVethScenario(const Plan& plan, CCsv& csv, std::ostream& os) {
    struct SizeRow {
        EndpointSpec spec;
        size_t nBytes;
        unsigned nRuns;
        bool bVeth;
    };
    const size_t nLarge = plan.nLargeBytes;
    const size_t nHuge = plan.nHugeBytes;
    EndpointSpec qzr = QzrDefault();
    qzr.strName = "QZR";
    // On the veth pair every packet fits the MTU from the first command on.
    EndpointSpec qzrVeth = QzrDefault();
    qzrVeth.strName = "QZR, packets fit the path";
    qzrVeth.bPathPackets = true;
    // KernelTcp is built anew for each size because its message limit must match the command. The
    // QZR spec is shared by several sizes and keeps one name, which is why the CSV label below
    // adds path and size.
    std::vector<SizeRow> specs = {{qzr, nLarge, plan.nLargeRuns, false},
                                  {qzr, nHuge, plan.nHugeRuns, false},
                                  {KernelTcp(nLarge), nLarge, plan.nLargeRuns, false},
                                  {KernelTcp(nHuge), nHuge, plan.nHugeRuns, false},
                                  {qzrVeth, nLarge, plan.nLargeRuns, true},
                                  {KernelTcp(nLarge), nLarge, plan.nLargeRuns, true},
                                  // last, so that the rows before keep their numbers
                                  {qzr, plan.nLargestBytes, plan.nLargestRuns, false}};
    // Set up once, before the loop, and shared by the veth rows. The namespace names in ends
    // derive from veth.Name(), so they have to follow the pair's "-a" and "-b" naming.
    CVethPair veth(plan.strVethName);
    std::string strVethWhy;
    bool bVeth = veth.Up(&strVethWhy);
    PathEnds ends{veth.Name() + "-a", veth.Name() + "-b", NetAddress(10, 79, 0, 1),
                  NetAddress(10, 79, 0, 2)};
    CTable table(
        "8. One large command by size on loopback, and over a veth pair between two "
        "network namespaces (" +
            veth.Name() + "-a, " + veth.Name() +
            "-b, MTU 1500, nothing else on the way): from Send to the receiver holding "
            "every byte, in ms",
        {"row", "path", "size", "runs ok", "median ms", "p99 ms", "MiB/s", "ms per MiB",
         "retransmissions", "receiver drops", "intact", "receiver CPU ms", "note"},
        "MiB/s at the median", false);
    std::vector<RowRuns> rows;
    for (const SizeRow& size : specs) {
        const EndpointSpec& spec = size.spec;
        const std::string strPath = size.bVeth ? "veth" : "loopback";
        const std::string strLabel = spec.strName + ", " + strPath + ", " + SizeText(size.nBytes);
        // Checked before RunRow, so no child is started for a path that does not exist. The cell
        // count here must match the table's 13 columns just like the measured row's.
        if (size.bVeth && !bVeth) {
            // An empty entry keeps rows at one per spec. It carries no harness error, so a machine
            // that cannot create the pair does not make the scenario fail.
            rows.emplace_back();
            table.AddRow({spec.strName, strPath, SizeText(size.nBytes), "0/0", "-", "-", "-", "-",
                          "-", "-", "-", "-", "skipped: " + strVethWhy},
                         NONE);
            continue;
        }
        rows.push_back(
            RunRow(size.nRuns, plan.nTransferDeadlineMs + 30000, [&](RunResult& r, unsigned nRun) {
                LargeTransfer transfer;
                transfer.nBytes = size.nBytes;
                transfer.nKey = 0x8000 + nRun * 100;
                transfer.nDeadlineMs = plan.nTransferDeadlineMs;
                // Leaving path unset is what selects loopback.
                if (size.bVeth)
                    transfer.path = ends;
                MeasureLargeTransfer(spec, transfer, r);
            }));
        const RowRuns& row = rows.back();
        Summary time = row.Of([](const RunResult& r) { return r.dElapsedMs; });
        Summary retrans =
            row.OfAll([](const RunResult& r) { return static_cast<double>(r.nRetransmissions); });
        Summary drops =
            row.OfAll([](const RunResult& r) { return static_cast<double>(r.nSocketDrops); });
        Summary recvCpu = row.Of([](const RunResult& r) { return r.dRecvCpuMs; });
        uint64_t nIntact = row.Sum([](const RunResult& r) { return r.bIntact ? 1u : 0u; });
        bool bOk = time.n != 0;
        bool bQzr = spec.transport == Transport::Qzr;
        double dMiB = static_cast<double>(size.nBytes) / (1 << 20);
        double dRate = bOk ? dMiB / (time.dMedian / 1000.0) : NONE;
        // "ms per MiB" makes the sizes comparable: 16 MiB in 80 ms is 5.000 ms per MiB, or 200
        // MiB/s. If the cost grows faster than the size, this column rises down the rows.
        table.AddRow({spec.strName, strPath, SizeText(size.nBytes), row.OkText(),
                      bOk ? Fixed(time.dMedian, 1) : "-", bOk ? Fixed(time.dP99, 1) : "-",
                      Fixed(dRate, 0), bOk ? Fixed(time.dMedian / dMiB, 3) : "-",
                      bQzr ? Fixed(retrans.dMedian, 0) : "-", bQzr ? Fixed(drops.dMedian, 0) : "-",
                      Count(nIntact) + "/" + std::to_string(row.results.size()),
                      Fixed(bOk ? recvCpu.dMedian : NONE, 0), row.strNote},
                     dRate);
        if (bOk) {
            csv.Add(8, strLabel, "time_median", "ms", time.dMedian);
            csv.Add(8, strLabel, "time_p99", "ms", time.dP99);
            csv.Add(8, strLabel, "rate", "MiB_per_s", dRate);
        }
    }
    // Has to come after the loop, as the veth runs need both namespaces. The table is already
    // filled with text and no longer depends on the pair.
    veth.Down();
    table.Print(os);
    return !AnyHarnessError(rows);
}

// Measures one command size across an emulated path that must already be up: this function only
// composes the namespace names from plan.strName and neither creates nor removes the path.
bool PathScenario(const PathPlan& plan, CCsv& csv, std::ostream& os) {
    EndpointSpec qzr = QzrDefault();
    qzr.strName = "QZR " + std::to_string(BENCH_QZR_PACKET_DATA) + " B packets";
    EndpointSpec qzrPath = QzrDefault();
    qzrPath.strName = "QZR packets fit the path";
    // The one setting in which this row differs from the first, which keeps the fixed packet size
    // named in its label.
    qzrPath.bPathPackets = true;
    std::vector<EndpointSpec> specs = {qzr, qzrPath, Plain(Transport::Tcp)};
    PathEnds ends{plan.strName + "-a", plan.strName + "-b", NetAddress(10, 77, 0, 1),
                  NetAddress(10, 77, 0, 2)};
    const std::string strSize = SizeText(plan.nBytes);
    CTable table("7. Path " + plan.strName + ": one " + strSize + " command from " +
                     AddressText(ends.addrA) + " (" + ends.strNetnsA + ") to " +
                     AddressText(ends.addrB) + " (" + ends.strNetnsB +
                     "), from Send to the receiver holding every byte, in ms",
                 {"row", "runs ok", "median ms", "each run ms", "MiB/s", "Mbit/s",
                  "retransmissions", "give-ups", "time-out ms", "receiver drops", "intact", "note"},
                 "MiB/s at the median", false);
    std::vector<RowRuns> rows;
    const double dMiB = static_cast<double>(plan.nBytes) / (1 << 20);
    for (const EndpointSpec& spec : specs) {
        rows.push_back(
            RunRow(plan.nRuns, plan.nDeadlineMs + 30000, [&](RunResult& r, unsigned nRun) {
                LargeTransfer transfer;
                transfer.nBytes = plan.nBytes;
                transfer.nKey = 0x7000 + nRun * 100;
                transfer.nDeadlineMs = plan.nDeadlineMs;
                // Set for each spec, TCP included, so the rows share the same link and the same
                // two namespaces.
                transfer.path = ends;
                MeasureLargeTransfer(spec, transfer, r);
            }));
        const RowRuns& row = rows.back();
        Summary time = row.Of([](const RunResult& r) { return r.dElapsedMs; });
        Summary retrans =
            row.OfAll([](const RunResult& r) { return static_cast<double>(r.nRetransmissions); });
        Summary drops =
            row.OfAll([](const RunResult& r) { return static_cast<double>(r.nSocketDrops); });
        uint64_t nGiveUps = row.Sum([](const RunResult& r) { return r.nGiveUps; });
        uint64_t nIntact = row.Sum([](const RunResult& r) { return r.bIntact ? 1u : 0u; });
        // Every run's time, failed ones as "-", so that a median of three shows its spread.
        std::string strEach;
        // Three runs with the second failed read "812 - 845". The dash keeps each time at its
        // run's position.
        for (const auto& pResult : row.results)
            strEach += (strEach.empty() ? "" : " ") +
                       (pResult->bOk ? Fixed(pResult->dElapsedMs, 0) : std::string("-"));
        bool bOk = time.n != 0;
        bool bQzr = spec.transport == Transport::Qzr;
        double dRate = bOk ? dMiB / (time.dMedian / 1000.0) : NONE;
        // Mbit/s uses 10^6 bits while MiB/s uses 2^20 bytes, so the two columns differ by a factor
        // of about 8.39: 4 MiB in one second is 4.0 MiB/s and 33.6 Mbit/s.
        double dMbit =
            bOk ? static_cast<double>(plan.nBytes) * 8 / 1e6 / (time.dMedian / 1000.0) : NONE;
        table.AddRow(
            {spec.strName, row.OkText(), bOk ? Fixed(time.dMedian, 1) : "-", strEach,
             Fixed(dRate, 1), Fixed(dMbit, 1), bQzr ? Fixed(retrans.dMedian, 0) : "-",
             bQzr ? Count(nGiveUps) : "-", row.TimeoutText(), bQzr ? Fixed(drops.dMedian, 0) : "-",
             Count(nIntact) + "/" + std::to_string(row.results.size()), row.strNote},
            dRate);
        // The CSV gets the median and the rate but no p99, as the table lists the runs one by one
        // instead.
        if (bOk) {
            csv.Add(7, spec.strName, "time_median", "ms", time.dMedian);
            csv.Add(7, spec.strName, "rate", "MiB_per_s", dRate);
        }
        if (bQzr)
            csv.Add(7, spec.strName, "give_ups", "count", static_cast<double>(nGiveUps));
    }
    table.Print(os);
    return !AnyHarnessError(rows);
}

}  // namespace bench
