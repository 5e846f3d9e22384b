// The Wireshark dissector (tools/wireshark/qzr.lua) against a capture of two qzr processes on
// loopback: every field tshark shows is checked against the packet's own bytes decoded by the
// engine's QzrHeader, the text form against QzrHeader::Print, and the command put together from
// three packets against the file that was sent. Confirmations that one send carries, cut into
// datagrams by the system only after the capture on loopback, are checked each. Skipped when tshark
// or tcpdump is missing or this machine does not let us capture.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qzr/qzr_header.h"
#include "qzr_process.h"
#include "test_addresses.h"
#include "tools/wait_until.h"

namespace {

// The pcap link type of frames that begin with a 14-byte Ethernet header. The fixed offsets in
// ReadCapture depend on it, so a capture of another link type is refused.
constexpr uint32_t LINKTYPE_ETHERNET = 1;

// One UDP datagram of a capture.
struct CapturedDatagram {
    NetAddress from;
    NetAddress to;
    uint16_t nDestinationPort = 0;
    // Everything after the 8-byte UDP header. It can hold several qzr packets, which PacketsOf
    // separates.
    std::vector<uint8_t> payload;
};

// The caller must make sure that nOffset + 4 lies within strData, as there is no check here.
// Copying the bytes avoids a misaligned read, because records can start at odd offsets.
uint32_t Read32(const std::string& strData, size_t nOffset) {
    uint32_t nValue;
    std::memcpy(&nValue, strData.data() + nOffset, 4);  // the capture's byte order is ours
    return nValue;
}

// The UDP datagrams of a pcap file of Ethernet frames carrying IPv4; false when the file is not
// that (or not complete yet).
bool ReadCapture(const std::string& strPath, std::vector<CapturedDatagram>* pDatagrams) {
    std::string strData = CChildProcess::ReadAll(strPath);
    pDatagrams->clear();
    // A pcap file starts with a 24-byte header: the magic number at offset 0 and the link type at
    // offset 20. The magic only matches when the file was written in this machine's byte order,
    // which is what lets Read32 skip any swapping.
    if (strData.size() < 24 || Read32(strData, 0) != 0xA1B2C3D4 ||
        Read32(strData, 20) != LINKTYPE_ETHERNET)
        return false;
    for (size_t nAt = 24; nAt + 16 <= strData.size();) {
        // Each record has a 16-byte header of its own, with the number of captured bytes at offset
        // 8. The next record follows directly after those bytes.
        uint32_t nCaptured = Read32(strData, nAt + 8);
        size_t nFrame = nAt + 16;
        // The frame is still being written. Returning false makes a polling caller read the whole
        // file again later; the datagrams found so far stay in the list until that next call
        // clears it.
        if (nFrame + nCaptured > strData.size())
            return false;
        const auto* p = reinterpret_cast<const uint8_t*>(strData.data() + nFrame);
        // The low four bits of the first IP byte give the header length in 32-bit words. For 0x45
        // that is 5 * 4 = 20 bytes, so UDP starts at offset 14 + 20 = 34.
        size_t nIpHeader = size_t{p[14] & 0x0Fu} * 4;
        // Ethertype 0x0800 is IPv4, and protocol 17, at byte 9 of the IP header (14 + 9 = 23), is
        // UDP. Other frames are passed over without an error.
        if (nCaptured >= 14 + nIpHeader + 8 && p[12] == 0x08 && p[13] == 0x00 && p[23] == 17) {
            const uint8_t* pUdp = p + 14 + nIpHeader;
            CapturedDatagram datagram;
            datagram.from = NetAddress(p[26], p[27], p[28], p[29]);
            datagram.to = NetAddress(p[30], p[31], p[32], p[33]);
            // Ports are sent high byte first: 0xA2 0x2B gives 162 * 256 + 43 = 41515, which is
            // TEST_PORT.
            datagram.nDestinationPort = static_cast<uint16_t>(pUdp[2] << 8 | pUdp[3]);
            datagram.payload.assign(pUdp + 8, p + nCaptured);
            pDatagrams->push_back(std::move(datagram));
        }
        nAt = nFrame + nCaptured;
    }
    return true;
}

// The packets a captured datagram carries: one, or several back to back (a send the system cuts
// into datagrams after loopback's capture), each as long as its wSize.
std::vector<std::vector<uint8_t>> PacketsOf(const std::vector<uint8_t>& payload) {
    std::vector<std::vector<uint8_t>> packets;
    size_t nAt = 0;
    while (nAt + QZR_HEADER_SIZE <= payload.size()) {
        size_t nSize = QzrHeader::Decode(payload.data() + nAt).wSize;
        // A wSize below the header size would not move past this packet, and a size of 0 would
        // loop forever. One that reaches beyond the payload cannot be a packet here either.
        if (nSize < QZR_HEADER_SIZE || nAt + nSize > payload.size())
            break;
        packets.emplace_back(payload.begin() + static_cast<ptrdiff_t>(nAt),
                             payload.begin() + static_cast<ptrdiff_t>(nAt + nSize));
        nAt += nSize;
    }
    // The split counts only if the packets fill the payload exactly. Packets of 1000 and 500 bytes
    // in a 1500-byte payload give two entries; with one byte more, the whole 1501 bytes come back
    // as a single entry.
    if (nAt != payload.size() || packets.empty())
        return {payload};
    return packets;
}

// Counts packets rather than frames, since several confirmations may share one captured frame and
// the number of frames then varies from run to run.
size_t PacketCount(const std::vector<CapturedDatagram>& datagrams) {
    size_t n = 0;
    for (const CapturedDatagram& datagram : datagrams)
        n += PacketsOf(datagram.payload).size();
    return n;
}

std::vector<std::string> Split(const std::string& strLine, char cSeparator) {
    std::vector<std::string> parts;
    std::string strPart;
    std::istringstream in(strLine);
    while (std::getline(in, strPart, cSeparator))
        parts.push_back(strPart);
    // getline reports no empty part after a final separator, so it is added here: "a|" gives "a"
    // and "". Without it, a line whose last column is empty would come out one column short. An
    // empty line gives no parts at all.
    if (!strLine.empty() && strLine.back() == cSeparator)
        parts.emplace_back();
    return parts;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string strHex;
    for (uint8_t b : bytes) {
        strHex += digits[b >> 4];
        strHex += digits[b & 15];
    }
    return strHex;
}

// Builds the text expected in qzr.options.names, lowest bit first and joined by commas: 0x05 gives
// "DelAfterError,UniqueCmd". Bits above the fifth are left out.
std::string OptionNames(uint8_t bOptions) {
    const char* names[] = {"DelAfterError", "NoResend", "UniqueCmd", "Broadcast", "StartSession"};
    std::string strNames;
    for (int bit = 0; bit < 5; ++bit)
        if (bOptions & (1 << bit))
            strNames += (strNames.empty() ? "" : ",") + std::string(names[bit]);
    return strNames;
}

class DissectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char szDir[] = "/tmp/qzr-dissector-test-XXXXXX";
        ASSERT_NE(mkdtemp(szDir), nullptr);
        m_strDir = szDir;
    }
    // The child processes are locals of the test body, so their destructors have already killed
    // any still running before the directory with their output files is removed.
    void TearDown() override { std::filesystem::remove_all(m_strDir); }

    // Whether the program runs at all, for the skip.
    bool Runs(std::vector<std::string> argv) {
        CChildProcess program(m_strDir, std::move(argv));
        // A program that could not be started makes Wait return -1, so a missing tool counts as
        // not running, just like one that fails.
        return program.Wait() == 0;
    }

    CTestAddresses m_addrs;
    std::string m_strDir;
};

TEST_F(DissectorTest, FieldsOfACapturedExchangeAreTheHeadersBytes) {
    if (!Runs({"tshark", "--version"}) || !Runs({"tcpdump", "--version"}))
        GTEST_SKIP() << "tshark or tcpdump is not installed (tools/install-deps installs both)";
    const std::string strListener = AddressText(m_addrs[1]);
    const std::string strSender = AddressText(m_addrs[2]);
    const std::string strPort = std::to_string(TEST_PORT);
    const std::string strCapture = m_strDir + "/exchange.pcap";
    // With -U and immediate mode each packet reaches the file soon after it is seen, which the
    // polling below needs. Filtering on the listener's address catches both directions, as it is
    // either the source or the destination.
    CChildProcess capture(m_strDir, {"tcpdump", "-i", "lo", "-U", "--immediate-mode", "-w",
                                     strCapture, "udp and host " + strListener});
    // Sending before tcpdump reports that it is listening could lose the first packets. An early
    // end, for example for lack of permission, also stops the wait and leads to the skip.
    WaitUntil(
        [&] { return capture.Ended() || capture.Err().find("listening on") != std::string::npos; });
    if (capture.Ended())
        GTEST_SKIP() << "cannot capture on lo here: " << capture.Err();

    // A text and a command of three packets, the last one short.
    std::vector<uint8_t> file(2 * 65400 + 100);
    // The i / 251 term keeps the pattern from simply repeating every 256 bytes. The three pieces
    // start with 0, 76 and 153, so pieces put together in the wrong order would not match the
    // file.
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::string strFile = m_strDir + "/three-packets";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the sending process opens the file.
    std::ofstream(strFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    CQzrProcess listener(m_strDir,
                         {"listen", "--local", strListener, "--port", strPort, "--count", "2"});
    CQzrProcess text(m_strDir, {"send", strListener, "--local", strSender, "--port", strPort,
                                "--text", "hello", "--options", "UniqueCmd"});
    // Both sends use the same local address and port. Waiting here keeps them from running at once
    // and puts the text first in the capture.
    ASSERT_EQ(text.Wait(), 0) << text.Err();
    CQzrProcess large(m_strDir, {"send", strListener, "--local", strSender, "--port", strPort,
                                 "--file", strFile, "--options", "DelAfterError,UniqueCmd"});
    ASSERT_EQ(large.Wait(), 0) << large.Err();
    ASSERT_EQ(listener.Wait(), 0) << listener.Err();
    // Each command and each confirmation, written out as it came.
    std::vector<CapturedDatagram> datagrams;
    // One packet for the text and three for the file, each with its confirmation, make 8. The qzr
    // processes may end before tcpdump has written the last of them, hence the polling.
    ASSERT_TRUE(WaitUntil([&] {
        return ReadCapture(strCapture, &datagrams) && PacketCount(datagrams) >= 8;
    })) << PacketCount(datagrams)
        << " packets captured";
    capture.Signal(SIGINT);
    capture.Wait();
    // Read again once tcpdump has ended and the file no longer changes. The list then covers the
    // same frames that tshark will read, which the line count check below relies on.
    ASSERT_TRUE(ReadCapture(strCapture, &datagrams));

    // The order sets the columns of tshark's output. The checks at the end use positions 16 to 19,
    // and Info must stay last for values.back(), so a new field means adjusting those.
    const std::vector<std::string> fields = {"ip.src",
                                             "udp.dstport",
                                             "qzr.size",
                                             "qzr.confirmation",
                                             "qzr.command",
                                             "qzr.number",
                                             "qzr.count",
                                             "qzr.id",
                                             "qzr.first_id",
                                             "qzr.data_size",
                                             "qzr.incarnation",
                                             "qzr.options",
                                             "qzr.options.start_session",
                                             "qzr.options.names",
                                             "qzr.text",
                                             "qzr.data_offset",
                                             "qzr.reassembled_in",
                                             "qzr.reassembled.length",
                                             "qzr.command_data",
                                             "_ws.col.Info"};
    // Two passes (-2) let an early frame name the later frame in which its command is completed.
    // -n keeps addresses numeric. Repeated fields are joined with "|" because the option names
    // contain commas themselves.
    std::vector<std::string> argv = {"tshark",
                                     "-2",
                                     "-n",
                                     "-X",
                                     "lua_script:" QZR_DISSECTOR_PATH,
                                     "-o",
                                     "qzr.port:" + strPort,
                                     "-r",
                                     strCapture,
                                     "-T",
                                     "fields",
                                     "-E",
                                     "separator=/t",
                                     "-E",
                                     "aggregator=|"};
    for (const std::string& strField : fields)
        argv.insert(argv.end(), {"-e", strField});
    CChildProcess tshark(m_strDir, argv);
    ASSERT_EQ(tshark.Wait(), 0) << tshark.Err();
    std::string strOut = tshark.Out();
    // Without this, Split would add an empty line after the final newline and the count would be
    // one too high.
    if (!strOut.empty() && strOut.back() == '\n')
        strOut.pop_back();
    std::vector<std::string> lines = Split(strOut, '\n');
    ASSERT_EQ(lines.size(), datagrams.size());

    size_t nConfirmations = 0;
    uint32_t dwLargeFirstId = 0;
    // A packet seen twice would keep only its later frame.
    std::map<uint32_t, size_t> largeFrames;  // packet number -> frame number
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const CapturedDatagram& datagram = datagrams[i];
        std::vector<std::string> values = Split(lines[i], '\t');
        ASSERT_EQ(values.size(), fields.size()) << lines[i].substr(0, 300);
        std::vector<std::vector<uint8_t>> packets = PacketsOf(datagram.payload);
        // The frame's Info shows its packets' text forms in turn.
        std::string strInfo;
        for (const std::vector<uint8_t>& packet : packets) {
            std::ostringstream print;
            QzrHeader::Decode(packet.data()).Print(print);
            strInfo += (strInfo.empty() ? "" : "; ") + print.str();
        }
        if (packets.size() > 1) {
            EXPECT_EQ(values.back(), strInfo) << "frame " << i + 1;
        }
        for (size_t nPacket = 0; nPacket < packets.size(); ++nPacket) {
            const std::vector<uint8_t>& payload = packets[nPacket];
            // A field of this packet: its occurrence among the frame's packets; the frame's own
            // fields once.
            auto value = [&](const std::string& strField) {
                for (size_t k = 0; k < fields.size(); ++k) {
                    if (fields[k] != strField)
                        continue;
                    // These columns belong to the frame and appear once. With a single packet, the
                    // whole column is its value, so nothing needs splitting.
                    if (strField == "ip.src" || strField == "udp.dstport" ||
                        strField == "_ws.col.Info" || packets.size() == 1)
                        return values[k];
                    // For the second packet of a frame, "12|13" gives "13". A missing occurrence
                    // gives an empty string, so the comparison fails instead of reading past the
                    // end.
                    std::vector<std::string> occurrences = Split(values[k], '|');
                    return nPacket < occurrences.size() ? occurrences[nPacket] : std::string();
                }
                return std::string("?");
            };
            ASSERT_GE(payload.size(), QZR_HEADER_SIZE);
            QzrHeader header = QzrHeader::Decode(payload.data());
            std::ostringstream print;
            header.Print(print);
            bool bConfirmation = (header.wCommand & QZR_CONFIRMATION) != 0;
            SCOPED_TRACE("frame " + std::to_string(i + 1) + " packet " + std::to_string(nPacket) +
                         " " + print.str());

            EXPECT_EQ(value("ip.src"), AddressText(datagram.from));
            EXPECT_EQ(value("udp.dstport"), strPort);
            EXPECT_EQ(value("qzr.size"), std::to_string(header.wSize));
            EXPECT_EQ(value("qzr.confirmation"), bConfirmation ? "1" : "0");
            // The dissector shows the confirmation bit as a field of its own, so the command
            // number is expected without it.
            EXPECT_EQ(value("qzr.command"), std::to_string(header.wCommand & ~QZR_CONFIRMATION));
            EXPECT_EQ(value("qzr.number"), std::to_string(header.dwNumber));
            EXPECT_EQ(value("qzr.count"), std::to_string(header.dwCount));
            EXPECT_EQ(value("qzr.id"), std::to_string(header.dwId));
            EXPECT_EQ(value("qzr.first_id"), std::to_string(header.FirstId()));
            char szOptions[8];
            std::snprintf(szOptions, sizeof(szOptions), "0x%02x", header.bOptions);
            EXPECT_EQ(value("qzr.options"), szOptions);
            EXPECT_EQ(value("qzr.options.start_session"),
                      header.bOptions & StartSession ? "1" : "0");
            EXPECT_EQ(value("qzr.options.names"), OptionNames(header.bOptions));
            EXPECT_EQ(value("qzr.text"), print.str());
            // A confirmation's qwDataSize is the receiver's incarnation, never 0 from this engine.
            if (bConfirmation) {
                ++nConfirmations;
                char szIncarnation[24];
                std::snprintf(szIncarnation, sizeof(szIncarnation), "0x%016llx",
                              static_cast<unsigned long long>(header.qwDataSize));
                EXPECT_EQ(value("qzr.incarnation"), szIncarnation);
                // Commands and confirmations use the same header field for different things. The
                // dissector must show it under one name and leave the other empty; the command
                // branch below checks the reverse.
                EXPECT_EQ(value("qzr.data_size"), "");
                if (packets.size() == 1) {
                    EXPECT_EQ(value("_ws.col.Info"), print.str());
                }
                continue;
            }
            EXPECT_EQ(value("qzr.data_size"), std::to_string(header.qwDataSize));
            EXPECT_EQ(value("qzr.incarnation"), "");
            EXPECT_EQ(AddressText(datagram.from), strSender);
            if (header.dwCount == 1) {
                // UniqueCmd stays on a one-packet command; the engine adds StartSession.
                EXPECT_EQ(header.bOptions, UniqueCmd | StartSession);
                // Six bytes: the five letters and the terminating zero, which is sent along with
                // the text.
                EXPECT_EQ(std::string(payload.begin() + QZR_HEADER_SIZE, payload.end()),
                          std::string("hello", 6));
                EXPECT_EQ(value("_ws.col.Info"), print.str());
                continue;
            }
            // UniqueCmd was asked for on the command line as well, but is expected to be gone from
            // a command of several packets.
            EXPECT_EQ(header.bOptions, DelAfterError | StartSession);
            EXPECT_EQ(header.qwDataSize, file.size());
            // Packets are numbered from 0 and each but the last carries 65400 bytes, so packet 2
            // starts at 130800 and holds the final 100.
            EXPECT_EQ(value("qzr.data_offset"), std::to_string(header.dwNumber * 65400u));
            dwLargeFirstId = header.FirstId();
            // tshark numbers frames from 1, while the index here starts at 0.
            largeFrames[header.dwNumber] = i + 1;
        }
    }
    // One for the text and three for the file. The wait above accepts more than 8 packets, but an
    // extra confirmation fails here.
    EXPECT_EQ(nConfirmations, 4u);
    ASSERT_EQ(largeFrames.size(), 3u);
    // The command is put together in the frame of its last packet, here the last one sent.
    size_t nWhole = std::max({largeFrames[0], largeFrames[1], largeFrames[2]});
    for (const auto& [nNumber, nFrame] : largeFrames) {
        std::vector<std::string> values = Split(lines[nFrame - 1], '\t');
        SCOPED_TRACE("packet " + std::to_string(nNumber) + " of command " +
                     std::to_string(dwLargeFirstId));
        const std::string& strIn = values[16];
        const std::string& strLength = values[17];
        const std::string& strData = values[18];
        const std::string& strInfo = values[19];
        if (nFrame == nWhole) {
            EXPECT_EQ(strIn, "");
            EXPECT_EQ(strLength, std::to_string(file.size()));
            // Compared inside EXPECT_TRUE so that a failure prints the short message and not two
            // strings of up to 261800 hex digits.
            EXPECT_TRUE(strData == Hex(file)) << "the command put together differs from the file";
            EXPECT_NE(strInfo.find("[command of 130900 bytes put together]"), std::string::npos)
                << strInfo;
        } else {
            // Frames that hold only a part point to the one where the command is complete, and
            // carry no total length of their own.
            EXPECT_EQ(strIn, std::to_string(nWhole));
            EXPECT_EQ(strLength, "");
        }
    }
}

}  // namespace
