#include "image_codec.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

namespace rom {
namespace {

// Printable text that fills the whole header, magic first. The seed bytes
// lie inside the text, so every image the encoder writes has the same seed.
constexpr std::string_view header_text =
    "KOLV Varnix ROM image: 256-byte header, then records of 4096 scrambled "
    "bytes and a 16-bit running checksum. Made by romencode, Varnix ROM image "
    "encoder v2.0. Credits: the Varnix firmware community, who described the "
    "format, and the romtools authors. Thanks";

static_assert(header_text.size() == header_size);
static_assert(std::all_of(header_text.begin(), header_text.end(),
                          [](char c) { return c >= 0x20 && c <= 0x7E; }));

constexpr std::array<std::uint8_t, header_size> make_encoder_header()
{
    std::array<std::uint8_t, header_size> h{};
    for (std::size_t i = 0; i < header_size; ++i)
        h[i] = static_cast<std::uint8_t>(header_text[i]);
    return h;
}

constexpr std::array<std::uint8_t, header_size> fixed_header = make_encoder_header();

}  // namespace

bool has_magic(header_view header)
{
    return std::equal(magic.begin(), magic.end(), header.begin());
}

std::uint32_t seed_from_header(header_view header)
{
    std::uint32_t seed = 0;
    for (std::size_t offset : seed_offsets)
        seed = (seed << 8) | header[offset];
    return seed;
}

header_view encoder_header()
{
    return fixed_header;
}

bool is_encoder_header(header_view header)
{
    return std::ranges::equal(header, fixed_header);
}

// The register settles fast. An even state shifts right until it is odd (at
// most 31 steps); an odd state s steps to v = (s ^ feedback) | top_bit, which
// is odd again because the feedback has bit 0 clear, and from v on the
// register alternates between v and v ^ feedback. Zero stays zero. Once
// settled, the key stream is two bytes repeating, and an even number of steps
// leaves the state where it was.
namespace {

bool settled(std::uint32_t s)
{
    return step(step(s)) == s;
}

// The key stream of a settled state as a little-endian 32-bit word.
std::uint32_t settled_key_word(std::uint32_t s)
{
    const std::uint32_t pair = key_byte(s) | (std::uint32_t{key_byte(step(s))} << 8);
    return pair | (pair << 16);
}

std::uint32_t load_le32(const std::uint8_t* p)
{
    std::uint32_t v;
    if constexpr (std::endian::native == std::endian::little)
        std::memcpy(&v, p, 4);
    else
        v = p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
    return v;
}

void store_le32(std::uint8_t* p, std::uint32_t v)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 4);
    } else {
        for (int b = 0; b < 4; ++b)
            p[b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
}

// The loops that touch every byte, four bytes at a time, compiled twice where
// the toolchain can choose a version at load time: for AVX2, which doubles
// their width, and for the baseline processor. (GCC on ELF systems; clang
// does not clone templates, and other systems have no load-time choice.)
#if defined(__x86_64__) && defined(__ELF__) && !defined(__clang__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define ROM_WIDE_LOOP __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef ROM_WIDE_LOOP
#define ROM_WIDE_LOOP
#endif

enum class pass { scramble, sum, sum_then_scramble, scramble_then_sum };

// One pass over `n` bytes (a multiple of 4) from `in` to `out`: XORs the
// little-endian `key` into every 4-byte word and/or sums the 16-bit words,
// before or after the XOR. Returns the sum modulo 2^32 (0 for a plain
// scramble). In place, `out` is read and written and `in` is not used: the
// loop then needs no check whether the two overlap.
template <pass what, bool in_place>
ROM_WIDE_LOOP std::uint32_t block_pass(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::uint32_t key)
{
    const std::uint8_t* from = in_place ? out : in;
    // Each 32-bit word summed whole counts its high 16 bits 65536 times;
    // the high halves summed apart take that out again, one operation fewer
    // per word than masking out the low halves.
    std::uint32_t words = 0, high = 0;
    for (std::size_t i = 0; i < n; i += 4) {
        std::uint32_t word = load_le32(from + i);
        if constexpr (what == pass::sum || what == pass::sum_then_scramble) {
            words += word;
            high += word >> 16;
        }
        if constexpr (what != pass::sum) {
            word ^= key;
            store_le32(out + i, word);
        }
        if constexpr (what == pass::scramble_then_sum) {
            words += word;
            high += word >> 16;
        }
    }
    return words - (high << 16) + high;
}

void copy_block(block_view in, block_span out)
{
    if (in.data() != out.data())
        std::ranges::copy(in, out.begin());
}

// A whole block from `in` to `out`, which may be the same bytes.
template <pass what>
std::uint32_t block_pass(block_view in, block_span out, std::uint32_t key)
{
    if (in.data() == out.data())
        return block_pass<what, true>(nullptr, out.data(), block_size, key);
    return block_pass<what, false>(in.data(), out.data(), block_size, key);
}

}  // namespace

void scramble_block(block_span block, std::uint32_t& state)
{
    std::uint32_t s = state;
    std::size_t i = 0;
    for (; i < block_size && (!settled(s) || i % 4 != 0); ++i) {
        block[i] ^= key_byte(s);
        s = step(s);
    }
    if (i < block_size)  // an even count of steps
        block_pass<pass::scramble, true>(nullptr, &block[i], block_size - i, settled_key_word(s));
    state = s;
}

void add_block_to_checksum(block_view block, std::uint32_t& sum)
{
    sum += block_pass<pass::sum, false>(block.data(), nullptr, block_size, 0);
}

void encode_block(block_view in, block_span out, std::uint32_t& state, std::uint32_t& sum)
{
    if (!settled(state)) {  // the first bytes of a file, a step at a time
        add_block_to_checksum(in, sum);
        copy_block(in, out);
        scramble_block(out, state);
        return;
    }
    sum += block_pass<pass::sum_then_scramble>(in, out, settled_key_word(state));
}

void decode_block(block_view in, block_span out, std::uint32_t& state, std::uint32_t& sum)
{
    if (!settled(state)) {
        copy_block(in, out);
        scramble_block(out, state);
        add_block_to_checksum(out, sum);
        return;
    }
    sum += block_pass<pass::scramble_then_sum>(in, out, settled_key_word(state));
}

}  // namespace rom
