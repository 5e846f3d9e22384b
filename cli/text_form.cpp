/*
 * Turns raw bytes, sizes and error codes into printable text. EscapeText and JsonString share one
 * walk over the input, Escaped, which steps by whole UTF-8 sequences and asks a callback how to
 * write the characters that need an escape; the two differ in that callback and in the quotes
 * JsonString adds. The size and error functions stand apart from this and depend on their argument
 * alone.
 */
#include "cli/text_form.h"

#include <cstdio>
#include <cstring>

#include "qzr/foundation/deliveries.h"

namespace {

// The length of the UTF-8 sequence at the start of text, or 0 when it is not one.
size_t Utf8Length(std::string_view text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and the shifts
    // below would not match.
    auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    // Reads the first byte, so text must not be empty. 0xC3 >> 5 is 6, giving two bytes; a stray
    // continuation byte such as 0x80 matches no pattern and gives 0.
    size_t nLength = b(0) < 0x80         ? 1
                     : b(0) >> 5 == 0x6  ? 2
                     : b(0) >> 4 == 0xE  ? 3
                     : b(0) >> 3 == 0x1E ? 4
                                         : 0;
    if (nLength == 0 || nLength > text.size())
        return 0;
    for (size_t i = 1; i < nLength; ++i)
        if (b(i) >> 6 != 0x2)
            return 0;
    return nLength;
}

// Writes text with every character below 0x20, the quote and the backslash as escapes given by
// escape(); invalid UTF-8 becomes U+FFFD.
template <class Escape>
std::string Escaped(std::string_view text, Escape&& escape) {
    std::string strOut;
    strOut.reserve(text.size());
    while (!text.empty()) {
        size_t nLength = Utf8Length(text);
        // Dropping a single byte lets the walk pick up again right after it: C3 41 gives U+FFFD
        // and then "A".
        if (nLength == 0) {
            strOut += "\xEF\xBF\xBD";
            text.remove_prefix(1);
            continue;
        }
        auto c = static_cast<unsigned char>(text[0]);
        // 0x7F is escaped too, although it lies above the control range.
        if (nLength == 1 && (c < 0x20 || c == 0x7F || c == '"' || c == '\\'))
            strOut += escape(c);
        else
            strOut.append(text.substr(0, nLength));
        text.remove_prefix(nLength);
    }
    return strOut;
}

std::string CommonEscape(unsigned char c, const char* pszHexForm) {
    switch (c) {
        case '\n':
            return "\\n";
        case '\t':
            return "\\t";
        case '\r':
            return "\\r";
        case '\\':
            return "\\\\";
        case '"':
            return "\\\"";
        default: {
            char sz[8];
            std::snprintf(sz, sizeof(sz), pszHexForm, c);
            return sz;
        }
    }
}

}  // namespace

std::string_view TextOf(const uint8_t* pData, size_t nSize) {
    const auto* pszData = reinterpret_cast<const char*>(pData);
    // With size 0 pData is not read. The returned view points into pData and must not outlive it.
    const void* pZero = nSize ? std::memchr(pData, 0, nSize) : nullptr;
    return std::string_view(
        pszData, pZero ? static_cast<size_t>(static_cast<const uint8_t*>(pZero) - pData) : nSize);
}

std::string EscapeText(std::string_view text) {
    return Escaped(text, [](unsigned char c) {
        return c == '"' ? std::string("\"") : CommonEscape(c, "\\x%02X");
    });
}

std::string JsonString(std::string_view text) {
    // JSON has no \x escape, hence the four-digit form.
    return "\"" + Escaped(text, [](unsigned char c) { return CommonEscape(c, "\\u%04X"); }) + "\"";
}

std::string ByteText(uint64_t nBytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB"};
    double dValue = static_cast<double>(nBytes);
    size_t nUnit = 0;
    // The unit bound stops at GiB: 1536 gives "1.5 KiB", while 2 TiB stays "2048.0 GiB".
    while (dValue >= 1024 && nUnit + 1 < std::size(units)) {
        dValue /= 1024;
        ++nUnit;
    }
    char sz[32];
    if (nUnit == 0)
        std::snprintf(sz, sizeof(sz), "%llu B", static_cast<unsigned long long>(nBytes));
    else
        std::snprintf(sz, sizeof(sz), "%.1f %s", dValue, units[nUnit]);
    return sz;
}

// A new type needs a case both here and in ErrorMeaning, or it is reported as unknown.
const char* ErrorName(uint8_t nType) {
    switch (nType) {
        case NETERR_SOCKETS:
            return "NETERR_SOCKETS";
        case NETERR_BIND:
            return "NETERR_BIND";
        case NETERR_SEND:
            return "NETERR_SEND";
        case NETERR_RECEIVE:
            return "NETERR_RECEIVE";
        case NETERR_UNDELIVERED:
            return "NETERR_UNDELIVERED";
        default:
            return "NETERR_UNKNOWN";
    }
}

const char* ErrorMeaning(uint8_t nType) {
    switch (nType) {
        case NETERR_SOCKETS:
            return "the sockets could not be made";
        case NETERR_BIND:
            return "the receiving socket could not be bound";
        case NETERR_SEND:
            return "a packet could not be sent";
        case NETERR_RECEIVE:
            return "a receive call failed";
        case NETERR_UNDELIVERED:
            return "given up without confirmation";
        default:
            return "an error of an unknown type";
    }
}

std::string SystemErrorText(int32_t nError) {
    return std::strerror(nError);
}
