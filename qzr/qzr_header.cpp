/*
 * Converts packet headers to and from wire bytes by shifting, so host byte order never matters,
 * prints them for the log, and derives a command's per-packet data size from one header.
 */
#include "qzr/qzr_header.h"

#include <ostream>

namespace {

template <class T>
void PutLittleEndian(uint8_t* p, T value) {
    for (unsigned i = 0; i < sizeof(T); ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

template <class T>
T GetLittleEndian(const uint8_t* p) {
    T value = 0;
    // Each byte is widened to T before its shift, since int could not hold the upper bytes of a
    // 64-bit field.
    for (unsigned i = 0; i < sizeof(T); ++i)
        value = static_cast<T>(value | T(p[i]) << (8 * i));
    return value;
}

}  // namespace

void QzrHeader::Encode(uint8_t* p) const {
    PutLittleEndian(p + 0, wSize);
    PutLittleEndian(p + 2, wCommand);
    PutLittleEndian(p + 4, dwNumber);
    PutLittleEndian(p + 8, dwCount);
    PutLittleEndian(p + 12, dwId);
    PutLittleEndian(p + 16, qwDataSize);
    p[24] = bOptions;
}

QzrHeader QzrHeader::Decode(const uint8_t* p) {
    QzrHeader header;
    header.wSize = GetLittleEndian<uint16_t>(p + 0);
    header.wCommand = GetLittleEndian<uint16_t>(p + 2);
    header.dwNumber = GetLittleEndian<uint32_t>(p + 4);
    header.dwCount = GetLittleEndian<uint32_t>(p + 8);
    header.dwId = GetLittleEndian<uint32_t>(p + 12);
    header.qwDataSize = GetLittleEndian<uint64_t>(p + 16);
    header.bOptions = p[24];
    return header;
}

std::ostream& QzrHeader::Print(std::ostream& os) const {
    os << (IsConfirmation() ? "{confirm: " : "{command: ")
       << (wCommand & ~QZR_CONFIRMATION & 0xFFFF) << ", id: " << dwId << ", size: " << wSize;
    if (dwCount > 1)
        os << ", num: " << dwNumber << "(" << dwCount << ")";
    // Widened to unsigned because a stream would print a uint8_t as a character.
    if (bOptions != 0)
        os << ", opt: " << unsigned{bOptions};
    return os << "}";
}

uint64_t QzrHeader::PacketData() const {
    if (wSize < QZR_HEADER_SIZE || dwCount <= 1 || dwNumber >= dwCount)
        return 0;
    uint64_t nData = wSize - uint64_t{QZR_HEADER_SIZE};
    if (dwNumber + 1 < dwCount)
        return nData;
    // The last of several packets has dwNumber of at least 1, so the division is defined. With
    // qwDataSize 2100, dwNumber 2 and 100 bytes here, the others carry 1000 each.
    if (nData == 0 || qwDataSize < nData || (qwDataSize - nData) % dwNumber != 0)
        return 0;
    return (qwDataSize - nData) / dwNumber;
}
