// Repacking, in memory, over many headers and seeds: for every image the
// decoder accepts, decoding it and encoding the firmware again with the
// image's own header gives the image back byte for byte. The images are built
// with the plain reference, and the reference's decoder says that they are
// accepted; nothing expected comes from the encoder's own code.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "decoder/decode_image.hpp"
#include "encoder/encode_image.hpp"
#include "reference.hpp"

namespace {

using test::bytes;

constexpr int trials = 600;
constexpr std::size_t most_blocks = 70;  // past a batch of 64

// Seeds of every kind: all-zero and all-ones seed bytes, registers that
// settle at once (odd, top bit set), that shift 31 times first, and others.
constexpr std::array<std::uint32_t, 9> special_seeds = {0x00000000, 0xFFFFFFFF, 0x80000001, 0xC9AD6EB5, 0x80000000,
                                                        0x00000001, 0x00000002, 0x7FFFFFFF, 0x68206565};

// Where the seed lies in a header; every other byte after the magic is free text.
constexpr std::array<std::size_t, 4> seed_bytes = {251, 89, 169, 33};

// A stream holding `b`, read from its start.
std::FILE* holding(const bytes& b)
{
    std::FILE* f = std::tmpfile();
    if (f != nullptr) {
        if (!b.empty())
            std::fwrite(b.data(), 1, b.size(), f);
        std::rewind(f);
    }
    return f;
}

// Everything written to `f`, which it closes.
bytes contents(std::FILE* f)
{
    std::fflush(f);
    std::fseek(f, 0, SEEK_END);
    bytes b(static_cast<std::size_t>(std::ftell(f)));
    std::rewind(f);
    if (!b.empty() && std::fread(b.data(), 1, b.size(), f) != b.size())
        b.clear();
    std::fclose(f);
    return b;
}

// Standard error sent to the null device while it lives: the dots of
// thousands of runs.
class quiet_errors {
public:
    quiet_errors() : saved_(dup(2))
    {
        std::fflush(stderr);
#ifdef _WIN32
        std::FILE* null = std::fopen("NUL", "w");
#else
        std::FILE* null = std::fopen("/dev/null", "w");
#endif
        if (null != nullptr) {
            dup2(fileno(null), 2);
            std::fclose(null);
        }
    }
    ~quiet_errors()
    {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }
    quiet_errors(const quiet_errors&) = delete;
    quiet_errors& operator=(const quiet_errors&) = delete;

private:
    int saved_;
};

struct repacked {
    int decoded;
    bytes binary;
    bool header_read;
    int encoded;
    bytes image;
};

// romdecode IMG fw.bin, then romencode --header IMG fw.bin new.rom, over streams.
repacked repack(const bytes& image)
{
    repacked r{};
    std::FILE* in = holding(image);
    std::FILE* binary = std::tmpfile();
    r.decoded = rom::decode_image(in, binary);
    std::fclose(in);
    r.binary = contents(binary);

    std::array<std::uint8_t, rom::header_size> header{};
    std::FILE* source = holding(image);
    r.header_read = rom::read_header_source(source, header);
    std::fclose(source);
    std::FILE* firmware = holding(r.binary);
    std::FILE* out = std::tmpfile();
    r.encoded = rom::encode_image(firmware, out, header);
    std::fclose(firmware);
    r.image = contents(out);
    return r;
}

TEST(Repack, GivesEveryAcceptedImageBackOverManyHeadersAndSeeds)
{
    std::mt19937 gen(20240611);
    const quiet_errors quiet;
    int settled_at_once = 0, empty = 0;
    for (int t = 0; t < trials; ++t) {
        const std::uint32_t seed = t % 2 == 0 ? special_seeds[static_cast<std::size_t>(t / 2) % special_seeds.size()]
                                              : static_cast<std::uint32_t>(gen());
        bytes header = test::random_header(seed, static_cast<std::uint32_t>(gen()));
        if (t % 7 == 3 || t % 7 == 5) {  // every free byte zero, or 0xFF
            header = test::make_header(seed);
            for (std::size_t i = 4; i < test::header_bytes; ++i)
                if (std::find(seed_bytes.begin(), seed_bytes.end(), i) == seed_bytes.end())
                    header[i] = t % 7 == 3 ? 0x00 : 0xFF;
        }
        const std::size_t count = gen() % (most_blocks + 1);
        bytes binary = test::random_bytes(count * test::block_bytes, static_cast<std::uint32_t>(gen()));
        if (t % 5 == 1)
            std::fill(binary.begin(), binary.end(), t % 10 == 1 ? 0xFF : 0x00);
        const bytes image = test::make_image(header, binary);
        SCOPED_TRACE("trial " + std::to_string(t) + ", seed " + std::to_string(seed) + ", " + std::to_string(count) +
                     " blocks");
        ASSERT_EQ(test::reference_decode(image).code, 0) << "the reference decoder accepts the image";

        const repacked r = repack(image);
        ASSERT_EQ(r.decoded, rom::decode_success);
        ASSERT_EQ(r.binary, binary);
        ASSERT_TRUE(r.header_read);
        ASSERT_EQ(r.encoded, rom::encode_success);
        ASSERT_EQ(r.image, image);
        settled_at_once += (seed & 0x80000001U) == 0x80000001U;
        empty += count == 0;
    }
    std::printf("%d images repacked exactly: %d with a register settled from the start, %d of no record\n", trials,
                settled_at_once, empty);
}

}  // namespace
