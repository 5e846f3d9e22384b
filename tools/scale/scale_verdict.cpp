/*
 * Decides from the reports of all hosts whether a run kept its promises, and sums up its figures.
 * ReadScaleNetwork parses what is known of the network; JudgeScaleRun passes that and the reports
 * to a CJudge. The judge first indexes every fitting send as a Command, then marks on these
 * commands who took them and what their senders were told, and only then judges each command and
 * each host's broadcasts. Whatever breaks a rule becomes a violation in the findings, and judging
 * goes on.
 */
#include "tools/scale/scale_verdict.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <tuple>

#include "qzr/foundation/deliveries.h"
#include "tools/scale/scale_commands.h"

namespace {

// How many violations of one kind are spelled out.
constexpr size_t LISTED_PER_KIND = 20;
// Resident memory at the end may exceed that in the quiet moment by this much.
constexpr double MEMORY_GROWTH_ALLOWED = 1.10;

// A command is known by its sender, where it went (a host or the subnet) and its code.
using CommandKey = std::tuple<unsigned, uint32_t, uint16_t>;

// One command and its fate, gathered from the reports of its sender and its takers. IndexSends
// fills the first four fields, TakeReceptions and TakeOutcomes the rest, and CheckOutcomes and
// CheckBroadcastReach read them.
struct Command {
    // Points into the sends of a report, so the reports must stay unchanged while the judge works.
    const ScaleSend* pSend = nullptr;
    unsigned nSender = 0;
    unsigned nIncarnation = 0;
    unsigned nTo = 0;  // 0 for a broadcast
    // How often the sender was told so, late or not; more than one is a violation, but the command
    // still counts once in the findings.
    size_t nConfirmed = 0;
    size_t nReported = 0;
    // Some taker saw another size or hash than was sent. It still counts as taken.
    bool bCorrupt = false;
    bool bTwice = false;  // by one incarnation
    // Before the run's time for settling ran out (always, where it never did).
    bool bTakenInTime = false;
    // Set by the first outcome that came in time and not cleared by a later, late one.
    bool bConfirmedInTime = false;
    bool bReportedInTime = false;
    // The incarnations of each host that took it.
    std::map<unsigned, std::set<unsigned>> takenBy;
};

// Judges one run. The passes add to the members and nothing is reset, so an object is good for one
// call of Judge.
class CJudge {
public:
    CJudge(const ScaleNetwork& network, const std::vector<ScaleReport>& reports)
        : m_network(network), m_reports(reports) {}

    ScaleFindings Judge() {
        // The order matters. Sends of all reports must be indexed before any reception is looked
        // up, since the sender's report may come after the taker's; outcomes need the tickets
        // indexed there; and the checks need the marks of both passes complete.
        CheckReports();
        IndexSends();
        for (const ScaleReport& report : m_reports)
            TakeReceptions(report);
        for (const ScaleReport& report : m_reports)
            TakeOutcomes(report);
        CheckOutcomes();
        CheckBroadcastReach();
        Figures();
        return m_findings;
    }

private:
    // Counts every violation but spells out only the first LISTED_PER_KIND of a kind, so one fault
    // that repeats does not bury the others: 25 of kind "lost" add 25 to nViolations and 20 texts.
    void Violation(const std::string& strKind, const std::string& strText) {
        ++m_findings.nViolations;
        if (m_listed[strKind]++ < LISTED_PER_KIND)
            m_findings.violations.push_back(strKind + ": " + strText);
    }

    static std::string Name(unsigned nHost, unsigned nIncarnation) {
        return "host " + std::to_string(nHost) + "." + std::to_string(nIncarnation);
    }

    std::string Describe(const Command& command) const {
        std::ostringstream text;
        text << "command " << command.pSend->nCommand << " of " << command.pSend->nSize
             << " bytes from " << Name(command.nSender, command.nIncarnation) << " to "
             << (command.nTo ? "host " + std::to_string(command.nTo) : "the subnet");
        return text.str();
    }

    // Every incarnation there should be has one finished report, and did what the end needs.
    void CheckReports() {
        // The incarnations found, to tell a second report from a first and to find the missing
        // ones below.
        std::map<std::pair<unsigned, unsigned>, const ScaleReport*> seen;
        for (const ScaleReport& report : m_reports) {
            std::string strName = Name(report.nHost, report.nIncarnation);
            // Hosts count from 1, and the address must be the one the host number gives. A report
            // that fails here is not entered in seen, so it cannot stand in for a missing one.
            if (report.nHost < 1 || report.nHost > m_network.nHosts ||
                report.nIncarnation >= SCALE_MAX_INCARNATIONS ||
                !(report.addr == ScaleHostAddress(m_network.base, report.nHost))) {
                Violation("report", strName + " is not a host of this run");
                continue;
            }
            // emplace leaves the first entry in place and says false for a repeated key. The
            // second report still goes through the checks below.
            if (!seen.emplace(std::make_pair(report.nHost, report.nIncarnation), &report).second)
                Violation("report", strName + " reported twice");
            if (!report.bComplete)
                Violation("report", strName + " did not finish its report");
            // A figure that is absent reads as 0, so a report that never wrote it fails here as
            // well.
            if (report.Figure("quiesced") != 1)
                Violation("report", strName + " went with deliveries still queued");
            if (report.Figure("drained") != 1)
                Violation("report", strName + " did not settle what it sent before it went");
        }
        for (unsigned n = 1; n <= m_network.nHosts; ++n)
            for (unsigned k = 0; k < Incarnations(n); ++k)
                if (!seen.count({n, k}))
                    Violation("report", Name(n, k) + " has no report");
    }

    // A restarted host has incarnations 0 and 1, any other only 0.
    unsigned Incarnations(unsigned nHost) const { return m_network.restarted.count(nHost) ? 2 : 1; }

    // Builds m_commands and m_byTicket. A send that does not fit the run or repeats a key is a
    // violation and gets no ticket entry, so an outcome for it is later found to belong to
    // nothing.
    void IndexSends() {
        for (const ScaleReport& report : m_reports) {
            // Tickets are kept apart by incarnation, so two incarnations may use the same number.
            auto& byTicket = m_byTicket[{report.nHost, report.nIncarnation}];
            for (const ScaleSend& send : report.sends) {
                Command command;
                command.pSend = &send;
                command.nSender = report.nHost;
                command.nIncarnation = report.nIncarnation;
                bool bBroadcast = IsScaleBroadcastCode(send.nCommand);
                // A broadcast keeps nTo at 0, which the later passes use to tell it from a command
                // to one host.
                if (!bBroadcast)
                    command.nTo = ScaleHostNumber(m_network.base, m_network.nHosts, send.to);
                // The code itself tells the incarnation and whether it is a broadcast; both must
                // agree with the reporting incarnation and the address sent to. For a single host,
                // number 0 means the address is none of this run.
                if (ScaleIncarnationOf(send.nCommand) != report.nIncarnation ||
                    (bBroadcast ? !(send.to == m_network.broadcast) : command.nTo == 0)) {
                    Violation("send", Describe(command) + " does not fit the run's codes");
                    continue;
                }
                // The incarnation is not part of the key, because the check above has tied it to
                // the code.
                CommandKey key{report.nHost, send.to.NetworkOrder(), send.nCommand};
                auto [it, bNew] = m_commands.emplace(key, command);
                if (!bNew)
                    Violation("send", Describe(command) + " sent twice under one code");
                else if (send.nTicket == 0 || !byTicket.emplace(send.nTicket, &it->second).second)
                    Violation("send", Describe(command) + " has ticket " +
                                          std::to_string(send.nTicket) + ", not one of its own");
            }
        }
    }

    // Finds the command behind each reception by rebuilding the sender's key from the taker's
    // side, then marks it as taken.
    void TakeReceptions(const ScaleReport& report) {
        std::string strAt = Name(report.nHost, report.nIncarnation);
        for (size_t i = 0; i < report.receptions.size(); ++i) {
            const ScaleReception& reception = report.receptions[i];
            unsigned nSender = ScaleHostNumber(m_network.base, m_network.nHosts, reception.from);
            bool bBroadcast = IsScaleBroadcastCode(reception.nCommand);
            // A reception does not say where it was sent, so the code decides: a broadcast went to
            // the subnet, anything else to the taker's own address. For host 3 taking a
            // single-host code from host 5, the key is 5, the address of host 3 and the code.
            NetAddress to = bBroadcast ? m_network.broadcast : report.addr;
            auto found = m_commands.find({nSender, to.NetworkOrder(), reception.nCommand});
            if (found == m_commands.end()) {
                std::ostringstream text;
                text << strAt << " took command " << reception.nCommand << " of " << reception.nSize
                     << " bytes from " << reception.from << ", which nobody sent it";
                Violation("unknown", text.str());
                continue;
            }
            Command& command = found->second;
            // Taken all the same: it arrived, only not as it was sent.
            if (reception.nSize != command.pSend->nSize ||
                reception.nHash != command.pSend->nHash) {
                command.bCorrupt = true;
                Violation("corrupt", strAt + " took " + Describe(command) + " as " +
                                         std::to_string(reception.nSize) +
                                         " bytes of other contents");
            }
            // insert says false when this very incarnation has taken it before. Both incarnations
            // of a restarted host taking it once each is no violation; CheckOutcomes counts that
            // apart.
            if (!command.takenBy[report.nHost].insert(report.nIncarnation).second) {
                command.bTwice = true;
                Violation("twice", strAt + " took " + Describe(command) + " twice");
            }
            // Without an L record everything is in time. Otherwise the index decides: with
            // nReceptions 5, index 4 is in time and index 5 is late.
            bool bInTime = !report.inTime || i < report.inTime->nReceptions;
            command.bTakenInTime |= bInTime;
            // A bool adds 0 or 1, here and in the sums further down.
            m_findings.nLateDeliveries += !bInTime;
        }
    }

    // What each incarnation was told of the commands it sent.
    void TakeOutcomes(const ScaleReport& report) {
        std::string strAt = Name(report.nHost, report.nIncarnation);
        // An incarnation that sent nothing has an empty map, so each outcome it names is a
        // violation.
        const auto& byTicket = m_byTicket[{report.nHost, report.nIncarnation}];
        for (size_t i = 0; i < report.confirmed.size(); ++i) {
            uint64_t nTicket = report.confirmed[i];
            auto found = byTicket.find(nTicket);
            if (found == byTicket.end()) {
                Violation("outcome", strAt + " was told ticket " + std::to_string(nTicket) +
                                         " is confirmed, which it never had");
                continue;
            }
            Command& command = *found->second;
            // Compared with 2 and not with "more than 1", so a third confirmation does not add
            // another violation.
            if (++command.nConfirmed == 2)
                Violation("outcome",
                          strAt + " was told twice " + Describe(command) + " is confirmed");
            bool bInTime = !report.inTime || i < report.inTime->nConfirmed;
            command.bConfirmedInTime |= bInTime;
            m_findings.nLateOutcomes += !bInTime;
        }
        for (size_t i = 0; i < report.errors.size(); ++i) {
            const ScaleError& error = report.errors[i];
            std::ostringstream text;
            text << strAt << " was told error " << unsigned{error.nType} << " (system error "
                 << error.nError << ") for command " << error.nCommand << " to " << error.addr
                 << ", ticket " << error.nTicket;
            auto found = byTicket.find(error.nTicket);
            // Only an undelivered command with a ticket of this incarnation is an ordinary
            // outcome. Any other error breaks the run, as does ticket 0, which IndexSends never
            // enters.
            if (error.nType != NETERR_UNDELIVERED || found == byTicket.end()) {
                Violation("error", text.str());
                continue;
            }
            Command& command = *found->second;
            // The ticket alone is not believed: code and address must name the same command. If
            // they differ, the error is not counted as that command's outcome.
            if (error.nCommand != command.pSend->nCommand || !(error.addr == command.pSend->to)) {
                Violation("error", text.str() + ", which is " + Describe(command));
                continue;
            }
            if (++command.nReported == 2)
                Violation("error", text.str() + " twice");
            bool bInTime = !report.inTime || i < report.inTime->nErrors;
            command.bReportedInTime |= bInTime;
            m_findings.nLateOutcomes += !bInTime;
        }
    }

    // Holds each command to its one outcome, confirmed or reported undelivered, and the outcome to
    // what the takers saw. Broadcasts have their own rule and leave the loop early; the outcome
    // counts below are for commands to one host.
    void CheckOutcomes() {
        for (auto& [key, command] : m_commands) {
            bool bBroadcast = command.nTo == 0;
            bool bConfirmed = command.nConfirmed > 0;
            bool bReported = command.nReported > 0;
            // Counts hosts, not incarnations.
            size_t nTakers = command.takenBy.size();
            if (bConfirmed && bReported)
                Violation("outcome", Describe(command) + " was both confirmed and reported");
            if (!bConfirmed && !bReported)
                Violation("outcome",
                          Describe(command) + " was neither confirmed nor reported undelivered");
            if (bBroadcast) {
                ++m_findings.nBroadcasts;
                // Counts each incarnation, so a restarted host that took the broadcast before and
                // after adds 2.
                for (const auto& [nHost, incarnations] : command.takenBy)
                    m_findings.nBroadcastDeliveries += incarnations.size();
                // The sender's own copy proves nothing about the network: with only the sender as
                // taker 1 > 1 is false, with one more host 2 > 1 is true.
                bool bOthers = nTakers > (command.takenBy.count(command.nSender) ? 1u : 0u);
                if (bConfirmed && !bOthers)
                    Violation("lost", "broadcast " + Describe(command) +
                                          " was confirmed, but no other host took it");
                continue;
            }
            ++m_findings.nCommands;
            ScaleOutcomes& outcomes = m_findings.outcomes;
            bool bDelivered = nTakers > 0;
            if (bDelivered) {
                ++m_findings.nDelivered;
                m_findings.nDeliveredBytes += command.pSend->nSize;
                // More than one incarnation of the receiving host took it. This is counted but is
                // no violation, and it is kept out of nDeliveredOnce.
                if (command.takenBy.begin()->second.size() > 1)
                    ++m_findings.nTakenTwice;
                else if (!command.bCorrupt && !command.bTwice)
                    ++outcomes.nDeliveredOnce;
            }
            outcomes.nCorrupt += command.bCorrupt;
            outcomes.nDuplicated += command.bTwice;
            // Either kind of outcome will do, as long as it came before the time for settling ran
            // out.
            bool bOutcomeInTime = command.bConfirmedInTime || command.bReportedInTime;
            outcomes.nNoOutcome += !bOutcomeInTime;
            // A command with no outcome at all was already reported above, so this is left to
            // those whose outcome came late.
            if (!bOutcomeInTime && (bConfirmed || bReported))
                Violation("late",
                          Describe(command) + " had no outcome when the time for settling ran out");
            if (bConfirmed) {
                ++m_findings.nConfirmed;
                if (!bDelivered)
                    Violation("lost", Describe(command) + " was confirmed, but it never arrived");
                else if (command.bConfirmedInTime && !command.bTakenInTime)
                    Violation("late", Describe(command) +
                                          " was confirmed, but it had not arrived when the "
                                          "time for settling ran out");
                // Counts the same two cases as the violations above: never arrived, or confirmed
                // in time while the arrival came late. A late confirmation of a late arrival is
                // not counted here.
                outcomes.nConfirmedNotDelivered +=
                    !bDelivered || (command.bConfirmedInTime && !command.bTakenInTime);
            }
            if (bReported) {
                ++m_findings.nReported;
                // nReported takes reports at any time, nGivenUp only those in time.
                outcomes.nGivenUp += command.bReportedInTime;
                // Counted without a violation: a command may arrive although its sender was told
                // it was undelivered.
                if (bDelivered)
                    ++m_findings.nReportedAndDelivered;
            }
        }
    }

    // Whether the bridge keeps broadcast command from host nHost. A host's own broadcasts come
    // back to it without the bridge.
    bool KeptApart(const Command& command, unsigned nHost) const {
        // A host without an entry loses nothing at the bridge.
        auto found = m_network.broadcastLoss.find(nHost);
        return nHost != command.nSender && found != m_network.broadcastLoss.end() &&
               found->second.Drops(command.pSend->nCommand);
    }

    // Uses find, as asking must not add a host to takenBy, whose size is the number of takers.
    static bool TakenBy(const Command& command, unsigned nHost, unsigned nIncarnation) {
        auto found = command.takenBy.find(nHost);
        return found != command.takenBy.end() && found->second.count(nIncarnation) > 0;
    }

    // Every host took every broadcast of every sender incarnation that the bridge let through
    // to it, but while it was restarted.
    void CheckBroadcastReach() {
        // Each sender incarnation's broadcasts in the order it sent them: by code.
        std::map<std::pair<unsigned, unsigned>, std::vector<const Command*>> bySender;
        for (const auto& [key, command] : m_commands)
            if (command.nTo == 0)
                bySender[{command.nSender, command.nIncarnation}].push_back(&command);
        for (auto& [sender, broadcasts] : bySender)
            std::sort(broadcasts.begin(), broadcasts.end(), [](const Command* a, const Command* b) {
                return a->pSend->nCommand < b->pSend->nCommand;
            });
        // Broadcasts each host should have taken and did not, over all senders; weighed at the end
        // against the frames dropped towards it.
        std::map<unsigned, uint64_t> missed;
        // The sender is among these hosts, so it is expected to take its own broadcasts too.
        for (unsigned n = 1; n <= m_network.nHosts; ++n) {
            for (const auto& [sender, broadcasts] : bySender) {
                // What the bridge let through to host n from this sender incarnation, still in
                // sending order. The index arithmetic below relies on that order.
                std::vector<const Command*> due;
                for (const Command* pCommand : broadcasts) {
                    if (!KeptApart(*pCommand, n)) {
                        due.push_back(pCommand);
                        continue;
                    }
                    // Counted per host, so one broadcast kept from three hosts adds 3.
                    ++m_findings.nBroadcastsDropped;
                    if (pCommand->takenBy.count(n))
                        Violation("network", "host " + std::to_string(n) + " took broadcast " +
                                                 Describe(*pCommand) +
                                                 ", which the bridge drops towards it");
                }
                // The first incarnation was there from the start until it went, the second
                // from when it came to the end: what lies between the last the first took and
                // the first the second took went while the host was down.
                size_t nFirstEnd = 0, nSecondStart = due.size();
                if (Incarnations(n) == 2) {
                    for (size_t i = 0; i < due.size(); ++i)
                        if (TakenBy(*due[i], n, 0))
                            nFirstEnd = i + 1;
                    // Runs downwards, so the last assignment leaves the lowest index. If
                    // incarnation 1 took none, nSecondStart stays at the end and the whole rest
                    // counts as passed over.
                    for (size_t i = due.size(); i-- > nFirstEnd;)
                        if (TakenBy(*due[i], n, 1))
                            nSecondStart = i;
                    m_findings.nBroadcastsPassedOver += nSecondStart - nFirstEnd;
                } else {
                    // Never restarted: everything due falls to incarnation 0, and no gap is
                    // allowed.
                    nFirstEnd = due.size();
                }
                for (size_t i = 0; i < due.size(); ++i) {
                    unsigned nIncarnation = i < nFirstEnd ? 0 : 1;
                    if ((i < nFirstEnd || i >= nSecondStart) && !TakenBy(*due[i], n, nIncarnation))
                        ++missed[n];
                }
            }
        }
        // A copy, since the network is const and the hosts' own counts are added to it. Both
        // incarnations of a host add to the same entry.
        std::map<unsigned, uint64_t> drops = m_network.drops;
        for (const ScaleReport& report : m_reports)
            drops[report.nHost] += report.Figure("socket_drops") + report.Figure("rx_dropped");
        for (unsigned n = 1; n <= m_network.nHosts; ++n) {
            m_findings.nBroadcastsMissed += missed[n];
            m_findings.nDropsTowardsHosts += drops[n];
            // Each dropped frame excuses one missed broadcast: 2 missed with 2 dropped passes, 3
            // missed with 2 dropped is a violation.
            if (missed[n] > drops[n])
                Violation("broadcast", "host " + std::to_string(n) + " missed " +
                                           std::to_string(missed[n]) +
                                           " broadcasts the bridge let through, but only " +
                                           std::to_string(drops[n]) +
                                           " frames towards it were dropped on the way");
        }
    }

    // Takes its values by copy because it sorts them. For 10, 1, 4 and 2 the median is (2 + 4) / 2
    // = 3 and the maximum 10; with no values the spread stays as constructed.
    static ScaleSpread Spread(std::vector<double> values) {
        ScaleSpread spread;
        if (values.empty())
            return spread;
        std::sort(values.begin(), values.end());
        size_t n = values.size();
        spread.dMedian = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
        spread.dMax = values.back();
        return spread;
    }

    // Own resident memory at the end against that in the quiet moment; the ratio into growth.
    void JudgeMemory(const ScaleReport& report, std::vector<double>* pGrowth) {
        uint64_t nQuiet = report.Figure("anon_quiet_kib");
        uint64_t nEnd = report.Figure("anon_end_kib");
        std::string strName = Name(report.nHost, report.nIncarnation);
        // Absent and zero look the same here, and neither can be divided by, so no ratio is added.
        if (nQuiet == 0) {
            Violation("report", strName + " did not measure its memory in the quiet moment");
            return;
        }
        double dGrowth = static_cast<double>(nEnd) / static_cast<double>(nQuiet);
        // Added before the check, so the spread also shows the hosts that grew too much. From 1000
        // KiB, an end at 1050 passes and one at 1150 is a violation.
        pGrowth->push_back(dGrowth);
        if (dGrowth > MEMORY_GROWTH_ALLOWED)
            Violation("memory", strName + " ended at " + std::to_string(nEnd) +
                                    " KiB of its own resident, above " + std::to_string(nQuiet) +
                                    " KiB in the quiet moment");
    }

    // From the earliest moment of the wall-clock figure pszFrom any host has to the last
    // arrival anywhere; 0 without both.
    double SecondsToLastArrival(const char* pszFrom) const {
        // nFirst starts at the largest value, so if no host has the figure the comparison at the
        // end fails and the result is 0. With starts at 5000 and 5200 ms and the last arrival at
        // 9500 ms it is 4.5 seconds.
        uint64_t nFirst = UINT64_MAX, nLast = 0;
        for (const ScaleReport& report : m_reports) {
            if (uint64_t nFrom = report.Figure(pszFrom))
                nFirst = std::min(nFirst, nFrom);
            nLast = std::max(nLast, report.Figure("last_arrival_wall_ms"));
        }
        return nLast > nFirst ? static_cast<double>(nLast - nFirst) / 1000 : 0;
    }

    // Sums the counters and takes the peaks over all reports, but the sessions, CPU and memory
    // spreads only over hosts never restarted.
    void Figures() {
        std::vector<double> cpu, mainCpu, peak, sessions, growth;
        for (const ScaleReport& report : m_reports) {
            m_findings.nRetransmissions += report.Figure("retransmissions");
            m_findings.nGiveUps += report.Figure("give_ups");
            m_findings.nSocketDrops += report.Figure("socket_drops");
            peak.push_back(static_cast<double>(report.Figure("hwm_kib")) / 1024);
            // Only hosts never restarted lived through the quiet moment to a quiet end.
            if (m_network.restarted.count(report.nHost))
                continue;
            // Bursts have no quiet moment to hold the end against.
            if (m_network.nBursts == 0)
                JudgeMemory(report, &growth);
            sessions.push_back(static_cast<double>(report.Figure("sessions_end")));
            // Without a measured traffic time there is no share to compute, and the host is left
            // out of the spread rather than counted as 0. 250 ms of CPU over 1000 ms give 25
            // percent.
            if (uint64_t nMs = report.Figure("traffic_ms")) {
                cpu.push_back(100.0 * static_cast<double>(report.Figure("traffic_cpu_ms")) /
                              static_cast<double>(nMs));
                mainCpu.push_back(100.0 *
                                  static_cast<double>(report.Figure("traffic_main_cpu_ms")) /
                                  static_cast<double>(nMs));
            }
        }
        m_findings.dLastArrivalSeconds = SecondsToLastArrival("go_wall_ms");
        m_findings.dLastArrivalAfterLastBurstSeconds = SecondsToLastArrival("last_burst_wall_ms");
        m_findings.cpuPercent = Spread(cpu);
        m_findings.mainCpuPercent = Spread(mainCpu);
        m_findings.peakMiB = Spread(peak);
        m_findings.sessions = Spread(sessions);
        m_findings.endToQuiet = Spread(growth);
    }

    // Both are references into the caller's data, which must outlive the judge.
    const ScaleNetwork& m_network;
    const std::vector<ScaleReport>& m_reports;
    // Owns the commands that m_byTicket points to; nothing may be erased from it while those
    // pointers are in use.
    std::map<CommandKey, Command> m_commands;
    // Per incarnation (host, incarnation): its commands by ticket.
    std::map<std::pair<unsigned, unsigned>, std::map<uint64_t, Command*>> m_byTicket;
    // How many violations of each kind there were, listed or not.
    std::map<std::string, size_t> m_listed;
    ScaleFindings m_findings;
};

// MASK RESIDUE..., at least one residue, each within the mask.
bool ReadBroadcastLoss(std::istringstream& fields, ScaleBroadcastLoss* pLoss) {
    // Read as unsigned, because >> into a uint8_t would take a single character.
    unsigned nMask = 0, nResidue = 0;
    if (!(fields >> nMask) || nMask > 0xFF)
        return false;
    pLoss->nMask = static_cast<uint8_t>(nMask);
    while (fields >> nResidue) {
        // With mask 7 a residue of 5 passes, while 9 has bit 8 outside the mask and is refused.
        if ((nResidue & ~nMask) != 0)
            return false;
        pLoss->residues.insert(static_cast<uint8_t>(nResidue));
    }
    // The loop also ends at text that is no number; only reaching the end of the line shows that
    // every residue was read.
    return fields.eof() && !pLoss->residues.empty();
}

}  // namespace

// Reads one setting a line, in any order. A blank line is skipped, an unknown word or a bad value
// ends the reading with false, and *pNetwork then holds what was read up to there.
bool ReadScaleNetwork(const std::string& strPath, ScaleNetwork* pNetwork, std::string* pProblem) {
    std::ifstream file(strPath);
    if (!file) {
        *pProblem = strPath + ": cannot be read";
        return false;
    }
    *pNetwork = ScaleNetwork{};
    std::string strLine;
    bool bBase = false, bBroadcast = false;
    while (std::getline(file, strLine)) {
        std::istringstream fields(strLine);
        std::string strKind, strText;
        fields >> strKind;
        bool bOk = true;
        unsigned nHost = 0;
        uint64_t nCount = 0;
        // The drop counts add up over repeated lines, and the ", true" after each += keeps a sum
        // of 0 from being taken for a failure. A host listed twice as restarted is refused, as
        // insert then says false.
        if (strKind == "hosts")
            bOk = static_cast<bool>(fields >> pNetwork->nHosts);
        else if (strKind == "base")
            bOk = bBase = fields >> strText && NetAddress::FromText(strText, &pNetwork->base);
        else if (strKind == "broadcast")
            bOk = bBroadcast =
                fields >> strText && NetAddress::FromText(strText, &pNetwork->broadcast);
        else if (strKind == "traffic_seconds")
            bOk = static_cast<bool>(fields >> pNetwork->dTrafficSeconds);
        else if (strKind == "bursts")
            bOk = static_cast<bool>(fields >> pNetwork->nBursts);
        else if (strKind == "restarted")
            bOk = fields >> nHost && pNetwork->restarted.insert(nHost).second;
        else if (strKind == "unicast_drops")
            bOk = fields >> nCount && (pNetwork->nUnicastDrops += nCount, true);
        else if (strKind == "frames")
            bOk = static_cast<bool>(fields >> pNetwork->nFrames);
        else if (strKind == "broadcast_drops")
            bOk = fields >> nCount && (pNetwork->nBroadcastDrops += nCount, true);
        else if (strKind == "broadcast_loss")
            bOk = fields >> nHost && ReadBroadcastLoss(fields, &pNetwork->broadcastLoss[nHost]);
        else if (strKind == "drops")
            bOk = fields >> nHost >> nCount && (pNetwork->drops[nHost] += nCount, true);
        else
            bOk = strKind.empty();
        if (!bOk) {
            *pProblem = strPath + ": cannot be read: " + strLine;
            return false;
        }
    }
    // Tested after the loop because the lines may come in any order. With fewer than two hosts
    // there would be nobody to send to.
    if (pNetwork->nHosts < 2 || !bBase || !bBroadcast) {
        *pProblem = strPath + ": hosts, base and broadcast are needed";
        return false;
    }
    return true;
}

// The judge lives only for this call, and the findings are returned by value, so they hold no
// pointers into it.
ScaleFindings JudgeScaleRun(const ScaleNetwork& network, const std::vector<ScaleReport>& reports) {
    return CJudge(network, reports).Judge();
}
