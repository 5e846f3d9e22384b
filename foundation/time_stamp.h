#pragma once
// The 21-character local time stamp "MM/DD/YY HH:MM:SS.mmm" that opens every log line and
// every error record. Takes no lock; safe from any thread.

#include <ctime>

constexpr int TIME_STAMP_LENGTH = 21;

// Writes the current time into pBuffer, which must hold at least 22 bytes; returns pBuffer.
char* MakeTimeStamp(char* pBuffer);

// The same for a given moment: local calendar time and milliseconds of the second.
char* FormatTimeStamp(char* pBuffer, const std::tm& local, int nMilliseconds);
