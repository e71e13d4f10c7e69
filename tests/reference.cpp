/*
 * Builds and decodes images with a byte-at-a-time reference of the format: a 32-bit state steps
 * once per byte, and each byte is XORed with a key folded from that state. The header from
 * make_header carries the seed in bytes 251, 89, 169 and 33, high byte to low, and both make_image
 * and reference_decode rebuild the state from those bytes. Both also keep a running sum of
 * little-endian 16-bit words of plain data, so an image built here decodes back to its binary with
 * code 0. Decoding stops at the first rule broken and returns its code with the bytes decoded so
 * far.
 */
#include "reference.hpp"

#include <random>
#include <stdexcept>

namespace test {

std::uint32_t reference_step(std::uint32_t s)
{
    // An odd state is XORed with the constant and gets its top bit set; an even state halves, so 6
    // gives 3, which then takes the odd rule.
    if (s % 2 == 1)
        return (s ^ 0x3652914AU) | 0x80000000U;
    return s / 2;
}

std::uint8_t reference_key(std::uint32_t s)
{
    // The key is the XOR of the state's four bytes, so 0x01020304 gives 1^2^3^4 = 4.
    return static_cast<std::uint8_t>((s & 0xFF) ^ ((s >> 8) & 0xFF) ^ ((s >> 16) & 0xFF) ^ (s >> 24));
}

void reference_scramble(std::span<std::uint8_t> data, std::uint32_t& state)
{
    for (auto& b : data) {
        b = static_cast<std::uint8_t>(b ^ reference_key(state));
        // The state steps after each byte, and it is passed by reference so that consecutive
        // blocks continue one stream.
        state = reference_step(state);
    }
}

bytes make_header(std::uint32_t seed)
{
    bytes h(header_bytes, 0);
    h[0] = 'K';
    h[1] = 'O';
    h[2] = 'L';
    h[3] = 'V';
    h[251] = static_cast<std::uint8_t>(seed >> 24);
    h[89] = static_cast<std::uint8_t>(seed >> 16);
    h[169] = static_cast<std::uint8_t>(seed >> 8);
    h[33] = static_cast<std::uint8_t>(seed);
    return h;
}

bytes make_image(const bytes& header, const bytes& binary)
{
    if (header.size() != header_bytes || binary.size() % block_bytes != 0)
        throw std::invalid_argument("make_image wants a header and whole blocks");
    std::uint32_t state = static_cast<std::uint32_t>(header[251] << 24 | header[89] << 16 | header[169] << 8 | header[33]);
    // The sum is never reset between blocks, so each record stores the low 16 bits of the total so
    // far.
    std::uint32_t sum = 0;
    bytes image = header;
    for (std::size_t at = 0; at < binary.size(); at += block_bytes) {
        bytes block(binary.begin() + static_cast<std::ptrdiff_t>(at),
                    binary.begin() + static_cast<std::ptrdiff_t>(at + block_bytes));
        for (std::size_t i = 0; i < block_bytes; i += 2)
            sum += static_cast<std::uint32_t>(block[i] + 256 * block[i + 1]);
        reference_scramble(block, state);
        image.insert(image.end(), block.begin(), block.end());
        image.push_back(static_cast<std::uint8_t>(sum & 0xFF));
        image.push_back(static_cast<std::uint8_t>((sum >> 8) & 0xFF));
    }
    return image;
}

bytes random_header(std::uint32_t seed, std::uint32_t fill)
{
    bytes h = make_header(seed);
    const bytes other = random_bytes(header_bytes, fill);
    // Only the magic and the four seed bytes keep make_header's values.
    for (std::size_t i = 4; i < header_bytes; ++i)
        if (i != 251 && i != 89 && i != 169 && i != 33)
            h[i] = other[i];
    return h;
}

bytes random_bytes(std::size_t n, std::uint32_t seed)
{
    std::mt19937 gen(seed);
    bytes out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(gen());
    return out;
}

bytes first(const bytes& b, std::size_t n)
{
    return bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

bytes concat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace test

namespace test {

decode_outcome reference_decode(std::span<const std::uint8_t> image)
{
    // Code -3 means the image is shorter than a header, and -4 means the magic is wrong.
    if (image.size() < header_bytes)
        return {-3, {}};
    if (image[0] != 'K' || image[1] != 'O' || image[2] != 'L' || image[3] != 'V')
        return {-4, {}};
    std::uint32_t state = static_cast<std::uint32_t>(image[251] << 24 | image[89] << 16 | image[169] << 8 | image[33]);
    std::uint32_t sum = 0;
    bytes output;
    for (std::size_t at = header_bytes; at < image.size(); at += record_bytes) {
        const std::size_t left = image.size() - at;
        // Code -5 means less than a whole block is left, -6 means the block is whole but its sum
        // bytes are missing, and -7 means the stored sum differs; for -6 and -7 the output
        // includes that block.
        if (left < block_bytes)
            return {-5, output};
        bytes block(image.begin() + static_cast<std::ptrdiff_t>(at),
                    image.begin() + static_cast<std::ptrdiff_t>(at + block_bytes));
        // XOR undoes itself, so the same scramble decodes, and the sum then runs over plain bytes
        // as in make_image.
        reference_scramble(block, state);
        for (std::size_t i = 0; i < block_bytes; i += 2)
            sum += static_cast<std::uint32_t>(block[i] + 256 * block[i + 1]);
        output.insert(output.end(), block.begin(), block.end());
        if (left < record_bytes)
            return {-6, output};
        if (image[at + block_bytes] + 256 * image[at + block_bytes + 1] != static_cast<int>(sum & 0xFFFF))
            return {-7, output};
    }
    // A header with nothing after it gives code 0 and an empty output.
    return {0, output};
}

}  // namespace test
