// The data buffer's block: gaps in front of slices, writes across gaps, the current position,
// headers, and reading a file whole.

#include "qzr/foundation/data_buffer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace {

// Checks that the data buffer places its data bytes around the gap in front of each slice, both
// when bytes are written and when a file is read in. A test fills the block with a marker value,
// writes a known pattern, then compares the block byte by byte with positions computed here
// independently of the buffer's own arithmetic. A write goes either to an explicit data offset or,
// with offset -1, to the current position, and a flag decides whether that position advances. The
// file tests share a fixture that hands out temporary paths and removes them after the test.
constexpr uint8_t UNTOUCHED = 0xEE;
// Together with QZR_S this makes a full slice 25 + 65400 = 65425 bytes long in the block, which is
// the literal the tests below use as the start of slice 1.
constexpr uint32_t QZR_H = 25;
constexpr uint32_t QZR_S = 65400;

// The byte a test source holds at index k: varied, and never UNTOUCHED.
uint8_t Pattern(uint64_t k) {
    // The term k / 251 shifts the sequence by one after each run of 251 bytes: Pattern(0) is 0 but
    // Pattern(251) is 1. Without it the pattern would repeat after 251 bytes, and data copied from
    // a wrong multiple of 251 would go unnoticed.
    return static_cast<uint8_t>((k * 131 + k / 251) % 251);
}

// nFirst picks where in the pattern the bytes begin, so a test can make sources that differ from
// one another, such as a separate header for each slice.
std::vector<uint8_t> PatternBytes(size_t nCount, uint64_t nFirst = 0) {
    std::vector<uint8_t> bytes(nCount);
    for (size_t i = 0; i < nCount; ++i)
        bytes[i] = Pattern(nFirst + i);
    return bytes;
}

// Maps data byte k to its place in the block: a whole gap and slice for each full slice before it,
// then its own slice's gap, then the rest within the slice. With a gap of 3 and slices of 4, byte
// 5 lies at 1 * 7 + 3 + 1 = 11. The slice size must not be zero.
uint64_t BlockOffset(const CDataBuffer& buffer, uint64_t k) {
    uint64_t nPeriod = uint64_t{buffer.m_nHeaderSize} + buffer.m_nSliceSize;
    return k / buffer.m_nSliceSize * nPeriod + buffer.m_nHeaderSize + k % buffer.m_nSliceSize;
}

// Gap and slice repeat with a fixed period, so the remainder tells where in it the offset falls.
// With a gap of 3 and slices of 4, offsets 7 to 9 are gap and 10 is data. Without a header size no
// offset counts as gap.
bool IsGap(const CDataBuffer& buffer, uint64_t nOffset) {
    return nOffset % (uint64_t{buffer.m_nHeaderSize} + buffer.m_nSliceSize) < buffer.m_nHeaderSize;
}

// Marks gaps and data alike and leaves the current position where it is. It has to run before the
// write under test, since it overwrites the data too.
void Clear(CDataBuffer& buffer) {
    std::memset(buffer.m_pBuffer, UNTOUCHED, buffer.m_nTotalSize);
}

// Every gap byte still UNTOUCHED, every data byte k equal to source[k].
void ExpectLayout(const CDataBuffer& buffer, const std::vector<uint8_t>& source) {
    // A failed ASSERT leaves only this helper; the calling test goes on with its next statement.
    ASSERT_EQ(source.size(), buffer.m_nDataSize);
    uint64_t nDataBytes = 0;
    for (uint64_t nOffset = 0; nOffset < buffer.m_nTotalSize; ++nOffset) {
        if (IsGap(buffer, nOffset)) {
            ASSERT_EQ(buffer.m_pBuffer[nOffset], UNTOUCHED) << "gap byte at " << nOffset;
        } else {
            ++nDataBytes;
        }
    }
    // Ties the block size to the gap rule: a block of 19 bytes with a gap of 3 and slices of 4 has
    // 9 gap bytes and so must hold 10 data bytes. A wrong total would show here even if each
    // single byte matched.
    ASSERT_EQ(nDataBytes, buffer.m_nDataSize);
    for (uint64_t k = 0; k < source.size(); ++k)
        ASSERT_EQ(buffer.m_pBuffer[BlockOffset(buffer, k)], source[k]) << "data byte " << k;
}

// The first three fields are the constructor's input, the last two the results expected from it.
struct LayoutCase {
    uint32_t nData;
    uint32_t nHeader;
    uint32_t nSlice;
    // Gaps included: the data size plus one header per slice, or one header alone when there are
    // no data.
    uint32_t nTotal;
    // Zero for an empty buffer, although its block still has room for a header.
    uint32_t nSlices;
};

class DataBufferLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(DataBufferLayoutTest, SizesSlicesAndWholeWrite) {
    const LayoutCase& c = GetParam();
    CDataBuffer buffer(c.nData, true, c.nHeader, c.nSlice);
    EXPECT_TRUE(buffer.m_bAutoDelete);
    EXPECT_EQ(buffer.m_nDataSize, c.nData);
    EXPECT_EQ(buffer.m_nHeaderSize, c.nHeader);
    EXPECT_EQ(buffer.m_nSliceSize, c.nSlice);
    EXPECT_EQ(buffer.m_nTotalSize, c.nTotal);
    EXPECT_EQ(buffer.SliceCount(), c.nSlices);
    // A new buffer stands on its first data byte, behind slice 0's gap. Without data that is
    // already the end of the block.
    EXPECT_EQ(buffer.m_pCurrent, buffer.m_pBuffer + c.nHeader);
    uint32_t nComputed = 0;
    // The static calculation must agree with what the constructor allocated, because callers can
    // ask for the size without making a buffer.
    EXPECT_TRUE(CDataBuffer::ComputeTotalSize(c.nData, c.nHeader, c.nSlice, &nComputed));
    EXPECT_EQ(nComputed, c.nTotal);

    Clear(buffer);
    std::vector<uint8_t> source = PatternBytes(c.nData);
    // The offset -1 writes at the current position, and the flag before it asks for the position
    // to advance.
    EXPECT_TRUE(buffer.Write(source.data(), c.nData, true, -1));
    EXPECT_EQ(buffer.m_pCurrent, buffer.m_pBuffer + buffer.m_nTotalSize);
    ExpectLayout(buffer, source);
    // The block is full: one byte more does not fit.
    uint8_t b = 1;
    // Both ways of addressing are tried: the current position, now at the end, and the explicit
    // offset one past the last data byte.
    EXPECT_FALSE(buffer.Write(&b, 1, true, -1));
    EXPECT_FALSE(buffer.PutByte(b, true, -1));
    EXPECT_FALSE(buffer.PutByte(b, true, c.nData));
}

// The sizes sit on and around slice borders. One byte more than a slice costs a further gap, 25 +
// 1 = 26, and 100000 bytes leave 34600 for slice 1, which takes 34625 with its gap. Ten bytes in
// slices of 4 with gaps of 3 give 7 + 7 + 5 = 19. The rest cover no gaps and no data.
INSTANTIATE_TEST_SUITE_P(
    Layouts, DataBufferLayoutTest,
    ::testing::Values(LayoutCase{0, QZR_H, QZR_S, QZR_H, 0},
                      LayoutCase{65400, QZR_H, QZR_S, 65425, 1},
                      LayoutCase{65401, QZR_H, QZR_S, 65425 + 26, 2},
                      LayoutCase{100000, QZR_H, QZR_S, 65425 + 34625, 2},
                      LayoutCase{2 * QZR_S, QZR_H, QZR_S, 2 * 65425, 2},
                      LayoutCase{2 * QZR_S + 1, QZR_H, QZR_S, 2 * 65425 + 26, 3},
                      LayoutCase{1000, 0, QZR_S, 1000, 1}, LayoutCase{10, 3, 4, 7 + 7 + 5, 3},
                      LayoutCase{1, 0, 1, 1, 1}, LayoutCase{0, 0, 8, 0, 0}));

// An empty buffer refuses data at the current position as well as at offset 0, yet accepts a
// header for slice 0, so that a message without data can still be given one.
TEST(DataBufferTest, EmptyBufferIsOneGap) {
    CDataBuffer buffer(0, false, QZR_H, QZR_S);
    uint8_t b = 5;
    EXPECT_FALSE(buffer.PutByte(b, true, -1));
    EXPECT_FALSE(buffer.PutByte(b, true, 0));
    EXPECT_FALSE(buffer.Write(&b, 1, true, -1));
    EXPECT_FALSE(buffer.Write(&b, 1, true, 0));
    EXPECT_TRUE(buffer.Write(&b, 0, true, -1));  // nothing to write is no failure
    std::vector<uint8_t> header = PatternBytes(QZR_H, 1000);
    EXPECT_TRUE(buffer.SetHeader(header.data(), 0));
    // The header fills the block completely, as its total size is the 25 bytes of the one gap.
    EXPECT_EQ(std::vector<uint8_t>(buffer.m_pBuffer, buffer.m_pBuffer + buffer.m_nTotalSize),
              header);
    EXPECT_FALSE(buffer.SetHeader(header.data(), 1));
}

TEST(DataBufferTest, SetHeaderFillsExactlyTheGapOfEachSlice) {
    CDataBuffer buffer(10, true, 3, 4);  // slices of 4, 4 and 2 data bytes
    Clear(buffer);
    for (uint32_t nSlice = 0; nSlice < 3; ++nSlice) {
        // Each slice gets different bytes, so a header written to the wrong gap fails the
        // comparison.
        std::vector<uint8_t> header = PatternBytes(3, uint64_t{100} * nSlice);
        ASSERT_TRUE(buffer.SetHeader(header.data(), nSlice));
        // Slice n's gap starts at 7 * n, also for the last slice: its gap at offset 14 is a full 3
        // bytes although only 2 data bytes follow.
        EXPECT_EQ(std::memcmp(buffer.m_pBuffer + uint64_t{7} * nSlice, header.data(), 3), 0);
    }
    std::vector<uint8_t> header(3, 0x11);
    // Index 3 is the first one past the three slices. The largest 32-bit index follows because
    // multiplying it by the slice length in 32 bits would wrap round to a small offset.
    EXPECT_FALSE(buffer.SetHeader(header.data(), 3));
    EXPECT_FALSE(buffer.SetHeader(header.data(), 0xFFFFFFFFu));
    for (uint64_t k = 0; k < 10; ++k)
        EXPECT_EQ(buffer.m_pBuffer[BlockOffset(buffer, k)], UNTOUCHED);
}

// The data still cross slice borders at 5 and 10, but with a header size of 0 they lie next to
// each other, so the three writes of 1, 4 and 7 bytes read back as one run of 12.
TEST(DataBufferTest, WithoutGapsWritesAtTheCurrentPositionAppend) {
    CDataBuffer buffer(12, true, 0, 5);
    std::string strText = "hello world";
    ASSERT_TRUE(buffer.PutByte(1, true, -1));
    ASSERT_TRUE(buffer.Write(strText.data(), 4, true, -1));
    ASSERT_TRUE(
        buffer.Write(strText.data() + 4, static_cast<uint32_t>(strText.size() - 4), true, -1));
    EXPECT_EQ(buffer.m_pCurrent, buffer.m_pBuffer + 12);
    EXPECT_EQ(buffer.m_pBuffer[0], 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.m_pBuffer) + 1, 11), strText);
}

TEST(DataBufferTest, WriteAtAnOffsetRunsAcrossGapsAndLeavesThemAlone) {
    CDataBuffer buffer(70000, true, QZR_H, QZR_S);
    Clear(buffer);
    std::vector<uint8_t> source = PatternBytes(70000);
    // An explicit offset counts data bytes, not block bytes, so 0 means the byte behind the first
    // gap.
    ASSERT_TRUE(buffer.Write(source.data(), 70000, false, 0));
    EXPECT_EQ(buffer.m_pCurrent, buffer.m_pBuffer + QZR_H);  // not advanced
    EXPECT_EQ(std::memcmp(buffer.m_pBuffer + QZR_H, source.data(), QZR_S), 0);
    // 70000 - 65400 = 4600 bytes are left for slice 1, which begin behind its gap at 65425 + 25.
    EXPECT_EQ(std::memcmp(buffer.m_pBuffer + 65425 + QZR_H, source.data() + QZR_S, 4600), 0);
    ExpectLayout(buffer, source);
}

TEST(DataBufferTest, WriteAcrossSeveralSmallSlicesFromAnyOffset) {
    CDataBuffer buffer(10, true, 3, 4);
    // Each start runs to the end of the data, so the write begins at each position within a slice
    // and crosses up to two gaps. From 5, for example, the first byte goes to block offset 11 and
    // the last to 18. The position left at the end by the round before has no effect, as the
    // offset is explicit.
    for (int64_t nStart = 0; nStart < 10; ++nStart) {
        Clear(buffer);
        auto nCount = static_cast<uint32_t>(10 - nStart);
        std::vector<uint8_t> source = PatternBytes(nCount, 50);
        ASSERT_TRUE(buffer.Write(source.data(), nCount, true, nStart)) << nStart;
        for (uint64_t k = 0; k < 10; ++k) {
            // Data bytes in front of the start must keep the marker; from there on the source
            // counts from its own beginning.
            uint8_t bExpected = k < static_cast<uint64_t>(nStart)
                                    ? UNTOUCHED
                                    : source[k - static_cast<uint64_t>(nStart)];
            EXPECT_EQ(buffer.m_pBuffer[BlockOffset(buffer, k)], bExpected) << nStart << "/" << k;
        }
        // With the advance flag set, a write at an explicit offset also moves the current
        // position, here to behind its last byte.
        EXPECT_EQ(buffer.m_pCurrent, buffer.m_pBuffer + buffer.m_nTotalSize);
        for (uint64_t nOffset = 0; nOffset < buffer.m_nTotalSize; ++nOffset)
            if (IsGap(buffer, nOffset)) {
                EXPECT_EQ(buffer.m_pBuffer[nOffset], UNTOUCHED);
            }
    }
}

TEST(DataBufferTest, WriteThatDoesNotFitStaysInsideTheBlock) {
    CDataBuffer buffer(10, true, 3, 4);
    std::vector<uint8_t> source = PatternBytes(20);
    EXPECT_FALSE(buffer.Write(source.data(), 20, true, 0));
    // 8 + 3 = 11 exceeds the 10 data bytes, although the block itself has 19 bytes. The limit is
    // the data size, not the block size.
    EXPECT_FALSE(buffer.Write(source.data(), 3, true, 8));
    EXPECT_FALSE(buffer.Write(source.data(), 1, true, 10));
    EXPECT_FALSE(buffer.PutByte(1, true, 10));
    EXPECT_FALSE(buffer.PutByte(1, true, 1000000));
    // The same offset with one byte less ends exactly on the last data byte and is accepted.
    EXPECT_TRUE(buffer.Write(source.data(), 2, true, 8));
    EXPECT_TRUE(buffer.PutByte(9, false, 9));
    // Data byte 9 lies at 2 * 7 + 3 + 1 = 18, the last byte of the block.
    EXPECT_EQ(buffer.m_pBuffer[buffer.m_nTotalSize - 1], 9);
}

TEST(DataBufferTest, PutByteOnTheLastByteOfASliceThenWriteStartsBehindTheGap) {
    CDataBuffer buffer(70000, true, QZR_H, QZR_S);
    Clear(buffer);
    // Leaves a single free byte in slice 0 for the PutByte that follows.
    std::vector<uint8_t> source = PatternBytes(QZR_S - 1);
    ASSERT_TRUE(buffer.Write(source.data(), QZR_S - 1, true, -1));
    ASSERT_TRUE(buffer.PutByte(0x42, true, -1));
    // Filling a slice does not step over the next gap; the position rests at the gap's start, and
    // the next write does the skipping. Code that reads m_pCurrent at this point must not take it
    // for a data byte.
    EXPECT_EQ(buffer.m_pCurrent, buffer.m_pBuffer + 65425);  // first byte of slice 1's gap
    const uint8_t next[] = {1, 2, 3};
    ASSERT_TRUE(buffer.Write(next, 3, true, -1));
    EXPECT_EQ(buffer.m_pBuffer[QZR_H + QZR_S - 1], 0x42);
    EXPECT_EQ(std::memcmp(buffer.m_pBuffer + 65425 + QZR_H, next, 3), 0);
    for (uint32_t i = 0; i < QZR_H; ++i)
        EXPECT_EQ(buffer.m_pBuffer[65425 + i], UNTOUCHED);
    EXPECT_EQ(buffer.m_pCurrent, buffer.m_pBuffer + 65425 + QZR_H + 3);
}

TEST(DataBufferTest, CurrentPositionInsideAGapMovesToTheDataBehindIt) {
    CDataBuffer buffer(10, true, 3, 4);
    for (uint32_t nInGap = 0; nInGap < 3; ++nInGap) {
        Clear(buffer);
        // Offsets 7, 8 and 9 are the gap of slice 1, and the data behind it begin at 10. The
        // position is set by hand to try each of them.
        buffer.m_pCurrent = buffer.m_pBuffer + 7 + nInGap;  // inside slice 1's gap
        ASSERT_TRUE(buffer.PutByte(0x31, true, -1));
        EXPECT_EQ(buffer.m_pBuffer[10], 0x31);
        EXPECT_EQ(buffer.m_pCurrent, buffer.m_pBuffer + 11);
        // PutByte has moved the position to 11, so it is put back into the gap before Write is
        // tried from the same place.
        buffer.m_pCurrent = buffer.m_pBuffer + 7 + nInGap;
        const uint8_t two[] = {0x51, 0x52};
        ASSERT_TRUE(buffer.Write(two, 2, false, -1));
        EXPECT_EQ(buffer.m_pBuffer[10], 0x51);
        EXPECT_EQ(buffer.m_pBuffer[11], 0x52);
        // Skipping the gap is part of finding the target only: without the advance flag even a
        // position inside a gap is kept.
        EXPECT_EQ(buffer.m_pCurrent, buffer.m_pBuffer + 7 + nInGap);  // not advanced
        for (uint32_t i = 7; i < 10; ++i)
            EXPECT_EQ(buffer.m_pBuffer[i], UNTOUCHED);
    }
}

TEST(DataBufferTest, SizesBeyond32BitsAreRefused) {
    uint32_t nTotal = 7;
    // The data alone would fit 32 bits; the gaps push the total over.
    EXPECT_FALSE(CDataBuffer::ComputeTotalSize(0xFFFFFFFFull, QZR_H, QZR_S, &nTotal));
    EXPECT_FALSE(CDataBuffer::ComputeTotalSize(0x100000000ull, 0, QZR_S, &nTotal));
    // One gap of 25 for each of nearly 2^64 slices exceeds 64 bits as well, so a plain 64-bit
    // product could wrap to a total that looks small enough.
    EXPECT_FALSE(CDataBuffer::ComputeTotalSize(~0ull, QZR_H, 1, &nTotal));
    // A slice size of zero is refused instead of being divided by.
    EXPECT_FALSE(CDataBuffer::ComputeTotalSize(100, QZR_H, 0, &nTotal));
    // A refusal leaves the caller's variable as it was.
    EXPECT_EQ(nTotal, 7u);
    // Without gaps the largest 32-bit value is itself a valid total, so the limit is inclusive.
    EXPECT_TRUE(CDataBuffer::ComputeTotalSize(0xFFFFFFFFull, 0, QZR_S, &nTotal));
    EXPECT_EQ(nTotal, 0xFFFFFFFFu);
    EXPECT_THROW(CDataBuffer(0xFFFFFFFFu, true, QZR_H, QZR_S), std::length_error);
}

// Around the largest data size whose block still fits 32 bits with H = 25 and S = 65400, about
// 1.6 MB below 4 GiB, the result follows T = D + H * ceil(D / S) exactly.
TEST(DataBufferTest, LargestBlockEndsExactlyAtThirtyTwoBits) {
    const uint64_t nMax = 0xFFFFFFFFull;
    // Rounds up how many periods of 65425 bytes it takes to cover the largest block: 65648. Taking
    // that many gaps off the limit leaves 4293326095 data bytes, the centre of the window tried
    // below.
    uint64_t nSlices = (nMax + QZR_S + QZR_H - 1) / (QZR_S + QZR_H);
    uint64_t nAround = nMax - nSlices * QZR_H;
    uint64_t nFitting = 0;
    for (uint64_t nData = nAround - 2 * QZR_S; nData < nAround + 2 * QZR_S; ++nData) {
        // The rounded-up slice count is worked out in 64 bits, so the expected total stays exact
        // beyond the 32-bit limit.
        uint64_t nExpected = nData + QZR_H * ((nData + QZR_S - 1) / QZR_S);
        uint32_t nTotal = 0;
        bool bFits = CDataBuffer::ComputeTotalSize(nData, QZR_H, QZR_S, &nTotal);
        ASSERT_EQ(bFits, nExpected <= nMax) << nData;
        if (bFits) {
            ASSERT_EQ(nTotal, nExpected) << nData;
            ++nFitting;
        }
    }
    // The window holds sizes on both sides of the limit.
    EXPECT_GT(nFitting, 0u);
    // Fewer fitting sizes than the window holds means that some were refused; without both checks
    // the loop could pass while testing one side only.
    EXPECT_LT(nFitting, 4u * QZR_S);
}

// Files -------------------------------------------------------------------------------------

class DataBufferFileTest : public ::testing::Test {
protected:
    // The result of unlink is ignored on purpose: some paths were given out without a file being
    // made, and others are already removed by their test.
    void TearDown() override {
        for (const auto& strPath : m_paths)
            unlink(strPath.c_str());
    }
    // The stream closes when the function returns, so the file is complete by the time the caller
    // opens it.
    std::string MakeFile(const std::vector<uint8_t>& contents) {
        std::string strPath = NewPath();
        std::ofstream file(strPath, std::ios::binary);
        file.write(reinterpret_cast<const char*>(contents.data()),
                   static_cast<std::streamsize>(contents.size()));
        // EXPECT is used because an ASSERT can only stand in a function that returns void.
        EXPECT_TRUE(file.good());
        return strPath;
    }
    // A file of nSize bytes that occupies no disk space.
    std::string MakeSparseFile(uint64_t nSize) {
        // Made empty first, so that the path is recorded for removal, then lengthened without
        // writing any data.
        std::string strPath = MakeFile({});
        EXPECT_EQ(truncate(strPath.c_str(), static_cast<off_t>(nSize)), 0) << errno;
        return strPath;
    }
    // Gives out a name without creating anything. The process id keeps parallel runs apart, and
    // the count of paths so far keeps the names within one test apart.
    std::string NewPath() {
        std::string strPath = ::testing::TempDir() + "data_buffer_test_" +
                              std::to_string(getpid()) + "_" + std::to_string(m_paths.size());
        m_paths.push_back(strPath);
        return strPath;
    }

    // Serves both as the list of what to remove and as the counter for the next name, so entries
    // must not be taken out during a test.
    std::vector<std::string> m_paths;
};

struct FileCase {
    // Data bytes left free in front of the file's contents. They count towards the data size and
    // the slices like any others.
    uint32_t nPrefix;
    uint32_t nFileSize;
    uint32_t nHeader;
    uint32_t nSlice;
};

TEST_F(DataBufferFileTest, FileLandsBehindThePrefixAcrossGaps) {
    const FileCase cases[] = {
        {0, 20, 3, 7},
        {1, 20, 3, 7},
        {6, 20, 3, 7},
        {7, 20, 3, 7},  // prefix of a whole slice: the file starts in slice 1
        {8, 20, 3, 7},
        {14, 20, 3, 7},  // two whole slices
        {17, 5, 3, 7},
        {3, 0, 3, 7},
        {0, 0, 3, 7},
        {1, 20, 0, 7},
        {0, 100000, QZR_H, QZR_S},
        {1, 100000, QZR_H, QZR_S},
        {QZR_S, 100000, QZR_H, QZR_S},
        {QZR_S + 10, 100000, QZR_H, QZR_S},
        {1, QZR_S - 1, QZR_H, QZR_S},  // fills slice 0 exactly
    };
    // With prefix 8, a gap of 3 and slices of 7, the file's first byte is data byte 8 and lies at
    // 1 * 10 + 3 + 1 = 14. The 28 data bytes make four full slices, so the block has 40 bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "prefix " << c.nPrefix << ", file " << c.nFileSize
                                          << ", H " << c.nHeader << ", S " << c.nSlice);
        std::vector<uint8_t> contents = PatternBytes(c.nFileSize, 3);
        std::string strPath = MakeFile(contents);
        CDataBuffer buffer(strPath, c.nPrefix, true, c.nHeader, c.nSlice);
        uint32_t nTotal = 0;
        ASSERT_TRUE(CDataBuffer::ComputeTotalSize(uint64_t{c.nPrefix} + c.nFileSize, c.nHeader,
                                                  c.nSlice, &nTotal));
        EXPECT_EQ(buffer.m_nDataSize, c.nPrefix + c.nFileSize);
        EXPECT_EQ(buffer.m_nTotalSize, nTotal);
        // Reading the file does not move the position, so the caller can fill the prefix with
        // ordinary writes at the current position.
        EXPECT_EQ(buffer.m_pCurrent, buffer.m_pBuffer + c.nHeader);
        EXPECT_TRUE(buffer.m_bAutoDelete);
        for (uint32_t i = 0; i < c.nFileSize; ++i)
            ASSERT_EQ(buffer.m_pBuffer[BlockOffset(buffer, uint64_t{c.nPrefix} + i)], contents[i])
                << "file byte " << i;
    }
}

TEST_F(DataBufferFileTest, FileOfOneSliceLessOneWithPrefixOneFillsSliceZero) {
    std::vector<uint8_t> contents = PatternBytes(QZR_S - 1, 9);
    CDataBuffer buffer(MakeFile(contents), 1, true, QZR_H, QZR_S);
    EXPECT_EQ(buffer.m_nDataSize, QZR_S);
    EXPECT_EQ(buffer.SliceCount(), 1u);
    EXPECT_EQ(buffer.m_nTotalSize, QZR_H + QZR_S);
    EXPECT_EQ(std::memcmp(buffer.m_pBuffer + QZR_H + 1, contents.data(), contents.size()), 0);
    ASSERT_TRUE(buffer.PutByte(1, true, -1));  // the type byte goes in front
    EXPECT_EQ(buffer.m_pBuffer[QZR_H], 1);
    // Offset 65400 is one past the only slice: prefix and file together have used all its data
    // bytes.
    EXPECT_FALSE(buffer.PutByte(1, true, QZR_S));
}

TEST_F(DataBufferFileTest, MissingFileRaisesPathAndReason) {
    std::string strPath = NewPath();  // never created
    try {
        CDataBuffer buffer(strPath, 0, true, QZR_H, QZR_S);
        // FAIL records the failure and returns rather than throwing, so the handler below cannot
        // swallow it.
        FAIL() << "a missing file made a buffer";
    } catch (const CFileError& error) {
        EXPECT_EQ(error.m_strPath, strPath);
        std::string strReason = std::generic_category().message(ENOENT);
        EXPECT_EQ(error.m_strReason, strReason);
        EXPECT_EQ(std::string(error.what()), strPath + ": " + strReason);
    }
}

TEST_F(DataBufferFileTest, WhatIsNotARegularFileIsRefused) {
    // The path is recorded like a file's, so the pipe too is removed after the test.
    std::string strPipe = NewPath();
    ASSERT_EQ(mkfifo(strPipe.c_str(), 0600), 0) << errno;
    // A pipe without a writer must be refused, not waited on.
    for (const std::string& strPath : {::testing::TempDir(), strPipe, std::string("/dev/zero")}) {
        try {
            CDataBuffer buffer(strPath, 0, true, QZR_H, QZR_S);
            // Does not end the test, so the remaining paths are still tried.
            ADD_FAILURE() << strPath << " made a buffer";
        } catch (const CFileError& error) {
            EXPECT_EQ(error.m_strPath, strPath);
            EXPECT_EQ(error.m_strReason, "not a regular file");
        }
    }
}

// The refusal comes before any allocation, so these sparse files cost neither disk nor memory.
TEST_F(DataBufferFileTest, FileTooLargeForThirtyTwoBitSizesIsRefused) {
    const struct {
        // Needs 64 bits: cut to 32, 0x140000000 would become 0x40000000 and pass as a size that
        // fits.
        uint64_t nFileSize;
        uint32_t nPrefix;
        uint32_t nHeader;
    } cases[] = {
        {0xFFFFFFFFull - (1u << 20), 0, QZR_H},  // the data fit, the gaps do not
        {0xFFFFFFFFull, 1, 0},                   // the prefix tips the data over
        {0x100000000ull, 0, 0},
        {0x140000000ull, 0, QZR_H},
    };
    for (const auto& c : cases) {
        std::string strPath = MakeSparseFile(c.nFileSize);
        // The file constructor reports an excessive size as a CFileError, unlike the constructor
        // that takes a size, which throws std::length_error.
        EXPECT_THROW(CDataBuffer(strPath, c.nPrefix, true, c.nHeader, QZR_S), CFileError)
            << c.nFileSize;
        // Removed at once, so only one of these files exists at a time.
        unlink(strPath.c_str());
    }
}

// A system file that announces more bytes than it yields: the buffer keeps the announced size,
// holds what was read and zeros where the rest would have been.
TEST_F(DataBufferFileTest, FileThatYieldsLessThanItsLengthLeavesZeros) {
    const char* pszPath = "/sys/devices/system/cpu/online";
    struct stat info;
    std::ifstream probe(pszPath, std::ios::binary);
    // The extra parentheses keep the compiler from reading this line as a function declaration.
    std::vector<uint8_t> contents((std::istreambuf_iterator<char>(probe)),
                                  std::istreambuf_iterator<char>());
    // The test only has meaning where the announced length exceeds the contents, which depends on
    // the system it runs on, so it is skipped elsewhere.
    if (stat(pszPath, &info) != 0 || !probe.is_open() ||
        static_cast<uint64_t>(info.st_size) <= contents.size())
        GTEST_SKIP() << pszPath << " does not announce more than it holds here";
    CDataBuffer buffer(pszPath, 2, true, 3, 64);
    ASSERT_EQ(buffer.m_nDataSize, static_cast<uint64_t>(info.st_size) + 2);
    // Starts behind the 2 prefix bytes, whose values are not checked here.
    for (uint64_t k = 2; k < buffer.m_nDataSize; ++k) {
        uint8_t bExpected = k - 2 < contents.size() ? contents[k - 2] : 0;
        ASSERT_EQ(buffer.m_pBuffer[BlockOffset(buffer, k)], bExpected) << "data byte " << k;
    }
}

// A file announcing 0 bytes that yields more: only the announced length is read, so the read
// cannot run past the block (the sanitizer runs would see it).
TEST_F(DataBufferFileTest, FileThatYieldsMoreThanItsLengthIsReadToItsLength) {
    // This file reports a length of 0 although reading it yields text, which the check below
    // confirms before the buffer is made.
    const char* pszPath = "/proc/self/status";
    struct stat info;
    if (stat(pszPath, &info) != 0 || info.st_size != 0)
        GTEST_SKIP() << pszPath;
    CDataBuffer buffer(pszPath, 3, true, QZR_H, QZR_S);
    EXPECT_EQ(buffer.m_nDataSize, 3u);
    // The 3 prefix bytes make up one slice, so the block is one gap and 3 bytes, 28 in all.
    EXPECT_EQ(buffer.m_nTotalSize, QZR_H + 3);
}

}  // namespace
