// A plain reference of the image format, one step per byte, straight from
// its rules, and an image builder on top of it. The codec is checked against
// these; they use nothing of it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace test {

using bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t header_bytes = 256;
inline constexpr std::size_t block_bytes = 4096;
inline constexpr std::size_t record_bytes = 4098;

// The register and key stream one byte at a time, straight from the rules;
// the codec is checked against these.
std::uint32_t reference_step(std::uint32_t s);
std::uint8_t reference_key(std::uint32_t s);
void reference_scramble(std::span<std::uint8_t> data, std::uint32_t& state);

// A header holding the magic, zeros, and `seed` in bytes 251, 89, 169, 33.
bytes make_header(std::uint32_t seed);
// The same with every other byte after the magic random, from `fill`: a
// header of some other tool's.
bytes random_header(std::uint32_t seed, std::uint32_t fill);
// The image of `binary` (whole blocks) under `header`, built with the reference.
bytes make_image(const bytes& header, const bytes& binary);
bytes random_bytes(std::size_t n, std::uint32_t seed);
bytes concat(std::initializer_list<bytes> parts);
// The first `n` bytes of `b`.
bytes first(const bytes& b, std::size_t n);

}  // namespace test

namespace test {

// What decoding `image` must give: the result code and the binary file's
// bytes, judged record by record from the format's rules.
struct decode_outcome {
    int code;
    bytes output;
};
decode_outcome reference_decode(std::span<const std::uint8_t> image);

}  // namespace test
