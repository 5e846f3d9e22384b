/*
 * Formats lines of whatever length by measuring first and writing second, and fetches system error
 * texts.
 */
#include "demo/log_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

std::string FormatLine(const char* szFormat, ...) {
    va_list args;
    va_start(args, szFormat);
    // The measuring pass uses up args, so the writing pass needs this copy.
    va_list argsCopy;
    va_copy(argsCopy, args);
    const int nLength = std::vsnprintf(nullptr, 0, szFormat, args);
    va_end(args);
    std::string strLine;
    // An empty result or a formatting error gives an empty line.
    if (nLength > 0) {
        std::vector<char> text(static_cast<size_t>(nLength) + 1);
        std::vsnprintf(text.data(), text.size(), szFormat, argsCopy);
        strLine.assign(text.data(), static_cast<size_t>(nLength));
    }
    va_end(argsCopy);
    return strLine;
}

std::string ErrorText(int nError) {
    char szBuffer[256];
    return strerror_r(nError, szBuffer, sizeof szBuffer);
}
