// Byte scans the tools run over every byte they read: a four-byte pattern
// looked for, bytes that should all be one value, and the bytes where two
// records differ. Where the processor
// compares 32 bytes at once, they do; the result is the same either way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace rom::scan {

// The first place in [from, to) where `pattern` lies wholly, or nullptr.
const std::uint8_t* find4(const std::uint8_t* from, const std::uint8_t* to, const std::array<std::uint8_t, 4>& pattern);

// Whether all n bytes at `from` are `value` (true for none).
bool all_equal(const std::uint8_t* from, std::size_t n, std::uint8_t value);

// The offsets in [0, n) where `a` and `b` differ, in order, into `at`,
// which has room for `room`; returns how many, or room + 1 where there are
// more (then `at` holds the first `room`).
std::size_t differing_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, std::uint16_t* at, std::size_t room);

// The same, a byte or a word at a time, as any processor runs them; the
// two above run these where they cannot compare 32 bytes at once.
const std::uint8_t* find4_portable(const std::uint8_t* from, const std::uint8_t* to, const std::array<std::uint8_t, 4>& pattern);
bool all_equal_portable(const std::uint8_t* from, std::size_t n, std::uint8_t value);
std::size_t differing_bytes_portable(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, std::uint16_t* at, std::size_t room);

}  // namespace rom::scan
