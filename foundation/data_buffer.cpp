/*
 * Lays out one command's data in a single block of alternating gaps and slices, and turns data
 * offsets into block positions that step over the gaps. Both constructors size the block through
 * ComputeTotalSize before calling Allocate; the file one then reads straight into the slices.
 * Write and PutByte go to a given offset or to m_pCurrent, while SetHeader fills gaps without
 * moving it. Positions are computed in 64 bits although the sizes are held in 32, and one at or
 * beyond m_nTotalSize means there is no room.
 */
#include "qzr/foundation/data_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

namespace {

// The system's text for an error code; unlike strerror, safe on any thread.
std::string Reason(int nError) {
    return std::generic_category().message(nError);
}

constexpr uint64_t MAX_SIZE = std::numeric_limits<uint32_t>::max();

// Closes the descriptor on every path out of the file constructor.
class CFileDescriptor {
public:
    explicit CFileDescriptor(int fd) : m_fd(fd) {}
    ~CFileDescriptor() {
        if (m_fd >= 0)
            close(m_fd);
    }
    CFileDescriptor(const CFileDescriptor&) = delete;
    CFileDescriptor& operator=(const CFileDescriptor&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

}  // namespace

bool CDataBuffer::ComputeTotalSize(uint64_t nDataSize, uint32_t nHeaderSize, uint32_t nSliceSize,
                                   uint32_t* pTotal) {
    // Checked before computing, so that no product can wrap 64 bits either.
    if (nSliceSize == 0 || nDataSize > MAX_SIZE)
        return false;
    uint64_t nPeriod = uint64_t{nHeaderSize} + nSliceSize;
    // A full slice counts a whole period, a partial last one its gap and its own bytes: 10 data
    // bytes with gaps of 4 and slices of 4 give 2 * 8 + 4 + 2 = 22.
    uint64_t nTotal = (nDataSize / nSliceSize) * nPeriod;
    if (nDataSize % nSliceSize != 0)
        nTotal += nHeaderSize + nDataSize % nSliceSize;
    // Empty data still takes one gap, so that a command without data has room for its header.
    if (nDataSize == 0)
        nTotal = nHeaderSize;
    if (nTotal > MAX_SIZE)
        return false;
    *pTotal = static_cast<uint32_t>(nTotal);
    return true;
}

CDataBuffer::CDataBuffer(uint32_t nDataSize, bool bAutoDelete, uint32_t nHeaderSize,
                         uint32_t nSliceSize)
    : m_bAutoDelete(bAutoDelete),
      m_nHeaderSize(nHeaderSize),
      m_nDataSize(nDataSize),
      m_nSliceSize(nSliceSize),
      m_nTotalSize(0),
      m_pBuffer(nullptr),
      m_pCurrent(nullptr) {
    if (nSliceSize == 0)
        throw std::invalid_argument("slice size must be greater than 0");
    if (!ComputeTotalSize(nDataSize, nHeaderSize, nSliceSize, &m_nTotalSize))
        throw std::length_error("data buffer larger than 4 GiB");
    Allocate();
}

CDataBuffer::CDataBuffer(const std::string& strFileName, uint32_t nPrefix, bool bAutoDelete,
                         uint32_t nHeaderSize, uint32_t nSliceSize)
    : m_bAutoDelete(bAutoDelete),
      m_nHeaderSize(nHeaderSize),
      m_nDataSize(0),
      m_nSliceSize(nSliceSize),
      m_nTotalSize(0),
      m_pBuffer(nullptr),
      m_pCurrent(nullptr) {
    if (nSliceSize == 0)
        throw std::invalid_argument("slice size must be greater than 0");
    // O_NONBLOCK: opening a pipe with no writer must not hang; it is refused below, and
    // reading a regular file never blocks anyway.
    CFileDescriptor file(open(strFileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.Get() < 0)
        throw CFileError(strFileName, Reason(errno));
    struct stat info;
    if (fstat(file.Get(), &info) != 0)
        throw CFileError(strFileName, Reason(errno));
    if (!S_ISREG(info.st_mode))
        throw CFileError(strFileName, "not a regular file");
    uint64_t nFileSize = static_cast<uint64_t>(info.st_size);
    if (!ComputeTotalSize(nPrefix + nFileSize, nHeaderSize, nSliceSize, &m_nTotalSize))
        throw CFileError(strFileName, "file too large for one command (4 GiB at most)");
    m_nDataSize = static_cast<uint32_t>(nPrefix + nFileSize);
    Allocate();

    uint64_t nPeriod = Period();
    uint64_t nSkip = nPrefix;
    uint64_t nPosition = 0;
    // Finds where the file's first byte goes. With gap 4, slice 4 and nPrefix 6, one period is
    // skipped and nPosition becomes 8 + 4 + 2 = 14. A prefix that exactly fills a slice stays in
    // it: the first round below then wants 0 bytes and merely steps over the next gap.
    while (nSkip > nSliceSize) {
        nSkip -= nSliceSize;
        nPosition += nPeriod;
    }
    nPosition += nHeaderSize + nSkip;
    // Only the length found at open is read, so a file that grows meanwhile cannot overrun.
    uint64_t nLeft = nFileSize;
    while (nLeft > 0) {
        size_t nWant = static_cast<size_t>(std::min<uint64_t>(nSliceSize - nSkip, nLeft));
        size_t nGot = 0;
        while (nGot < nWant) {
            ssize_t n = read(file.Get(), m_pBuffer + nPosition + nGot, nWant - nGot);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                // Saved first, as delete[] may change errno. The block is freed here because the
                // destructor does not run for an object whose constructor throws.
                int nError = errno;
                delete[] m_pBuffer;
                throw CFileError(strFileName, Reason(nError));
            }
            if (n == 0) {
                // The file shrank: clear what was not read, so that no stale heap bytes
                // ever leave in a packet.
                uint64_t nEnd = nPosition + nGot;
                std::memset(m_pBuffer + nEnd, 0, m_nTotalSize - nEnd);
                return;
            }
            nGot += static_cast<size_t>(n);
        }
        nPosition += nGot + nHeaderSize;
        nLeft -= nGot;
        nSkip = 0;
    }
}

CDataBuffer::~CDataBuffer() {
    delete[] m_pBuffer;
}

void CDataBuffer::Allocate() {
    m_pBuffer = new uint8_t[m_nTotalSize ? m_nTotalSize : 1];
    m_pCurrent = m_pBuffer + std::min(m_nHeaderSize, m_nTotalSize);
}

uint32_t CDataBuffer::SliceCount() const {
    // Rounds up without adding to m_nDataSize first, which could wrap 32 bits: 10 bytes in slices
    // of 4 make 3. Empty data gives 0.
    return m_nDataSize / m_nSliceSize + (m_nDataSize % m_nSliceSize != 0 ? 1 : 0);
}

bool CDataBuffer::SetHeader(const void* pHeader, uint32_t nSlice) {
    uint32_t nSlices = SliceCount();
    // For empty data SliceCount gives 0 while the block still has the gap of slice 0, hence the
    // lower limit of 1.
    if (nSlice >= std::max<uint32_t>(nSlices, 1))
        return false;
    if (m_nHeaderSize != 0)
        std::memcpy(m_pBuffer + nSlice * Period(), pHeader, m_nHeaderSize);
    return true;
}

uint64_t CDataBuffer::DataPosition(uint64_t nOffset) const {
    if (nOffset >= m_nDataSize)
        return m_nTotalSize;  // past the data: outside the block
    // With gap 4 and slice 4, offset 5 lies in slice 1, at 1 * 8 + 4 + 1 = 13.
    return (nOffset / m_nSliceSize) * Period() + m_nHeaderSize + nOffset % m_nSliceSize;
}

uint64_t CDataBuffer::CurrentDataPosition() const {
    uint64_t nPosition = static_cast<uint64_t>(m_pCurrent - m_pBuffer);
    // PutByte on the last byte of a slice leaves m_pCurrent on the next gap: with gap 4 and slice
    // 4, position 8 becomes 12. At the end of the block the result is m_nTotalSize or more, which
    // the callers refuse.
    if (nPosition % Period() < m_nHeaderSize)
        nPosition = nPosition / Period() * Period() + m_nHeaderSize;
    return nPosition;
}

// Copies in chunks that stop at the end of a slice. When the data do not fit, the part that does
// stays written, the result is false and m_pCurrent keeps its place.
bool CDataBuffer::Write(const void* pSource, uint32_t nCount, bool bAdvance, int64_t nOffset) {
    uint64_t nPosition =
        nOffset >= 0 ? DataPosition(static_cast<uint64_t>(nOffset)) : CurrentDataPosition();
    uint64_t nRoom = Period() - nPosition % Period();
    if (nCount == 0)
        return true;
    const auto* pFrom = static_cast<const uint8_t*>(pSource);
    uint64_t nLeft = nCount;
    while (nLeft > 0) {
        if (nPosition >= m_nTotalSize)
            return false;
        uint64_t nChunk = std::min(nLeft, nRoom);
        bool bFailed = nPosition + nChunk > m_nTotalSize;
        if (bFailed)
            nChunk = m_nTotalSize - nPosition;
        std::memcpy(m_pBuffer + nPosition, pFrom, nChunk);
        pFrom += nChunk;
        nPosition += nChunk;
        nLeft -= nChunk;
        if (bFailed)
            return false;
        if (nPosition % Period() == 0 && nPosition < m_nTotalSize)
            nPosition += m_nHeaderSize;
        nRoom = m_nSliceSize;
    }
    if (bAdvance)
        m_pCurrent = m_pBuffer + std::min<uint64_t>(nPosition, m_nTotalSize);
    return true;
}

bool CDataBuffer::PutByte(uint8_t bValue, bool bAdvance, int64_t nOffset) {
    uint64_t nPosition =
        nOffset >= 0 ? DataPosition(static_cast<uint64_t>(nOffset)) : CurrentDataPosition();
    if (nPosition >= m_nTotalSize)
        return false;
    m_pBuffer[nPosition] = bValue;
    if (bAdvance)
        m_pCurrent = m_pBuffer + nPosition + 1;
    return true;
}
