#include "image_codec.hpp"

#include <algorithm>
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

void scramble_block(block_span block, std::uint32_t& state)
{
    std::uint32_t s = state;
    for (std::uint8_t& byte : block) {
        byte ^= key_byte(s);
        s = step(s);
    }
    state = s;
}

void add_block_to_checksum(block_view block, std::uint32_t& sum)
{
    std::uint32_t s = sum;
    for (std::size_t i = 0; i < block_size; i += 2)
        s += static_cast<std::uint32_t>(block[i]) | (static_cast<std::uint32_t>(block[i + 1]) << 8);
    sum = s;
}

}  // namespace rom
