#pragma once
// A log stream for an engine that a test may read while the engine writes to it: every write
// goes into one string under a lock of its own.

#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

class CLogCapture : public std::ostream {
public:
    CLogCapture();
    CLogCapture(const CLogCapture&) = delete;
    CLogCapture& operator=(const CLogCapture&) = delete;

    // Momentary readings; safe from any thread while engines write.
    std::string Text() const;
    // The texts of the lines written so far, each without its time stamp and line end.
    std::vector<std::string> Lines() const;
    size_t CountOf(const std::string& strPart) const;

private:
    class CBuffer : public std::streambuf {
    public:
        mutable std::mutex m_mutex;
        std::string m_strText;

    protected:
        int_type overflow(int_type ch) override;
        std::streamsize xsputn(const char* pText, std::streamsize nCount) override;
    };
    CBuffer m_buffer;
};
