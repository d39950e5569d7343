// Randomness: the operating system's source for entropy that must come from it directly, and
// OpenSSL's generator (seeded by the system) for salts, nonces and choices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ln::crypto {

//! Fills `out` from the operating system's random source (getrandom / BCryptGenRandom).
//! Aborts the process if the system cannot deliver: no input can cause that.
void os_random_bytes(std::span<std::uint8_t> out);

//! Fills `out` from OpenSSL's cryptographically secure generator.
void secure_random_bytes(std::span<std::uint8_t> out);

//! A uniformly chosen value in [0, bound] from the secure generator (no modulo bias).
std::uint64_t secure_uniform_at_most(std::uint64_t bound);

}  // namespace ln::crypto
