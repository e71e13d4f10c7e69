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

const bytes header = test::make_header(0x5A3C0000);  // low seed bytes zero

bytes blocks(std::size_t n, std::uint32_t seed = 11) { return test::random_bytes(n * test::block_bytes, seed); }
bytes filled(std::size_t n, std::uint8_t value) { return bytes(n, value); }
bytes first(const bytes& b, std::size_t n) { return bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

std::string replace_all(std::string s, const std::string& from, const std::string& to)
{
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Two blocks of 0xFF whose second stored checksum is replaced.
bytes ff_image_with_second_checksum(std::uint8_t lo, std::uint8_t hi)
{
    bytes image = test::make_image(header, filled(2 * test::block_bytes, 0xFF));
    image[test::header_bytes + test::record_bytes + test::block_bytes] = lo;
    image[test::header_bytes + test::record_bytes + test::block_bytes + 1] = hi;
    return image;
}

struct decode_case {
    const char* name;
    bytes image;                     // written to $DIR/in.rom
    std::vector<std::string> args;   // $DIR is the case's directory
    int status;
    std::string message;             // standard error after the banner
    std::optional<bytes> output;     // $DIR/out.bin afterwards; nullopt: not created
};

const bytes some = blocks(21);
const bytes ff2 = filled(2 * test::block_bytes, 0xFF);
const std::vector<std::string> in_out = {"$DIR/in.rom", "$DIR/out.bin"};

std::vector<decode_case> cases()
{
    bytes bad_magic = test::make_image(header, first(some, test::block_bytes));
    bad_magic[3] = 'v';
    bytes flipped_header_text = test::make_image(header, first(some, test::block_bytes));
    flipped_header_text[200] ^= 0xFF;
    return {
        {"no arguments", {}, {}, -1, "Usage: " + test::romdecode() + " imagefile binaryfile\n", std::nullopt},
        {"one argument", {}, {"$DIR/in.rom"}, -1, "Usage: " + test::romdecode() + " imagefile binaryfile\n", std::nullopt},
        {"missing image", {}, {"$DIR/missing.rom", "$DIR/out.bin"}, -2,
         "Can't open source file: : No such file or directory\n", std::nullopt},
        {"unwritable destination", test::make_image(header, {}), {"$DIR/in.rom", "$DIR/no/out.bin"}, -2,
         "Can't open destination file: : No such file or directory\n", std::nullopt},
        {"empty image", {}, in_out, -3, "header read 0 of 256 bytes\nCan't read header: : Success\n", bytes{}},
        {"100-byte image", first(header, 100), in_out, -3,
         "header read 100 of 256 bytes\nCan't read header: : Success\n", bytes{}},
        {"wrong magic", bad_magic, in_out, -4, "Header corrupted\n", bytes{}},
        {"header only", header, in_out, 0, "", bytes{}},
        {"free header text is not checked", flipped_header_text, in_out, 0, ".", first(some, test::block_bytes)},
        {"one record", test::make_image(header, first(some, test::block_bytes)), in_out, 0, ".",
         first(some, test::block_bytes)},
        {"eleven records", test::make_image(header, first(some, 11 * test::block_bytes)), in_out, 0, "..",
         first(some, 11 * test::block_bytes)},
        {"twenty-one records", test::make_image(header, some), in_out, 0, "...", some},
        {"third argument ignored", test::make_image(header, first(some, test::block_bytes)),
         {"$DIR/in.rom", "$DIR/out.bin", "extra"}, 0, ".", first(some, test::block_bytes)},
        {"partial block after a record",
         test::concat({test::make_image(header, first(some, test::block_bytes)), filled(4000, 0x55)}), in_out, -5,
         ".data read 4000 of 4096 bytes\nCan't read data: : Success\n", first(some, test::block_bytes)},
        {"block without its checksum",
         first(test::make_image(header, first(some, test::block_bytes)), test::header_bytes + test::block_bytes),
         in_out, -6, "Can't read checksum: : Success\n", first(some, test::block_bytes)},
        {"block with one checksum byte",
         first(test::make_image(header, first(some, test::block_bytes)), test::header_bytes + test::block_bytes + 1),
         in_out, -6, "Can't read checksum: : Success\n", first(some, test::block_bytes)},
        {"second checksum zero", ff_image_with_second_checksum(0x00, 0x00), in_out, -7,
         ".error checksum! checksum 0FFFF000 dlchecksum 00000000. block 1\n", ff2},
        {"second checksum zero-extended", ff_image_with_second_checksum(0x00, 0xF8), in_out, -7,
         ".error checksum! checksum 0FFFF000 dlchecksum 0000F800. block 1\n", ff2},
        {"image is a directory", {}, {"$DIR", "$DIR/out.bin"}, -3,
         "header read 0 of 256 bytes\nCan't read header: : Is a directory\n", bytes{}},
        {"output to a full device", test::make_image(header, first(some, test::block_bytes)),
         {"$DIR/in.rom", "/dev/full"}, -5, ".Can't write data: : No space left on device\n", std::nullopt},
        {"output to the null device", test::make_image(header, some), {"$DIR/in.rom", "/dev/null"}, 0, "...",
         std::nullopt},
        {"same file", test::make_image(header, first(some, test::block_bytes)), {"$DIR/in.rom", "$DIR/in.rom"},
         -2, "Source and destination are the same file: $DIR/in.rom\n", std::nullopt},
        {"same file through a link", test::make_image(header, first(some, test::block_bytes)),
         {"$DIR/in.rom", "$DIR/link.rom"}, -2, "Source and destination are the same file: $DIR/link.rom\n",
         std::nullopt},
    };
}

TEST(Decoder, Cases)
{
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        test::temp_dir dir;
        const std::string d = dir.path().string();
        if (c.image.size() > 0 || c.status != -2)
            test::write_file(dir / "in.rom", c.image);
        fs::create_symlink(dir / "in.rom", dir / "link.rom");
        std::vector<std::string> args;
        for (const auto& a : c.args)
            args.push_back(replace_all(a, "$DIR", d));

        const auto r = test::run(test::romdecode(), args);

        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, test::decoder_banner + replace_all(c.message, "$DIR", d));
        EXPECT_EQ(r.out, "");
        if (c.output) {
            EXPECT_EQ(test::read_file(dir / "out.bin"), *c.output);
        } else {
            EXPECT_FALSE(fs::exists(dir / "out.bin"));
        }
        if (fs::exists(dir / "in.rom")) {
            EXPECT_EQ(test::read_file(dir / "in.rom"), c.image) << "the image is never changed";
        }
    }
}

TEST(Decoder, EverySeedKindDecodesToTheOriginal)
{
    std::mt19937 gen(99);
    const std::uint32_t random1 = static_cast<std::uint32_t>(gen()), random2 = static_cast<std::uint32_t>(gen());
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
        const std::size_t record = static_cast<std::size_t>(gen() % records);
        const std::size_t offset = static_cast<std::size_t>(gen() % test::block_bytes);
        bytes bad = image;
        bad[test::header_bytes + record * test::record_bytes + offset] ^= static_cast<std::uint8_t>(1 + gen() % 255);
        test::write_file(dir / "in.rom", bad);

        const auto r = test::run(test::romdecode(), {dir / "in.rom", dir / "out.bin"});

        EXPECT_EQ(r.status, -7);
        const std::string tail = ". block " + std::to_string(record) + "\n";
        EXPECT_TRUE(r.err.ends_with(tail)) << r.err;
        EXPECT_EQ(test::read_file(dir / "out.bin").size(), (record + 1) * test::block_bytes);
    }
}

TEST(Decoder, ReadsAndWritesPipes)
{
    test::temp_dir dir;
    const bytes binary = blocks(11);
    test::write_file(dir / "in.rom", test::make_image(header, binary));
    const auto r = test::run_shell("cat \"$1\" | \"$2\" /dev/stdin /dev/stdout | cat > \"$3\"",
                                   {dir / "in.rom", test::romdecode(), dir / "out.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, test::decoder_banner + "..");
    EXPECT_EQ(test::read_file(dir / "out.bin"), binary);
}

}  // namespace
