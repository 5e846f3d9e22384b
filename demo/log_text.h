#pragma once
// Building the lines of the log pane: printf-style formatting into a string, and the reason for
// a failed system call. Any thread.

#include <string>

std::string FormatLine(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

// The system's text for an errno value.
std::string ErrorText(int nError);
