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


const std::vector<std::string> in_out = {"$DIR/in", "$DIR/out"};
const bytes some = blocks(33);
const bytes five_thousand = test::random_bytes(5000, 3);

std::vector<test::program_case> cases()
{
    auto image_of = [](const bytes& binary) { return test::make_image(fixed_header, binary); };
    return {
        {"no arguments", std::nullopt, {}, -1, "Usage: " + test::romencode() + " binaryfile newimagefile\n",
         std::nullopt},
        {"one argument", bytes{}, {"$DIR/in"}, -1, "Usage: " + test::romencode() + " binaryfile newimagefile\n",
         std::nullopt},
        {"missing binary", std::nullopt, in_out, -3, "Can't open binary file: : No such file or directory\n",
         std::nullopt},
        {"unwritable image path", bytes{}, {"$DIR/in", "$DIR/no/out.rom"}, -4,
         "Can't open new image file: : No such file or directory\n", std::nullopt},
        {"empty binary", bytes{}, in_out, 0, "", fixed_header},
        {"one block", test::first(some, test::block_bytes), in_out, 0, ".", image_of(test::first(some, test::block_bytes))},
        {"ten blocks", test::first(some, 10 * test::block_bytes), in_out, 0, ".",
         image_of(test::first(some, 10 * test::block_bytes))},
        {"eleven blocks", test::first(some, 11 * test::block_bytes), in_out, 0, "..",
         image_of(test::first(some, 11 * test::block_bytes))},
        {"thirty-three blocks", some, in_out, 0, "....", image_of(some)},
        {"third argument ignored", test::first(some, test::block_bytes), {"$DIR/in", "$DIR/out", "extra"}, 0, ".",
         image_of(test::first(some, test::block_bytes))},
        {"length not a multiple of the block", five_thousand, in_out, -5,
         ".data read 904 of 4096 bytes\nCan't read data: : Success\n", image_of(test::first(five_thousand, 4096))},
        {"short binary", test::first(five_thousand, 10), in_out, -5,
         "data read 10 of 4096 bytes\nCan't read data: : Success\n", fixed_header},
        {"output to the null device", some, {"$DIR/in", test::null_device}, 0, "....", std::nullopt},
        {"same file", test::first(some, test::block_bytes), {"$DIR/in", "$DIR/in"}, -4,
         "Source and destination are the same file: $DIR/in\n", std::nullopt},
        {"same file through a hard link", test::first(some, test::block_bytes), {"$DIR/in", "$DIR/hard"}, -4,
         "Source and destination are the same file: $DIR/hard\n", std::nullopt},
    };
}

// Cases that exist only on POSIX systems.
std::vector<test::program_case> posix_cases()
{
    return {
        {"binary is a directory", std::nullopt, {"$DIR", "$DIR/out"}, -5, "Can't read data: : Is a directory\n",
         fixed_header},
        // The header is the first part that does not reach a full device.
        {"empty binary to a full device", bytes{}, {"$DIR/in", "/dev/full"}, -7,
         "Can't write header data: : No space left on device\n", std::nullopt},
        {"blocks to a full device", test::first(some, 11 * test::block_bytes), {"$DIR/in", "/dev/full"}, -7,
         "Can't write header data: : No space left on device\n", std::nullopt},
        {"same file through a symbolic link", test::first(some, test::block_bytes), {"$DIR/in", "$DIR/link"}, -4,
         "Source and destination are the same file: $DIR/link\n", std::nullopt},
    };
}

// Their Windows counterparts.
std::vector<test::program_case> windows_cases()
{
    return {
        {"binary is a directory", std::nullopt, {"$DIR", "$DIR/out"}, -3, "Can't open binary file: : Permission denied\n",
         std::nullopt},
        {"same file by another case and separator", test::first(some, test::block_bytes), {"$DIR/in", "$DIR\\IN"}, -4,
         "Source and destination are the same file: $DIR\\IN\n", std::nullopt},
    };
}

TEST(Encoder, Cases)
{
    test::run_cases(test::romencode(), test::encoder_banner, cases());
}

TEST(Encoder, PosixOnlyCases)
{
#ifdef _WIN32
    GTEST_SKIP() << "no /dev/full, no reading a directory as a file, no symbolic links without privileges; "
                    "see WindowsOnlyCases";
#endif
    test::run_cases(test::romencode(), test::encoder_banner, posix_cases());
}

TEST(Encoder, WindowsOnlyCases)
{
#ifndef _WIN32
    GTEST_SKIP() << "Windows paths and the Windows runtime's errors";
#endif
    test::run_cases(test::romencode(), test::encoder_banner, windows_cases());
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
    EXPECT_EQ(test::read_file(dir / "back.bin"), test::first(five_thousand, test::block_bytes));
}

// Random binaries from empty to a few dozen blocks, all-0xFF and all-zero
// among them.
std::vector<bytes> round_trip_binaries()
{
    std::mt19937 gen(2024);
    std::vector<bytes> binaries = {bytes{}, bytes(40 * test::block_bytes, 0xFF), bytes(5 * test::block_bytes, 0)};
    for (int i = 0; i < 12; ++i)
        binaries.push_back(blocks(gen() % 40, static_cast<std::uint32_t>(gen())));
    return binaries;
}

TEST(RoundTrip, ThroughFilesGivesTheBinaryBack)
{
    test::temp_dir dir;
    for (const auto& binary : round_trip_binaries()) {
        SCOPED_TRACE(binary.size());
        test::write_file(dir / "in.bin", binary);
        const std::string dots((binary.size() / test::block_bytes + 9) / 10, '.');

        auto enc = test::run(test::romencode(), {dir / "in.bin", dir / "out.rom"});
        EXPECT_EQ(enc.status, 0);
        EXPECT_EQ(test::comparable_message(enc.err), test::comparable_message(test::encoder_banner + dots));
        EXPECT_EQ(fs::file_size(dir / "out.rom"),
                  test::header_bytes + binary.size() / test::block_bytes * test::record_bytes);
        auto dec = test::run(test::romdecode(), {dir / "out.rom", dir / "back.bin"});
        EXPECT_EQ(dec.status, 0);
        EXPECT_EQ(test::comparable_message(dec.err), test::comparable_message(test::decoder_banner + dots));
        EXPECT_EQ(test::read_file(dir / "back.bin"), binary);
    }
}

TEST(RoundTrip, ThroughPipesGivesTheBinaryBack)
{
#ifdef _WIN32
    GTEST_SKIP() << "no /dev/stdin or /dev/stdout on Windows";
#else
    test::temp_dir dir;
    for (const auto& binary : round_trip_binaries()) {
        SCOPED_TRACE(binary.size());
        test::write_file(dir / "in.bin", binary);
        const auto piped = test::run_shell("\"$1\" /dev/stdin /dev/stdout < \"$3\" 2>/dev/null | "
                                           "\"$2\" /dev/stdin /dev/stdout 2>/dev/null > \"$4\" && echo ok",
                                           {test::romencode(), test::romdecode(), dir / "in.bin", dir / "piped.bin"});
        EXPECT_EQ(piped.out, "ok\n");
        EXPECT_EQ(test::read_file(dir / "piped.bin"), binary);
    }
#endif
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
