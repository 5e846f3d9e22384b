#pragma once
// The QZR packet header: 25 bytes, no padding, every multi-byte field little-endian on the
// wire whatever the host. Encode and Decode move it field by field, never by copying a struct.
//
//   offset  width  field
//        0      2  wSize       packet length, header included (25 for a confirmation)
//        2      2  wCommand    command code in bits 0-14; bit 15 marks a confirmation
//        4      4  dwNumber    position of the packet within its command, from 0
//        8      4  dwCount     packets in the command (at least 1)
//       12      4  dwId        packet id from the sender's session for the destination
//       16      8  qwDataSize  data bytes of the whole command (0 in a confirmation)
//       24      1  bOptions    option bits below

#include <cstdint>
#include <iosfwd>

constexpr uint32_t QZR_HEADER_SIZE = 25;
constexpr uint16_t QZR_CONFIRMATION = 0x8000;

enum QzrOption : uint8_t {
    DelAfterError = 0x01,  // a given-up command also leaves the sent commands storage
    NoResend = 0x02,       // never retransmitted; still waited for and given up on schedule
    UniqueCmd = 0x04,      // one-packet command confirmed by any confirmation of its code
    Broadcast = 0x08,      // destination is a broadcast address; shared broadcast session
    StartSession = 0x10,   // set by the engine on the first command to a new destination
};

struct QzrHeader {
    uint16_t wSize = 0;
    uint16_t wCommand = 0;
    uint32_t dwNumber = 0;
    uint32_t dwCount = 0;
    uint32_t dwId = 0;
    uint64_t qwDataSize = 0;
    uint8_t bOptions = 0;

    // Write or read exactly QZR_HEADER_SIZE bytes at pBytes, which must hold that many; the
    // caller checks a datagram's length first. Touch nothing else, so any thread may call them.
    void Encode(uint8_t* pBytes) const;
    static QzrHeader Decode(const uint8_t* pBytes);

    bool IsConfirmation() const { return (wCommand & QZR_CONFIRMATION) != 0; }
    // The id of packet 0, which names the command.
    uint32_t FirstId() const { return dwId - dwNumber; }
    // The data bytes per packet of this packet's command, as the packet itself tells them: a
    // packet that is not the last carries that many; the last, numbered n > 0 with L bytes,
    // implies (qwDataSize - L) / n. 0 when the header cannot say (a malformed packet). Only a
    // command of several packets has packets of a size.
    uint64_t PacketData() const;

    // The one-line text form used in every log line, e.g. {command: 1, id: 19, size: 65425,
    // num: 2(3), opt: 16}; writes no line end and returns os.
    std::ostream& Print(std::ostream& os) const;

    bool operator==(const QzrHeader& other) const = default;
};
