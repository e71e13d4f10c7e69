// The ROM image codec: header, seed, block scrambler and running checksum.
//
// A ROM image is a 256-byte header followed by records of 4096 scrambled
// data bytes and a 2-byte little-endian checksum. Everything here is a pure
// function over caller-owned buffers and values: no I/O, no state, no heap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace rom {

inline constexpr std::size_t header_size = 256;
inline constexpr std::size_t block_size = 4096;
inline constexpr std::size_t checksum_size = 2;
inline constexpr std::size_t record_size = block_size + checksum_size;

// A progress dot is printed after blocks 0, 10, 20, ...
inline constexpr std::uint32_t dot_interval = 10;

inline constexpr std::array<std::uint8_t, 4> magic = {'K', 'O', 'L', 'V'};

// Offsets of the seed bytes in the header, from most to least significant.
inline constexpr std::array<std::size_t, 4> seed_offsets = {251, 89, 169, 33};

// XORed into an odd register state (bit 0 of it is clear, so an odd state
// stays odd).
inline constexpr std::uint32_t feedback = 0x3652914A;
inline constexpr std::uint32_t top_bit = 0x80000000;

using header_view = std::span<const std::uint8_t, header_size>;
using block_view = std::span<const std::uint8_t, block_size>;
using block_span = std::span<std::uint8_t, block_size>;

// True when the first four bytes are the magic; nothing else is looked at.
bool has_magic(header_view header);

// The scrambler's starting value, from header bytes 251, 89, 169 and 33.
std::uint32_t seed_from_header(header_view header);

// The fixed header that every image written by the encoder starts with,
// unless it is given another.
header_view encoder_header();

// True when `header` is the encoder's fixed header, byte for byte.
bool is_encoder_header(header_view header);

// The byte XORed into the data byte at the current register state.
constexpr std::uint8_t key_byte(std::uint32_t s)
{
    return static_cast<std::uint8_t>(s ^ (s >> 8) ^ (s >> 16) ^ (s >> 24));
}

// The register's next state.
constexpr std::uint32_t step(std::uint32_t s)
{
    return (s & 1U) ? ((s ^ feedback) | top_bit) : (s >> 1);
}

// XORs the key stream into the block in place and leaves `state` advanced by
// one step per byte. The same call scrambles and descrambles.
void scramble_block(block_span block, std::uint32_t& state);

// Adds the block's 2048 little-endian 16-bit words to `sum`, wrapping.
void add_block_to_checksum(block_view block, std::uint32_t& sum);

// One block of the encoder's work, in one pass: adds the plain block `in` to
// `sum`, then writes it scrambled to `out`, as add_block_to_checksum and
// scramble_block would. `out` may be `in` itself, apart from it, or start
// before it in the same buffer: each byte is read before it is overwritten.
void encode_block(block_view in, block_span out, std::uint32_t& state, std::uint32_t& sum);

// One block of the decoder's work, in one pass: writes the block `in`
// descrambled to `out`, then adds the plain data to `sum`, as scramble_block
// and add_block_to_checksum would. `out` may be `in` itself, apart from it,
// or start before it in the same buffer.
void decode_block(block_view in, block_span out, std::uint32_t& state, std::uint32_t& sum);

// The 16 bits of the running sum that are stored after a record.
constexpr std::uint16_t stored_checksum(std::uint32_t sum)
{
    return static_cast<std::uint16_t>(sum & 0xFFFFU);
}

// The two checksum bytes after a block hold the stored value low byte first.
constexpr std::uint16_t load_checksum(std::span<const std::uint8_t, checksum_size> bytes)
{
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

constexpr void store_checksum(std::uint16_t value, std::span<std::uint8_t, checksum_size> bytes)
{
    bytes[0] = static_cast<std::uint8_t>(value & 0xFFU);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace rom
