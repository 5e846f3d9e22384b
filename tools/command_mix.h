#pragma once
// The sizes of the commands that the soak and scale runs send, drawn from one mix.

#include <cstdint>
#include <random>

// Full packets of the engine's default size, by which the mix is cut.
constexpr uint32_t MIX_PACKET_DATA = 65400;

// Mostly small commands: 60 % of 0 to 2,000 bytes, 25 % of up to three full packets, 14 % of up
// to 400,000 bytes and one in a hundred of one to four MiB; without bMiB, the others alone, in
// the same proportions. Takes two draws from random.
uint32_t MixedCommandSize(std::mt19937& random, bool bMiB = true);
