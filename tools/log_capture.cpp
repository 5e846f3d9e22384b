/*
 * Keeps what is written to the stream in one string. Single characters arrive through overflow and
 * runs of text through xsputn, since the buffer sets up no put area; both append under the mutex.
 * Text copies the string under the same lock, and Lines and CountOf work on such a copy, so
 * writers are not held up while they search.
 */
#include "tools/log_capture.h"

#include <sstream>

#include "qzr/foundation/time_stamp.h"

CLogCapture::CLogCapture() : std::ostream(nullptr) {
    // Set here because m_buffer does not exist yet when the base is constructed; rdbuf also clears
    // the error state left by the null buffer.
    rdbuf(&m_buffer);
}

CLogCapture::CBuffer::int_type CLogCapture::CBuffer::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof()))
        return traits_type::not_eof(ch);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strText.push_back(traits_type::to_char_type(ch));
    return ch;
}

std::streamsize CLogCapture::CBuffer::xsputn(const char* pText, std::streamsize nCount) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strText.append(pText, static_cast<size_t>(nCount));
    return nCount;
}

std::string CLogCapture::Text() const {
    std::lock_guard<std::mutex> lock(m_buffer.m_mutex);
    return m_buffer.m_strText;
}

std::vector<std::string> CLogCapture::Lines() const {
    std::istringstream text(Text());
    std::vector<std::string> lines;
    std::string strLine;
    while (std::getline(text, strLine)) {
        // A line is the time stamp, a blank and the text; the started line is followed by an
        // empty one, which has neither.
        if (strLine.size() > TIME_STAMP_LENGTH) {
            lines.push_back(strLine.substr(TIME_STAMP_LENGTH + 1));
        } else {
            lines.push_back(strLine);
        }
    }
    return lines;
}

size_t CLogCapture::CountOf(const std::string& strPart) const {
    std::string strText = Text();
    size_t nCount = 0;
    // Matches do not overlap: "aa" is found once in "aaa".
    for (size_t nAt = strText.find(strPart); nAt != std::string::npos;
         nAt = strText.find(strPart, nAt + strPart.size())) {
        ++nCount;
    }
    return nCount;
}
