/*
 * Measures one endpoint spec in several ways: CPU use while idle, echoed round trips, many small
 * commands, and one large transfer that may be disrupted midway. RunInChild runs a measurement
 * body in a forked process and brings its RunResult back through shared memory. Loopback runs keep
 * both endpoints in one process, except the large transfer, which like the path runs forks the far
 * side first. That side reports through a shared struct whose atomic state goes from starting to
 * ready or failed, and from ready to done, while bQuit tells it to stop. Figures must be written
 * before the state that announces them.
 */
#include "bench/runs.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "bench/netpath.h"
#include "bench/report.h"
#include "tools/lossy_relay.h"
#include "tools/payload.h"
#include "tools/process_memory.h"

namespace bench {

namespace {

const NetAddress ADDR_A(127, 0, 9, 2);
const NetAddress ADDR_B(127, 0, 9, 3);
const NetAddress ADDR_RELAY_A(127, 0, 9, 4);
const NetAddress ADDR_RELAY_B(127, 0, 9, 5);

// Bounds the start of an endpoint, and also the waits for the other process to get ready, to
// report and to exit.
constexpr unsigned START_TIME_MS = 5000;
constexpr unsigned ROUND_TIMEOUT_MS = 2000;
// Many commands: a transport that delivers nothing more for this long has lost the rest.
constexpr unsigned QUIET_TIME_MS = 1500;
constexpr unsigned SETTLE_MS = 50;

// Widened before multiplying: the 3600000 ms that EchoOnPath waits is 3.6e12 ns, far beyond 32
// bits.
int64_t MsToNs(unsigned nMs) {
    return int64_t{nMs} * 1000000;
}

double NsToMs(int64_t nNs) {
    return static_cast<double>(nNs) / 1e6;
}

void NoData(const uint8_t*, size_t) {}

// Two endpoints of one spec, A initiating; endpoints that need polling and are not driven by
// the measuring thread get a thread of their own that polls them.
class CPair {
public:
    CPair(const EndpointSpec& spec, CBenchEndpoint::DataHandler onA,
          CBenchEndpoint::DataHandler onB, bool bPollAInThread) {
        // B is made, started and, where needed, polled by its thread before A starts, so that it
        // is being serviced while A initiates. Both starts share one deadline. A failure returns
        // with m_bOk still false and the reason in m_strNote, so callers must check Ok() before
        // they use A() or B(), which dereference the pointers unchecked.
        m_pB = MakeEndpoint(spec, ADDR_B, ADDR_A, std::move(onB), &m_strNote);
        if (m_pB)
            m_pA = MakeEndpoint(spec, ADDR_A, ADDR_B, std::move(onA), &m_strNote);
        if (!m_pA || !m_pB)
            return;
        int64_t nDeadline = NowNs() + MsToNs(START_TIME_MS);
        if (!m_pB->Start(false, nDeadline)) {
            m_strNote = m_pB->Note();
            return;
        }
        if (m_pB->NeedsPolling())
            StartPoller(*m_pB, spec.nServiceWaitMs);
        if (!m_pA->Start(true, nDeadline)) {
            m_strNote = m_pA->Note();
            return;
        }
        if (bPollAInThread && m_pA->NeedsPolling())
            StartPoller(*m_pA, spec.nServiceWaitMs);
        m_bOk = true;
    }

    ~CPair() {
        // The poller threads hold plain references to the endpoints, so they must be joined before
        // either endpoint is destroyed. Each one notices the flag when its current Poll returns.
        m_bStop.store(true);
        for (std::thread& poller : m_pollers)
            poller.join();
        m_pA.reset();
        m_pB.reset();
    }

    bool Ok() const { return m_bOk; }
    const std::string& Note() const { return m_strNote; }
    CBenchEndpoint& A() { return *m_pA; }
    CBenchEndpoint& B() { return *m_pB; }

private:
    void StartPoller(CBenchEndpoint& endpoint, unsigned nWaitMs) {
        m_pollers.emplace_back([this, &endpoint, nWaitMs] {
            while (!m_bStop.load())
                endpoint.Poll(nWaitMs);
        });
    }

    std::unique_ptr<CBenchEndpoint> m_pA;
    std::unique_ptr<CBenchEndpoint> m_pB;
    std::string m_strNote;
    bool m_bOk = false;
    std::atomic<bool> m_bStop{false};
    std::vector<std::thread> m_pollers;
};

// Waits for pred, polling the endpoint when it needs it, else sleeping a millisecond at a time.
template <class Predicate>
bool WaitFor(CBenchEndpoint& endpoint, unsigned nWaitMs, int64_t nDeadlineNs, Predicate&& pred) {
    while (!pred()) {
        // Asks once more at the deadline, so that something which arrived between the loop's test
        // and the clock reading still counts.
        if (NowNs() >= nDeadlineNs)
            return pred();
        endpoint.Poll(endpoint.NeedsPolling() ? nWaitMs : 1);
    }
    return true;
}

uint32_t IndexOf(const uint8_t* pData, size_t nBytes) {
    // Data too short to hold a number yields UINT32_MAX, which the receivers treat as no known
    // message. The copy avoids reading through a pointer that may not be aligned.
    uint32_t nIndex = UINT32_MAX;
    if (nBytes >= sizeof(nIndex))
        std::memcpy(&nIndex, pData, sizeof(nIndex));
    return nIndex;
}

// Used by the echoing process too. Whoever waits for the start must tell READY from FAILED, since
// both end the STARTING state.
enum ReceiverState : int { RECEIVER_STARTING, RECEIVER_READY, RECEIVER_DONE, RECEIVER_FAILED };

// What the receiving process of a large transfer reports to the sending one.
struct ReceiverReport {
    // The fields after the two atomics are plain memory: the receiving process fills them in
    // before it stores the state that covers them, and the sender loads the state before reading
    // them.
    std::atomic<int> nState{RECEIVER_STARTING};
    // Set by the sending process. It ends the receiver's wait for pieces as well as its wait after
    // reporting.
    std::atomic<int> bQuit{0};
    int64_t nDoneNs = 0;
    int64_t nCpuNs = 0;
    bool bComplete = false;
    bool bIntact = false;
    uint64_t nBaseKiB = 0;
    uint64_t nPeakKiB = 0;
    uint64_t nFaults = 0;
    uint64_t nDrops = 0;
    char szNote[240] = {};
};

// What A's receiver reports of the echoes: the number of the one it holds last, when it got it,
// and a wake-up for a measuring thread that waits (a transport that delivers on threads of its
// own).
struct EchoSeen {
    // Starts at a value that no round uses, so that round 0 is not taken for answered before its
    // echo arrives.
    std::atomic<uint32_t> nEchoed{UINT32_MAX};
    std::atomic<int64_t> nSeenNs{0};
    std::mutex mutex;
    std::condition_variable cv;

    // A's receiver, on whichever thread delivers.
    void Seen(const uint8_t* pData, size_t nSize) {
        // The time is taken before the lock, so waiting for the mutex is not charged to the round
        // trip. It is also stored before the number, so a thread that sees the number finds the
        // time already there.
        nSeenNs.store(NowNs());
        // Changing the number under the mutex keeps the wake-up from falling between the waiter's
        // test and its sleep, where it would be lost and the round would run into its time-out.
        std::lock_guard<std::mutex> lock(mutex);
        nEchoed.store(IndexOf(pData, nSize));
        cv.notify_all();
    }
};

// Sends nWarmup + nRounds messages of nBytes, each numbered, and waits for each to be echoed:
// lost rounds are counted, and the round trips after the warm-up are samples, in microseconds.
// A round ends when the echo reaches A's receiver, not when the measuring thread wakes up to it,
// so that transports which deliver on threads of their own are not charged that wake-up.
void EchoRounds(CBenchEndpoint& a, const EndpointSpec& spec, size_t nBytes, unsigned nWarmup,
                unsigned nRounds, EchoSeen& seen, RunResult& result) {
    // nBytes must be at least four, because the round number is copied over the start of the
    // message.
    std::vector<uint8_t> message(nBytes, 0x5A);
    for (uint32_t i = 0; i < nWarmup + nRounds; ++i) {
        std::memcpy(message.data(), &i, sizeof(i));
        int64_t nStart = NowNs();
        int64_t nDeadline = nStart + MsToNs(ROUND_TIMEOUT_MS);
        bool bAnswered = false;
        if (a.Send(message.data(), message.size())) {
            // Tests for equality, so a late echo does not answer a later round: if the echo of
            // round 7 arrives during round 8, nEchoed is 7 and the wait goes on.
            auto answered = [&] { return seen.nEchoed.load() == i; };
            if (a.NeedsPolling()) {
                bAnswered = WaitFor(a, spec.nServiceWaitMs, nDeadline, answered);
            } else {
                std::unique_lock<std::mutex> lock(seen.mutex);
                bAnswered =
                    seen.cv.wait_for(lock, std::chrono::milliseconds(ROUND_TIMEOUT_MS), answered);
            }
        }
        int64_t nEnd = seen.nSeenNs.load();
        // Losses count during the warm-up too, and a refused Send is a loss at once, without
        // waiting. With 10 warm-up rounds and 200 measured ones, i runs from 0 to 209 and samples
        // start at i = 10; 350000 ns becomes a sample of 350.
        if (!bAnswered)
            ++result.nLost;
        else if (i >= nWarmup)
            result.AddSample(static_cast<double>(nEnd - nStart) / 1e3);
    }
}

void CopyNote(char* pszTarget, size_t nSize, const std::string& strNote) {
    // Cuts the text to fit and always terminates it, so 240 bytes hold at most 239 characters.
    // Notes are plain arrays because a std::string in shared memory would point to the heap of one
    // process.
    std::snprintf(pszTarget, nSize, "%s", strNote.c_str());
}

// The receiving process: takes the pieces in, keeps every byte until the last piece is there,
// then checks them against the payload.
int ReceiveLarge(const EndpointSpec& spec, const LargeTransfer& transfer, NetAddress addrLocal,
                 NetAddress addrPeer, ReceiverReport& report) {
    // nPieces must not be zero. 64 MiB in 4 pieces makes pieces of 16 MiB, and when there are
    // several, one of any other length makes the transfer count as damaged.
    const size_t nPiece = transfer.nBytes / transfer.nPieces;
    std::unique_ptr<uint8_t[]> pBlock;  // several pieces are assembled here, as an application
                                        // holding the whole would have to
    std::atomic<size_t> nGot{0};
    bool bSizesOk = true;
    int64_t nCpuStart = 0;
    uint64_t nFaultsStart = 0;
    // Runs as soon as the last piece is in hand and before the payload is compared, so that time,
    // CPU and page faults of the comparison are not charged to the transport.
    auto onDone = [&] {
        report.nDoneNs = NowNs();
        report.nCpuNs = ProcessCpuNs() - nCpuStart;
        report.nFaults = MinorFaults() - nFaultsStart;
        report.nPeakKiB = StatusKiB("VmHWM");
    };
    auto onData = [&](const uint8_t* pData, size_t nBytes) {
        size_t k = nGot.load();
        if (transfer.nPieces == 1) {
            // A single piece is compared where the endpoint delivered it, without a copy of our
            // own.
            onDone();
            report.bIntact =
                nBytes == transfer.nBytes && MatchesPayload(pData, nBytes, transfer.nKey);
        } else {
            if (k < transfer.nPieces && nBytes == nPiece) {
                // Allocated at the first piece, after the memory baseline, so the block counts
                // towards the peak as it would in an application. Pieces are placed by order of
                // arrival: with 16 MiB pieces the second one (k = 1) goes to offset 16 MiB and is
                // later checked against nKey + 1, so swapped pieces fail the check.
                if (!pBlock)
                    pBlock.reset(new uint8_t[transfer.nBytes]);
                std::memcpy(pBlock.get() + k * nPiece, pData, nBytes);
            } else {
                bSizesOk = false;
            }
            if (k + 1 == transfer.nPieces) {
                onDone();
                bool bIntact = bSizesOk && pBlock;
                for (size_t i = 0; bIntact && i < transfer.nPieces; ++i)
                    bIntact = MatchesPayload(pBlock.get() + i * nPiece, nPiece, transfer.nKey + i);
                report.bIntact = bIntact;
            }
        }
        // Stored last: the waiting thread takes this count as the sign that the figures and the
        // verdict above are written.
        nGot.store(k + 1);
    };

    std::string strNote;
    // Before any socket or thread exists: everything the receiver makes lives on B's side.
    if (transfer.path && !EnterNetworkNamespace(transfer.path->strNetnsB, &strNote)) {
        CopyNote(report.szNote, sizeof(report.szNote), strNote);
        report.nState.store(RECEIVER_FAILED);
        return 0;
    }
    std::unique_ptr<CBenchEndpoint> pEndpoint =
        MakeEndpoint(spec, addrLocal, addrPeer, onData, &strNote);
    if (!pEndpoint || !pEndpoint->Start(false, NowNs() + MsToNs(START_TIME_MS))) {
        CopyNote(report.szNote, sizeof(report.szNote), pEndpoint ? pEndpoint->Note() : strNote);
        report.nState.store(RECEIVER_FAILED);
        return 0;
    }
    // Let the endpoint's threads settle before the memory baseline is taken.
    WaitFor(*pEndpoint, spec.nServiceWaitMs, NowNs() + MsToNs(SETTLE_MS), [] { return false; });
    // The baseline comes first and the peak is reset after it, so that the peak covers the
    // transfer and not the start-up. If the reset fails, the peak is still reported, with a note
    // that says what it covers.
    report.nBaseKiB = StatusKiB("VmRSS");
    if (!ResetPeakResident())
        CopyNote(report.szNote, sizeof(report.szNote), "peak memory since process start");
    // The starting values must be in place before the state turns READY, since the sender begins
    // after that and onDone subtracts them.
    nCpuStart = ProcessCpuNs();
    nFaultsStart = MinorFaults();
    report.nState.store(RECEIVER_READY);

    int64_t nDeadline = NowNs() + MsToNs(transfer.nDeadlineMs);
    WaitFor(*pEndpoint, spec.nServiceWaitMs, nDeadline,
            [&] { return nGot.load() >= transfer.nPieces || report.bQuit.load() != 0; });
    report.bComplete = nGot.load() >= transfer.nPieces;
    // When the last piece never came, onDone did not run and the peak would still be zero.
    report.nPeakKiB = std::max(report.nPeakKiB, StatusKiB("VmHWM"));
    report.nDrops = pEndpoint->SocketDrops();
    report.nState.store(RECEIVER_DONE);
    // Go on confirming (QZR) and acknowledging (ENet) until the sender has its figures.
    WaitFor(*pEndpoint, spec.nServiceWaitMs, NowNs() + MsToNs(transfer.nDeadlineMs),
            [&] { return report.bQuit.load() != 0; });
    return 0;
}

// What the echoing process of path round trips reports to the measuring one.
struct EchoReport {
    std::atomic<int> nState{RECEIVER_STARTING};
    std::atomic<int> bQuit{0};
    uint64_t nRetransmissions = 0;
    char szNote[240] = {};
};

// The echoing process: sends every command it receives straight back.
int EchoOnPath(const EndpointSpec& spec, const PathEnds& path, EchoReport& report) {
    std::string strNote;
    if (!EnterNetworkNamespace(path.strNetnsB, &strNote)) {
        CopyNote(report.szNote, sizeof(report.szNote), strNote);
        report.nState.store(RECEIVER_FAILED);
        return 0;
    }
    // The handler has to exist before the endpoint does, so it reaches the endpoint through this
    // pointer. While it is null, a command that arrives is dropped instead of echoed.
    std::atomic<CBenchEndpoint*> pSelf{nullptr};
    auto onData = [&](const uint8_t* pData, size_t nSize) {
        if (CBenchEndpoint* pEndpoint = pSelf.load())
            pEndpoint->Send(pData, nSize);
    };
    std::unique_ptr<CBenchEndpoint> pEndpoint =
        MakeEndpoint(spec, path.addrB, path.addrA, onData, &strNote);
    if (!pEndpoint || !pEndpoint->Start(false, NowNs() + MsToNs(START_TIME_MS))) {
        CopyNote(report.szNote, sizeof(report.szNote), pEndpoint ? pEndpoint->Note() : strNote);
        report.nState.store(RECEIVER_FAILED);
        return 0;
    }
    // Set before READY is announced, so the first round already finds the echo working.
    pSelf.store(pEndpoint.get());
    report.nState.store(RECEIVER_READY);
    // Bounded like any run: the measuring process kills this one's group at its deadline anyway.
    WaitFor(*pEndpoint, spec.nServiceWaitMs, NowNs() + MsToNs(3600 * 1000),
            [&] { return report.bQuit.load() != 0; });
    // Must precede DONE, which the measuring process waits for before it adds this count to its
    // own.
    report.nRetransmissions = pEndpoint->Stats().nRetransmissions;
    pSelf.store(nullptr);
    report.nState.store(RECEIVER_DONE);
    return 0;
}

// Carries out a LargeTransfer's disruption, step by step from the measuring thread.
class CDisruptor {
public:
    // Keeps references to the transfer's disruption and to the receiver, so both must outlive this
    // object. With nAfterBytes left at zero the disruption comes at half the transfer: after 8 MiB
    // of a 16 MiB one.
    CDisruptor(const LargeTransfer& transfer, CChildProcess& receiver)
        : m_disruption(transfer.disruption),
          m_receiver(receiver),
          m_nAfterBytes(transfer.disruption.nAfterBytes != 0 ? transfer.disruption.nAfterBytes
                                                             : transfer.nBytes / 2) {}

    bool Active() const { return m_disruption.kind != Disruption::Kind::None; }

    // Before the transfer: the console is opened now, outside the timing.
    bool Prepare(std::string* pNote) {
        if (!Active())
            return true;
        // The counter may already hold earlier traffic, so Step compares the growth since this
        // point. A kill needs no console, so one is opened for an outage alone.
        m_nTxStart = InterfaceBytes(m_disruption.strInterface, Traffic::Sent);
        if (m_disruption.kind == Disruption::Kind::Outage)
            return m_console.Open(m_disruption.strPathName, pNote);
        return true;
    }

    // Called between polls: starts the disruption once the bytes are out, ends an outage when
    // its time is up, and watches the receiver's side for the transfer's resumption.
    void Step() {
        if (!Active())
            return;
        int64_t nNow = NowNs();
        if (m_bEnded) {
            // m_nEventNs is still zero if the link could not be restored, and then no resumption
            // is looked for. The time found is that of the first Step to see the growth, so it is
            // as fine as the polling.
            if (m_nEventNs != 0 && m_nResumeNs == 0 &&
                m_disruption.kind == Disruption::Kind::Outage &&
                ReceiverBytes() - m_nRxAtReturn >= RESUMED_BYTES)
                m_nResumeNs = nNow;
            return;
        }
        // Not started yet. Bytes are counted at the sender's interface, so this says how much has
        // left, not how much the receiver holds.
        if (m_nStartNs == 0) {
            if (InterfaceBytes(m_disruption.strInterface, Traffic::Sent) - m_nTxStart <
                m_nAfterBytes)
                return;
            // A kill has nothing to undo, so it is started and ended in one step. The start is the
            // time before the kill and the event the time after it returned.
            if (m_disruption.kind == Disruption::Kind::KillReceiver) {
                m_receiver.Kill();
                m_nStartNs = nNow;
                m_nEventNs = NowNs();
                m_bEnded = true;
                return;
            }
            // On failure m_nStartNs stays zero, so Started() remains false and the transfer is
            // reported as undisturbed, with the error as its note.
            if (!m_console.SetLoss(100, &m_strError)) {
                m_bEnded = true;
                return;
            }
            m_nStartNs = nNow;
            return;
        }
        // Checked between polls, so an outage of 5000 ms ends at the first Step at least that long
        // after its start, not exactly then.
        if (nNow - m_nStartNs >= MsToNs(m_disruption.nOutageMs))
            EndOutage();
    }

    // After the transfer: an outage still on (the sender gave up meanwhile) ends now.
    void Finish() {
        if (Active() && m_disruption.kind == Disruption::Kind::Outage && m_nStartNs != 0 &&
            !m_bEnded) {
            // The outage did not last its planned time, so MeasureLargeTransfer reports no
            // recovery time for it.
            m_bCutShort = true;
            EndOutage();
        }
    }

    bool Started() const { return m_nStartNs != 0; }
    int64_t StartNs() const { return m_nStartNs; }
    // The link's return, or the kill.
    int64_t EventNs() const { return m_nEventNs; }
    // After an outage: when the receiver's interface had taken RESUMED_BYTES since the return,
    // 0 while it has not.
    int64_t ResumeNs() const { return m_nResumeNs; }
    bool ReceiverKilled() const {
        return m_disruption.kind == Disruption::Kind::KillReceiver && m_nStartNs != 0;
    }
    bool CutShort() const { return m_bCutShort; }
    const std::string& Error() const { return m_strError; }

private:
    void EndOutage() {
        // Set before the console is used, so a failure is not tried again at each Step. The loss
        // goes back to the path's own rate, which need not be zero.
        m_bEnded = true;
        if (!m_console.SetLoss(m_disruption.dLossPct, &m_strError))
            return;
        m_nEventNs = NowNs();
        m_nRxAtReturn = ReceiverBytes();
    }

    uint64_t ReceiverBytes() const {
        // The receiver has moved to another network namespace, so its interface is looked up
        // through its process id.
        return InterfaceBytes(m_disruption.strInterface, Traffic::Received, m_receiver.Pid());
    }

    // More than a probe or a retransmission time-out sends: the transfer going on.
    static constexpr uint64_t RESUMED_BYTES = 64 * 1024;

    const Disruption& m_disruption;
    CChildProcess& m_receiver;
    uint64_t m_nAfterBytes;
    uint64_t m_nTxStart = 0;
    CWirefilterConsole m_console;
    // Zero until the disruption has taken effect; Started() and ReceiverKilled() rest on that.
    int64_t m_nStartNs = 0;
    int64_t m_nEventNs = 0;
    uint64_t m_nRxAtReturn = 0;
    int64_t m_nResumeNs = 0;
    bool m_bEnded = false;
    bool m_bCutShort = false;
    std::string m_strError;
};

}  // namespace

void RunResult::SetNote(const std::string& strNote) {
    CopyNote(szNote, sizeof(szNote), strNote);
}

// The body writes straight into shared memory, so figures it stored before a time-out or a crash
// still reach the caller, with bOk forced to false. A failed fork throws, as there is no run to
// report on.
RunOutcome RunInChild(const std::function<void(RunResult&)>& body, unsigned nDeadlineMs,
                      RunResult* pResult) {
    CShared<RunResult> shared;
    CChildProcess child(
        [&] {
            body(*shared);
            return 0;
        },
        true);
    if (!child.Started())
        throw std::runtime_error("fork failed");
    RunOutcome outcome = RunOutcome::Completed;
    if (!child.Wait(nDeadlineMs)) {
        child.Kill();
        outcome = RunOutcome::TimedOut;
    } else if (child.Signal() != 0 || child.ExitStatus() != 0) {
        outcome = RunOutcome::Crashed;
    }
    *pResult = *shared;
    // The note replaces whatever the body had written, since the abnormal end explains the run
    // better. Seconds are whole: 90000 ms reads "killed after 90 s".
    if (outcome == RunOutcome::TimedOut) {
        pResult->bOk = false;
        pResult->SetNote("killed after " + std::to_string(nDeadlineMs / 1000) + " s");
    } else if (outcome == RunOutcome::Crashed) {
        pResult->bOk = false;
        pResult->SetNote(child.Signal() ? "crashed, signal " + std::to_string(child.Signal())
                                        : "exit status " + std::to_string(child.ExitStatus()));
    }
    return outcome;
}

void MeasureIdle(const EndpointSpec& spec, unsigned nSettleMs, unsigned nIntervalMs,
                 unsigned nIntervals, RunResult& result) {
    // Both endpoints live in this process, so the CPU figures cover the two together. A is polled
    // by a thread as well, because this thread just sleeps.
    CPair pair(spec, NoData, NoData, true);
    if (!pair.Ok()) {
        result.SetNote(pair.Note());
        return;
    }
    SleepMs(nSettleMs);
    int64_t nCpuFirst = ProcessCpuNs();
    int64_t nCpu = nCpuFirst;
    int64_t nNow = NowNs();
    for (unsigned i = 0; i < nIntervals; ++i) {
        SleepMs(nIntervalMs);
        int64_t nCpuNext = ProcessCpuNs();
        int64_t nNext = NowNs();
        // A percentage of one core: 2 ms of CPU in 1000 ms is 0.2, and several busy threads can
        // exceed 100. It divides by the time that really passed, as a sleep may overrun
        // nIntervalMs.
        result.AddSample(100.0 * static_cast<double>(nCpuNext - nCpu) /
                         static_cast<double>(nNext - nNow));
        nCpu = nCpuNext;
        nNow = nNext;
    }
    // Covers the intervals alone; the settling time came before nCpuFirst.
    result.dCpuMs = NsToMs(nCpu - nCpuFirst);
    result.bOk = true;
}

void MeasureRoundTrips(const EndpointSpec& spec, size_t nBytes, unsigned nWarmup, unsigned nRounds,
                       RunResult& result) {
    EchoSeen seen;
    std::atomic<CBenchEndpoint*> pB{nullptr};
    auto onA = [&](const uint8_t* pData, size_t nSize) { seen.Seen(pData, nSize); };
    auto onB = [&](const uint8_t* pData, size_t nSize) {
        if (CBenchEndpoint* pEndpoint = pB.load())
            pEndpoint->Send(pData, nSize);
    };
    // Declared after seen and pB, so it is destroyed before them and no handler can touch them
    // afterwards. A gets no poller thread, because EchoRounds polls it from this one.
    CPair pair(spec, onA, onB, false);
    if (!pair.Ok()) {
        result.SetNote(pair.Note());
        return;
    }
    pB.store(&pair.B());
    CBenchEndpoint& a = pair.A();
    EchoRounds(a, spec, nBytes, nWarmup, nRounds, seen, result);
    EndpointStats stats = a.Stats();
    // A round has a command one way and an echo the other, so resends of both sides belong to it.
    // Give-ups and the time-out are those of A. The run counts as good even when rounds were lost;
    // nLost tells of those.
    result.nRetransmissions = stats.nRetransmissions + pair.B().Stats().nRetransmissions;
    result.nGiveUps = stats.nGiveUps;
    result.nTimeoutMs = stats.nTimeoutMs;
    result.bOk = true;
}

void MeasurePathRoundTrips(const EndpointSpec& spec, const PathEnds& path, size_t nBytes,
                           unsigned nWarmup, unsigned nRounds, RunResult& result) {
    CShared<EchoReport> report;
    CChildProcess echo([&] { return EchoOnPath(spec, path, *report); }, false);
    std::string strNote;
    // The echoing process is forked already, so only this side moves; no thread exists yet.
    if (!EnterNetworkNamespace(path.strNetnsA, &strNote)) {
        result.SetNote(strNote);
        report->bQuit.store(1);
        return;
    }
    int64_t nReadyDeadline = NowNs() + MsToNs(START_TIME_MS);
    // Ends on READY, on FAILED or at the deadline; the check after it tells these apart.
    while (report->nState.load() == RECEIVER_STARTING && NowNs() < nReadyDeadline)
        SleepMs(1);
    if (report->nState.load() != RECEIVER_READY) {
        result.SetNote(report->nState.load() == RECEIVER_FAILED ? report->szNote
                                                                : "echoing side did not start");
        report->bQuit.store(1);
        return;
    }

    EchoSeen seen;
    auto onA = [&](const uint8_t* pData, size_t nSize) { seen.Seen(pData, nSize); };
    std::unique_ptr<CBenchEndpoint> pA = MakeEndpoint(spec, path.addrA, path.addrB, onA, &strNote);
    if (!pA || !pA->Start(true, NowNs() + MsToNs(START_TIME_MS))) {
        result.SetNote(pA ? pA->Note() : strNote);
        report->bQuit.store(1);
        return;
    }
    CBenchEndpoint& a = *pA;
    EchoRounds(a, spec, nBytes, nWarmup, nRounds, seen, result);
    EndpointStats stats = a.Stats();
    // A's figures are taken before the other side is told to quit. The wait then lets it write its
    // resend count; if it does not finish in time, the count is whatever the report holds, at
    // first zero.
    report->bQuit.store(1);
    int64_t nReportDeadline = NowNs() + MsToNs(START_TIME_MS);
    while (report->nState.load() == RECEIVER_READY && NowNs() < nReportDeadline)
        SleepMs(1);
    result.nRetransmissions = stats.nRetransmissions + report->nRetransmissions;
    result.nGiveUps = stats.nGiveUps;
    result.nTimeoutMs = stats.nTimeoutMs;
    result.bOk = true;
    // One poll without waiting, to let a failure that is still pending reach Note().
    a.Poll(0);
    if (!a.Note().empty())
        result.SetNote(a.Note());
    pA.reset();
    if (!echo.Wait(START_TIME_MS))
        echo.Kill();
}

void MeasureManyCommands(const EndpointSpec& spec, size_t nCount, size_t nBytes,
                         unsigned nDeadlineMs, RunResult& result) {
    std::vector<int64_t> sentNs(nCount, 0);
    std::unique_ptr<std::atomic<int64_t>[]> pReceivedNs(new std::atomic<int64_t>[nCount]);
    // Before C++20 a default-constructed atomic has no defined value, so the zeros that mean "not
    // received" are stored explicitly.
    for (size_t i = 0; i < nCount; ++i)
        pReceivedNs[i].store(0);
    std::atomic<size_t> nGot{0};
    auto onB = [&](const uint8_t* pData, size_t nSize) {
        uint32_t nIndex = IndexOf(pData, nSize);
        int64_t nNone = 0;
        // Just the first arrival of a number finds zero and is counted. A duplicate finds a time
        // already there and changes neither the time nor the count.
        if (nIndex < nCount && pReceivedNs[nIndex].compare_exchange_strong(nNone, NowNs()))
            nGot.fetch_add(1);
    };
    CPair pair(spec, NoData, onB, false);
    if (!pair.Ok()) {
        result.SetNote(pair.Note());
        return;
    }
    CBenchEndpoint& a = pair.A();
    // nBytes must be at least four, to hold the command's number.
    std::vector<uint8_t> message(nBytes, 0x3C);
    uint64_t nRefused = 0;
    uint64_t nOverflowsBefore = TcpListenOverflows();
    if (spec.transport == Transport::Tcp)
        result.nTimeWaitAtStart = TcpTimeWaitCount(ADDR_A);
    int64_t nStart = NowNs();
    int64_t nDeadline = nStart + MsToNs(nDeadlineMs);
    uint32_t nSent = 0;
    while (nSent < nCount && NowNs() < nDeadline) {
        std::memcpy(message.data(), &nSent, sizeof(nSent));
        // Taken before Send, so time spent inside the call is part of the command's latency.
        sentNs[nSent] = NowNs();
        // A refused command still advances nSent. It is therefore reported twice, as refused and
        // among those sent but not delivered.
        if (!a.Send(message.data(), message.size()))
            ++nRefused;
        ++nSent;
        if (a.NeedsPolling())
            a.Poll(0);
    }
    // What was sent gets its time to arrive, until nothing more comes for a while.
    size_t nSeen = 0;
    int64_t nLastProgress = NowNs();
    // Ends when everything sent has arrived or nothing new has come for QUIET_TIME_MS. The
    // deadline is counted afresh from here, so sending and waiting together can take up to about
    // twice nDeadlineMs.
    WaitFor(a, spec.nServiceWaitMs, NowNs() + MsToNs(nDeadlineMs), [&] {
        size_t n = nGot.load();
        if (n != nSeen) {
            nSeen = n;
            nLastProgress = NowNs();
        }
        return n >= nSent || NowNs() - nLastProgress > MsToNs(QUIET_TIME_MS);
    });
    // Elapsed time runs from the first send to the last arrival, which leaves out the quiet time
    // just waited. It is zero if nothing arrived.
    int64_t nLast = nStart;
    for (size_t i = 0; i < nSent; ++i) {
        int64_t nReceived = pReceivedNs[i].load();
        if (nReceived != 0) {
            nLast = std::max(nLast, nReceived);
            result.AddSample(NsToMs(nReceived - sentNs[i]));
        }
    }
    result.nDelivered = nGot.load();
    result.nExpected = nCount;
    result.dElapsedMs = NsToMs(nLast - nStart);
    if (spec.transport == Transport::Tcp)
        result.nListenOverflows = TcpListenOverflows() - nOverflowsBefore;
    EndpointStats stats = a.Stats();
    result.nRetransmissions = stats.nRetransmissions;
    result.nGiveUps = stats.nGiveUps;
    result.nTimeoutMs = stats.nTimeoutMs;
    result.nSocketDrops = pair.B().SocketDrops();
    std::string strNote;
    auto addNote = [&](const std::string& strPart) {
        strNote += (strNote.empty() ? "" : "; ") + strPart;
    };
    // With 1000 commands of which 990 were sent in time and 980 arrived, the note says 10 not sent
    // and 10 sent but not delivered.
    if (nSent != nCount)
        addNote(Count(nCount - nSent) + " not sent within " + std::to_string(nDeadlineMs / 1000) +
                " s");
    if (result.nDelivered != nSent)
        addNote(Count(nSent - result.nDelivered) + " sent but not delivered");
    if (nRefused != 0)
        addNote(Count(nRefused) + " sends refused");
    result.SetNote(strNote);
    // Measured against the full count, so commands that were never sent fail the run as well.
    result.bOk = result.nDelivered == nCount;
}

void MeasureLargeTransfer(const EndpointSpec& spec, const LargeTransfer& transfer,
                          RunResult& result) {
    CShared<ReceiverReport> report;
    NetAddress addrA = transfer.path ? transfer.path->addrA : ADDR_A;
    NetAddress addrB = transfer.path ? transfer.path->addrB : ADDR_B;
    // With a relay, each endpoint takes the relay's address on its own side for its peer and never
    // addresses the other endpoint directly.
    NetAddress addrPeerOfA = transfer.bRelay ? ADDR_RELAY_A : addrB;
    NetAddress addrPeerOfB = transfer.bRelay ? ADDR_RELAY_B : addrA;
    CChildProcess receiver(
        [&] { return ReceiveLarge(spec, transfer, addrB, addrPeerOfB, *report); }, false);
    std::string strNote;
    // The receiver is forked already, so only the sender's side moves; no thread exists yet.
    if (transfer.path && !EnterNetworkNamespace(transfer.path->strNetnsA, &strNote)) {
        result.SetNote(strNote);
        report->bQuit.store(1);
        return;
    }
    auto receiverStarted = [&] { return report->nState.load() != RECEIVER_STARTING; };
    int64_t nReadyDeadline = NowNs() + MsToNs(START_TIME_MS);
    while (!receiverStarted() && NowNs() < nReadyDeadline)
        SleepMs(1);
    if (report->nState.load() != RECEIVER_READY) {
        result.SetNote(report->nState.load() == RECEIVER_FAILED ? report->szNote
                                                                : "receiver did not start");
        return;
    }

    std::unique_ptr<CLossyRelay> pRelay;
    if (transfer.bRelay) {
        LossyRelaySettings settings;
        settings.dLoss = transfer.dLoss;
        settings.nSeed = transfer.nSeed;
        try {
            // The relay is tied to the loopback addresses, so it goes with transfers that have no
            // path.
            pRelay = std::make_unique<CLossyRelay>(ADDR_A, ADDR_RELAY_A, ADDR_RELAY_B, ADDR_B,
                                                   BENCH_QZR_PORT, settings);
        } catch (const std::exception& error) {
            result.SetNote(std::string("relay: ") + error.what());
            return;
        }
    }

    std::unique_ptr<CBenchEndpoint> pSender =
        MakeEndpoint(spec, addrA, addrPeerOfA, NoData, &strNote);
    if (!pSender || !pSender->Start(true, NowNs() + MsToNs(START_TIME_MS))) {
        result.SetNote(pSender ? pSender->Note() : strNote);
        report->bQuit.store(1);
        return;
    }
    // Done before the clocks are read, so preparing the payload is not part of the time or CPU
    // figures.
    pSender->Stage(transfer.nBytes, transfer.nKey, transfer.nPieces);
    CDisruptor disruptor(transfer, receiver);
    if (!disruptor.Prepare(&strNote)) {
        result.SetNote(strNote);
        report->bQuit.store(1);
        return;
    }

    int64_t nCpuStart = ProcessCpuNs();
    int64_t nStart = NowNs();
    bool bSent = pSender->SendStaged();
    int64_t nDeadline = nStart + MsToNs(transfer.nDeadlineMs);
    // Through an outage QZR's give-up is a report, not the end: the command stays stored (it is
    // sent without DelAfterError) and goes on once the path is back.
    bool bOutage = transfer.disruption.kind == Disruption::Kind::Outage;
    // WaitFor evaluates this between polls, which is also what drives the disruptor; its timing
    // depends on this being called often. The wait ends when the receiver leaves READY or the
    // sender reports a final failure.
    auto finished = [&] {
        disruptor.Step();
        EndpointStats stats = pSender->Stats();
        // In an outage, errors that are matched by give-ups are discounted: 3 errors with 3
        // give-ups leave 0 and the wait goes on, a fourth error leaves 1 and ends it. The minimum
        // keeps the unsigned subtraction from wrapping when give-ups outnumber errors.
        uint64_t nEnding = bOutage ? stats.nErrors - std::min(stats.nErrors, stats.nGiveUps)
                                   : stats.nGiveUps + stats.nErrors;
        return report->nState.load() != RECEIVER_READY || nEnding != 0;
    };
    if (bSent)
        WaitFor(*pSender, spec.nServiceWaitMs, nDeadline, finished);
    int64_t nEnd = NowNs();
    // Comes after nEnd is taken, so restoring the link does not lengthen the measured time.
    disruptor.Finish();
    if (transfer.path)
        pSender->Poll(0);  // a comparison peer's failure reaches Note() there
    EndpointStats stats = pSender->Stats();
    result.dCpuMs = NsToMs(ProcessCpuNs() - nCpuStart);

    report->bQuit.store(1);
    int64_t nReportDeadline = NowNs() + MsToNs(START_TIME_MS);
    // A killed receiver can never report, so waiting for it would just use up the whole time
    // limit.
    while (!disruptor.ReceiverKilled() && report->nState.load() == RECEIVER_READY &&
           NowNs() < nReportDeadline)
        SleepMs(1);
    bool bComplete = report->nState.load() == RECEIVER_DONE && report->bComplete;
    // Subtracts a time taken in this process from one taken in the receiver, so NowNs must read
    // the same clock in both.
    if (bComplete)
        result.dElapsedMs = NsToMs(report->nDoneNs - nStart);
    result.bIntact = bComplete && report->bIntact;
    result.dRecvCpuMs = NsToMs(report->nCpuNs);
    result.nPeakKiB = report->nPeakKiB;
    result.nBaseKiB = report->nBaseKiB;
    result.nRecvFaults = report->nFaults;
    result.nSocketDrops = report->nDrops;
    result.nRetransmissions = stats.nRetransmissions;
    result.nGiveUps = stats.nGiveUps;
    result.nErrors = stats.nErrors;
    result.nTimeoutMs = stats.nTimeoutMs;
    if (pRelay) {
        LossyRelayCounters counters = pRelay->Counters();
        result.nRelaySeen = counters.nSeen;
        result.nRelayDropped = counters.nDropped;
    }
    // Without an outage a give-up fails the run even if all bytes arrived; through an outage it is
    // tolerated as long as they arrive intact.
    result.bOk = bComplete && result.bIntact && (bOutage || stats.nGiveUps == 0);
    if (disruptor.Started()) {
        result.bDisrupted = true;
        result.dDisruptedAtMs = NsToMs(disruptor.StartNs() - nStart);
        int64_t nEventNs = disruptor.EventNs();
        // After an outage the end is the receiver holding every byte, or the sender's report;
        // after a kill, the sender's report.
        int64_t nEndNs = bComplete ? report->nDoneNs : nEnd;
        // A run that merely reached its deadline has no real end and sets no figure, and neither
        // does an outage that was cut short. If the link returned 10 s after the start and the
        // last byte came at 12.5 s, the result is 2500 ms.
        if (nEventNs != 0 && !disruptor.CutShort() &&
            (bComplete || (!bOutage && (stats.nGiveUps != 0 || stats.nErrors != 0))))
            result.dAfterMs = NsToMs(nEndNs - nEventNs);
        if (nEventNs != 0 && disruptor.ResumeNs() != 0)
            result.dResumedMs = NsToMs(disruptor.ResumeNs() - nEventNs);
    }
    // One note is kept, and the order decides which: a failed disruption comes first because it
    // puts the whole run in doubt, then the sender's failures, then what the receiver found. The
    // receiver's own remark is used when nothing else applies.
    if (!disruptor.Error().empty())
        result.SetNote("disruption: " + disruptor.Error());
    else if (!bSent)
        result.SetNote(pSender->Note());
    else if (stats.nGiveUps != 0 && !(bOutage && result.bIntact))
        result.SetNote("given up after " + std::to_string((nEnd - nStart) / 1000000000) + " s");
    else if (stats.nGiveUps != 0)
        result.SetNote("reported undelivered " + std::to_string(stats.nGiveUps) +
                       " times during the outage, then delivered intact");
    else if (stats.nErrors != 0 && !pSender->Note().empty())
        result.SetNote(pSender->Note());
    else if (!bComplete)
        result.SetNote("incomplete after " + std::to_string(transfer.nDeadlineMs / 1000) + " s");
    else if (!result.bIntact)
        result.SetNote("bytes differ from what was sent");
    else if (report->szNote[0] != 0)
        result.SetNote(report->szNote);

    // The receiver was told to quit above and normally exits by itself; the kill covers one that
    // hangs, so that it does not outlive the run.
    if (!receiver.Wait(START_TIME_MS))
        receiver.Kill();
}

}  // namespace bench
