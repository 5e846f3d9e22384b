// The qzr program end to end: two qzr processes on loopback addresses of their own move text,
// standard input and a 64 MiB file, report a give-up and a taken address with their exit
// statuses, and refuse bad command lines; a listener stopped during a burst from an engine of
// the test prints every command it confirmed.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "qzr/qzr_protocol.h"
#include "qzr_process.h"
#include "short_timeouts.h"
#include "test_addresses.h"
#include "tools/wait_until.h"

namespace {

// Runs the built program in child processes and judges it by exit status and by what it prints.
// The fixture gives each test a temporary directory and turns an index into an address, and Peer
// adds that address and the shared port to a command line, so that two processes can run on one
// host. Where a transfer should succeed, the sender is waited for first, then the listener, whose
// output is complete only after it has ended. The burst test instead runs a sending engine in the
// test process and compares the tickets CConfirmedTickets gathers with the lines the listener
// printed.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X in place, so this must be a writable array and not a
        // pointer to a literal.
        char szDir[] = "/tmp/qzr-cli-test-XXXXXX";
        ASSERT_NE(mkdtemp(szDir), nullptr);
        m_strDir = szDir;
    }
    void TearDown() override { std::filesystem::remove_all(m_strDir); }

    std::string Addr(unsigned n) const { return AddressText(m_addrs[n]); }
    // The arguments come by value, so the caller's list stays as it was. The additions go at the
    // end because the subcommand must stay first: {"listen"} becomes listen --local, address 1,
    // --port, TEST_PORT.
    std::vector<std::string> Peer(unsigned n, std::vector<std::string> args) const {
        args.insert(args.end(), {"--local", Addr(n), "--port", std::to_string(TEST_PORT)});
        return args;
    }
    std::string WriteFile(const std::string& strName, const std::string& strData) const {
        std::string strPath = m_strDir + "/" + strName;
        // The temporary stream is closed at the end of this statement, so the data is in the file
        // before a process is given its path. Binary mode and the string's own length keep zero
        // bytes.
        std::ofstream(strPath, std::ios::binary) << strData;
        return strPath;
    }

    // By convention of these tests 1 is the listener and 2 the sender; 3 is an address where no
    // test starts a process.
    CTestAddresses m_addrs;
    std::string m_strDir;
};

bool Contains(const std::string& strText, const std::string& strPart) {
    return strText.find(strPart) != std::string::npos;
}

// The tickets of the commands confirmed to a sending engine.
class CConfirmedTickets : public CReceiver {
public:
    void OnReceive(CDelivery*) override {}
    void OnError(ErrorDelivery*) override {}
    // Called on the engine's threads while the test thread polls Tickets, hence the lock.
    void OnConfirmed(ConfirmedDelivery* pNotice) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tickets.insert(pNotice->m_nTicket);
    }
    // Returns a copy, so the caller can count and iterate without the lock while more
    // confirmations come in.
    std::set<uint64_t> Tickets() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_tickets;
    }

private:
    std::mutex m_mutex;
    std::set<uint64_t> m_tickets;
};

TEST_F(CliTest, CommandLinesRefusedOrAnsweredWithTheirStatus) {
    // The rows expect 64 for a command line that is refused, 66 for an input file that cannot be
    // read and 73 for a directory that cannot be saved into. Some values lie just outside a range:
    // a count of 0, or port 70000 where 65535 is the highest.
    const struct {
        std::vector<std::string> args;
        int nExit;
        const char* pszOutput;  // expected in standard output or error
    } cases[] = {
        {{"--help"}, 0, "Exit status:"},
        {{"--version"}, 0, "qzr 1."},
        {{}, 64, "no command"},
        {{"ping"}, 64, "unknown command ping"},
        {{"listen", "--bogus"}, 64, "unknown option --bogus for listen"},
        {{"listen", "--count", "0"}, 64, "bad --count '0'"},
        {{"listen", "--port", "70000"}, 64, "bad --port '70000'"},
        {{"send"}, 64, "send needs a destination address"},
        {{"send", "1.2.3"}, 64, "bad destination '1.2.3'"},
        {{"send", "127.0.0.1"}, 64, "send needs --text, --file or -"},
        {{"send", "127.0.0.1", "--text", "a", "-"}, 64, "give one of --text, --file and -"},
        {{"send", "127.0.0.1", "--text", "a", "--command", "32768"}, 64, "bad --command"},
        {{"send", "127.0.0.1", "--text", "a", "--options", "StartSession"}, 64, "bad --options"},
        {{"send", "127.0.0.1", "--text", "a", "--options", "16"}, 64, "bad --options"},
        {{"send", "127.0.0.1", "--save", "x"}, 64, "unknown option --save for send"},
        {{"send", "127.0.0.1", "--file", "/nonexistent/file"}, 66, "/nonexistent/file"},
        {{"listen", "--save", "/nonexistent/dir"}, 73, "cannot save into /nonexistent/dir"},
    };
    for (const auto& c : cases) {
        std::string strLine;
        for (const std::string& arg : c.args)
            strLine += arg + " ";
        CQzrProcess qzr(m_strDir, c.args);
        EXPECT_EQ(qzr.Wait(), c.nExit) << strLine;
        // Both streams are searched together, so a row need not say which one carries its text. A
        // row that fails does not stop the others.
        EXPECT_TRUE(Contains(qzr.Out() + qzr.Err(), c.pszOutput)) << strLine << "\n"
                                                                  << qzr.Out() << qzr.Err();
    }
}

TEST_F(CliTest, TextAndStandardInputReachAListenerAsJsonLines) {
    CQzrProcess listener(m_strDir, Peer(1, {"listen", "--json", "--count", "2"}));
    // The argument has ten characters, of which the two quotes, the newline and byte 1 need
    // escaping in JSON. Both sides are expected to report size 11, one more than the characters
    // given.
    CQzrProcess text(m_strDir, Peer(2, {"send", Addr(1), "--text", "hi \"you\"\n\x01", "--json"}));
    ASSERT_EQ(text.Wait(), 0) << text.Err();
    EXPECT_TRUE(Contains(text.Out(), "{\"event\":\"confirmed\""));
    EXPECT_TRUE(
        Contains(text.Out(), ",\"command\":0,\"size\":11,\"packets\":1,\"to\":\"" + Addr(1) + "\""))
        << text.Out();
    // The explicit length 7 is needed: without it the string would end at the zero byte, after
    // "abc".
    CQzrProcess piped(m_strDir, Peer(2, {"send", Addr(1), "-", "--command", "7"}),
                      WriteFile("stdin", std::string("abc\0def", 7)));
    ASSERT_EQ(piped.Wait(), 0) << piped.Err();
    EXPECT_TRUE(Contains(piped.Out(), "confirmed: command 7, 7 bytes in 1 packets to " + Addr(1)))
        << piped.Out();

    ASSERT_EQ(listener.Wait(), 0) << listener.Err();
    std::string strLines = listener.Out();
    EXPECT_TRUE(Contains(strLines, "\"from\":\"" + Addr(2) +
                                       "\",\"command\":0,\"size\":11,\"text\":\"hi \\\"you\\\"\\n"
                                       "\\u0001\"}\n"))
        << strLines;
    // The brace directly after the size shows that command 7 is printed without a text field,
    // unlike command 0 above.
    EXPECT_TRUE(Contains(strLines, "\"from\":\"" + Addr(2) + "\",\"command\":7,\"size\":7}\n"))
        << strLines;
}

TEST_F(CliTest, A64MiBFileArrivesIntactWithProgressAndFigures) {
    std::string strData(64 << 20, '\0');
    // A fixed seed gives the same bytes in every run, and varied data shows up slices that are
    // lost or swapped, which a file of zeros would hide.
    std::mt19937_64 random(14);
    // 64 MiB is 67108864 bytes, a multiple of 8, so the loop leaves no tail unfilled.
    for (size_t i = 0; i + 8 <= strData.size(); i += 8) {
        uint64_t nValue = random();
        std::memcpy(&strData[i], &nValue, 8);
    }
    std::string strFile = WriteFile("big", strData);
    std::string strSave = m_strDir + "/in";
    // Must exist before the listener starts, which otherwise exits with 73.
    std::filesystem::create_directory(strSave);
    CQzrProcess listener(m_strDir, Peer(1, {"listen", "--save", strSave, "--count", "1"}));
    CQzrProcess sender(m_strDir,
                       Peer(2, {"send", Addr(1), "--file", strFile, "--progress", "--stats"}));
    ASSERT_EQ(sender.Wait(), 0) << sender.Err();
    ASSERT_EQ(listener.Wait(), 0) << listener.Err();

    std::string strSaved = strSave + "/" + Addr(2) + "-1-1.bin";
    EXPECT_TRUE(Contains(listener.Out(),
                         "command 1 from " + Addr(2) + ", 67108864 bytes, saved as " + strSaved))
        << listener.Out();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 64 MiB strings on a mismatch.
    EXPECT_TRUE(CChildProcess::ReadAll(strSaved) == strData) << "the saved file differs";
    EXPECT_TRUE(Contains(sender.Err(), "] 100%   64.0 MiB of  64.0 MiB")) << sender.Err();
    std::string strOut = sender.Out();
    EXPECT_TRUE(Contains(strOut, "confirmed: command 1, 67108864 bytes in ")) << strOut;
    EXPECT_TRUE(Contains(strOut, "peer " + Addr(1) + "\n  round trip       ")) << strOut;
    // The check above finds only the label; this one makes sure that a round trip was really
    // measured.
    EXPECT_FALSE(Contains(strOut, "round trip       0.000 ms")) << strOut;
    EXPECT_TRUE(Contains(strOut, "  in flight        0 B\n")) << strOut;
}

TEST_F(CliTest, SilentPeerIsGivenUpWithStatusOne) {
    CQzrProcess sender(m_strDir, Peer(2, {"send", Addr(3), "--text", "anyone?", "--timeout", "2",
                                          "--json", "--stats"}));
    EXPECT_EQ(sender.Wait(), 1) << sender.Err();
    std::string strOut = sender.Out();
    EXPECT_TRUE(Contains(strOut,
                         "\"type\":4,\"name\":\"NETERR_UNDELIVERED\",\"ticket\":1,"
                         "\"command\":0,"))
        << strOut;
    EXPECT_TRUE(Contains(strOut, "\"peer\":\"" + Addr(3) + "\"}\n")) << strOut;
    // No confirmation ever came back, so the round trip is still 0 in the figures.
    EXPECT_TRUE(
        Contains(strOut, "{\"event\":\"figures\",\"peer\":\"" + Addr(3) + "\",\"rtt_us\":0,"))
        << strOut;
}

// Commands sent without pause, each saved to a file of its own, outrun the listener's
// deliveries, so commands already confirmed wait for it when it is told to stop: after --count,
// or by SIGTERM once some were confirmed. Each of them is printed before it exits.
TEST_F(CliTest, AListenerStoppedDuringABurstPrintsEveryCommandItConfirmed) {
    constexpr uint16_t MAX_COMMANDS = 8000;
    constexpr uint16_t BATCH = 100;
    constexpr size_t MAX_STORED = 400;  // the sender keeps at most about this many unconfirmed
    // 8192 bytes, below PACKET_DATA, so each command fits into one packet.
    constexpr uint32_t COMMAND_BYTES = 8 << 10;
    constexpr uint16_t PACKET_DATA = 65400;
    const struct {
        const char* pszCount;  // --count, or null to stop by SIGTERM
        size_t nSignalAfter;   // confirmations seen before SIGTERM
    } cases[] = {{"10", 0}, {nullptr, 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCount ? std::string("--count ") + c.pszCount : "SIGTERM");
        std::string strSave = m_strDir + "/in-" + (c.pszCount ? "count" : "signal");
        std::filesystem::create_directory(strSave);
        std::vector<std::string> args = {"listen", "--save", strSave};
        if (c.pszCount)
            args.insert(args.end(), {"--count", c.pszCount});
        CQzrProcess listener(m_strDir, Peer(1, args));
        ASSERT_TRUE(WaitUntil([&] { return Contains(listener.Out(), "listening on"); }));
        // Declared before the engine and so destroyed after it: the engine's threads never call a
        // receiver that is gone.
        CConfirmedTickets receiver;
        QzrTimeouts timeouts = ShortTimeouts();
        CQzrProtocol sender(&receiver, TEST_PORT, 1, &timeouts, nullptr, PACKET_DATA, 4,
                            m_addrs[2]);
        sender.m_bSuspended = false;
        // Confirmations carry tickets but the listener prints command numbers; this map joins the
        // two.
        std::map<uint64_t, uint16_t> commandOf;
        std::vector<uint8_t> data(COMMAND_BYTES, 0x5a);
        bool bSignalled = false;
        // The inner loop advances i, by 100 a round, and 8000 is a multiple of that, so the limit
        // is met exactly. It bounds the test if the listener does not end.
        for (uint16_t i = 0; i < MAX_COMMANDS && !listener.Ended();) {
            for (uint16_t nEnd = i + BATCH; i < nEnd; ++i) {
                auto* pBuffer = new CDataBuffer(COMMAND_BYTES, true, QZR_HEADER_SIZE, PACKET_DATA);
                pBuffer->Write(data.data(), COMMAND_BYTES, false, 0);
                uint64_t nTicket = 0;
                sender.Send(pBuffer, i, m_addrs[1], 0, true, nTicket);
                ASSERT_NE(nTicket, 0u);
                commandOf[nTicket] = i;
            }
            // Looked at once per batch and signalled once. Sending goes on afterwards, so commands
            // still arrive while the listener is stopping.
            if (!c.pszCount && !bSignalled && receiver.Tickets().size() >= c.nSignalAfter) {
                listener.Signal(SIGTERM);
                bSignalled = true;
            }
            // A batch starts below 400 stored commands, so up to 499 can be held. The second
            // condition ends the wait when the listener is gone and will confirm nothing more.
            WaitUntil([&] { return sender.SentCommandCount() < MAX_STORED || listener.Ended(); });
        }
        ASSERT_EQ(listener.Wait(), 0) << listener.Err();
        // Without this, a listener that ended by itself before the signal would pass as one
        // stopped by SIGTERM.
        ASSERT_TRUE(c.pszCount || bSignalled);
        // Confirmations the listener sent before it ended reach the sender's receiver.
        size_t nSeen = 0;
        // Steady means that the ticket count equals that of the previous look and no delivery is
        // pending in the sender, so no notice is still on its way to the receiver.
        WaitUntilSteady(
            [&] {
                size_t nNow = receiver.Tickets().size();
                bool bSame = nNow == nSeen && sender.DeliveryCount() == 0;
                nSeen = nNow;
                return bSame;
            },
            50);
        std::string strLines = listener.Out();
        std::set<uint64_t> confirmed = receiver.Tickets();
        EXPECT_GE(confirmed.size(), c.pszCount ? 10u : c.nSignalAfter);
        size_t nMissing = 0;
        // Only this direction is checked: a command printed but not confirmed is allowed, since a
        // confirmation can be lost. The words around the number keep command 1 from matching
        // command 10.
        for (uint64_t nTicket : confirmed)
            if (!Contains(strLines, " command " + std::to_string(commandOf[nTicket]) + " from "))
                ++nMissing;
        EXPECT_EQ(nMissing, 0u) << "of " << confirmed.size() << " confirmed";
    }
}

TEST_F(CliTest, ASecondPeerOnTheSameAddressFailsAndAListenerStopsOnSigterm) {
    CQzrProcess listener(m_strDir, Peer(1, {"listen"}));
    // The address must be taken before the second process starts, or that one could bind it first.
    ASSERT_TRUE(WaitUntil([&] { return Contains(listener.Out(), "listening on " + Addr(1)); }));
    CQzrProcess second(m_strDir, Peer(1, {"send", Addr(2), "--text", "x"}));
    EXPECT_EQ(second.Wait(), 2);
    EXPECT_TRUE(Contains(second.Err(), "NETERR_BIND")) << second.Err();
    EXPECT_TRUE(Contains(second.Err(), "--local")) << second.Err();
    // A second listener never says it listens, whenever its engine's threads deliver the error:
    // it knows from the engine itself that the start failed.
    for (int nRound = 0; nRound < 10; ++nRound) {
        CQzrProcess again(m_strDir, Peer(1, {"listen"}));
        EXPECT_EQ(again.Wait(), 2) << again.Out();
        EXPECT_FALSE(Contains(again.Out(), "listening")) << again.Out();
    }
    // The first listener must have survived all the failed rivals and still stop with status 0.
    listener.Signal(SIGTERM);
    EXPECT_EQ(listener.Wait(), 0) << listener.Err();
}

}  // namespace
