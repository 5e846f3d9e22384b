#pragma once
// How the qzr program writes what it reports: escaped text, JSON strings, sizes, error names.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The text of a command's data up to its first zero byte (the text commands' terminator).
std::string_view TextOf(const uint8_t* pData, size_t nSize);
// Text on one line: control characters as \n, \t, \xHH; bytes that are not UTF-8 as U+FFFD.
std::string EscapeText(std::string_view text);
// A JSON string literal, quotes included.
std::string JsonString(std::string_view text);
// "64.0 MiB", "512 B".
std::string ByteText(uint64_t nBytes);
// "NETERR_UNDELIVERED" and "given up without confirmation" for type 4.
const char* ErrorName(uint8_t nType);
const char* ErrorMeaning(uint8_t nType);
// The system's text for an errno value.
std::string SystemErrorText(int32_t nError);
