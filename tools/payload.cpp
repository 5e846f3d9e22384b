#include "tools/payload.h"

#include <cstring>
#include <memory>

#include "qzr/foundation/data_buffer.h"
#include "qzr/qzr_header.h"

namespace {

// One 64-bit word of the stream per 8 bytes: a position-keyed mix, so any slice can be made or
// checked on its own.
uint64_t PayloadWord(uint64_t nKey, uint64_t nIndex) {
    uint64_t x = nKey * 0x9E3779B97F4A7C15ull + nIndex * 0xD1B54A32D192ED03ull + 1;
    x ^= x >> 31;
    x *= 0x7FB5D329728EA185ull;
    x ^= x >> 27;
    x *= 0x81DADEF4BC2DD44Dull;
    x ^= x >> 33;
    return x;
}

// The hash takes the data as 8-byte words in memory order, the last one filled up with zeros.
uint64_t HashWord(uint64_t nHash, uint64_t nWord) {
    nHash ^= nWord * 0x9E3779B97F4A7C15ull;
    nHash = (nHash << 29 | nHash >> 35) * 0xBF58476D1CE4E5B9ull;
    return nHash;
}

uint64_t FinishHash(uint64_t nHash, size_t nBytes) {
    uint64_t x = nHash ^ static_cast<uint64_t>(nBytes);
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return x;
}

}  // namespace

void FillPayload(uint8_t* pData, size_t nBytes, uint64_t nKey) {
    for (size_t i = 0; i < nBytes; i += 8) {
        uint64_t nWord = PayloadWord(nKey, i / 8);
        size_t nTake = nBytes - i < 8 ? nBytes - i : 8;
        std::memcpy(pData + i, &nWord, nTake);
    }
}

bool MatchesPayload(const uint8_t* pData, size_t nBytes, uint64_t nKey) {
    for (size_t i = 0; i < nBytes; i += 8) {
        uint64_t nWord = PayloadWord(nKey, i / 8);
        size_t nTake = nBytes - i < 8 ? nBytes - i : 8;
        if (std::memcmp(pData + i, &nWord, nTake) != 0)
            return false;
    }
    return true;
}

uint64_t DataHash(const uint8_t* pData, size_t nBytes) {
    uint64_t nHash = 0;
    for (size_t i = 0; i < nBytes; i += 8) {
        uint64_t nWord = 0;
        std::memcpy(&nWord, pData + i, nBytes - i < 8 ? nBytes - i : 8);
        nHash = HashWord(nHash, nWord);
    }
    return FinishHash(nHash, nBytes);
}

uint64_t PayloadHash(size_t nBytes, uint64_t nKey) {
    uint64_t nHash = 0;
    for (size_t i = 0; i < nBytes; i += 8) {
        uint64_t nWord = PayloadWord(nKey, i / 8);
        if (nBytes - i < 8) {
            // Only the bytes FillPayload writes of it, as DataHash reads them.
            uint64_t nPart = 0;
            std::memcpy(&nPart, &nWord, nBytes - i);
            nWord = nPart;
        }
        nHash = HashWord(nHash, nWord);
    }
    return FinishHash(nHash, nBytes);
}

CDataBuffer* MakePayloadBuffer(uint32_t nBytes, uint64_t nKey, bool bAutoDelete,
                               uint32_t nSliceSize) {
    auto pBuffer = std::make_unique<CDataBuffer>(nBytes, bAutoDelete, QZR_HEADER_SIZE, nSliceSize);
    constexpr uint32_t CHUNK = 1 << 16;
    uint8_t chunk[CHUNK];
    for (uint32_t nOffset = 0; nOffset < nBytes; nOffset += CHUNK) {
        uint32_t nTake = nBytes - nOffset < CHUNK ? nBytes - nOffset : CHUNK;
        // The stream is keyed by 8-byte position and CHUNK is a multiple of 8.
        for (uint32_t i = 0; i < nTake; i += 8) {
            uint64_t nWord = PayloadWord(nKey, (uint64_t{nOffset} + i) / 8);
            std::memcpy(chunk + i, &nWord, nTake - i < 8 ? nTake - i : 8);
        }
        pBuffer->Write(chunk, nTake, false, nOffset);
    }
    return pBuffer.release();
}
