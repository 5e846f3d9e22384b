#pragma once
// Draws from the system's cryptographic source, for values a stranger must not be able to guess
// (the first ids of the engine's numberings). Safe to call from several threads.

#include <cstdint>

namespace platform {

uint32_t SecureRandom();  // any 32-bit value, each as likely as the others

}  // namespace platform
