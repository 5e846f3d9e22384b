#pragma once
// Buffers and helpers shared by the transport tests.

#include <cstdint>
#include <vector>

#include "qzr/foundation/data_buffer.h"
#include "tools/payload.h"

// The bytes of key nKey, as a command's data.
inline std::vector<uint8_t> PayloadBytes(size_t nBytes, uint64_t nKey) {
    std::vector<uint8_t> bytes(nBytes);
    FillPayload(bytes.data(), nBytes, nKey);
    return bytes;
}

// A buffer laid out as the program builds them for TCP and UDP: no header gaps, so the block is
// exactly the data. It sets *pbDeleted when it is destroyed, which shows whether a transport
// deleted a buffer it owned.
class CWatchedBuffer : public CDataBuffer {
public:
    CWatchedBuffer(const std::vector<uint8_t>& bytes, bool bAutoDelete, bool* pbDeleted = nullptr)
        : CDataBuffer(static_cast<uint32_t>(bytes.size()), bAutoDelete, 0, 65400),
          m_pbDeleted(pbDeleted) {
        Write(bytes.data(), static_cast<uint32_t>(bytes.size()), true, -1);
    }
    ~CWatchedBuffer() override {
        if (m_pbDeleted)
            *m_pbDeleted = true;
    }

private:
    bool* m_pbDeleted;
};

// An auto-delete buffer of the given bytes, for Send.
inline CDataBuffer* MakeBuffer(const std::vector<uint8_t>& bytes) {
    return new CWatchedBuffer(bytes, true);
}
