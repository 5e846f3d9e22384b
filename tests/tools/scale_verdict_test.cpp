// The verdict on a scale run: a run of three hosts, one of them restarted, as the hosts would
// report it, judged as it is and then with one fault put in at a time (what is allowed among
// them too); and the report read back as it was written.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "qzr/foundation/deliveries.h"
#include "tools/scale/scale_commands.h"
#include "tools/scale/scale_report.h"
#include "tools/scale/scale_verdict.h"

namespace {

// Base address from which Host() derives each host's address. CleanRun also stores it in the
// network description, so the judge and the reports number hosts alike.
const NetAddress BASE(10, 88, 0, 0);
// Destination of broadcasts: Command() uses it when its nTo is 0, and CleanRun gives it to the
// judge as the network's broadcast address.
const NetAddress SUBNET(10, 88, 255, 255);

NetAddress Host(unsigned n) {
    return ScaleHostAddress(BASE, n);
}

// Hosts 1 and 2 live throughout; host 3 is restarted once.
struct ScaleRun {
    ScaleNetwork network;
    // The order matters: the case report_missing erases begin() + 1 and means 2.0.
    std::vector<ScaleReport> reports;  // 1.0, 2.0, 3.0, 3.1

    // Returns a reference into the vector, so adding or erasing a report would invalidate it.
    // CleanRun therefore adds all four reports before it calls Command().
    ScaleReport& At(unsigned nHost, unsigned nIncarnation) {
        for (ScaleReport& report : reports)
            if (report.nHost == nHost && report.nIncarnation == nIncarnation)
                return report;
        // A case that names an absent incarnation stops with an exception instead of quietly
        // leaving the run unchanged.
        throw std::logic_error("no such report");
    }

    // A command sent by from.k to host nTo (0: the subnet), confirmed, taken by the
    // incarnations listed. Its ticket is its place among the sender's sends, from 1.
    void Command(unsigned nFrom, unsigned k, unsigned nTo, uint32_t nSequence, uint32_t nSize,
                 const std::vector<std::pair<unsigned, unsigned>>& takers) {
        // The reference stays valid through the loop below, which grows a report's receptions but
        // not the list of reports, even when the sender takes its own broadcast.
        ScaleReport& sender = At(nFrom, k);
        NetAddress to = nTo ? Host(nTo) : SUBNET;
        uint16_t nCode = ScaleCode(k, nTo == 0, nSequence);
        uint64_t nHash = 0x1000 + nCode * 31 + nSize;
        // Read before the push below, so the first send gets ticket 1. Host 1 sends three commands
        // and then five broadcasts, which get tickets 1 to 3 and 4 to 8.
        uint64_t nTicket = sender.sends.size() + 1;
        sender.sends.push_back({to, nCode, nSize, nHash, nTicket});
        // Each send starts out confirmed; a case that needs another outcome erases the ticket and
        // may add an error instead.
        sender.confirmed.push_back(nTicket);
        for (auto [nHost, nIncarnation] : takers)
            At(nHost, nIncarnation).receptions.push_back({Host(nFrom), nCode, nSize, nHash});
    }
};

// The bridge drops towards a host what has the low four bits of nCode.
ScaleBroadcastLoss DroppingCode(uint16_t nCode) {
    // Mask 15 keeps the low four bits, and the list holds the one value to drop. Code 37 gives 5,
    // so codes 21 and 53 would be dropped along with it.
    return {15, {static_cast<uint8_t>(nCode & 15)}};
}

// Copies the command code, the address and the ticket from the send, so the error points at
// exactly that send; the system error number stays 0. The case reported_for_another_address
// changes the address afterwards to break the match.
ScaleError Undelivered(const ScaleSend& send) {
    return {NETERR_UNDELIVERED, send.nCommand, send.to, 0, send.nTicket};
}

// Builds the run that must be judged without a violation. The cases edit it by position (front,
// begin() + 1, last, last but one), so reordering, adding or removing a Command() call changes
// what they test.
ScaleRun CleanRun() {
    ScaleRun run;
    run.network.nHosts = 3;
    run.network.base = BASE;
    run.network.broadcast = SUBNET;
    run.network.dTrafficSeconds = 10;
    run.network.restarted = {3};
    // One report for each incarnation: host 3 has two, because it is the restarted one.
    for (auto [nHost, k] : {std::pair{1u, 0u}, {2u, 0u}, {3u, 0u}, {3u, 1u}}) {
        ScaleReport report;
        report.nHost = nHost;
        report.nIncarnation = k;
        report.addr = Host(nHost);
        report.bComplete = true;
        // Values that raise nothing: 500 ms of processor time in 10000 ms of traffic is 5 percent,
        // and 8000 KiB at the end over 10000 in the quiet moment is 0.8. CountsWhatTheRunDid
        // expects both results.
        report.figures = {{"quiesced", 1},        {"drained", 1},        {"anon_quiet_kib", 10000},
                          {"anon_end_kib", 8000}, {"traffic_ms", 10000}, {"traffic_cpu_ms", 500}};
        run.reports.push_back(report);
    }
    // This stays the first send of host 1, with ticket 1, and the first reception of host 2. Many
    // cases remove or alter it through sends[0], confirmed.begin() and receptions.front().
    run.Command(1, 0, 2, 0, 100, {{2, 0}});
    run.Command(2, 0, 1, 0, 0, {{1, 0}});
    run.Command(1, 0, 3, 0, 5000, {{3, 0}});
    run.Command(1, 0, 3, 1, 70000, {{3, 1}});
    // The only send of 3.0 and the second reception of host 2; no_outcome_before_a_restart relies
    // on both.
    run.Command(3, 0, 2, 0, 10, {{2, 0}});
    run.Command(3, 1, 2, 0, 10, {{2, 0}});  // the same code's sequence, another incarnation
    // Broadcasts reach every host there, the sender too; host 3 was down for the third.
    run.Command(1, 0, 0, 0, 300, {{1, 0}, {2, 0}, {3, 0}});
    run.Command(1, 0, 0, 1, 0, {{1, 0}, {2, 0}, {3, 0}});
    // Host 3 takes the second broadcast before this one and the fourth after it, in different
    // incarnations, so missing this one is put down to the restart. It is the one counted as
    // passed over.
    run.Command(1, 0, 0, 2, 1, {{1, 0}, {2, 0}});
    run.Command(1, 0, 0, 3, 2, {{1, 0}, {2, 0}, {3, 1}});
    run.Command(1, 0, 0, 4, 3, {{1, 0}, {2, 0}, {3, 1}});
    // The last reception of 1.0, 2.0 and 3.1, so pop_back() on any of them removes this broadcast,
    // which 3.1 sent.
    run.Command(3, 1, 0, 5, 30, {{1, 0}, {2, 0}, {3, 1}});
    return run;
}

// Of the clean run's six commands: delivered once, confirmed but not delivered, duplicated,
// corrupt, without an outcome, given up.
ScaleOutcomes Outcomes(uint64_t nOnce, uint64_t nConfirmedNotDelivered, uint64_t nDuplicated,
                       uint64_t nCorrupt, uint64_t nNoOutcome, uint64_t nGivenUp) {
    // The order of the arguments is the order of the fields, so a swap would compile and compare
    // the wrong counts.
    return {nOnce, nConfirmedNotDelivered, nDuplicated, nCorrupt, nNoOutcome, nGivenUp};
}

// One row of the table: a change made to a clean run and what the judge must then find.
struct FaultCase {
    const char* pszName;
    // Edits the run in place, both the reports and the network description.
    std::function<void(ScaleRun&)> fault;
    std::set<std::string> kinds;  // of the violations expected, none for a clean run
    // Left empty, the outcome counts are not compared and only the kinds of violation are.
    std::optional<ScaleOutcomes> outcomes = std::nullopt;  // where the case is about them
};

// GoogleTest calls this to print the parameter; without it, it would show the raw bytes of the
// struct.
void PrintTo(const FaultCase& c, std::ostream* pOs) {
    *pOs << c.pszName;
}

}  // namespace

// Found by the argument's namespace, where GoogleTest looks for it.
void PrintTo(const ScaleOutcomes& o, std::ostream* pOs) {
    *pOs << "once " << o.nDeliveredOnce << ", confirmed not delivered " << o.nConfirmedNotDelivered
         << ", duplicated " << o.nDuplicated << ", corrupt " << o.nCorrupt << ", no outcome "
         << o.nNoOutcome << ", given up " << o.nGivenUp;
}

namespace {

// The cases hold allowed events too, with an empty set of kinds. The kinds are the complete
// expectation: a fault that has a consequence lists both, as a wrong sender gives unknown and also
// lost.
std::vector<FaultCase> FaultCases() {
    return {
        {"clean", [](ScaleRun&) {}, {}, Outcomes(6, 0, 0, 0, 0, 0)},
        {"taken_twice_by_one_incarnation",
         [](ScaleRun& r) { r.At(2, 0).receptions.push_back(r.At(2, 0).receptions.front()); },
         {"twice"},
         Outcomes(5, 0, 1, 0, 0, 0)},
        {"taken_by_both_incarnations_of_a_restarted_host",
         [](ScaleRun& r) { r.At(3, 1).receptions.push_back(r.At(3, 0).receptions.front()); },
         {}},
        {"other_contents",
         [](ScaleRun& r) { r.At(2, 0).receptions.front().nHash ^= 1; },
         {"corrupt"},
         Outcomes(5, 0, 0, 1, 0, 0)},
        {"other_size", [](ScaleRun& r) { r.At(2, 0).receptions.front().nSize += 1; }, {"corrupt"}},
        {"attributed_to_another_sender",
         // and so the command of the true sender did not arrive
         [](ScaleRun& r) { r.At(1, 0).receptions.front().from = Host(3); },
         {"unknown", "lost"}},
        {"never_sent",
         [](ScaleRun& r) {
             // Host 2 sent a single command, and its code is not 77, so no send accounts for this
             // reception.
             r.At(1, 0).receptions.push_back({Host(2), 77, 0, 0});
         },
         {"unknown"}},
        {"lost_silently",
         [](ScaleRun& r) { r.At(2, 0).receptions.erase(r.At(2, 0).receptions.begin()); },
         {"lost"},
         Outcomes(5, 1, 0, 0, 0, 0)},
        {"lost_and_reported",
         [](ScaleRun& r) {
             // This reception, the confirmation and sends[0] below are all the same command, from
             // host 1 to host 2. All three must be changed together for it to count as given up,
             // without a violation.
             r.At(2, 0).receptions.erase(r.At(2, 0).receptions.begin());
             r.At(1, 0).confirmed.erase(r.At(1, 0).confirmed.begin());
             r.At(1, 0).errors.push_back(Undelivered(r.At(1, 0).sends[0]));
         },
         {},
         Outcomes(5, 0, 0, 0, 0, 1)},
        {"delivered_and_reported",  // every confirmation lost
         [](ScaleRun& r) {
             // The reception stays at host 2: a command may arrive and still be reported as
             // undelivered, and that is no violation.
             r.At(1, 0).confirmed.erase(r.At(1, 0).confirmed.begin());
             r.At(1, 0).errors.push_back(Undelivered(r.At(1, 0).sends[0]));
         },
         {}},
        {"no_outcome_before_a_restart",
         [](ScaleRun& r) {
             // Host 3's first incarnation went with its only command still in flight.
             r.At(3, 0).confirmed.clear();
             // The second reception of host 2 is the command from 3.0. With its confirmation gone
             // too, the missing outcome is the one violation, and the command is not also called
             // lost.
             r.At(2, 0).receptions.erase(r.At(2, 0).receptions.begin() + 1);
         },
         {"outcome"}},
        {"no_outcome_at_the_end",
         [](ScaleRun& r) { r.At(1, 0).confirmed.erase(r.At(1, 0).confirmed.begin()); },
         {"outcome"},
         Outcomes(6, 0, 0, 0, 1, 0)},
        {"lost_without_a_word",
         [](ScaleRun& r) {
             // Neither confirmed nor reported, the command counts as without an outcome and not as
             // confirmed but not delivered.
             r.At(2, 0).receptions.erase(r.At(2, 0).receptions.begin());
             r.At(1, 0).confirmed.erase(r.At(1, 0).confirmed.begin());
         },
         {"outcome"},
         Outcomes(5, 0, 0, 0, 1, 0)},
        {"delivered_after_the_time_ran_out",  // its three commands were confirmed before
         [](ScaleRun& r) {
             // The fields count confirmations, receptions and errors recorded in time. No
             // reception of host 2 was, so its three commands still count as delivered once but
             // also as confirmed and not delivered.
             r.At(2, 0).inTime = ScaleInTime{r.At(2, 0).confirmed.size(), 0, 0};
         },
         {"late"},
         Outcomes(6, 3, 0, 0, 0, 0)},
        {"confirmed_after_the_time_ran_out",  // its three commands
         [](ScaleRun& r) {
             // None of host 1's confirmations was in time, so its three commands have no outcome,
             // although all of them were delivered.
             r.At(1, 0).inTime = ScaleInTime{0, r.At(1, 0).receptions.size(), 0};
         },
         {"late"},
         Outcomes(6, 0, 0, 0, 3, 0)},
        {"reported_after_the_time_ran_out",
         [](ScaleRun& r) {
             r.At(2, 0).receptions.erase(r.At(2, 0).receptions.begin());
             r.At(1, 0).confirmed.erase(r.At(1, 0).confirmed.begin());
             r.At(1, 0).errors.push_back(Undelivered(r.At(1, 0).sends[0]));
             // Taken after the erase above, so what is left of the confirmations and all
             // receptions are in time. Only the error is late, and the command counts as without
             // an outcome instead of given up.
             r.At(1, 0).inTime =
                 ScaleInTime{r.At(1, 0).confirmed.size(), r.At(1, 0).receptions.size(), 0};
         },
         {"late"},
         Outcomes(5, 0, 0, 0, 1, 0)},
        {"confirmed_and_delivered_after_the_time_ran_out",  // host 1's commands had no outcome
         [](ScaleRun& r) {
             auto& receptions = r.At(2, 0).receptions;  // the command from host 1 last, late
             // Moves the first reception to the end and keeps the order of the others. The in-time
             // count covers a leading part of the list, so only a reception at the end can be the
             // single late one.
             std::rotate(receptions.begin(), receptions.begin() + 1, receptions.end());
             // Of nine receptions eight are in time, and the late one is the command from host 1.
             r.At(2, 0).inTime = ScaleInTime{r.At(2, 0).confirmed.size(), receptions.size() - 1, 0};
             // With its confirmation late as well, that command is one of three without an outcome
             // and is not counted as confirmed but not delivered.
             r.At(1, 0).inTime = ScaleInTime{0, r.At(1, 0).receptions.size(), 0};
         },
         {"late"},
         Outcomes(6, 0, 0, 0, 3, 0)},
        {"confirmed_and_reported",
         [](ScaleRun& r) { r.At(1, 0).errors.push_back(Undelivered(r.At(1, 0).sends[0])); },
         {"outcome"}},
        {"confirmed_twice",
         [](ScaleRun& r) { r.At(1, 0).confirmed.push_back(r.At(1, 0).confirmed.front()); },
         {"outcome"}},
        {"confirmed_never_sent",
         [](ScaleRun& r) { r.At(1, 0).confirmed.push_back(99); },
         {"outcome"}},
        {"reported_twice",
         [](ScaleRun& r) {
             r.At(1, 0).confirmed.erase(r.At(1, 0).confirmed.begin());
             // Two errors for one ticket. The confirmation is removed first, or the case would
             // also show a command both confirmed and reported.
             r.At(1, 0).errors = {Undelivered(r.At(1, 0).sends[0]),
                                  Undelivered(r.At(1, 0).sends[0])};
         },
         {"error"}},
        {"reported_for_another_address",
         [](ScaleRun& r) {
             r.At(1, 0).confirmed.erase(r.At(1, 0).confirmed.begin());
             ScaleError error = Undelivered(r.At(1, 0).sends[0]);
             // The command went to host 2. An error naming host 3 does not settle it, so the
             // command is left without an outcome besides the wrong error.
             error.addr = Host(3);
             r.At(1, 0).errors = {error};
         },
         {"error", "outcome"}},
        {"an_error_of_another_type",
         [](ScaleRun& r) {
             // A receive error belongs to no send, hence command 0, ticket 0 and an empty address;
             // in a scale run it is a violation in itself.
             r.At(2, 0).errors = {{NETERR_RECEIVE, 0, NetAddress(), 11, 0}};
         },
         {"error"}},
        {"broadcast_missed_without_a_drop",
         [](ScaleRun& r) { r.At(2, 0).receptions.pop_back(); },
         {"broadcast"}},
        {"broadcast_missed_where_the_bridge_drops_it",
         [](ScaleRun& r) {
             r.At(2, 0).receptions.pop_back();
             // Matches the code of the broadcast just removed, sent by incarnation 1 with sequence
             // 5, so the loss is explained.
             r.network.broadcastLoss[2] = DroppingCode(ScaleCode(1, true, 5));
         },
         {}},
        {"broadcast_missed_where_the_bridge_drops_another",
         [](ScaleRun& r) {
             r.At(2, 0).receptions.pop_back();
             // Sequence 6 differs from the missing broadcast's 5, so this drop rule does not
             // excuse the loss.
             r.network.broadcastLoss[2] = DroppingCode(ScaleCode(1, true, 6));
         },
         {"broadcast"}},
        {"broadcast_taken_where_the_bridge_drops_it",
         [](ScaleRun& r) { r.network.broadcastLoss[2] = DroppingCode(ScaleCode(0, true, 2)); },
         {"network"}},
        {"broadcast_missed_where_its_port_dropped",
         [](ScaleRun& r) {
             r.At(2, 0).receptions.pop_back();
             // A single drop counted at the port of host 2 is enough to excuse its one missed
             // broadcast.
             r.network.drops[2] = 1;
         },
         {}},
        {"broadcast_missed_where_the_socket_dropped",
         [](ScaleRun& r) {
             r.At(2, 0).receptions.pop_back();
             // The same excuse from the host's own report instead of from the network description.
             r.At(2, 0).figures["socket_drops"] = 1;
         },
         {}},
        {"broadcast_missed_by_a_restarted_host_as_it_went",
         [](ScaleRun& r) { r.At(3, 0).receptions.pop_back(); },
         {}},
        {"broadcast_missed_by_a_restarted_host_before",
         [](ScaleRun& r) {
             auto& receptions = r.At(3, 0).receptions;
             // Removes the first broadcast of 3.0 but keeps the second. Having taken a later one,
             // the incarnation was still there, so the restart does not excuse the gap; missing
             // the last one, as in the case above, is excused.
             receptions.erase(receptions.end() - 2);
         },
         {"broadcast"}},
        {"broadcast_missed_by_a_restarted_host_after",
         [](ScaleRun& r) {
             auto& receptions = r.At(3, 1).receptions;
             // Removes the fifth broadcast between the fourth and the sixth, both taken by 3.1, so
             // the host was already back when it was sent.
             receptions.erase(receptions.end() - 2);
         },
         {"broadcast"}},
        {"broadcast_reached_only_its_sender",
         [](ScaleRun& r) {
             r.At(1, 0).receptions.pop_back();
             r.At(2, 0).receptions.pop_back();
             // The drops excuse each host's miss, so no broadcast violation is due. What remains
             // is that the broadcast reached nobody but 3.1, its sender, and that counts as lost.
             r.network.drops[1] = r.network.drops[2] = 1;
         },
         {"lost"}},
        {"memory_grew",
         [](ScaleRun& r) { r.At(1, 0).figures["anon_end_kib"] = 11001; },
         {"memory"}},
        {"memory_not_measured_in_the_quiet_moment",
         [](ScaleRun& r) { r.At(1, 0).figures.erase("anon_quiet_kib"); },
         {"report"}},
        {"memory_not_measured_in_a_run_of_bursts",  // which has no quiet moment
         [](ScaleRun& r) {
             // With bursts set, the missing quiet figure is accepted; the case before this one
             // shows that it is a report violation otherwise.
             r.network.nBursts = 2;
             r.At(1, 0).figures.erase("anon_quiet_kib");
         },
         {}},
        {"memory_grew_before_a_restart",
         [](ScaleRun& r) { r.At(3, 0).figures["anon_end_kib"] = 20000; },
         {}},
        // and what it sent and received is not there either
        {"report_missing",
         [](ScaleRun& r) { r.reports.erase(r.reports.begin() + 1); },
         {"report", "unknown", "lost", "broadcast"}},
        {"report_unfinished", [](ScaleRun& r) { r.At(2, 0).bComplete = false; }, {"report"}},
        {"deliveries_left_queued",
         [](ScaleRun& r) { r.At(2, 0).figures["quiesced"] = 0; },
         {"report"}},
        {"unsettled_at_the_end",
         [](ScaleRun& r) { r.At(3, 1).figures["drained"] = 0; },
         {"report"}},
        {"unsettled_at_a_restart",
         [](ScaleRun& r) { r.At(3, 0).figures["drained"] = 0; },
         {"report"}},
    };
}

class ScaleVerdictTest : public ::testing::TestWithParam<FaultCase> {};

// Builds a fresh clean run for each case, so that no fault reaches the next one, then compares the
// kinds of violation found with the expected set.
TEST_P(ScaleVerdictTest, FindsTheFaultAndWhatFollowsFromIt) {
    const FaultCase& c = GetParam();
    ScaleRun run = CleanRun();
    c.fault(run);
    ScaleFindings findings = JudgeScaleRun(run.network, run.reports);
    std::set<std::string> kinds;
    // The kind is the text before the first colon. Several violations of one kind collapse into
    // one entry, so the test does not depend on their number or wording.
    for (const std::string& strViolation : findings.violations)
        kinds.insert(strViolation.substr(0, strViolation.find(':')));
    // Compares whole sets: an extra kind fails the test just as a missing one does.
    EXPECT_EQ(kinds, c.kinds) << ::testing::PrintToString(findings.violations);
    EXPECT_EQ(findings.nViolations, findings.violations.size());
    if (c.outcomes) {
        EXPECT_EQ(findings.outcomes, *c.outcomes);
    }
}

// GoogleTest accepts only unique names of letters, digits and underscores here, so each pszName in
// the table must keep to that.
std::string FaultName(const ::testing::TestParamInfo<FaultCase>& param) {
    return param.param.pszName;
}

INSTANTIATE_TEST_SUITE_P(Cases, ScaleVerdictTest, ::testing::ValuesIn(FaultCases()), FaultName);

TEST(ScaleVerdictFiguresTest, CountsWhatTheRunDid) {
    ScaleRun run = CleanRun();
    // Incarnation 3.1 takes once more the 5000 bytes that 3.0 took. This counts as taken twice but
    // adds neither to the commands delivered nor to their bytes.
    run.At(3, 1).receptions.push_back(run.At(3, 0).receptions.front());
    ScaleFindings findings = JudgeScaleRun(run.network, run.reports);
    EXPECT_EQ(findings.nCommands, 6u);
    EXPECT_EQ(findings.nDelivered, 6u);
    EXPECT_EQ(findings.nDeliveredBytes, 100u + 0 + 5000 + 70000 + 10 + 10);
    EXPECT_EQ(findings.nTakenTwice, 1u);
    EXPECT_EQ(findings.nBroadcasts, 6u);
    // The six broadcasts have 3, 3, 2, 3, 3 and 3 takers, the senders included.
    EXPECT_EQ(findings.nBroadcastDeliveries, 17u);
    EXPECT_EQ(findings.nBroadcastsPassedOver, 1u);
    EXPECT_EQ(findings.nBroadcastsMissed, 0u);
    EXPECT_DOUBLE_EQ(findings.cpuPercent.dMedian, 5.0);
    EXPECT_DOUBLE_EQ(findings.endToQuiet.dMax, 0.8);
}

// Hosts report wall times of their own, so the judge must combine them: the earliest start and the
// latest arrival. The earliest values are deliberately not both on the same host.
TEST(ScaleVerdictFiguresTest, TimesTheLastArrivalFromTheFirstStart) {
    ScaleRun run = CleanRun();
    run.At(1, 0).figures["go_wall_ms"] = 1'000'020;
    run.At(2, 0).figures["go_wall_ms"] = 1'000'000;
    run.At(1, 0).figures["last_arrival_wall_ms"] = 1'004'500;
    run.At(3, 1).figures["last_arrival_wall_ms"] = 1'012'250;
    run.At(1, 0).figures["last_burst_wall_ms"] = 1'010'000;
    run.At(3, 1).figures["last_burst_wall_ms"] = 1'010'050;
    ScaleFindings findings = JudgeScaleRun(run.network, run.reports);
    // From the start of host 2 at 1'000'000 to the arrival at 3.1 at 1'012'250; from the start of
    // host 1 it would be 12.23.
    EXPECT_DOUBLE_EQ(findings.dLastArrivalSeconds, 12.25);
    // Counted from the earlier of the two last bursts, that of host 1 at 1'010'000; from 1'010'050
    // it would be 2.2.
    EXPECT_DOUBLE_EQ(findings.dLastArrivalAfterLastBurstSeconds, 2.25);
}

TEST(ScaleReportTest, ReadsBackWhatWasWritten) {
    std::string strPath = ::testing::TempDir() + "scale-report-" + std::to_string(getpid());
    {
        // The writer lives in a block of its own, so it is destroyed before the file is read.
        CScaleReportWriter writer(strPath);
        ASSERT_TRUE(writer.Good());
        writer.Host(7, 1, Host(7));
        // The hash has its top bit set, so a reader that went through a signed or narrower type
        // would not give it back.
        writer.Send({SUBNET, ScaleCode(1, true, 2), 3000, 0xFEDCBA9876543210ull, 1});
        writer.Send({Host(2), ScaleCode(1, false, 0), 0, 1, 2});
        writer.Confirmed(1);
        // Splits the records: one confirmation comes before it, the reception and the error after
        // it, which gives the in-time counts 1, 0 and 0 below.
        writer.TimeRanOut();
        writer.Reception({Host(2), 12, 4194304, 0xABCull});
        // A negative error number checks that the sign survives the text form.
        writer.Error({NETERR_UNDELIVERED, 9, Host(3), -5, 2});
        writer.Figure("hwm_kib", 12345);
        writer.End();
    }
    ScaleReport report;
    std::string strProblem;
    ASSERT_TRUE(ReadScaleReport(strPath, &report, &strProblem)) << strProblem;
    std::remove(strPath.c_str());
    EXPECT_EQ(report.nHost, 7u);
    EXPECT_EQ(report.nIncarnation, 1u);
    EXPECT_EQ(report.addr, Host(7));
    ASSERT_EQ(report.sends.size(), 2u);
    EXPECT_EQ(report.sends[0].to, SUBNET);
    EXPECT_EQ(report.sends[0].nCommand, ScaleCode(1, true, 2));
    EXPECT_EQ(report.sends[0].nSize, 3000u);
    EXPECT_EQ(report.sends[0].nHash, 0xFEDCBA9876543210ull);
    EXPECT_EQ(report.sends[1].nTicket, 2u);
    EXPECT_EQ(report.confirmed, std::vector<uint64_t>{1});
    ASSERT_EQ(report.receptions.size(), 1u);
    EXPECT_EQ(report.receptions[0].nSize, 4194304);
    EXPECT_EQ(report.receptions[0].nHash, 0xABCull);
    ASSERT_EQ(report.errors.size(), 1u);
    EXPECT_EQ(report.errors[0].nError, -5);
    EXPECT_EQ(report.errors[0].addr, Host(3));
    EXPECT_EQ(report.errors[0].nTicket, 2u);
    EXPECT_EQ(report.Figure("hwm_kib"), 12345u);
    ASSERT_TRUE(report.inTime.has_value());
    EXPECT_EQ(report.inTime->nConfirmed, 1u);
    EXPECT_EQ(report.inTime->nReceptions, 0u);
    EXPECT_EQ(report.inTime->nErrors, 0u);
    EXPECT_TRUE(report.bComplete);
}

TEST(ScaleReportTest, RefusesWhatItCannotRead) {
    // Each text holds one fault, and the H line, where present, is well formed, so the refusal
    // comes from the line that the remark describes.
    const char* const texts[] = {
        "S 10.88.0.2 1 2 3 4\n",                       // before H
        "H 1 0 10.88.0.1\nS 10.88.0.2 1 2 3\n",        // a field short
        "H 1 0 10.88.0.1\nR 10.88.0.300 1 2 3\n",      // no address
        "H 1 0 10.88.0.1\nC\n",                        // no ticket
        "H 1 0 10.88.0.1\nS 10.88.0.2 70000 2 3 4\n",  // a code beyond 16 bits
        "H 1 0 10.88.0.1\nEND\nC 1\n",                 // after the end
        "H 1 0 10.88.0.1\nL\nC 1\nL\n",                // the time ran out twice
        "H 1 0 10.88.0.1\nX\n",
    };
    std::string strPath = ::testing::TempDir() + "scale-bad-" + std::to_string(getpid());
    for (const char* pszText : texts) {
        SCOPED_TRACE(pszText);
        // Mode "w" empties the file, so each text replaces the one before it under the same path.
        std::FILE* pFile = std::fopen(strPath.c_str(), "w");
        ASSERT_NE(pFile, nullptr);
        std::fputs(pszText, pFile);
        std::fclose(pFile);
        ScaleReport report;
        std::string strProblem;
        EXPECT_FALSE(ReadScaleReport(strPath, &report, &strProblem));
        // A refusal must also say why, since callers show this text when reading fails.
        EXPECT_FALSE(strProblem.empty());
    }
    std::remove(strPath.c_str());
}

}  // namespace
