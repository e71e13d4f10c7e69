// The block routines against the one-step-per-byte reference, for any seed
// and any number of consecutive blocks.
#include <cstdio>
#include <cstdlib>

#include "codec/image_codec.hpp"
#include "reference.hpp"

// Input bytes pick a seed, a block count and the plain content, and each block routine must match
// the one-step-per-byte reference exactly.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Four seed bytes and one count byte come first, so shorter input is skipped.
    if (size < 5)
        return 0;
    // The seed is big-endian: bytes 01 02 03 04 give 0x01020304.
    const std::uint32_t seed = static_cast<std::uint32_t>(data[0] << 24 | data[1] << 16 | data[2] << 8 | data[3]);
    // One to four blocks, so that state carried from block to block is checked too.
    const std::size_t blocks = 1 + data[4] % 4;
    test::bytes plain(blocks * rom::block_size);
    // The remaining bytes repeat cyclically to fill every block; with none left, the blocks are
    // all zero.
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = size > 5 ? data[5 + i % (size - 5)] : 0;

    test::bytes scrambled = plain, encoded = plain, reference = plain;
    std::uint32_t s_state = seed, e_state = seed, d_state = seed, r_state = seed;
    std::uint32_t e_sum = 0, d_sum = 0, r_sum = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t at = b * rom::block_size;
        // Adds each little-endian 16-bit word of the plain block: bytes 0x34, 0x12 add 0x1234.
        for (std::size_t i = 0; i < rom::block_size; i += 2)
            r_sum += static_cast<std::uint32_t>(plain[at + i] + 256 * plain[at + i + 1]);
        test::reference_scramble(std::span(reference).subspan(at, rom::block_size), r_state);
        rom::scramble_block(rom::block_span(scrambled.data() + at, rom::block_size), s_state);
        rom::encode_block(rom::block_view(plain.data() + at, rom::block_size),
                          rom::block_span(encoded.data() + at, rom::block_size), e_state, e_sum);
        // Checked after each block, so a drift shows at the block where it starts.
        if (s_state != r_state || e_state != r_state || e_sum != r_sum)
            std::abort();
    }
    if (scrambled != reference || encoded != reference)
        std::abort();

    test::bytes decoded = reference;
    for (std::size_t b = 0; b < blocks; ++b) {
        const rom::block_span block(decoded.data() + b * rom::block_size, rom::block_size);
        // Decodes in place, with the same span as input and output.
        rom::decode_block(block, block, d_state, d_sum);
    }
    if (decoded != plain || d_state != r_state || d_sum != r_sum)
        std::abort();
    return 0;
}
