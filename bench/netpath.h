#pragma once
// The emulated paths of tools/netpath as the benchmark drives them: making and removing a path,
// the emulator's frame counters, and wirefilter's management console, through which a running
// path's loss changes at once (an outage is 100 % loss for a while).

#include <cstdint>
#include <string>

namespace bench {

// What tools/netpath up is given.
struct PathSettings {
    std::string strName;   // tools/netpath's NAME
    std::string strLabel;  // "P1", as the tables call it
    double dRttMs = 0;
    double dRateMbit = 0;
    double dLossPct = 0;
};

// A path's description for a table: "40 ms, 100 Mbit/s, 0.5 % loss".
std::string Describe(const PathSettings& path);

// Frames through the emulator per direction: into it (the sending tap's tx_packets) and out of
// it (the receiving tap's rx_packets).
struct FrameCounters {
    uint64_t nInAB = 0;
    uint64_t nOutAB = 0;
    uint64_t nInBA = 0;
    uint64_t nOutBA = 0;
    uint64_t LostAB() const { return nInAB >= nOutAB ? nInAB - nOutAB : 0; }
    uint64_t LostBA() const { return nInBA >= nOutBA ? nInBA - nOutBA : 0; }
};
FrameCounters operator-(const FrameCounters& after, const FrameCounters& before);

// tools/netpath run as a program. Main thread only (it forks).
class CNetpathTool {
public:
    explicit CNetpathTool(std::string strProgram) : m_strProgram(std::move(strProgram)) {}
    const std::string& Program() const { return m_strProgram; }
    // tools/netpath check; false with *pWhy its reason.
    bool Check(std::string* pWhy) const;
    // tools/netpath up; *pOutput is what it printed (its summary line, or why it failed).
    bool Up(const PathSettings& path, std::string* pOutput) const;
    void Down(const std::string& strName) const;
    // tools/netpath counters; false when the path is not there.
    bool Counters(const std::string& strName, FrameCounters* pCounters) const;

private:
    std::string m_strProgram;
};

// One session on wirefilter's management console (a path-named unix socket, reachable from any
// network namespace). Any one thread at a time.
class CWirefilterConsole {
public:
    CWirefilterConsole() = default;
    ~CWirefilterConsole();
    CWirefilterConsole(const CWirefilterConsole&) = delete;
    CWirefilterConsole& operator=(const CWirefilterConsole&) = delete;

    // The console of path NAME: /run/netpath/NAME/wirefilter.mgmt.
    bool Open(const std::string& strPathName, std::string* pNote);
    // Sets the loss of both directions, in percent; returns once wirefilter has taken it.
    bool SetLoss(double dLossPct, std::string* pNote);

private:
    bool Command(const std::string& strCommand, std::string* pNote);
    bool ReadToPrompt(std::string* pText, std::string* pNote);

    int m_fd = -1;
};

// Two network namespaces NAME-a (10.79.0.1) and NAME-b (10.79.0.2) joined by a veth pair with
// an MTU of 1500 and nothing else on the way: an Ethernet path without an emulator, where only
// the packets' own size and the two stacks count. Made by Up (as root, with iproute2) and
// removed by Down or the destructor. Main thread only (it forks).
class CVethPair {
public:
    explicit CVethPair(std::string strName) : m_strName(std::move(strName)) {}
    ~CVethPair() { Down(); }
    CVethPair(const CVethPair&) = delete;
    CVethPair& operator=(const CVethPair&) = delete;

    // False with *pWhy its reason when the namespaces cannot be made here; nothing is left.
    bool Up(std::string* pWhy);
    void Down();
    const std::string& Name() const { return m_strName; }

private:
    std::string m_strName;
    bool m_bUp = false;
};

enum class Traffic { Received, Sent };

// Bytes that interface strName has received or sent so far in the network namespace of process
// pid, 0: this one's (/proc/PID/net/dev); 0 when there is no such interface.
uint64_t InterfaceBytes(const std::string& strName, Traffic traffic, int pid = 0);

}  // namespace bench
