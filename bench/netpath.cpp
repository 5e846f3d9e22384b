/*
 * Sets up and controls emulated network paths by running shell commands and by talking to a
 * wirefilter process over a Unix socket. CNetpathTool keeps no record of the paths it makes: each
 * call goes through Run and needs an exit status of zero to succeed. CWirefilterConsole must be
 * opened first; after that each command is sent as a line and its reply read up to the next
 * prompt, which keeps the two in step. CVethPair remembers whether namespaces may exist, so that
 * Down knows if there is anything to remove.
 */
#include "bench/netpath.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bench/harness.h"

namespace bench {

namespace {

constexpr const char* CONSOLE_PROMPT = "VDEwf$ ";
// Limits the whole wait for one prompt, not each read.
constexpr int CONSOLE_WAIT_MS = 3000;

// Runs a command through the shell: its exit status (-1 when it could not run) and its output,
// standard error included.
int Run(const std::string& strCommand, std::string* pOutput) {
    std::fflush(stdout);
    std::fflush(stderr);
    FILE* pPipe = popen((strCommand + " 2>&1").c_str(), "r");
    if (!pPipe)
        return -1;
    std::string strOutput;
    char buffer[512];
    size_t nRead;
    // The pipe is read to its end before pclose, because a command blocked on a full pipe would
    // never exit.
    while ((nRead = std::fread(buffer, 1, sizeof(buffer), pPipe)) > 0)
        strOutput.append(buffer, nRead);
    int nStatus = pclose(pPipe);
    // Trailing newlines go so that the text can be set into a one-line note.
    while (!strOutput.empty() && strOutput.back() == '\n')
        strOutput.pop_back();
    if (pOutput)
        *pOutput = strOutput;
    // A command ended by a signal has no exit status and also gives -1; a program the shell cannot
    // find gives the shell's own 127.
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

// Plain text for the shell's command line: the benchmark's own names and numbers only.
std::string Number(double dValue) {
    // The stream's default format keeps six significant digits and drops trailing zeros: 100.0
    // becomes 100 and 0.25 stays 0.25. From a million up it switches to exponent form.
    std::ostringstream os;
    os << dValue;
    return os.str();
}

}  // namespace

std::string Describe(const PathSettings& path) {
    return Number(path.dRttMs) + " ms, " + Number(path.dRateMbit) + " Mbit/s, " +
           Number(path.dLossPct) + " % loss";
}

FrameCounters operator-(const FrameCounters& after, const FrameCounters& before) {
    FrameCounters delta;
    delta.nInAB = after.nInAB - before.nInAB;
    delta.nOutAB = after.nOutAB - before.nOutAB;
    delta.nInBA = after.nInBA - before.nInBA;
    delta.nOutBA = after.nOutBA - before.nOutBA;
    return delta;
}

bool CNetpathTool::Check(std::string* pWhy) const {
    return Run(m_strProgram + " check", pWhy) == 0;
}

bool CNetpathTool::Up(const PathSettings& path, std::string* pOutput) const {
    // The name goes into the command line unquoted, so it must be a single plain word. A path p1
    // with 20 ms, 100 Mbit/s and 0.5 % loss gives "up p1 --rtt 20 --rate 100 --loss 0.5" after the
    // program.
    return Run(m_strProgram + " up " + path.strName + " --rtt " + Number(path.dRttMs) + " --rate " +
                   Number(path.dRateMbit) + " --loss " + Number(path.dLossPct),
               pOutput) == 0;
}

void CNetpathTool::Down(const std::string& strName) const {
    Run(m_strProgram + " down " + strName, nullptr);
}

bool CNetpathTool::Counters(const std::string& strName, FrameCounters* pCounters) const {
    std::string strOutput;
    if (Run(m_strProgram + " counters " + strName, &strOutput) != 0)
        return false;
    std::istringstream is(strOutput);
    FrameCounters counters;
    // The four numbers are read by position, in this order. They go into a local first, so a short
    // or malformed answer leaves the caller's counters untouched.
    if (!(is >> counters.nInAB >> counters.nOutAB >> counters.nInBA >> counters.nOutBA))
        return false;
    *pCounters = counters;
    return true;
}

CWirefilterConsole::~CWirefilterConsole() {
    if (m_fd >= 0)
        close(m_fd);
}

bool CWirefilterConsole::Open(const std::string& strPathName, std::string* pNote) {
    std::string strSocket = "/run/netpath/" + strPathName + "/wirefilter.mgmt";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Equal length is refused too, since the terminating zero needs the last byte of sun_path.
    if (strSocket.size() >= sizeof(sa.sun_path)) {
        *pNote = "console socket path too long";
        return false;
    }
    std::memcpy(sa.sun_path, strSocket.c_str(), strSocket.size() + 1);
    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0 || connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        *pNote = "wirefilter console " + strSocket + ": " + std::strerror(errno);
        return false;
    }
    std::string strBanner;
    // The greeting ends in a prompt as well. Were it left unread, the first command would take it
    // for its own reply and each later one would read the reply before its own.
    return ReadToPrompt(&strBanner, pNote);
}

bool CWirefilterConsole::SetLoss(double dLossPct, std::string* pNote) {
    return Command("loss " + Number(dLossPct), pNote);
}

bool CWirefilterConsole::Command(const std::string& strCommand, std::string* pNote) {
    if (m_fd < 0) {
        *pNote = "wirefilter console not open";
        return false;
    }
    std::string strLine = strCommand + "\n";
    // MSG_NOSIGNAL turns a closed console into an error return, where SIGPIPE would end the
    // process. A partial send counts as failure.
    if (send(m_fd, strLine.data(), strLine.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(strLine.size())) {
        *pNote = std::string("wirefilter console: ") + std::strerror(errno);
        return false;
    }
    std::string strReply;
    if (!ReadToPrompt(&strReply, pNote))
        return false;
    // Each reply ends in a line with a four-digit code; 1000 is success.
    if (strReply.find("1000 Success") == std::string::npos) {
        *pNote = "wirefilter refused '" + strCommand + "': " + strReply;
        return false;
    }
    return true;
}

bool CWirefilterConsole::ReadToPrompt(std::string* pText, std::string* pNote) {
    int64_t nDeadline = NowNs() + int64_t{CONSOLE_WAIT_MS} * 1000000;
    pText->clear();
    // The search covers all text gathered so far, because a prompt can arrive split over two
    // reads.
    while (pText->find(CONSOLE_PROMPT) == std::string::npos) {
        // Each poll gets only what is left of the limit: after 1200 ms about 1800 remain. Less
        // than a whole millisecond rounds down to 0 and counts as expired.
        int nLeftMs = static_cast<int>((nDeadline - NowNs()) / 1000000);
        pollfd pfd{m_fd, POLLIN, 0};
        if (nLeftMs <= 0 || poll(&pfd, 1, nLeftMs) <= 0) {
            *pNote = "wirefilter console: no answer";
            return false;
        }
        char buffer[1024];
        ssize_t nRead = recv(m_fd, buffer, sizeof(buffer), 0);
        // Zero means the other end closed the connection, a negative value an error; both end the
        // wait.
        if (nRead <= 0) {
            *pNote = "wirefilter console closed";
            return false;
        }
        pText->append(buffer, static_cast<size_t>(nRead));
    }
    return true;
}

bool CVethPair::Up(std::string* pWhy) {
    // Removes only what this object made earlier, as Down does nothing while m_bUp is false.
    Down();
    const std::string a = m_strName + "-a";
    const std::string b = m_strName + "-b";
    // Leftovers of a run that was killed go first; each step stops the chain when it fails.
    const std::string strScript =
        "ip netns del " + a + " 2>/dev/null; ip netns del " + b + " 2>/dev/null; " +
        "ip netns add " + a + " && ip netns add " + b + " && " + "ip link add veth0 netns " + a +
        " type veth peer name veth0 netns " + b + " && " + "ip -n " + a +
        " link set lo up && ip -n " + b + " link set lo up && " + "ip -n " + a +
        " link set veth0 mtu 1500 up && ip -n " + b + " link set veth0 mtu 1500 up && " + "ip -n " +
        a + " addr add 10.79.0.1/24 dev veth0 && " + "ip -n " + b +
        " addr add 10.79.0.2/24 dev veth0";
    std::string strOutput;
    // Set before the script runs, because a chain that stops halfway may leave a namespace behind,
    // and the Down below would otherwise skip it.
    m_bUp = true;
    if (Run(strScript, &strOutput) == 0)
        return true;
    Down();
    *pWhy = "cannot make the veth pair (needs root and iproute2): " +
            (strOutput.empty() ? std::string("ip failed") : strOutput);
    return false;
}

void CVethPair::Down() {
    if (!m_bUp)
        return;
    // Removing a namespace removes its end of the pair, and with it the other.
    Run("ip netns del " + m_strName + "-a 2>/dev/null; ip netns del " + m_strName + "-b", nullptr);
    m_bUp = false;
}

// Reads the totals of the network namespace that process pid lives in, or of the caller's own when
// pid is 0. An unknown interface or a process that is gone gives 0, the same as an interface
// without traffic.
uint64_t InterfaceBytes(const std::string& strName, Traffic traffic, int pid) {
    // Lines "  name: rx_bytes rx_packets ... (8 receive fields) tx_bytes ...".
    std::ifstream file("/proc/" + (pid != 0 ? std::to_string(pid) : std::string("self")) +
                       "/net/dev");
    std::string strLine;
    while (std::getline(file, strLine)) {
        size_t nColon = strLine.find(':');
        // The two title lines have no colon and are passed over here.
        if (nColon == std::string::npos)
            continue;
        size_t nStart = strLine.find_first_not_of(' ');
        // The padding is cut off and the whole name compared, so veth0 does not match veth01.
        if (strLine.substr(nStart, nColon - nStart) != strName)
            continue;
        std::istringstream fields(strLine.substr(nColon + 1));
        uint64_t nValue = 0;
        // Each read overwrites nValue, so the last one counts: the first number is the bytes
        // received, and the ninth, after eight receive fields, the bytes sent.
        for (int i = 0; i < (traffic == Traffic::Received ? 1 : 9); ++i)
            fields >> nValue;
        return nValue;
    }
    return 0;
}

}  // namespace bench
