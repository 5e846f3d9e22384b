// The 21-character time stamp and the engine's log lines.

#include "qzr/foundation/time_stamp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <ios>
#include <sstream>
#include <streambuf>
#include <string>

#include "qzr/foundation/log_line.h"
#include "stamp_form.h"

namespace {

// Checks the fixed-length time stamp and the log lines that begin with it. Stamps are compared
// with known texts, or by form alone where the current time is used. The log tests write through a
// stream buffer whose flush can be made to fail, to show that a failure stays in the stream's
// state, does not reach the caller, and stops later lines from being written.
struct StampCase {
    int nYear, nMonth, nDay, nHour, nMinute, nSecond, nMilliseconds;
    const char* pszText;
};

TEST(TimeStampTest, FormatsDateTimeAndMilliseconds) {
    const StampCase cases[] = {
        {2005, 1, 9, 0, 0, 0, 5, "01/09/05 00:00:00.005"},
        {2024, 12, 21, 3, 7, 15, 42, "12/21/24 03:07:15.042"},
        {2000, 2, 29, 23, 59, 59, 999, "02/29/00 23:59:59.999"},
        {1900, 6, 1, 12, 0, 0, 0, "06/01/00 12:00:00.000"},
        {2100, 7, 4, 1, 2, 3, 100, "07/04/00 01:02:03.100"},
        {1999, 10, 31, 13, 30, 1, 10, "10/31/99 13:30:01.010"},
        {1899, 3, 5, 0, 0, 0, 0, "03/05/99 00:00:00.000"},
    };
    for (const auto& c : cases) {
        std::tm local{};
        // std::tm counts years from 1900 and months from 0. The year 1899 therefore becomes -1 and
        // must still print as 99, while 2100 becomes 200 and must print as 00.
        local.tm_year = c.nYear - 1900;
        local.tm_mon = c.nMonth - 1;
        local.tm_mday = c.nDay;
        local.tm_hour = c.nHour;
        local.tm_min = c.nMinute;
        local.tm_sec = c.nSecond;
        char szBuffer[24];
        // Filling the buffer first makes a write beyond the closing zero at index 21 visible.
        std::memset(szBuffer, 'X', sizeof(szBuffer));
        EXPECT_EQ(FormatTimeStamp(szBuffer, local, c.nMilliseconds), szBuffer);
        EXPECT_STREQ(szBuffer, c.pszText);
        EXPECT_EQ(szBuffer[22], 'X');  // 21 characters and the zero, nothing more
    }
}

TEST(TimeStampTest, NowHasTheFormAndLength) {
    char szBuffer[24];
    std::memset(szBuffer, 'X', sizeof(szBuffer));
    EXPECT_EQ(MakeTimeStamp(szBuffer), szBuffer);
    EXPECT_EQ(std::strlen(szBuffer), static_cast<size_t>(TIME_STAMP_LENGTH));
    EXPECT_EQ(TIME_STAMP_LENGTH, 21);
    EXPECT_TRUE(HasStampForm(szBuffer)) << szBuffer;
    EXPECT_EQ(szBuffer[22], 'X');
}

// A stream buffer that takes characters until it is told to fail its flushes.
class CFailingBuffer : public std::stringbuf {
public:
    // Can be switched during a test, so one stream can go from working to failing and back.
    bool m_bFail = false;
    int m_nSyncs = 0;

protected:
    // Called when the stream is flushed. Returning -1 makes the stream set its badbit, while the
    // text already put in remains readable through str().
    int sync() override {
        ++m_nSyncs;
        return m_bFail ? -1 : 0;
    }
};

TEST(LogLineTest, LineIsStampBlankTextLineFeed) {
    std::ostringstream os;
    WriteLogLine(os, [](std::ostream& o) { o << "Packet " << 17 << " sent"; });
    WriteLogLine(os, [](std::ostream& o) { o << "second"; });
    // Each line: the 21-character stamp, one blank, the text, a line feed.
    std::string strLog = os.str();
    const char* const texts[] = {"Packet 17 sent", "second"};
    size_t nStart = 0;
    for (const char* pszText : texts) {
        size_t nEnd = strLog.find('\n', nStart);
        ASSERT_NE(nEnd, std::string::npos) << strLog;
        std::string strLine = strLog.substr(nStart, nEnd - nStart);
        // Stamp and blank take 22 characters, so this asks for at least one character of text and
        // keeps the substr calls below in range.
        ASSERT_GT(strLine.size(), 22u) << strLine;
        EXPECT_TRUE(HasStampForm(std::string_view(strLine).substr(0, 21))) << strLine;
        EXPECT_EQ(strLine.substr(21), std::string(" ") + pszText);
        nStart = nEnd + 1;
    }
    // Nothing may follow the last line feed.
    EXPECT_EQ(nStart, strLog.size());
}

TEST(LogLineTest, FailedFlushMarksTheStreamBadAndLaterLinesAreSkipped) {
    CFailingBuffer buffer;
    std::ostream os(&buffer);
    int nCalls = 0;
    auto writeText = [&](std::ostream& o) {
        // Counts how often the text is prepared, which shows whether a line was skipped before or
        // after that step.
        ++nCalls;
        o << "line";
    };
    WriteLogLine(os, writeText);
    EXPECT_TRUE(os.good());
    EXPECT_EQ(buffer.m_nSyncs, 1);  // every line is flushed

    buffer.m_bFail = true;
    WriteLogLine(os, writeText);
    EXPECT_TRUE(os.bad());
    std::string strAfterFailure = buffer.str();

    // The buffer would work again, but the stream's badbit is still set. The skipping therefore
    // depends on the stream's state, which nobody has cleared.
    buffer.m_bFail = false;
    WriteLogLine(os, writeText);
    EXPECT_EQ(nCalls, 2);  // the text of a skipped line is not even prepared
    EXPECT_EQ(buffer.str(), strAfterFailure);
    // One flush that worked and one that failed; the skipped line did not cause a third.
    EXPECT_EQ(buffer.m_nSyncs, 2);
}

TEST(LogLineTest, StreamThatThrowsOnFailureDoesNotThrowIntoTheCaller) {
    CFailingBuffer buffer;
    buffer.m_bFail = true;
    std::ostream os(&buffer);
    // From here on the stream throws when its badbit gets set, so WriteLogLine has to hold back
    // the exception of the failing flush.
    os.exceptions(std::ios::badbit);
    EXPECT_NO_THROW(WriteLogLine(os, [](std::ostream& o) { o << "line"; }));
    EXPECT_TRUE(os.bad());
    int nCalls = 0;
    // The stream is already bad and its exception mask is still on; the line must be skipped
    // without throwing again.
    EXPECT_NO_THROW(WriteLogLine(os, [&](std::ostream&) { ++nCalls; }));
    EXPECT_EQ(nCalls, 0);
}

}  // namespace
