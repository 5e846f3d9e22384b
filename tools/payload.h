#pragma once
// Deterministic command contents for tests, soak runs and benchmarks: the bytes of a command are
// a function of a key and the size, so a receiver can check a delivery byte for byte without
// keeping a copy of what was sent. Pure functions; safe from any thread.

#include <cstddef>
#include <cstdint>

class CDataBuffer;

// Writes the nBytes of key nKey to pData.
void FillPayload(uint8_t* pData, size_t nBytes, uint64_t nKey);
// True when pData holds exactly the nBytes of key nKey.
bool MatchesPayload(const uint8_t* pData, size_t nBytes, uint64_t nKey);
// A 64-bit hash of the nBytes at pData, by which reports name a command's contents.
uint64_t DataHash(const uint8_t* pData, size_t nBytes);
// DataHash of the nBytes of key nKey, computed without making them.
uint64_t PayloadHash(size_t nBytes, uint64_t nKey);
// A buffer laid out for QZR (25-byte gaps, nSliceSize slices) holding the bytes of nKey. The
// caller owns it; with bAutoDelete the transport it is handed to does.
CDataBuffer* MakePayloadBuffer(uint32_t nBytes, uint64_t nKey, bool bAutoDelete,
                               uint32_t nSliceSize = 65400);
