// romdecode as a user runs it: arguments in, exit status, standard error
// and the binary file out.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>

#include "support.hpp"

namespace {

using test::bytes;
namespace fs = std::filesystem;

// Most cases below build their images on this header; its seed's low bytes are zero, so
// EverySeedKindDecodesToTheOriginal covers other seed shapes.
const bytes header = test::make_header(0x5A3C0000);  // low seed bytes zero

// n whole blocks of test::random_bytes under `seed`; `some` and the pipe test both use the default
// 11, so their expected outputs come from the same call that built their images.
bytes blocks(std::size_t n, std::uint32_t seed = 11) { return test::random_bytes(n * test::block_bytes, seed); }
bytes filled(std::size_t n, std::uint8_t value) { return bytes(n, value); }

// Two blocks of 0xFF whose second stored checksum is replaced.
bytes ff_image_with_second_checksum(std::uint8_t lo, std::uint8_t hi)
{
    // Two records of 0xFF; the offset skips the header, record 0 and record 1's data, landing on
    // record 1's first checksum byte.
    bytes image = test::make_image(header, filled(2 * test::block_bytes, 0xFF));
    image[test::header_bytes + test::record_bytes + test::block_bytes] = lo;
    // `lo` sits at the lower offset, so (0x00, 0xF8) shows as dlchecksum 0000F800 in the expected
    // message.
    image[test::header_bytes + test::record_bytes + test::block_bytes + 1] = hi;
    return image;
}


// 21 blocks, so the cases can take 1, 11 or 21 of them; their expected progress is one, two and
// three dots.
const bytes some = blocks(21);
const bytes ff2 = filled(2 * test::block_bytes, 0xFF);
const std::vector<std::string> in_out = {"$DIR/in", "$DIR/out"};

// An image of one record whose decoded output must equal the first block of `some`.
bytes one_record() { return test::make_image(header, test::first(some, test::block_bytes)); }

std::vector<test::program_case> cases()
{
    // Offset 3 lies in the magic (offsets 0 to 3), so the decoder stops with -4; offset 200 is
    // header free text and not a seed byte, so the image still decodes unchanged.
    bytes bad_magic = one_record();
    bad_magic[3] = 'v';
    bytes flipped_header_text = one_record();
    flipped_header_text[200] ^= 0xFF;
    // Statuses as these cases expect them: -1 usage, -2 opening or same file, -3 header read, -4
    // magic, -5 data read or write, -6 checksum read, -7 checksum mismatch. Expected output holds
    // the blocks written before the stop, including a block whose checksum then fails.
    return {
        {"no arguments", {}, {}, -1, "Usage: " + test::romdecode() + " imagefile binaryfile\n", std::nullopt},
        {"one argument", {}, {"$DIR/in"}, -1, "Usage: " + test::romdecode() + " imagefile binaryfile\n", std::nullopt},
        {"missing image", {}, {"$DIR/missing.rom", "$DIR/out"}, -2,
         "Can't open source file: : No such file or directory\n", std::nullopt},
        {"unwritable destination", test::make_image(header, {}), {"$DIR/in", "$DIR/no/out.bin"}, -2,
         "Can't open destination file: : No such file or directory\n", std::nullopt},
        {"empty image", bytes{}, in_out, -3, "header read 0 of 256 bytes\nCan't read header: : Success\n", bytes{}},
        {"100-byte image", test::first(header, 100), in_out, -3,
         "header read 100 of 256 bytes\nCan't read header: : Success\n", bytes{}},
        {"wrong magic", bad_magic, in_out, -4, "Header corrupted\n", bytes{}},
        {"header only", header, in_out, 0, "", bytes{}},
        {"free header text is not checked", flipped_header_text, in_out, 0, ".", test::first(some, test::block_bytes)},
        {"one record", one_record(), in_out, 0, ".",
         test::first(some, test::block_bytes)},
        {"eleven records", test::make_image(header, test::first(some, 11 * test::block_bytes)), in_out, 0, "..",
         test::first(some, 11 * test::block_bytes)},
        {"twenty-one records", test::make_image(header, some), in_out, 0, "...", some},
        {"third argument ignored", one_record(),
         {"$DIR/in", "$DIR/out", "extra"}, 0, ".", test::first(some, test::block_bytes)},
        {"partial block after a record",
         test::concat({one_record(), filled(4000, 0x55)}), in_out, -5,
         ".data read 4000 of 4096 bytes\nCan't read data: : Success\n", test::first(some, test::block_bytes)},
        {"block without its checksum",
         test::first(one_record(), test::header_bytes + test::block_bytes),
         in_out, -6, "Can't read checksum: : Success\n", test::first(some, test::block_bytes)},
        {"block with one checksum byte",
         test::first(one_record(), test::header_bytes + test::block_bytes + 1),
         in_out, -6, "Can't read checksum: : Success\n", test::first(some, test::block_bytes)},
        {"second checksum zero", ff_image_with_second_checksum(0x00, 0x00), in_out, -7,
         ".error checksum! checksum 0FFFF000 dlchecksum 00000000. block 1\n", ff2},
        {"second checksum zero-extended", ff_image_with_second_checksum(0x00, 0xF8), in_out, -7,
         ".error checksum! checksum 0FFFF000 dlchecksum 0000F800. block 1\n", ff2},
        {"output to the null device", test::make_image(header, some), {"$DIR/in", test::null_device}, 0, "...",
         std::nullopt},
        {"same file", one_record(), {"$DIR/in", "$DIR/in"}, -2,
         "Source and destination are the same file: $DIR/in\n", std::nullopt},
        {"same file through a hard link", one_record(), {"$DIR/in", "$DIR/hard"}, -2,
         "Source and destination are the same file: $DIR/hard\n", std::nullopt},
    };
}

// Cases that exist only on POSIX systems.
std::vector<test::program_case> posix_cases()
{
    return {
        {"image is a directory", {}, {"$DIR", "$DIR/out"}, -3,
         "header read 0 of 256 bytes\nCan't read header: : Is a directory\n", bytes{}},
        {"output to a full device: no block reached it, no dot", one_record(), {"$DIR/in", "/dev/full"}, -5,
         "Can't write data: : No space left on device\n", std::nullopt},
        {"same file through a symbolic link", one_record(), {"$DIR/in", "$DIR/link"}, -2,
         "Source and destination are the same file: $DIR/link\n", std::nullopt},
    };
}

// Their Windows counterparts.
std::vector<test::program_case> windows_cases()
{
    // Here a directory already fails to open, giving -2, where the POSIX case opens it and fails
    // on the header read with -3.
    return {
        {"image is a directory", {}, {"$DIR", "$DIR/out"}, -2, "Can't open source file: : Permission denied\n",
         std::nullopt},
        {"same file by another case and separator", one_record(), {"$DIR/in", "$DIR\\IN"}, -2,
         "Source and destination are the same file: $DIR\\IN\n", std::nullopt},
    };
}

TEST(Decoder, Cases)
{
    test::run_cases(test::romdecode(), test::decoder_banner, cases());
}

TEST(Decoder, PosixOnlyCases)
{
#ifdef _WIN32
    GTEST_SKIP() << "no /dev/full, no reading a directory as a file, no symbolic links without privileges; "
                    "see WindowsOnlyCases";
#endif
    test::run_cases(test::romdecode(), test::decoder_banner, posix_cases());
}

TEST(Decoder, WindowsOnlyCases)
{
#ifndef _WIN32
    GTEST_SKIP() << "Windows paths and the Windows runtime's errors";
#endif
    test::run_cases(test::romdecode(), test::decoder_banner, windows_cases());
}

TEST(Decoder, EverySeedKindDecodesToTheOriginal)
{
    std::mt19937 gen(99);
    const std::uint32_t random1 = static_cast<std::uint32_t>(gen()), random2 = static_cast<std::uint32_t>(gen());
    // Seeds of zero, one, a single high byte, a high bit with a middle byte, and two drawn from
    // gen(99); each must decode three blocks exactly.
    for (std::uint32_t seed : {0x00000000U, 0x00000001U, 0xFF000000U, 0x00FF0000U, 0x8000FF00U, random1, random2}) {
        SCOPED_TRACE(seed);
        test::temp_dir dir;
        const bytes binary = blocks(3, seed);
        test::write_file(dir / "in.rom", test::make_image(test::make_header(seed), binary));
        const auto r = test::run(test::romdecode(), {dir / "in.rom", dir / "out.bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(test::read_file(dir / "out.bin"), binary);
    }
}

TEST(Decoder, AnyFlippedDataByteFailsThatRecord)
{
    std::mt19937 gen(5);
    const std::size_t records = 12;
    const bytes binary = blocks(records, 17);
    const bytes image = test::make_image(header, binary);
    test::temp_dir dir;
    for (int trial = 0; trial < 8; ++trial) {
        // Each trial damages one byte of one record's data, never its checksum, in a fresh copy of
        // the intact image.
        const std::size_t record = static_cast<std::size_t>(gen() % records);
        const std::size_t offset = static_cast<std::size_t>(gen() % test::block_bytes);
        bytes bad = image;
        // XOR with 1 to 255 always changes the byte; a change of d moves the 16-bit word sum by d
        // or 256·d, never 0 modulo 65536, so that record's checksum must fail.
        bad[test::header_bytes + record * test::record_bytes + offset] ^= static_cast<std::uint8_t>(1 + gen() % 255);
        test::write_file(dir / "in.rom", bad);

        const auto r = test::run(test::romdecode(), {dir / "in.rom", dir / "out.bin"});

        EXPECT_EQ(r.status, -7);
        const std::string tail = ". block " + std::to_string(record) + "\n";
        // The message ends with the index of the damaged record, counting from 0.
        EXPECT_TRUE(test::comparable_message(r.err).ends_with(tail)) << r.err;
        // Output keeps every block up to and including the failing one: with the damage in record
        // 4, 5 blocks.
        EXPECT_EQ(test::read_file(dir / "out.bin").size(), (record + 1) * test::block_bytes);
    }
}

TEST(Decoder, ReadsAndWritesPipes)
{
#ifdef _WIN32
    GTEST_SKIP() << "no /dev/stdin or /dev/stdout on Windows";
#else
    test::temp_dir dir;
    const bytes binary = blocks(11);
    test::write_file(dir / "in.rom", test::make_image(header, binary));
    // The positional arguments fill $1 to $3; cat on both sides makes input and output pipes
    // rather than files the decoder could seek.
    const auto r = test::run_shell("cat \"$1\" | \"$2\" /dev/stdin /dev/stdout | cat > \"$3\"",
                                   {dir / "in.rom", test::romdecode(), dir / "out.bin"});
    EXPECT_EQ(r.status, 0);
    // Eleven records give the banner and two dots, with no error text after them.
    EXPECT_EQ(r.err, test::decoder_banner + "..");
    EXPECT_EQ(test::read_file(dir / "out.bin"), binary);
#endif
}

}  // namespace
