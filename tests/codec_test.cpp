/*
 * Tests the image codec's pieces: reading the magic and seed from a header, the scrambler's
 * register step and key stream, the running block checksum, and the block routines that scramble,
 * encode and decode. The scrambler tests pass the register by reference to `scramble_block`, so
 * one call leaves the state the next block starts from. Each checksum call adds to a running
 * 32-bit sum that `stored_checksum` reduces. The last two tests hold `encode_block` and
 * `decode_block` to `test::reference_scramble` and a hand-summed checksum: in place, between two
 * buffers, and with records and blocks overlapping in one batch buffer.
 */
#include "codec/image_codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support.hpp"

namespace {

using test::bytes;

// Wraps the first `rom::header_size` bytes, so the vector must hold at least that many.
rom::header_view view(const bytes& header) { return rom::header_view(header.data(), rom::header_size); }
// Views only the first `rom::block_size` bytes of `data`.
rom::block_view whole(const bytes& data) { return rom::block_view(data.data(), rom::block_size); }
// Gives the writable block at `index`, so `data` must hold at least (index + 1) blocks.
rom::block_span block_of(bytes& data, std::size_t index = 0)
{
    return rom::block_span(data.data() + index * rom::block_size, rom::block_size);
}

// Each case puts 0xAB into one seed byte of a zero-seed header. The byte at 251 lands in the top
// byte of the seed and the byte at 33 in the bottom byte.
TEST(Header, SeedTakesBytes251_89_169_33FromMostToLeastSignificant)
{
    struct { std::size_t offset; std::uint32_t seed; } cases[] = {
        {251, 0xAB000000}, {89, 0x00AB0000}, {169, 0x0000AB00}, {33, 0x000000AB},
    };
    for (auto c : cases) {
        bytes h = test::make_header(0);
        h[c.offset] = 0xAB;
        EXPECT_EQ(rom::seed_from_header(view(h)), c.seed) << "offset " << c.offset;
    }
    // `make_header` and `seed_from_header` must round-trip a full seed, with all four bytes
    // distinct.
    EXPECT_EQ(rom::seed_from_header(view(test::make_header(0xF1E2D3C4))), 0xF1E2D3C4U);
}

TEST(Header, MagicIsTheFirstFourBytesExactly)
{
    bytes h = test::make_header(0);
    EXPECT_TRUE(rom::has_magic(view(h)));

    // Any other four bytes over the magic must fail, not only near misses.
    bytes lower = h;
    std::copy_n("kolv", 4, lower.begin());
    EXPECT_FALSE(rom::has_magic(view(lower)));

    // Flipping bit 0, 5 or 7 of any one magic byte must also fail, so no magic byte is compared
    // loosely.
    for (std::size_t i = 0; i < 4; ++i) {
        for (int flip : {0x01, 0x20, 0x80}) {
            bytes bad = h;
            bad[i] = static_cast<std::uint8_t>(bad[i] ^ flip);
            EXPECT_FALSE(rom::has_magic(view(bad))) << "byte " << i << " flip " << int(flip);
        }
    }
}

// Sets each byte outside the magic and the four seed bytes to 0xFF, one at a time, and expects
// magic and seed unchanged.
TEST(Header, OtherBytesChangeNeitherValidityNorSeed)
{
    const bytes h = test::make_header(0x01020304);
    for (std::size_t i = 4; i < rom::header_size; ++i) {
        if (i == 33 || i == 89 || i == 169 || i == 251)
            continue;
        bytes changed = h;
        changed[i] = 0xFF;
        EXPECT_TRUE(rom::has_magic(view(changed))) << i;
        EXPECT_EQ(rom::seed_from_header(view(changed)), 0x01020304U) << i;
    }
}

// The generated header must be all printable ASCII (0x20 to 0x7E), and its seed must be nonzero.
TEST(Header, EncoderHeaderIsPrintableWithMagicAndNonZeroSeed)
{
    auto h = rom::encoder_header();
    EXPECT_TRUE(rom::has_magic(h));
    EXPECT_TRUE(std::all_of(h.begin(), h.end(), [](std::uint8_t c) { return c >= 0x20 && c <= 0x7E; }));
    EXPECT_NE(rom::seed_from_header(h), 0U);
}

// Worked: 0x12^0x34 = 0x26, ^0x56 = 0x70, ^0x78 = 0x08. That is also the first key byte of the
// 0x12345678 stream in `KnownKeyStreams`.
TEST(Scrambler, KeyByteIsXorOfTheFourBytes)
{
    EXPECT_EQ(rom::key_byte(0x12345678), 0x12 ^ 0x34 ^ 0x56 ^ 0x78);
    EXPECT_EQ(rom::key_byte(0), 0);
    EXPECT_EQ(rom::key_byte(0xFF000000), 0xFF);
    EXPECT_EQ(rom::key_byte(0x000000FF), 0xFF);
    EXPECT_EQ(rom::key_byte(0xFFFFFFFF), 0);
}

// Even states, 0 among them, only shift right with bit 31 cleared, so a zero state stays zero and
// its key byte is always 0.
TEST(Scrambler, StepRule)
{
    struct { std::uint32_t from, to; } cases[] = {
        {0x00000001, 0xB652914B},  // odd: XOR the feedback, set bit 31, no shift
        {0xFFFFFFFF, 0xC9AD6EB5},  // odd with bit 31 already set
        {0x80000000, 0x40000000},  // even: logical shift right
        {0xFFFFFFFE, 0x7FFFFFFF},  // even: bit 31 becomes 0
        {0x00000002, 0x00000001},
        {0x00000000, 0x00000000},  // zero stays zero
    };
    for (auto c : cases)
        EXPECT_EQ(rom::step(c.from), c.to) << std::hex << c.from;
}

// Once the low zero bits are shifted out, the register must be odd with bit 31 set. From then on
// it alternates between two values that differ by `rom::feedback`.
TEST(Scrambler, OddStatesSettleIntoATwoValueCycle)
{
    std::mt19937 gen(7);
    for (int n = 0; n < 2000; ++n) {
        std::uint32_t s = static_cast<std::uint32_t>(gen());
        if (n % 3 == 0)
            s &= 0xFFFF0000;  // many low zero bits: a long run of shifts first
        if (s == 0)
            continue;
        // `s` is nonzero here, so shifting only drops trailing zeros until the lowest set bit
        // reaches bit 0. It can never reach 0.
        while (s % 2 == 0) {
            s = rom::step(s);
            ASSERT_NE(s, 0U);
        }
        const std::uint32_t a = rom::step(s);
        EXPECT_EQ(a & 1U, 1U) << "an odd state stays odd";
        EXPECT_NE(a & rom::top_bit, 0U);
        const std::uint32_t b = a ^ rom::feedback;
        EXPECT_EQ(rom::step(a), b);
        EXPECT_EQ(rom::step(b), a);
    }
}

// Scrambling zeros leaves the key stream itself in the buffer. On this data it is the key byte of
// the seed and then of each stepped state. Worked: 0x12345678 gives 0x08, and one shift gives
// 0x091A2B3C, whose key byte is 0x04. Seed 0x80000000 shifts its bit down one place each byte.
TEST(Scrambler, KnownKeyStreams)
{
    struct { std::uint32_t seed; std::vector<std::uint8_t> head; std::uint32_t after_block; } cases[] = {
        {0x12345678, {0x08, 0x04, 0x02, 0x01, 0x3E, 0x81, 0x3E, 0x81}, 0xB4141B85},
        {0x80000000, {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01, 0x80, 0x40}, 0xB652914B},
    };
    for (const auto& c : cases) {
        bytes zeros(rom::block_size, 0);
        std::uint32_t state = c.seed;
        rom::scramble_block(block_of(zeros), state);
        EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), zeros.begin())) << std::hex << c.seed;
        EXPECT_EQ(state, c.after_block) << std::hex << c.seed;
    }
}

// With a zero register every key byte is 0, so the data is untouched and the state never moves.
TEST(Scrambler, ZeroSeedLeavesDataUnchanged)
{
    bytes data = test::random_bytes(rom::block_size, 1);
    const bytes before = data;
    std::uint32_t state = 0;
    rom::scramble_block(block_of(data), state);
    EXPECT_EQ(data, before);
    EXPECT_EQ(state, 0U);
}

// The key stream depends only on the state, so a second pass from the same seed cancels the first.
// Both passes must end in the same state whatever the data.
TEST(Scrambler, ScramblingTwiceFromTheSameStateRestores)
{
    for (std::uint32_t seed : {0x00000001U, 0x5A000000U, 0xDEADBEEFU, 0x80000000U}) {
        bytes data = test::random_bytes(rom::block_size, seed);
        const bytes before = data;
        std::uint32_t s1 = seed, s2 = seed;
        rom::scramble_block(block_of(data), s1);
        EXPECT_NE(data, before);
        rom::scramble_block(block_of(data), s2);
        EXPECT_EQ(data, before);
        EXPECT_EQ(s1, s2);
    }
}

// Two calls that carry `state` between them must match one reference pass over both blocks.
TEST(Scrambler, RegisterCarriesAcrossBlocks)
{
    const std::uint32_t seed = 0x40000000;  // 30 shifts before the first odd state
    bytes data = test::random_bytes(2 * rom::block_size, 3);
    bytes expected = data;
    std::uint32_t ref_state = seed;
    test::reference_scramble(expected, ref_state);

    std::uint32_t state = seed;
    rom::scramble_block(block_of(data, 0), state);
    rom::scramble_block(block_of(data, 1), state);
    EXPECT_EQ(data, expected);
    EXPECT_EQ(state, ref_state);

    // The second block from the seed again would differ.
    bytes restarted = test::random_bytes(2 * rom::block_size, 3);
    std::uint32_t from_seed = seed;
    rom::scramble_block(block_of(restarted, 1), from_seed);
    EXPECT_FALSE(std::equal(restarted.begin() + rom::block_size, restarted.end(),
                            expected.begin() + rom::block_size));
}

// Worked: a block of 0xFF is 2048 words of 0xFFFF, and 2048 × 0xFFFF = 0x07FFF800. After 32 such
// blocks the sum is 0xFFFF0000. The 33rd wraps past 2^32 to 0x07FEF800. By these cases
// `stored_checksum` keeps the low 16 bits.
TEST(Checksum, SumsLittleEndianWordsAndWraps)
{
    bytes ff(rom::block_size, 0xFF);
    std::uint32_t sum = 0;
    rom::add_block_to_checksum(whole(ff), sum);
    EXPECT_EQ(sum, 0x07FFF800U);
    rom::add_block_to_checksum(whole(ff), sum);
    EXPECT_EQ(sum, 0x0FFFF000U);
    EXPECT_EQ(rom::stored_checksum(sum), 0xF000);
    for (int i = 2; i < 32; ++i)
        rom::add_block_to_checksum(whole(ff), sum);
    EXPECT_EQ(sum, 0xFFFF0000U);
    EXPECT_EQ(rom::stored_checksum(sum), 0x0000);
    rom::add_block_to_checksum(whole(ff), sum);
    EXPECT_EQ(sum, 0x07FEF800U);
    EXPECT_EQ(rom::stored_checksum(sum), 0xF800);

    bytes zeros(rom::block_size, 0);
    rom::add_block_to_checksum(whole(zeros), sum);
    EXPECT_EQ(sum, 0x07FEF800U);

    // Bytes 0 and 1 form the word 0x0201, little-endian. Byte 4095 is the high byte of the last
    // word, which adds 0x8000.
    bytes word(rom::block_size, 0);
    word[0] = 0x01;
    word[1] = 0x02;
    word[4095] = 0x80;
    sum = 0;
    rom::add_block_to_checksum(whole(word), sum);
    EXPECT_EQ(sum, 0x0201U + 0x8000U);
}

}  // namespace

namespace {

// The block routines take shortcuts once the register settles; they must give
// exactly what one step per byte gives, over many seeds and many blocks.
TEST(Scrambler, BlockRoutinesMatchTheOneStepPerByteReference)
{
    std::mt19937 gen(31);
    // Fixed seeds cover zero, bit 0 alone, bit 31 alone, long shift runs, and 0xB652914B, which is
    // `step(1)` and so starts already on the settled cycle.
    std::vector<std::uint32_t> seeds = {0x00000000, 0x00000001, 0x80000001, 0xFFFFFFFF, 0x80000000,
                                        0x40000000, 0x00010000, 0x00000100, 0x7FFFFFFE, 0xB652914B};
    for (int n = 0; n < 40; ++n)
        seeds.push_back(static_cast<std::uint32_t>(gen()));
    for (int n = 0; n < 10; ++n)
        seeds.push_back(static_cast<std::uint32_t>(gen()) & 0xFFFF0000);  // long runs of shifts

    const std::size_t blocks = 5;
    for (std::uint32_t seed : seeds) {
        SCOPED_TRACE(seed);
        const bytes plain = test::random_bytes(blocks * rom::block_size, seed);
        bytes expected = plain;
        std::uint32_t ref_state = seed;
        std::vector<std::uint32_t> ref_states, ref_sums;
        std::uint32_t ref_sum = 0;
        // The reference checksum sums the plain words, not the scrambled ones. It keeps the state
        // and running sum after each block so that each call can be checked.
        for (std::size_t b = 0; b < blocks; ++b) {
            for (std::size_t i = 0; i < rom::block_size; i += 2)
                ref_sum += static_cast<std::uint32_t>(plain[b * rom::block_size + i] + 256 * plain[b * rom::block_size + i + 1]);
            test::reference_scramble(std::span(expected).subspan(b * rom::block_size, rom::block_size), ref_state);
            ref_states.push_back(ref_state);
            ref_sums.push_back(ref_sum);
        }

        // The fused routines in place, and from one buffer into another.
        for (const bool in_place : {true, false}) {
            SCOPED_TRACE(in_place ? "in place" : "apart");
            bytes scrambled = plain, source = plain, encoded = in_place ? plain : bytes(plain.size());
            std::uint32_t s_state = seed, e_state = seed, e_sum = 0;
            for (std::size_t b = 0; b < blocks; ++b) {
                rom::scramble_block(block_of(scrambled, b), s_state);
                EXPECT_EQ(s_state, ref_states[b]);
                rom::encode_block(block_of(in_place ? encoded : source, b), block_of(encoded, b), e_state, e_sum);
                EXPECT_EQ(e_state, ref_states[b]);
                EXPECT_EQ(e_sum, ref_sums[b]);
            }
            EXPECT_EQ(scrambled, expected);
            EXPECT_EQ(encoded, expected);
            EXPECT_EQ(source, plain);

            // Decoding must give back the plain blocks and the same per-block states and sums as
            // encoding. In the apart case, `image` must be left as it was.
            bytes image = expected, decoded = in_place ? expected : bytes(plain.size());
            std::uint32_t d_state = seed, d_sum = 0;
            for (std::size_t b = 0; b < blocks; ++b) {
                rom::decode_block(block_of(in_place ? decoded : image, b), block_of(decoded, b), d_state, d_sum);
                EXPECT_EQ(d_state, ref_states[b]);
                EXPECT_EQ(d_sum, ref_sums[b]);
            }
            EXPECT_EQ(decoded, plain);
            EXPECT_EQ(image, expected);
        }
    }
}

// As romencode and romdecode use them, a batch in one buffer: blocks read
// after room for their checksums and encoded into records that start before
// them, then records decoded over themselves and the checksums before them,
// each block following the last from the buffer's start. The records must be
// the reference image's, each checksum must still be there when its block is
// judged, and the blocks must come back plain.
TEST(Scrambler, BlockRoutinesMoveBlocksTowardTheStartOfOneBuffer)
{
    const std::size_t blocks = 40;  // a block up to 80 bytes from its record
    // The plain blocks start `blocks_at` bytes in. That leaves room at the front for the 40
    // checksums the records add, so the encoded records must fill `batch` exactly as in the
    // reference image.
    const std::size_t blocks_at = blocks * rom::checksum_size;
    for (const std::uint32_t seed : {0x00000000U, 0x80000001U, 0x5A3C0000U, 0xB652914BU, 0x7FFFFFFEU}) {
        SCOPED_TRACE(seed);
        const bytes plain = test::random_bytes(blocks * rom::block_size, seed + 1);
        const bytes image = test::make_image(test::make_header(seed), plain);
        const bytes records(image.begin() + test::header_bytes, image.end());

        bytes batch(blocks * rom::record_size);
        std::ranges::copy(plain, batch.begin() + blocks_at);
        std::uint32_t e_state = seed, e_sum = 0;
        for (std::size_t b = 0; b < blocks; ++b) {
            std::uint8_t* record = batch.data() + b * rom::record_size;
            rom::encode_block(rom::block_view(batch.data() + blocks_at + b * rom::block_size, rom::block_size),
                              rom::block_span(record, rom::block_size), e_state, e_sum);
            // Each stored checksum comes from the running sum over every block so far, not over
            // this block alone.
            rom::store_checksum(rom::stored_checksum(e_sum),
                                std::span<std::uint8_t, rom::checksum_size>(record + rom::block_size, rom::checksum_size));
        }
        EXPECT_EQ(batch, records);

        std::uint32_t d_state = seed, d_sum = 0;
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::uint8_t* record = batch.data() + b * rom::record_size;
            // Block b is decoded to offset b × block_size, before record b. Its checksum is read
            // only after the decode, so a decode that wrote over the checksum behind its record
            // would fail this test.
            rom::decode_block(rom::block_view(record, rom::block_size),
                              rom::block_span(batch.data() + b * rom::block_size, rom::block_size), d_state, d_sum);
            const std::span<const std::uint8_t, rom::checksum_size> stored(record + rom::block_size, rom::checksum_size);
            EXPECT_EQ(rom::load_checksum(stored), rom::stored_checksum(d_sum)) << "record " << b;
        }
        // After every record is decoded, the plain data must sit at the very start of the batch.
        EXPECT_EQ(bytes(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(plain.size())), plain);
        EXPECT_EQ(d_state, e_state);
        EXPECT_EQ(d_sum, e_sum);
    }
}

}  // namespace
