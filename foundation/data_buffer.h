#pragma once
// One command's data in a single block, cut into slices of at most m_nSliceSize bytes with a gap
// of m_nHeaderSize bytes in front of every slice, so that a slice with its gap is a finished
// packet. With m_bAutoDelete set, the transport given the buffer in Send owns it from then on.
// Not thread-safe: one owner at a time.

#include <cstdint>
#include <stdexcept>
#include <string>

// Raised by the file constructor when the file cannot be opened or read, or is too large for
// the buffer's 32-bit sizes. what() gives the path and the reason.
class CFileError : public std::runtime_error {
public:
    CFileError(const std::string& strPath, const std::string& strReason)
        : std::runtime_error(strPath + ": " + strReason),
          m_strPath(strPath),
          m_strReason(strReason) {}
    const std::string m_strPath;
    const std::string m_strReason;
};

class CDataBuffer {
public:
    // nSliceSize must be greater than 0. Throws std::length_error when the block's size does not
    // fit 32 bits, std::bad_alloc when it cannot be allocated.
    CDataBuffer(uint32_t nDataSize, bool bAutoDelete, uint32_t nHeaderSize, uint32_t nSliceSize);
    // Reads the named regular file whole behind nPrefix reserved data bytes; throws CFileError.
    // Only the length found at opening is read; bytes of a file that shrank meanwhile are 0.
    CDataBuffer(const std::string& strFileName, uint32_t nPrefix, bool bAutoDelete,
                uint32_t nHeaderSize, uint32_t nSliceSize);
    virtual ~CDataBuffer();
    CDataBuffer(const CDataBuffer&) = delete;
    CDataBuffer& operator=(const CDataBuffer&) = delete;

    // Copies nHeaderSize bytes into the gap of slice nSlice; false (nothing written) when the
    // slice does not exist. Slice 0 always exists.
    bool SetHeader(const void* pHeader, uint32_t nSlice);
    // Writes at data offset nOffset, or at the current position when nOffset < 0, across gaps.
    bool Write(const void* pSource, uint32_t nCount, bool bAdvance, int64_t nOffset);
    bool PutByte(uint8_t bValue, bool bAdvance, int64_t nOffset);

    uint32_t SliceCount() const;
    // Total block size for the given layout; false when it does not fit 32 bits or the slice
    // size is 0.
    static bool ComputeTotalSize(uint64_t nDataSize, uint32_t nHeaderSize, uint32_t nSliceSize,
                                 uint32_t* pTotal);

    bool m_bAutoDelete;
    uint32_t m_nHeaderSize;
    uint32_t m_nDataSize;
    uint32_t m_nSliceSize;
    uint32_t m_nTotalSize;
    uint8_t* m_pBuffer;
    uint8_t* m_pCurrent;

private:
    void Allocate();
    uint64_t Period() const { return uint64_t{m_nHeaderSize} + m_nSliceSize; }
    // Block offset of the current position, moved out of a gap onto the data that follows.
    uint64_t CurrentDataPosition() const;
    uint64_t DataPosition(uint64_t nOffset) const;
};
