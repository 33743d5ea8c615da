#pragma once
// Key bytes that must not repeat: the operating system's random source, and
// when that fails, bytes made of the time, the process id and a counter.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace pmf::util {

using KeyBytes = std::array<std::uint8_t, 16>;

// Fills `out` from getrandom, else from /dev/urandom; false when neither
// gives every byte.
bool os_random_fill(std::span<std::uint8_t> out);

// Where fresh_key_bytes takes its randomness (tests pass a failing one).
using RandomFill = std::function<bool(std::span<std::uint8_t>)>;

// 16 bytes from `fill`; when it fails: bytes 0-7 the Unix time in ns, 8-11
// the process id, 12-15 the low 32 bits of a counter of this path, all
// little-endian.
KeyBytes fresh_key_bytes(const RandomFill& fill = os_random_fill);

}  // namespace pmf::util
