// romencode as a user runs it, and the round trip through romdecode.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>

#include "codec/image_codec.hpp"
#include "support.hpp"

namespace {

using test::bytes;
namespace fs = std::filesystem;

const bytes fixed_header(rom::encoder_header().begin(), rom::encoder_header().end());

bytes blocks(std::size_t n, std::uint32_t seed = 23) { return test::random_bytes(n * test::block_bytes, seed); }
bytes first(const bytes& b, std::size_t n) { return bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

std::string replace_all(std::string s, const std::string& from, const std::string& to)
{
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

struct encode_case {
    const char* name;
    std::optional<bytes> binary;     // written to $DIR/in.bin; nullopt: not there
    std::vector<std::string> args;   // $DIR is the case's directory
    int status;
    std::string message;             // standard error after the banner
    std::optional<bytes> image;      // $DIR/out.rom afterwards; nullopt: not created
};

const std::vector<std::string> in_out = {"$DIR/in.bin", "$DIR/out.rom"};
const bytes some = blocks(33);
const bytes five_thousand = test::random_bytes(5000, 3);

std::vector<encode_case> cases()
{
    auto image_of = [](const bytes& binary) { return test::make_image(fixed_header, binary); };
    return {
        {"no arguments", std::nullopt, {}, -1, "Usage: " + test::romencode() + " binaryfile newimagefile\n",
         std::nullopt},
        {"one argument", bytes{}, {"$DIR/in.bin"}, -1, "Usage: " + test::romencode() + " binaryfile newimagefile\n",
         std::nullopt},
        {"missing binary", std::nullopt, in_out, -3, "Can't open binary file: : No such file or directory\n",
         std::nullopt},
        {"unwritable image path", bytes{}, {"$DIR/in.bin", "$DIR/no/out.rom"}, -4,
         "Can't open new image file: : No such file or directory\n", std::nullopt},
        {"empty binary", bytes{}, in_out, 0, "", fixed_header},
        {"one block", first(some, test::block_bytes), in_out, 0, ".", image_of(first(some, test::block_bytes))},
        {"ten blocks", first(some, 10 * test::block_bytes), in_out, 0, ".",
         image_of(first(some, 10 * test::block_bytes))},
        {"eleven blocks", first(some, 11 * test::block_bytes), in_out, 0, "..",
         image_of(first(some, 11 * test::block_bytes))},
        {"thirty-three blocks", some, in_out, 0, "....", image_of(some)},
        {"third argument ignored", first(some, test::block_bytes), {"$DIR/in.bin", "$DIR/out.rom", "extra"}, 0, ".",
         image_of(first(some, test::block_bytes))},
        {"length not a multiple of the block", five_thousand, in_out, -5,
         ".data read 904 of 4096 bytes\nCan't read data: : Success\n", image_of(first(five_thousand, 4096))},
        {"short binary", first(five_thousand, 10), in_out, -5,
         "data read 10 of 4096 bytes\nCan't read data: : Success\n", fixed_header},
        {"binary is a directory", std::nullopt, {"$DIR", "$DIR/out.rom"}, -5, "Can't read data: : Is a directory\n",
         fixed_header},
        {"empty binary to a full device", bytes{}, {"$DIR/in.bin", "/dev/full"}, -5,
         "Can't write data: : No space left on device\n", std::nullopt},
        {"blocks to a full device", first(some, 11 * test::block_bytes), {"$DIR/in.bin", "/dev/full"}, -5,
         "..Can't write data: : No space left on device\n", std::nullopt},
        {"same file", first(some, test::block_bytes), {"$DIR/in.bin", "$DIR/in.bin"}, -4,
         "Source and destination are the same file: $DIR/in.bin\n", std::nullopt},
        {"same file through a link", first(some, test::block_bytes), {"$DIR/in.bin", "$DIR/link.bin"}, -4,
         "Source and destination are the same file: $DIR/link.bin\n", std::nullopt},
    };
}

TEST(Encoder, Cases)
{
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        test::temp_dir dir;
        const std::string d = dir.path().string();
        if (c.binary)
            test::write_file(dir / "in.bin", *c.binary);
        fs::create_symlink(dir / "in.bin", dir / "link.bin");
        std::vector<std::string> args;
        for (const auto& a : c.args)
            args.push_back(replace_all(a, "$DIR", d));

        const auto r = test::run(test::romencode(), args);

        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, test::encoder_banner + replace_all(c.message, "$DIR", d));
        EXPECT_EQ(r.out, "");
        if (c.image) {
            EXPECT_EQ(test::read_file(dir / "out.rom"), *c.image);
        } else {
            EXPECT_FALSE(fs::exists(dir / "out.rom"));
        }
        if (c.binary) {
            EXPECT_EQ(test::read_file(dir / "in.bin"), *c.binary) << "the binary file is never changed";
        }
    }
}

TEST(Encoder, ChecksumBytesOfTwoFFBlocks)
{
    test::temp_dir dir;
    test::write_file(dir / "in.bin", bytes(2 * test::block_bytes, 0xFF));
    ASSERT_EQ(test::run(test::romencode(), {dir / "in.bin", dir / "out.rom"}).status, 0);
    const bytes image = test::read_file(dir / "out.rom");
    ASSERT_EQ(image.size(), test::header_bytes + 2 * test::record_bytes);
    const std::size_t first_sum = test::header_bytes + test::block_bytes;
    EXPECT_EQ(image[first_sum], 0x00);
    EXPECT_EQ(image[first_sum + 1], 0xF8);
    EXPECT_EQ(image[first_sum + test::record_bytes], 0x00);
    EXPECT_EQ(image[first_sum + test::record_bytes + 1], 0xF0);
}

TEST(Encoder, AShortTailLeavesAnImageThatDecodesToTheWholeBlocks)
{
    test::temp_dir dir;
    test::write_file(dir / "in.bin", five_thousand);
    ASSERT_EQ(test::run(test::romencode(), {dir / "in.bin", dir / "out.rom"}).status, -5);
    const auto r = test::run(test::romdecode(), {dir / "out.rom", dir / "back.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(test::read_file(dir / "back.bin"), first(five_thousand, test::block_bytes));
}

// Random binaries from empty to a few dozen blocks, all-0xFF and all-zero
// among them, come back byte for byte, through files and through pipes.
TEST(RoundTrip, EncodeThenDecodeGivesTheBinaryBack)
{
    std::mt19937 gen(2024);
    std::vector<bytes> binaries = {bytes{}, bytes(40 * test::block_bytes, 0xFF), bytes(5 * test::block_bytes, 0)};
    for (int i = 0; i < 12; ++i)
        binaries.push_back(blocks(gen() % 40, static_cast<std::uint32_t>(gen())));

    test::temp_dir dir;
    for (const auto& binary : binaries) {
        SCOPED_TRACE(binary.size());
        test::write_file(dir / "in.bin", binary);
        const std::string dots((binary.size() / test::block_bytes + 9) / 10, '.');

        auto enc = test::run(test::romencode(), {dir / "in.bin", dir / "out.rom"});
        EXPECT_EQ(enc.status, 0);
        EXPECT_EQ(enc.err, test::encoder_banner + dots);
        EXPECT_EQ(fs::file_size(dir / "out.rom"),
                  test::header_bytes + binary.size() / test::block_bytes * test::record_bytes);
        auto dec = test::run(test::romdecode(), {dir / "out.rom", dir / "back.bin"});
        EXPECT_EQ(dec.status, 0);
        EXPECT_EQ(dec.err, test::decoder_banner + dots);
        EXPECT_EQ(test::read_file(dir / "back.bin"), binary);

        const auto piped = test::run_shell("\"$1\" /dev/stdin /dev/stdout < \"$3\" 2>/dev/null | "
                                           "\"$2\" /dev/stdin /dev/stdout 2>/dev/null > \"$4\" && echo ok",
                                           {test::romencode(), test::romdecode(), dir / "in.bin", dir / "piped.bin"});
        EXPECT_EQ(piped.out, "ok\n");
        EXPECT_EQ(test::read_file(dir / "piped.bin"), binary);
    }
}

}  // namespace

namespace {

// The shipped sample: encoding its firmware gives exactly its image, so any
// change to the header or the format shows here.
TEST(Sample, ImageMatchesItsFirmwareBothWays)
{
    const std::string examples = EXAMPLES_DIR;
    test::temp_dir dir;
    EXPECT_EQ(test::run(test::romencode(), {examples + "/firmware.bin", dir / "out.rom"}).status, 0);
    EXPECT_EQ(test::read_file(dir / "out.rom"), test::read_file(examples + "/firmware.rom"));
    EXPECT_EQ(test::run(test::romdecode(), {examples + "/firmware.rom", dir / "out.bin"}).status, 0);
    EXPECT_EQ(test::read_file(dir / "out.bin"), test::read_file(examples + "/firmware.bin"));
}

}  // namespace
