#pragma once
// What the tests of hostile traffic share: source addresses for floods from many hosts, and the
// allowances that resident-memory bounds make for sanitizers.

#include <cstdint>

#include "qzr/foundation/net_address.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HOSTILE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HOSTILE_SANITIZED 1
#endif
#endif
#ifdef HOSTILE_SANITIZED
// Sanitizers shadow the memory the program touches, which multiplies every figure, and
// AddressSanitizer holds up to 256 MiB of freed blocks back, with their shadow besides: a flood
// that churns memory fills that quarantine whatever the engine keeps.
constexpr uint64_t SANITIZER_FACTOR = 4;
constexpr uint64_t SANITIZER_KIB = 512 * 1024;
#else
constexpr uint64_t SANITIZER_FACTOR = 1;
constexpr uint64_t SANITIZER_KIB = 0;
#endif

// Source addresses outside every test address group (whose second and third bytes are 1 to
// 254), so that the engine's confirmations to them reach no other test.
inline NetAddress FloodSource(uint32_t i) {
    return NetAddress(127, (i / 254) % 2 == 0 ? 255 : 0, static_cast<uint8_t>(1 + (i / 508) % 254),
                      static_cast<uint8_t>(1 + i % 254));
}
