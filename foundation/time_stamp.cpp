/*
 * Reads the clock once, splits that moment into local calendar time and milliseconds, and formats
 * both at a fixed width. Each field is reduced to its range first, so the text has 21 characters
 * whatever the values.
 */
#include "qzr/foundation/time_stamp.h"

#include <chrono>
#include <cstdio>

namespace {

// The last two decimal digits, 0 to 99, for negative values too.
unsigned TwoDigits(int nValue) {
    // The remainder of a negative number is negative or 0 in C++: -1 gives -1, then 99 after
    // adding 100.
    return static_cast<unsigned>((nValue % 100 + 100) % 100);
}

}  // namespace

char* FormatTimeStamp(char* pBuffer, const std::tm& local, int nMilliseconds) {
    char szDate[16];
    char szTime[16];
    std::snprintf(szDate, sizeof(szDate), "%02u/%02u/%02u", TwoDigits(local.tm_mon + 1),
                  TwoDigits(local.tm_mday), TwoDigits(local.tm_year % 100 + 1900));
    std::snprintf(szTime, sizeof(szTime), "%02u:%02u:%02u", TwoDigits(local.tm_hour),
                  TwoDigits(local.tm_min), TwoDigits(local.tm_sec));
    char szStamp[48];
    std::snprintf(szStamp, sizeof(szStamp), "%8s %8s.%03u", szDate, szTime,
                  static_cast<unsigned>((nMilliseconds % 1000 + 1000) % 1000));
    // The bound includes the terminating zero, 22 bytes in all.
    for (int i = 0; i <= TIME_STAMP_LENGTH; ++i)
        pBuffer[i] = szStamp[i];
    return pBuffer;
}

char* MakeTimeStamp(char* pBuffer) {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto nMilliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    return FormatTimeStamp(pBuffer, local, static_cast<int>(nMilliseconds));
}
