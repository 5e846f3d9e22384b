// The 25-byte packet header: its exact bytes on the wire and its text form.

#include "qzr/qzr_header.h"

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>

namespace {

using Bytes = std::array<uint8_t, QZR_HEADER_SIZE>;

// Checks the packet header in three ways: its 25 wire bytes, its printed text, and what it derives
// from its command and id fields. The table tests build headers from plain values and compare them
// with hand-written bytes or strings, so a change to the wire layout or the text form fails here.
// The tests share no state and can run in any order.
QzrHeader MakeHeader(uint16_t wSize, uint16_t wCommand, uint32_t dwNumber, uint32_t dwCount,
                     uint32_t dwId, uint64_t qwDataSize, uint8_t bOptions) {
    return QzrHeader{wSize, wCommand, dwNumber, dwCount, dwId, qwDataSize, bOptions};
}

struct EncodeCase {
    QzrHeader header;
    Bytes bytes;
};

TEST(QzrHeaderTest, EncodesEveryFieldLittleEndianAtItsOffset) {
    // The fields lie back to back without padding: size at offset 0, command at 2, number at 4,
    // count at 8, id at 12, data size at 16, options at 24. For example, 65425 is 0xFF91 and goes
    // out as 91 FF. The last row gives neighbouring bytes different values, so a swapped byte or
    // field shows.
    const EncodeCase cases[] = {
        {MakeHeader(37, 0, 0, 1, 17, 12, 0),
         {0x25, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x11,
          0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {MakeHeader(65425, 1, 2, 3, 19, 196200, StartSession),
         {0x91, 0xFF, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x13,
          0x00, 0x00, 0x00, 0x68, 0xFE, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10}},
        {MakeHeader(25, 0x8000 | 5, 0, 1, 0xFFFFFFFFu, 0, UniqueCmd | NoResend),
         {0x19, 0x00, 0x05, 0x80, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF,
          0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06}},
        {MakeHeader(0x1234, 0x7FFF, 0x01020304, 0x05060708, 0x090A0B0C, 0x1112131415161718ull,
                    0xE1),
         {0x34, 0x12, 0xFF, 0x7F, 0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 0x0C,
          0x0B, 0x0A, 0x09, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0xE1}},
    };
    for (const auto& c : cases) {
        // One spare byte behind the header keeps an overrun by one inside the array, where the
        // fill value reveals it.
        std::array<uint8_t, QZR_HEADER_SIZE + 1> encoded;
        encoded.fill(0xAA);
        c.header.Encode(encoded.data());
        EXPECT_EQ(encoded[QZR_HEADER_SIZE], 0xAA);  // exactly 25 bytes written
        EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), encoded.begin()))
            << "header of " << c.header.wSize << " bytes";
        // Decodes the expected bytes, not the encoded ones, so that matching mistakes in both
        // directions cannot cancel out.
        EXPECT_EQ(QzrHeader::Decode(c.bytes.data()), c.header);
    }
}

TEST(QzrHeaderTest, SizeBytesOfA37BytePacket) {
    Bytes bytes{};
    MakeHeader(37, 0, 0, 1, 0, 12, 0).Encode(bytes.data());
    EXPECT_EQ(bytes[0], 0x25);
    EXPECT_EQ(bytes[1], 0x00);
}

struct PrintCase {
    QzrHeader header;
    const char* pszText;
};

TEST(QzrHeaderTest, PrintsTheTextForm) {
    // A lone packet (number 0, count 1) prints no num, and options of 0 print no opt. The
    // confirmation bit selects the word confirm and is left out of the number. Options print as
    // one decimal, unnamed bits included.
    const PrintCase cases[] = {
        {MakeHeader(37, 0, 0, 1, 17, 12, 0), "{command: 0, id: 17, size: 37}"},
        {MakeHeader(65425, 1, 2, 3, 19, 196200, StartSession),
         "{command: 1, id: 19, size: 65425, num: 2(3), opt: 16}"},
        {MakeHeader(25, QZR_CONFIRMATION | 1, 2, 3, 19, 0, StartSession),
         "{confirm: 1, id: 19, size: 25, num: 2(3), opt: 16}"},
        {MakeHeader(25, QZR_CONFIRMATION | 5, 0, 1, 4000000000u, 0, 0),
         "{confirm: 5, id: 4000000000, size: 25}"},
        {MakeHeader(26, 32767, 0, 1, 1, 1, 0), "{command: 32767, id: 1, size: 26}"},
        {MakeHeader(25, QZR_CONFIRMATION | 32767, 0, 1, 1, 0, 0),
         "{confirm: 32767, id: 1, size: 25}"},
        {MakeHeader(25, 2, 0, 1, 8, 0, DelAfterError | Broadcast | 0x80),
         "{command: 2, id: 8, size: 25, opt: 137}"},
        {MakeHeader(25, 3, 0, 0, 9, 0, 0), "{command: 3, id: 9, size: 25}"},  // count 0: no num
        {MakeHeader(65535, 3, 4294967295u, 4294967295u, 9, 0, 255),
         "{command: 3, id: 9, size: 65535, num: 4294967295(4294967295), opt: 255}"},
    };
    for (const auto& c : cases) {
        std::ostringstream os;
        std::ostream& result = c.header.Print(os);
        EXPECT_EQ(&result, &os);
        EXPECT_EQ(os.str(), c.pszText);
    }
}

TEST(QzrHeaderTest, ConfirmationFormAndCommandName) {
    QzrHeader packet = MakeHeader(65425, 1, 2, 3, 19, 196200, StartSession | UniqueCmd);
    EXPECT_FALSE(packet.IsConfirmation());
    // The packet's id less its number: 19 - 2 = 17.
    EXPECT_EQ(packet.FirstId(), 17u);
    QzrHeader wrapped = MakeHeader(26, 1, 3, 5, 1, 0, 0);  // ids wrapped inside the command
    // Unsigned subtraction wraps: 1 - 3 gives 0xFFFFFFFE, so the five ids run through 0xFFFFFFFF
    // and 0 to 2.
    EXPECT_EQ(wrapped.FirstId(), 0xFFFFFFFEu);
    QzrHeader confirmation =
        MakeHeader(25, static_cast<uint16_t>(packet.wCommand | QZR_CONFIRMATION), 2, 3, 19, 0,
                   packet.bOptions);
    EXPECT_TRUE(confirmation.IsConfirmation());
    // Holds because the confirmation repeats the packet's number and id.
    EXPECT_EQ(confirmation.FirstId(), packet.FirstId());
}

}  // namespace
