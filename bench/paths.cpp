/*
 * Measures the benchmark's transports over emulated network paths and reports the figures as
 * tables, Markdown and CSV rows. PathsScenario takes a plan, runs RunPath for each of its paths
 * and then RunOutages for link outages and a killed receiver, while PathsSmoke is a separate pass
 * or fail check of one transfer. A path is made by BringUp, measured row by row, and taken down by
 * the function that asked for it. The figures of RunPath gather in one vector per row, from which
 * SummaryTable builds the closing table. A plan is filled by FullPathsPlan first, and only then
 * narrowed by PathsRows and QuickPathsPlan, because FullPathsPlan overwrites the whole plan.
 */
#include "bench/paths.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "bench/harness.h"
#include "bench/rows.h"
#include "bench/runs.h"

namespace bench {

namespace {

// Stands for a figure that was not measured, so that it cannot pass for a real 0. Test for it with
// std::isnan, since NaN compares unequal even to itself.
constexpr double NONE = std::numeric_limits<double>::quiet_NaN();
// The column title in RunPath spells out "64 B", so a change here has to be made there too.
constexpr size_t ROUND_TRIP_BYTES = 64;
// Scenario numbers of the CSV, after the seven of the loopback benchmark and --path.
constexpr int SCENARIO_PATHS = 8;
constexpr int SCENARIO_OUTAGES = 9;
constexpr int SCENARIO_DEAD_PEER = 10;
// The receiver killed in the middle of a command: how long the sender may take to say so.
constexpr unsigned DEAD_PEER_DEADLINE_MS = 150000;
// After an outage: time enough for a sender that backs off (kernel TCP doubles its
// retransmission time-out) to find the link back.
constexpr unsigned AFTER_OUTAGE_MS = 90000;

// The same two addresses serve every path here; the namespace names that EndsOf derives from the
// path's name tell the paths apart.
const NetAddress PATH_A(10, 77, 0, 1);
const NetAddress PATH_B(10, 77, 0, 2);

// Matched by position with what AllRows returns: Rows looks up ROW_KEYS[i] for row i. A new row
// therefore needs its key at the same index, or the later keys would select the wrong rows and the
// last lookup would run past the end.
const std::vector<std::string> ROW_KEYS = {"qzr", "fit", "cubic", "bbr", "udt", "srt"};

// A row that cannot run stays in the list with its reason, so the tables show it with dashes
// instead of leaving it out.
struct PathRow {
    EndpointSpec spec;
    std::string strUnavailable;  // set: the row is shown with this reason instead of figures
};

// The kernel's load averages over 1, 5 and 15 minutes. A file that cannot be read leaves the zeros
// in place and gives "0.00 0.00 0.00".
std::string LoadAverage() {
    std::ifstream file("/proc/loadavg");
    double d1 = 0, d5 = 0, d15 = 0;
    file >> d1 >> d5 >> d15;
    return Fixed(d1, 2) + " " + Fixed(d5, 2) + " " + Fixed(d15, 2);
}

// The kernel's list is one line of names separated by spaces. It comes back empty when the file
// cannot be read, and then HasWord finds no name in it.
std::string AvailableCongestion() {
    std::ifstream file("/proc/sys/net/ipv4/tcp_available_congestion_control");
    std::string strAll;
    std::getline(file, strAll);
    return strAll;
}

// Compares whole words, so that looking for "bbr" is not satisfied by a list that only has "bbr2".
bool HasWord(const std::string& strList, const std::string& strWord) {
    std::istringstream is(strList);
    std::string strItem;
    while (is >> strItem)
        if (strItem == strWord)
            return true;
    return false;
}

// Empty when the kernel offers the congestion control; it loads a module when it can.
std::string CongestionUnavailable(const std::string& strName) {
    // Asked before modprobe, so that a machine which already offers the algorithm starts no
    // command.
    if (HasWord(AvailableCongestion(), strName))
        return "";
    std::string strCommand = "modprobe tcp_" + strName + " >/dev/null 2>&1";
    std::fflush(stdout);
    int nStatus = std::system(strCommand.c_str());
    // The kernel's list decides, not modprobe's exit status, which only chooses between "ran" and
    // "failed" in the message below.
    if (HasWord(AvailableCongestion(), strName))
        return "";
    return "unavailable: the kernel has no tcp_" + strName + " (offers " + AvailableCongestion() +
           "; modprobe tcp_" + strName + (nStatus == 0 ? " ran" : " failed") + ")";
}

// Sets the name and transport only; the caller adds what sets its row apart, such as strCongestion
// or bPathPackets.
EndpointSpec Spec(const std::string& strName, Transport transport) {
    EndpointSpec spec;
    spec.strName = strName;
    spec.transport = transport;
    return spec;
}

// Every row, in ROW_KEYS order.
std::vector<PathRow> AllRows() {
    std::vector<PathRow> rows;
    rows.push_back(
        {Spec("QZR " + std::to_string(BENCH_QZR_PACKET_DATA) + " B packets", Transport::Qzr), ""});
    // Same transport as the row before it; bPathPackets is the one setting besides the name that
    // differs.
    EndpointSpec fit = Spec("QZR packets fit the path", Transport::Qzr);
    fit.bPathPackets = true;
    rows.push_back({fit, ""});
    EndpointSpec cubic = Spec("kernel TCP CUBIC", Transport::KernelTcp);
    cubic.strCongestion = "cubic";
    rows.push_back({cubic, CongestionUnavailable("cubic")});
    EndpointSpec bbr = Spec("kernel TCP BBR", Transport::KernelTcp);
    bbr.strCongestion = "bbr";
    rows.push_back({bbr, CongestionUnavailable("bbr")});
    rows.push_back({Spec("UDT4 message mode", Transport::Udt), ""});
    rows.push_back({Spec("SRT file mode, message API", Transport::Srt), ""});
    return rows;
}

// The rows of keys (all when empty), in ROW_KEYS order.
std::vector<PathRow> Rows(const std::vector<std::string>& keys) {
    // The full list is built before it is filtered, so the checks for CUBIC and BBR, and a
    // modprobe if one is missing, happen even when keys asks for neither. A key given twice still
    // yields one row, and a key that matches nothing is passed over.
    std::vector<PathRow> all = AllRows();
    std::vector<PathRow> rows;
    for (size_t i = 0; i < all.size(); ++i)
        if (keys.empty() || std::find(keys.begin(), keys.end(), ROW_KEYS[i]) != keys.end())
            rows.push_back(all[i]);
    return rows;
}

// The namespaces are the path's name with "-a" and "-b", so "qzrp1" gives "qzrp1-a" and "qzrp1-b".
PathEnds EndsOf(const PathSettings& path) {
    return PathEnds{path.strName + "-a", path.strName + "-b", PATH_A, PATH_B};
}

// Room for a slow but working transfer: five times the time at the set rate, and more.
unsigned TransferDeadlineMs(const PathSettings& path, size_t nBytes) {
    // The rate must be above 0, since it is the divisor. 64 MiB at 50 Mbit/s is 536.9 Mbit and
    // takes about 10737 ms, which makes a deadline of 5 * 10737 + 30000, about 83700 ms.
    double dIdealMs = static_cast<double>(nBytes) * 8 / (path.dRateMbit * 1e6) * 1000;
    // The floor of 60 s holds until the ideal time passes 6 s: 4 MiB at 100 Mbit/s needs about 336
    // ms, which would give only some 31.7 s, so 60 s is used.
    return static_cast<unsigned>(std::max(60000.0, 5 * dIdealMs + 30000));
}

// Megabits are 10^6 bits here while sizes are powers of two: 4 MiB in 500 ms is 33.55 Mbit in half
// a second, 67.1 Mbit/s.
double Mbit(size_t nBytes, double dMs) {
    return static_cast<double>(nBytes) * 8 / 1e6 / (dMs / 1000.0);
}

// The separator goes in only once there is text before it, so empty parts at the front leave no
// trace, while an empty part further on still gets its separator.
std::string Joined(const std::vector<std::string>& parts, const std::string& strBetween) {
    std::string strAll;
    for (const std::string& strPart : parts)
        strAll += (strAll.empty() ? "" : strBetween) + strPart;
    return strAll;
}

// Lost frames over frames sent, from A to B only: 200 in and 199 out reads "1/200". A question
// mark keeps unread counters from looking like a path without loss.
std::string LostText(const FrameCounters& frames, bool bCounted) {
    if (!bCounted)
        return "?";
    return Count(frames.LostAB()) + "/" + Count(frames.nInAB);
}

// The frames through the emulator while body runs, read once the last frames are through.
class CFrameWatch {
public:
    // The counters are read into m_before while m_bCounted is being initialised, which works only
    // because m_before is declared first. With the two swapped, its own initialisation would come
    // later and set the counts back to zero. Tool and path are held by reference and must outlive
    // the watch.
    CFrameWatch(const CNetpathTool& tool, const PathSettings& path)
        : m_tool(tool), m_path(path), m_bCounted(tool.Counters(path.strName, &m_before)) {}
    // Frames since construction; false when the counters could not be read.
    bool Delta(FrameCounters* pDelta) const {
        // A frame still under way has been counted in but not yet out and would look lost. The
        // wait is the round trip in whole milliseconds plus 200: 240 ms for a path of 40 ms, 202
        // ms for one of 2.7 ms.
        SleepMs(static_cast<unsigned>(m_path.dRttMs) + 200);
        FrameCounters after;
        // Both readings are needed for a difference. If either failed, *pDelta is left as it was,
        // which for the callers here means zeros, so they must look at the result first.
        if (!m_bCounted || !m_tool.Counters(m_path.strName, &after))
            return false;
        *pDelta = after - m_before;
        return true;
    }

private:
    const CNetpathTool& m_tool;
    const PathSettings& m_path;
    FrameCounters m_before;
    bool m_bCounted;
};

bool AnyHarnessError(const RowRuns& row) {
    return row.bHarnessError;
}

// One path's figures of one row, for the summary.
struct PathFigures {
    std::vector<double> mbit;  // per size, at the median; NaN when no run completed
    double dRoundTripMs = NONE;
    std::string strUnavailable;
};

// Each table goes to the stream at once and is also collected as Markdown, which PathsScenario
// writes out at the end. PathsScenario fills the struct by position, so the order of the fields
// matters.
struct Output {
    CCsv& csv;
    std::ostream& os;
    std::ostringstream markdown;
    void Table(const CTable& table) {
        table.Print(os);
        table.PrintMarkdown(markdown);
        os << std::flush;
    }
};

// Makes the path, saying so under strHeading with the machine's load; false (said) when it
// cannot be made.
bool BringUp(const CNetpathTool& tool, const PathSettings& path, const std::string& strHeading,
             std::ostream& os) {
    std::string strOutput;
    os << "\n"
       << strHeading << ": " << tool.Program() << " up " << path.strName << " (" << Describe(path)
       << "); load average " << LoadAverage() << "\n";
    // On failure the callers return without calling Down; once this function has returned true,
    // taking the path down is up to them.
    if (!tool.Up(path, &strOutput)) {
        os << "cannot make the path: " << strOutput << "\n";
        return false;
    }
    os << strOutput << "\n" << std::flush;
    return true;
}

// A run that was not ok keeps its place as "-", so the order of the runs stays readable: "812 -
// 805" says that the second of three failed.
void EachRunText(const RowRuns& row, std::string* pText) {
    std::vector<std::string> parts;
    for (const auto& pResult : row.results)
        parts.push_back(pResult->bOk ? Fixed(pResult->dElapsedMs, 0) : std::string("-"));
    *pText = Joined(parts, " ");
}

// Needs one entry in figures for each row beforehand and appends this path's results to them. The
// result is false when the path cannot be made or a row reports a harness error; a transfer that
// merely failed shows in its cells and does not by itself change the result here.
bool RunPath(const PathsPlan& plan, const CNetpathTool& tool, const PathSettings& path,
             const std::vector<PathRow>& rows, int nPathNumber,
             std::vector<std::vector<PathFigures>>& figures, Output& out) {
    if (!BringUp(tool, path, path.strLabel, out.os))
        return false;
    PathEnds ends = EndsOf(path);
    bool bOk = true;

    // One name column, three for each size, then the seven below: two sizes make 1 + 6 + 7 = 14.
    // The cells of a row are pushed in this same order, so the two have to change together.
    std::vector<std::string> columns = {"row"};
    for (size_t nBytes : plan.sizes) {
        columns.push_back(Bytes(nBytes) + " ok");
        columns.push_back(Bytes(nBytes) + " Mbit/s");
        columns.push_back(Bytes(nBytes) + " each run ms");
    }
    for (const char* pszColumn : {"retransmissions", "give-ups", "frames lost a->b",
                                  "64 B round trip ms", "p99 ms", "rounds lost", "note"})
        columns.push_back(pszColumn);
    CTable table(std::to_string(SCENARIO_PATHS) + "." + std::to_string(nPathNumber) + " Path " +
                     path.strLabel + " (" + Describe(path) + "): one command of each size from " +
                     AddressText(PATH_A) + " to " + AddressText(PATH_B) + ", " +
                     std::to_string(plan.nRuns) +
                     " runs; goodput from Send to the receiver holding every byte (median); the " +
                     Bytes(ROUND_TRIP_BYTES) + " round trip A -> B -> A, " + Count(plan.nRounds) +
                     " rounds after " + Count(plan.nRoundWarmup),
                 columns, "Mbit/s of the largest command", false);

    for (size_t r = 0; r < rows.size(); ++r) {
        const PathRow& row = rows[r];
        const EndpointSpec& spec = row.spec;
        const std::string strCsvRow = path.strLabel + " " + spec.strName;
        // Added before the check for an unavailable row, so that SummaryTable finds the reason
        // there too. The reference stays valid because nothing else is appended to figures[r]
        // during this pass.
        PathFigures& mine = figures[r].emplace_back();
        mine.mbit.assign(plan.sizes.size(), NONE);
        if (!row.strUnavailable.empty()) {
            mine.strUnavailable = row.strUnavailable;
            std::vector<std::string> cells = {spec.strName};
            // Dashes fill everything between the name and the last column, which takes the reason:
            // with 14 columns, 12 dashes.
            cells.resize(columns.size() - 1, "-");
            cells.push_back(row.strUnavailable);
            table.AddRow(cells, NONE);
            continue;
        }
        out.os << "  " << spec.strName << " ..." << std::flush;
        std::vector<std::string> cells = {spec.strName};
        std::vector<std::string> retransmissions;
        std::vector<std::string> lost;
        std::vector<std::string> notes;
        uint64_t nGiveUps = 0;
        double dRatio = NONE;
        for (size_t s = 0; s < plan.sizes.size(); ++s) {
            size_t nBytes = plan.sizes[s];
            unsigned nDeadlineMs = TransferDeadlineMs(path, nBytes);
            // Has to exist before the runs start, since its constructor takes the first reading.
            // The difference covers all runs of this size together, failed ones included, so it is
            // not a figure per run.
            CFrameWatch watch(tool, path);
            // RunRow gets 30 s more than the transfer's own deadline, so that a transfer which
            // runs out of time can still report that itself.
            RowRuns runs =
                RunRow(plan.nRuns, nDeadlineMs + 30000, [&](RunResult& result, unsigned nRun) {
                    LargeTransfer transfer;
                    transfer.nBytes = nBytes;
                    // Keys step by 100 a run and 1000 a size, so size index 1 with run 2 gets
                    // 0x8000 + 1200. They stay distinct as long as the runs of a size span no more
                    // than ten consecutive numbers.
                    transfer.nKey = 0x8000 + s * 1000 + nRun * 100;
                    transfer.nDeadlineMs = nDeadlineMs;
                    transfer.path = ends;
                    MeasureLargeTransfer(spec, transfer, result);
                });
            FrameCounters frames;
            bool bCounted = watch.Delta(&frames);
            bOk = !AnyHarnessError(runs) && bOk;
            Summary time = runs.Of([](const RunResult& x) { return x.dElapsedMs; });
            Summary retrans = runs.OfAll(
                [](const RunResult& x) { return static_cast<double>(x.nRetransmissions); });
            nGiveUps += runs.Sum([](const RunResult& x) { return x.nGiveUps; });
            double dMbit = time.n != 0 ? Mbit(nBytes, time.dMedian) : NONE;
            mine.mbit[s] = dMbit;
            // Overwritten for each size, so the last one counts. The table calls it the largest
            // command, which holds when plan.sizes is in ascending order.
            dRatio = dMbit;
            std::string strEach;
            EachRunText(runs, &strEach);
            cells.push_back(runs.OkText());
            cells.push_back(Fixed(dMbit, 1));
            cells.push_back(strEach);
            retransmissions.push_back(Fixed(retrans.dMedian, 0));
            lost.push_back(LostText(frames, bCounted));
            if (!runs.strNote.empty())
                notes.push_back(Bytes(nBytes) + ": " + runs.strNote);
            out.csv.Add(SCENARIO_PATHS, strCsvRow + " " + Bytes(nBytes), "goodput_median",
                        "Mbit_per_s", dMbit);
            out.csv.Add(SCENARIO_PATHS, strCsvRow + " " + Bytes(nBytes), "retransmissions_median",
                        "count", retrans.dMedian);
            // Without both readings the counts would be plain zeros, so the CSV gets no frame rows
            // at all.
            if (bCounted) {
                out.csv.Add(SCENARIO_PATHS, strCsvRow + " " + Bytes(nBytes), "frames_in_a_to_b",
                            "count", static_cast<double>(frames.nInAB));
                out.csv.Add(SCENARIO_PATHS, strCsvRow + " " + Bytes(nBytes), "frames_lost_a_to_b",
                            "count", static_cast<double>(frames.LostAB()));
            }
            out.os << " " << Bytes(nBytes) << " " << Fixed(dMbit, 1) << " Mbit/s" << std::flush;
        }
        // Allows 3 s a round and a minute on top: 20 rounds give 120 s.
        RowRuns trips = RunRow(1, plan.nRounds * 3000 + 60000, [&](RunResult& result, unsigned) {
            MeasurePathRoundTrips(spec, ends, ROUND_TRIP_BYTES, plan.nRoundWarmup, plan.nRounds,
                                  result);
        });
        bOk = !AnyHarnessError(trips) && bOk;
        Summary rtt = trips.Samples();
        uint64_t nLostRounds = trips.Sum([](const RunResult& x) { return x.nLost; });
        // The samples are in microseconds and the table in milliseconds, hence the division.
        // Without samples there is no median and the figure stays NONE.
        mine.dRoundTripMs = rtt.n != 0 ? rtt.dMedian / 1000 : NONE;
        if (!trips.strNote.empty())
            notes.push_back("round trips: " + trips.strNote);
        out.os << ", round trip " << Fixed(mine.dRoundTripMs, 2) << " ms\n" << std::flush;
        cells.push_back(Joined(retransmissions, " / "));
        // Give-ups are shown for the QZR transport alone; the other rows get a dash, so that
        // nobody reads a 0 as a measurement.
        cells.push_back(spec.transport == Transport::Qzr ? Count(nGiveUps) : "-");
        cells.push_back(Joined(lost, " / "));
        cells.push_back(Fixed(mine.dRoundTripMs, 2));
        cells.push_back(rtt.n != 0 ? Fixed(rtt.dP99 / 1000, 2) : "-");
        cells.push_back(rtt.n != 0 ? Count(nLostRounds) : "-");
        cells.push_back(Joined(notes, "; "));
        table.AddRow(cells, dRatio);
        // The median is written even when it is NONE, while the 99th percentile is added only when
        // there were samples.
        out.csv.Add(SCENARIO_PATHS, strCsvRow, "round_trip_median", "ms", mine.dRoundTripMs);
        if (rtt.n != 0)
            out.csv.Add(SCENARIO_PATHS, strCsvRow, "round_trip_p99", "ms", rtt.dP99 / 1000);
        if (spec.transport == Transport::Qzr)
            out.csv.Add(SCENARIO_PATHS, strCsvRow, "give_ups", "count",
                        static_cast<double>(nGiveUps));
    }
    // Comes after the last watch has read its counters, which are gone once the path is.
    tool.Down(path.strName);
    out.Table(table);
    return bOk;
}

// Works purely from what RunPath stored and measures nothing itself. Each path contributes two
// cells to a row, the rates of all sizes joined in one and the round trip in the other.
void SummaryTable(const PathsPlan& plan, const std::vector<PathRow>& rows,
                  const std::vector<std::vector<PathFigures>>& figures, Output& out) {
    std::vector<std::string> sizes;
    for (size_t nBytes : plan.sizes)
        sizes.push_back(Bytes(nBytes));
    std::vector<std::string> columns = {"row"};
    for (const PathSettings& path : plan.paths) {
        columns.push_back(path.strLabel + " Mbit/s");
        columns.push_back(path.strLabel + " RTT ms");
    }
    columns.push_back("note");
    CTable table(std::to_string(SCENARIO_PATHS) + ". Paths: goodput in Mbit/s (" +
                     Joined(sizes, " / ") + ", median of " + std::to_string(plan.nRuns) +
                     ") and the " + Bytes(ROUND_TRIP_BYTES) + " round trip in ms (median); " +
                     Joined(
                         [&] {
                             std::vector<std::string> parts;
                             for (const PathSettings& path : plan.paths)
                                 parts.push_back(path.strLabel + " " + Describe(path));
                             return parts;
                         }(),
                         "; "),
                 columns, "goodput of the largest command on the first path", false);
    for (size_t r = 0; r < rows.size(); ++r) {
        std::vector<std::string> cells = {rows[r].spec.strName};
        std::string strNote;
        for (const PathFigures& path : figures[r]) {
            if (!path.strUnavailable.empty()) {
                cells.push_back("-");
                cells.push_back("-");
                // The reason belongs to the row and not to the path, so overwriting it for each
                // path loses nothing.
                strNote = path.strUnavailable;
                continue;
            }
            std::vector<std::string> rates;
            // NaN means that no run of this size completed, which is said in words here.
            for (double dMbit : path.mbit)
                rates.push_back(std::isnan(dMbit) ? "failed" : Fixed(dMbit, 1));
            cells.push_back(Joined(rates, " / "));
            cells.push_back(Fixed(path.dRoundTripMs, 2));
        }
        cells.push_back(strNote);
        // The first path's last size is the row's figure for comparison. Either vector can be
        // empty, and back() on an empty one would be undefined, hence both checks.
        double dRatio =
            !figures[r].empty() && !figures[r][0].mbit.empty() ? figures[r][0].mbit.back() : NONE;
        table.AddRow(cells, dRatio);
    }
    out.Table(table);
}

// Brings up plan.outagePath once and uses it for each outage length and then for the dead peer. As
// in RunPath, only a path that cannot be made or a harness error gives false; a transfer that does
// not survive its outage is a result to report.
bool RunOutages(const PathsPlan& plan, const CNetpathTool& tool, const std::vector<PathRow>& rows,
                Output& out) {
    const PathSettings& path = plan.outagePath;
    if (!BringUp(tool, path, "Outages and a dead peer on " + path.strLabel, out.os))
        return false;
    PathEnds ends = EndsOf(path);
    bool bOk = true;

    // One table for each outage length, with every row measured once in it.
    for (size_t o = 0; o < plan.outageSeconds.size(); ++o) {
        unsigned nSeconds = plan.outageSeconds[o];
        CTable table(
            std::to_string(SCENARIO_OUTAGES) + "." + std::to_string(o + 1) + " Outage of " +
                std::to_string(nSeconds) + " s on " + path.strLabel + " (" + Describe(path) +
                "): one " + Bytes(plan.nOutageBytes) +
                " command; once half its bytes have left A, the path drops every frame for " +
                std::to_string(nSeconds) +
                " s (wirefilter's loss at 100 %); from the link's return to the resumption "
                "(B's interface took 64 KiB more) and to the receiver holding every byte",
            {"row", "completed", "intact", "outage began ms", "return to resumption ms",
             "return to end ms", "total ms", "retransmissions", "give-ups", "frames lost a->b",
             "note"},
            "return to end", true);
        for (const PathRow& row : rows) {
            const EndpointSpec& spec = row.spec;
            if (!row.strUnavailable.empty()) {
                table.AddRow(
                    {spec.strName, "-", "-", "-", "-", "-", "-", "-", "-", "-", row.strUnavailable},
                    NONE);
                continue;
            }
            out.os << "  " << spec.strName << ", " << nSeconds << " s outage ..." << std::flush;
            // The usual deadline, the outage itself and the time to recover: 4 MiB at 100 Mbit/s
            // with an outage of 3 s gives 60000 + 3000 + 90000 = 153000 ms.
            unsigned nDeadlineMs =
                TransferDeadlineMs(path, plan.nOutageBytes) + nSeconds * 1000 + AFTER_OUTAGE_MS;
            CFrameWatch watch(tool, path);
            RowRuns runs = RunRow(1, nDeadlineMs + 30000, [&](RunResult& result, unsigned) {
                LargeTransfer transfer;
                transfer.nBytes = plan.nOutageBytes;
                transfer.nKey = 0x9000 + o * 100;
                transfer.nDeadlineMs = nDeadlineMs;
                transfer.path = ends;
                transfer.disruption.kind = Disruption::Kind::Outage;
                transfer.disruption.nOutageMs = nSeconds * 1000;
                transfer.disruption.strPathName = path.strName;
                transfer.disruption.dLossPct = path.dLossPct;
                MeasureLargeTransfer(spec, transfer, result);
            });
            // A run killed at its deadline in the middle of the outage leaves the path dark.
            CWirefilterConsole console;
            std::string strNote;
            // Done after each run, however it ended, so that the next row starts with the path's
            // set loss. The note holds the reason of whichever step failed; a failure is printed
            // but leaves bOk alone.
            if (!console.Open(path.strName, &strNote) || !console.SetLoss(path.dLossPct, &strNote))
                out.os << " (restoring the loss: " << strNote << ")";
            FrameCounters frames;
            bool bCounted = watch.Delta(&frames);
            bOk = !AnyHarnessError(runs) && bOk;
            // Relies on RunRow, asked for a single run, having left that run in results.
            const RunResult& result = *runs.results.front();
            // An elapsed time is what counts as completed. Whether the bytes were right is a
            // separate column, so a row can say "yes" to one and "no" to the other.
            bool bComplete = !std::isnan(result.dElapsedMs);
            std::string strCompleted = bComplete ? "yes" : "no";
            std::string strNoteText = runs.strNote;
            if (!result.bDisrupted)
                strNoteText = "no outage: " + strNoteText;
            table.AddRow({spec.strName, strCompleted, result.bIntact ? "yes" : "no",
                          Fixed(result.dDisruptedAtMs, 0), Fixed(result.dResumedMs, 0),
                          Fixed(result.dAfterMs, 0), Fixed(result.dElapsedMs, 0),
                          Count(result.nRetransmissions),
                          spec.transport == Transport::Qzr ? Count(result.nGiveUps) : "-",
                          LostText(frames, bCounted), strNoteText},
                         bComplete ? result.dAfterMs : NONE);
            std::string strCsvRow =
                path.strLabel + " " + spec.strName + " outage " + std::to_string(nSeconds) + " s";
            out.csv.Add(SCENARIO_OUTAGES, strCsvRow, "completed", "bool", bComplete ? 1 : 0);
            out.csv.Add(SCENARIO_OUTAGES, strCsvRow, "return_to_resumption", "ms",
                        result.dResumedMs);
            // Reported only for a transfer that completed, unlike the resumption above, which is
            // passed on as it was measured.
            out.csv.Add(SCENARIO_OUTAGES, strCsvRow, "return_to_end", "ms",
                        bComplete ? result.dAfterMs : NONE);
            out.csv.Add(SCENARIO_OUTAGES, strCsvRow, "total", "ms", result.dElapsedMs);
            out.os << " "
                   << (bComplete ? "completed " + Fixed(result.dAfterMs, 0) + " ms after the return"
                                 : "not completed: " + runs.strNote)
                   << "\n"
                   << std::flush;
        }
        out.Table(table);
    }

    // Comes after the outages, on the same path, and runs also when plan.outageSeconds is empty.
    if (plan.bDeadPeer) {
        CTable table(
            std::to_string(SCENARIO_DEAD_PEER) + ". Dead peer on " + path.strLabel + " (" +
                Describe(path) + "): one " + Bytes(plan.nDeadPeerBytes) +
                " command, the first to that peer; once half its bytes have left A the "
                "receiving process is killed (SIGKILL); from the kill to the sender's report",
            {"row", "killed at ms", "reported after ms", "report", "retransmissions",
             "frames lost a->b", "note"},
            "time to the report", true);
        for (const PathRow& row : rows) {
            const EndpointSpec& spec = row.spec;
            if (!row.strUnavailable.empty()) {
                table.AddRow({spec.strName, "-", "-", "-", "-", "-", row.strUnavailable}, NONE);
                continue;
            }
            out.os << "  " << spec.strName << ", receiver killed ..." << std::flush;
            CFrameWatch watch(tool, path);
            // The deadline is fixed and does not depend on size or rate, because the sender's
            // report is being timed and not the transfer: 150 s, and 30 s more for the run.
            RowRuns runs =
                RunRow(1, DEAD_PEER_DEADLINE_MS + 30000, [&](RunResult& result, unsigned) {
                    LargeTransfer transfer;
                    transfer.nBytes = plan.nDeadPeerBytes;
                    transfer.nKey = 0xA000;
                    transfer.nDeadlineMs = DEAD_PEER_DEADLINE_MS;
                    transfer.path = ends;
                    transfer.disruption.kind = Disruption::Kind::KillReceiver;
                    MeasureLargeTransfer(spec, transfer, result);
                });
            FrameCounters frames;
            bool bCounted = watch.Delta(&frames);
            bOk = !AnyHarnessError(runs) && bOk;
            const RunResult& result = *runs.results.front();
            std::string strReport;
            // The order matters: without a kill, give-ups or errors say nothing about a dead peer,
            // so that case comes first. A give-up is named ahead of an error when both were
            // counted.
            if (!result.bDisrupted)
                strReport = "not killed";
            else if (result.nGiveUps != 0)
                strReport = "undelivered (give-up)";
            else if (result.nErrors != 0)
                strReport = "error";
            else
                strReport =
                    "none within " + std::to_string(DEAD_PEER_DEADLINE_MS / 1000) + " s of Send";
            // dAfterMs is the time from the kill to the report here, where the outage table takes
            // it as the time from the link's return to the end. NaN means there was no report to
            // time.
            bool bReported = !std::isnan(result.dAfterMs);
            table.AddRow({spec.strName, Fixed(result.dDisruptedAtMs, 0), Fixed(result.dAfterMs, 0),
                          strReport, Count(result.nRetransmissions), LostText(frames, bCounted),
                          runs.strNote},
                         bReported ? result.dAfterMs : NONE);
            out.csv.Add(SCENARIO_DEAD_PEER, path.strLabel + " " + spec.strName, "kill_to_report",
                        "ms", result.dAfterMs);
            out.os << " " << strReport << " after " << Fixed(result.dAfterMs, 0) << " ms\n"
                   << std::flush;
        }
        out.Table(table);
    }
    tool.Down(path.strName);
    return bOk;
}

// The numbers are the round trip in ms, the rate in Mbit/s and the loss in percent, in the order
// of PathSettings' fields, which the braces fill by position.
PathSettings P(const char* pszName, const char* pszLabel, double dRtt, double dRate, double dLoss) {
    return PathSettings{pszName, pszLabel, dRtt, dRate, dLoss};
}

}  // namespace

// Reads strOnly as a list separated by commas, where an empty one selects everything. The plan is
// built in a local copy, so an unknown part returns false and leaves *pPlan untouched. Success
// replaces all of *pPlan, including rowKeys, so PathsRows and QuickPathsPlan have to be called
// afterwards.
bool FullPathsPlan(const std::string& strNetpath, const std::string& strOnly, PathsPlan* pPlan) {
    PathsPlan plan;
    plan.strNetpath = strNetpath;
    // Names of the benchmark's own, so that no path someone made by hand is replaced.
    std::vector<PathSettings> all = {P("qzrp1", "P1", 40, 100, 0), P("qzrp2", "P2", 40, 100, 0.5),
                                     P("qzrp3", "P3", 100, 50, 1), P("qzrp4", "P4", 2.7, 500, 0)};
    // Has the label and settings of P1 but a name of its own, so it is a separate path from the
    // one RunPath measures.
    plan.outagePath = P("qzro1", "P1", 40, 100, 0);
    std::vector<std::string> parts;
    std::istringstream list(strOnly);
    std::string strItem;
    // An empty item between two commas is kept and fails the lookup below, so "p1,,p2" is refused,
    // while a comma at the very end adds no item.
    while (std::getline(list, strItem, ','))
        parts.push_back(strItem);
    if (parts.empty())
        parts = {"p1", "p2", "p3", "p4", "outage", "dead"};
    bool bOutage = false;
    plan.bDeadPeer = false;
    for (const std::string& strPart : parts) {
        // "p3" finds the path named "qzrp3". Paths enter the plan in the order they were asked
        // for, and one that is named twice is measured twice.
        auto it = std::find_if(all.begin(), all.end(), [&](const PathSettings& path) {
            return path.strName == "qzr" + strPart;
        });
        if (it != all.end())
            plan.paths.push_back(*it);
        else if (strPart == "outage")
            bOutage = true;
        else if (strPart == "dead")
            plan.bDeadPeer = true;
        else
            return false;
    }
    // An empty list of lengths is how the plan says that no outages are wanted; PathsScenario and
    // QuickPathsPlan both read it that way.
    if (!bOutage)
        plan.outageSeconds.clear();
    *pPlan = plan;
    return true;
}

// Appends to the keys already in the plan. An empty strList adds none, and Rows takes an empty set
// of keys as all rows. Keys ahead of an unknown one have already been added when this returns
// false, so the plan should not be used then.
bool PathsRows(const std::string& strList, PathsPlan* pPlan) {
    std::istringstream list(strList);
    std::string strItem;
    while (std::getline(list, strItem, ',')) {
        if (std::find(ROW_KEYS.begin(), ROW_KEYS.end(), strItem) == ROW_KEYS.end())
            return false;
        pPlan->rowKeys.push_back(strItem);
    }
    return true;
}

// Cuts a finished plan down to one run of 4 MiB and 20 rounds; the choice of paths, rows and dead
// peer is left as it is.
void QuickPathsPlan(PathsPlan* pPlan) {
    pPlan->sizes = {size_t{4} << 20};
    pPlan->nRuns = 1;
    pPlan->nRoundWarmup = 2;
    pPlan->nRounds = 20;
    // Only shortens outages that were asked for: setting the list unconditionally would switch
    // them back on for a plan without them.
    if (!pPlan->outageSeconds.empty())
        pPlan->outageSeconds = {3};
    pPlan->nOutageBytes = size_t{4} << 20;
    pPlan->nDeadPeerBytes = size_t{16} << 20;
}

// Returns 0 when all went through, and 2 when the tool's check fails, a path cannot be made, a
// harness error occurs or the Markdown cannot be written. A path that fails does not stop the ones
// after it.
int PathsScenario(const PathsPlan& plan, CCsv& csv, std::ostream& os) {
    Output out{csv, os, {}};
    CNetpathTool tool(plan.strNetpath);
    std::string strWhy;
    if (!tool.Check(&strWhy)) {
        os << "paths: " << strWhy << "\n";
        return 2;
    }
    std::vector<PathRow> rows = Rows(plan.rowKeys);
    bool bOk = true;
    std::vector<std::vector<PathFigures>> figures(rows.size());
    for (size_t p = 0; p < plan.paths.size(); ++p)
        bOk =
            RunPath(plan, tool, plan.paths[p], rows, static_cast<int>(p + 1), figures, out) && bOk;
    if (!plan.paths.empty())
        SummaryTable(plan, rows, figures, out);
    // Either part is reason enough to make the outage path; RunOutages then skips the one not
    // wanted.
    if (!plan.outageSeconds.empty() || plan.bDeadPeer)
        bOk = RunOutages(plan, tool, rows, out) && bOk;
    // Written last, when all tables have been collected. A failed check of the tool returns
    // earlier and writes no file.
    if (!plan.strMarkdown.empty()) {
        std::ofstream file(plan.strMarkdown);
        file << out.markdown.str();
        // Also catches a file that could not be opened, since writing to such a stream leaves it
        // failed. The result is then 2 even if every measurement went well.
        if (!file.good()) {
            os << "cannot write " << plan.strMarkdown << "\n";
            return 2;
        }
    }
    return bOk ? 0 : 2;
}

// Sends one 4 MiB command over a path with 0.5 % loss and judges the outcome, where PathsScenario
// only reports it. Returns 0 for a pass, 2 when the path or the harness failed, and 3 when the
// transfer itself fell short.
int PathsSmoke(const std::string& strNetpath, CCsv& csv, std::ostream& os) {
    CNetpathTool tool(strNetpath);
    PathSettings path = P("qzrci", "P2", 40, 100, 0.5);
    const size_t nBytes = size_t{4} << 20;
    if (!BringUp(tool, path, path.strLabel, os))
        return 2;
    EndpointSpec spec = Spec("QZR packets fit the path", Transport::Qzr);
    spec.bPathPackets = true;
    const unsigned nDeadlineMs = 40000;
    CFrameWatch watch(tool, path);
    RowRuns runs = RunRow(1, nDeadlineMs + 10000, [&](RunResult& result, unsigned) {
        LargeTransfer transfer;
        transfer.nBytes = nBytes;
        transfer.nKey = 0xC1;
        transfer.nDeadlineMs = nDeadlineMs;
        transfer.path = EndsOf(path);
        MeasureLargeTransfer(spec, transfer, result);
    });
    FrameCounters frames;
    bool bCounted = watch.Delta(&frames);
    // After the counters have been read and before any of the returns below, so that each of them
    // leaves the path removed.
    tool.Down(path.strName);
    const RunResult& result = *runs.results.front();
    CTable table(std::to_string(SCENARIO_PATHS) + ". Path " + path.strLabel + " (" +
                     Describe(path) + "): one " + Bytes(nBytes) +
                     " command, from Send to the receiver holding every byte",
                 {"row", "ms", "Mbit/s", "retransmissions", "give-ups", "intact",
                  "frames lost a->b", "note"},
                 "Mbit/s", false);
    bool bComplete = !std::isnan(result.dElapsedMs);
    table.AddRow({spec.strName, Fixed(result.dElapsedMs, 0),
                  Fixed(bComplete ? Mbit(nBytes, result.dElapsedMs) : NONE, 1),
                  Count(result.nRetransmissions), Count(result.nGiveUps),
                  result.bIntact ? "yes" : "no", LostText(frames, bCounted), runs.strNote},
                 NONE);
    table.Print(os);
    csv.Add(SCENARIO_PATHS, path.strLabel + " " + spec.strName + " " + Bytes(nBytes), "time", "ms",
            result.dElapsedMs);
    // Looked at ahead of the verdict, so that 3 is kept for transfers that really ran. The table
    // and the CSV row are already out by then, whichever way it ends.
    if (runs.bHarnessError)
        return 2;
    // Retransmissions do not count against it, since a path that drops frames makes them normal; a
    // give-up does, even if the bytes arrived intact.
    bool bPassed = result.bIntact && result.nGiveUps == 0;
    os << (bPassed ? "the command arrived intact without a give-up\n"
                   : "FAILED: the command did not arrive intact without a give-up\n");
    return bPassed ? 0 : 3;
}

}  // namespace bench
