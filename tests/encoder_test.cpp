// romencode as a user runs it, and the round trip through romdecode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>

#include "codec/image_codec.hpp"
#include "support.hpp"

namespace {

using test::bytes;
namespace fs = std::filesystem;

// The header romencode writes when no --header is given; cases without an image of their own
// expect their output to start with these bytes, and an empty binary yields exactly this header
// and nothing more.
const bytes fixed_header(rom::encoder_header().begin(), rom::encoder_header().end());

// Whole blocks only, so the encoder never meets a short tail; the seed keeps each binary the same
// from run to run.
bytes blocks(std::size_t n, std::uint32_t seed = 23) { return test::random_bytes(n * test::block_bytes, seed); }


const std::vector<std::string> in_out = {"$DIR/in", "$DIR/out"};
// 33 blocks show the progress dots: the cases expect one dot per started group of ten blocks, so 1
// and 10 blocks print ".", 11 print ".." and 33 print "....".
const bytes some = blocks(33);
// 5000 bytes are one whole block and a 904-byte tail (5000 − 4096, as in the expected message), so
// the encoder writes one record and then stops on the short read.
const bytes five_thousand = test::random_bytes(5000, 3);

// Each case gives a name, the binary to put in place (nullopt where the case writes none), the
// arguments, the exit status, standard error after the banner and the expected output. Statuses
// seen here: -1 for usage, -3 when the binary cannot be opened, -4 when the output cannot be
// opened or is the source, -5 when a read fails, 0 on success.
std::vector<test::program_case> cases()
{
    // The expected image of a binary under the fixed header, built by the support code rather than
    // by romencode.
    auto image_of = [](const bytes& binary) { return test::make_image(fixed_header, binary); };
    // A dot appears once a block has been read, so 5000 bytes print one dot before the error while
    // 10 bytes print none and leave the header alone in the output; a third argument is ignored,
    // and the same-file check also catches a hard link to the source.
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
    // Here a directory opens as the binary, so the header is already written (the expected output
    // is the fixed header) before the first read fails with -5; /dev/full rejects the header
    // whether or not blocks follow, giving -7 in both cases.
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
    // Windows refuses to open a directory, so the failure moves from reading (-5) to opening (-3)
    // and no output is expected; the same-file check has to see through letter case and
    // backslashes.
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

// Read as little-endian words the two checksums are 0xF800 and 0xF000: 2048 words of 0xFFFF sum to
// −2048 modulo 2^16 (0xF800), and the second carries on from the first to −4096 (0xF000), which
// matches a running 16-bit word sum under the fixed header.
TEST(Encoder, ChecksumBytesOfTwoFFBlocks)
{
    test::temp_dir dir;
    test::write_file(dir / "in.bin", bytes(2 * test::block_bytes, 0xFF));
    ASSERT_EQ(test::run(test::romencode(), {dir / "in.bin", dir / "out.rom"}).status, 0);
    const bytes image = test::read_file(dir / "out.rom");
    // Each block becomes a record of its data followed by its checksum, so two blocks give the
    // header plus two records.
    ASSERT_EQ(image.size(), test::header_bytes + 2 * test::record_bytes);
    const std::size_t first_sum = test::header_bytes + test::block_bytes;
    EXPECT_EQ(image[first_sum], 0x00);
    EXPECT_EQ(image[first_sum + 1], 0xF8);
    EXPECT_EQ(image[first_sum + test::record_bytes], 0x00);
    EXPECT_EQ(image[first_sum + test::record_bytes + 1], 0xF0);
}

// The encoder fails on the 904-byte tail with -5, yet what it wrote so far is an image the decoder
// accepts, giving back the first block alone.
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
    // A fixed seed keeps the list the same on every run, so a failing binary can be reproduced.
    std::mt19937 gen(2024);
    // The empty binary, 40 blocks of 0xFF and 5 zero blocks are always present, followed by twelve
    // random binaries of 0 to 39 blocks (gen() % 40).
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
        // One dot per started group of ten blocks, as in the cases above: (n + 9) / 10 gives 0 for
        // an empty binary, 1 for 10 blocks, 2 for 11 and 4 for 39.
        const std::string dots((binary.size() / test::block_bytes + 9) / 10, '.');

        auto enc = test::run(test::romencode(), {dir / "in.bin", dir / "out.rom"});
        EXPECT_EQ(enc.status, 0);
        EXPECT_EQ(test::comparable_message(enc.err), test::comparable_message(test::encoder_banner + dots));
        // Only whole blocks exist here, so the size is header_bytes plus record_bytes per block,
        // e.g. header_bytes + 3 × record_bytes for three blocks.
        EXPECT_EQ(fs::file_size(dir / "out.rom"),
                  test::header_bytes + binary.size() / test::block_bytes * test::record_bytes);
        auto dec = test::run(test::romdecode(), {dir / "out.rom", dir / "back.bin"});
        EXPECT_EQ(dec.status, 0);
        // The decoder prints the same number of dots for the same number of records.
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
        // $1 to $4 are the two programs and the two files; standard error is dropped, and "ok" is
        // printed only when the last command of the pipeline, the decoder, exits 0, so the
        // encoder's part is checked by comparing piped.bin with the binary.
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
    // EXAMPLES_DIR comes from the build as the directory holding the shipped firmware.bin and
    // firmware.rom.
    const std::string examples = EXAMPLES_DIR;
    test::temp_dir dir;
    EXPECT_EQ(test::run(test::romencode(), {examples + "/firmware.bin", dir / "out.rom"}).status, 0);
    EXPECT_EQ(test::read_file(dir / "out.rom"), test::read_file(examples + "/firmware.rom"));
    EXPECT_EQ(test::run(test::romdecode(), {examples + "/firmware.rom", dir / "out.bin"}).status, 0);
    EXPECT_EQ(test::read_file(dir / "out.bin"), test::read_file(examples + "/firmware.bin"));
}

}  // namespace

namespace {

// romencode --header: the image carries another tool's header and its seed.
const bytes vendor_header = test::random_header(0x9E3779B9, 77);
const bytes vendor_binary = blocks(3, 41);
const bytes vendor_image = test::make_image(vendor_header, vendor_binary);
// The vendor image holds three records while the patched binary has two, so an image built with
// vendor.rom as header source holds only two: the source's own records are not carried over.
const bytes patched_binary = blocks(2, 42);
const bytes patched_image = test::make_image(vendor_header, patched_binary);
// A header that is also a whole block of firmware.
const bytes header_and_block = test::concat({vendor_header, test::random_bytes(test::block_bytes - 256, 43)});

// Changes only the fourth byte, so the input keeps its length and fails on the magic check alone.
bytes wrong_magic(bytes header)
{
    header[3] = 'W';
    return header;
}

// The usage text once --header is known; the option errors below print a reason line before it.
const std::string usage_with_header = "Usage: " + test::romencode() + " [--header SOURCE] binaryfile newimagefile\n";

// One run of romencode with the files `files` in its directory beforehand.
struct header_case {
    const char* name;
    // Name and contents of each file written before the run; afterwards each must be unchanged,
    // except "out" when output is set.
    std::vector<std::pair<std::string, bytes>> files;
    // Arguments may contain $DIR, replaced by the case's directory through with_dir before the
    // run.
    std::vector<std::string> args;
    int status;
    std::string message;          // standard error after the banner
    std::optional<bytes> output;  // $DIR/out afterwards; nullopt: as it was before
};

// hdr holds only the first 256 bytes of vendor.rom, and cases using either give the same image, so
// only those bytes of a header source count.
const std::vector<std::pair<std::string, bytes>> vendor_files = {
    {"vendor.rom", vendor_image}, {"hdr", test::first(vendor_image, 256)}, {"fw.bin", patched_binary}};

// Copies vendor_files before adding, so the shared list stays as it is for other cases.
std::vector<std::pair<std::string, bytes>> vendor_files_and(const std::string& name, const bytes& data)
{
    auto files = vendor_files;
    files.emplace_back(name, data);
    return files;
}

std::vector<header_case> header_cases()
{
    // Random contents for a stale "out": on success it must be wholly replaced, on failure left
    // exactly as it was.
    const bytes old_output = test::random_bytes(100, 44);
    // Grouped by result: successes; header errors with -8, found before the binary is opened (the
    // case with both missing) and before the output is touched; a header source used as output
    // with -4; argument errors with -1 that print a reason and the usage. The same file as header
    // and binary shows the binary is read from its start even after the header came from it.
    return {
        {"an image", vendor_files, {"--header", "$DIR/vendor.rom", "$DIR/fw.bin", "$DIR/out"}, 0, ".", patched_image},
        {"an image, the option with =", vendor_files, {"--header=$DIR/vendor.rom", "$DIR/fw.bin", "$DIR/out"}, 0, ".",
         patched_image},
        {"a header saved alone", vendor_files, {"--header", "$DIR/hdr", "$DIR/fw.bin", "$DIR/out"}, 0, ".",
         patched_image},
        {"an output that exists is replaced", vendor_files_and("out", old_output),
         {"--header", "$DIR/hdr", "$DIR/fw.bin", "$DIR/out"}, 0, ".", patched_image},
        {"-- ends the options; further arguments are ignored", vendor_files,
         {"--header", "$DIR/hdr", "--", "$DIR/fw.bin", "$DIR/out", "--header"}, 0, ".", patched_image},
        {"-- alone: the fixed header", vendor_files, {"--", "$DIR/fw.bin", "$DIR/out"}, 0, ".",
         test::make_image(fixed_header, patched_binary)},
        {"the same file as header and binary", vendor_files_and("both", header_and_block),
         {"--header", "$DIR/both", "$DIR/both", "$DIR/out"}, 0, ".", test::make_image(vendor_header, header_and_block)},
        {"a short binary: the header and the whole blocks", vendor_files_and("short.bin", test::first(five_thousand, 5000)),
         {"--header", "$DIR/hdr", "$DIR/short.bin", "$DIR/out"}, -5,
         ".data read 904 of 4096 bytes\nCan't read data: : Success\n",
         test::make_image(vendor_header, test::first(five_thousand, 4096))},

        {"a missing header file", vendor_files, {"--header", "$DIR/none", "$DIR/fw.bin", "$DIR/out"}, -8,
         "Can't open header file: : No such file or directory\n", std::nullopt},
        {"a missing header file leaves the output alone", vendor_files_and("out", old_output),
         {"--header", "$DIR/none", "$DIR/fw.bin", "$DIR/out"}, -8,
         "Can't open header file: : No such file or directory\n", std::nullopt},
        {"an empty header file", vendor_files_and("empty", {}), {"--header", "$DIR/empty", "$DIR/fw.bin", "$DIR/out"},
         -8, "Header file too short: 0 of 256 bytes\n", std::nullopt},
        {"the null device as header file", vendor_files, {"--header", test::null_device, "$DIR/fw.bin", "$DIR/out"},
         -8, "Header file too short: 0 of 256 bytes\n", std::nullopt},
        {"a header file one byte short", vendor_files_and("cut", test::first(vendor_header, 255)),
         {"--header", "$DIR/cut", "$DIR/fw.bin", "$DIR/out"}, -8, "Header file too short: 255 of 256 bytes\n",
         std::nullopt},
        {"a header file with a wrong magic", vendor_files_and("wrong", wrong_magic(vendor_image)),
         {"--header", "$DIR/wrong", "$DIR/fw.bin", "$DIR/out"}, -8,
         "Header file does not start with the magic \"KOLV\"\n", std::nullopt},
        {"the firmware as header file", vendor_files, {"--header", "$DIR/fw.bin", "$DIR/fw.bin", "$DIR/out"}, -8,
         "Header file does not start with the magic \"KOLV\"\n", std::nullopt},
        {"an empty header file name", vendor_files, {"--header=", "$DIR/fw.bin", "$DIR/out"}, -8,
         "Can't open header file: : No such file or directory\n", std::nullopt},
        {"a missing header file and a missing binary: the header first", vendor_files,
         {"--header", "$DIR/none", "$DIR/none.bin", "$DIR/out"}, -8,
         "Can't open header file: : No such file or directory\n", std::nullopt},

        {"the header file as output", vendor_files, {"--header", "$DIR/vendor.rom", "$DIR/fw.bin", "$DIR/vendor.rom"},
         -4, "Header file and destination are the same file: $DIR/vendor.rom\n", std::nullopt},
        {"the header file as output through a hard link", vendor_files,
         {"--header", "$DIR/vendor.rom", "$DIR/fw.bin", "$DIR/hard"}, -4,
         "Header file and destination are the same file: $DIR/hard\n", std::nullopt},

        {"--header without its file", vendor_files, {"--header"}, -1, "--header needs a file\n" + usage_with_header,
         std::nullopt},
        {"--header and one file", vendor_files, {"--header", "$DIR/hdr", "$DIR/fw.bin"}, -1, usage_with_header,
         std::nullopt},
        {"--header twice", vendor_files, {"--header", "$DIR/hdr", "--header=$DIR/vendor.rom", "$DIR/fw.bin", "$DIR/out"},
         -1, "--header is given twice\n" + usage_with_header, std::nullopt},
        {"--header after the files", vendor_files, {"$DIR/fw.bin", "$DIR/out", "--header", "$DIR/hdr"}, -1,
         "--header goes before binaryfile\n" + usage_with_header, std::nullopt},
        {"--header= after the files", vendor_files, {"$DIR/fw.bin", "$DIR/out", "--header=$DIR/hdr"}, -1,
         "--header goes before binaryfile\n" + usage_with_header, std::nullopt},
        {"--header as the image file's name", vendor_files, {"$DIR/fw.bin", "--header", "$DIR/hdr"}, -1,
         "--header goes before binaryfile\n" + usage_with_header, std::nullopt},
    };
}

std::vector<header_case> header_posix_cases()
{
    // A directory opens on POSIX, so it is the header read that fails.
    return {
        {"a directory as header file", vendor_files, {"--header", "$DIR", "$DIR/fw.bin", "$DIR/out"}, -8,
         "Can't read header file: : Is a directory\n", std::nullopt},
        {"the header file as output through a symbolic link", vendor_files,
         {"--header", "$DIR/vendor.rom", "$DIR/fw.bin", "$DIR/link"}, -4,
         "Header file and destination are the same file: $DIR/link\n", std::nullopt},
    };
}

std::vector<header_case> header_windows_cases()
{
    // Windows refuses to open a directory, hence "Can't open" with Permission denied; the
    // header/output check has to see through case and backslashes.
    return {
        {"a directory as header file", vendor_files, {"--header", "$DIR", "$DIR/fw.bin", "$DIR/out"}, -8,
         "Can't open header file: : Permission denied\n", std::nullopt},
        {"the header file as output by another case and separator", vendor_files,
         {"--header", "$DIR/vendor.rom", "$DIR/fw.bin", "$DIR\\VENDOR.ROM"}, -4,
         "Header file and destination are the same file: $DIR\\VENDOR.ROM\n", std::nullopt},
    };
}

// Replaces every "$DIR" (4 characters) with dir, searching again after the inserted text so a path
// that itself contains "$DIR" is not expanded twice; "--header=$DIR/hdr" with dir "/tmp/a" gives
// "--header=/tmp/a/hdr".
std::string with_dir(std::string s, const std::string& dir)
{
    for (auto at = s.find("$DIR"); at != std::string::npos; at = s.find("$DIR", at + dir.size()))
        s.replace(at, 4, dir);
    return s;
}

// Runs each case in a fresh directory, with a hard link "hard" and, where
// possible, a symbolic link "link" to vendor.rom; checks the exit status,
// standard error, the output, and that no other file changed.
void run_header_cases(const std::vector<header_case>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::temp_dir dir;
        const std::string d = dir.path().string();
        for (const auto& [name, data] : c.files)
            test::write_file(dir / name, data);
        // The error_code overloads keep a failed link from throwing: where a symbolic link cannot
        // be made, or vendor.rom is absent, the run goes on and only cases naming that link
        // notice.
        std::error_code no_links_here;
        // create_hard_link fails if "hard" already exists, so any such file is removed first.
        fs::remove(dir / "hard", no_links_here);
        fs::create_hard_link(dir / "vendor.rom", dir / "hard", no_links_here);
        fs::create_symlink(dir / "vendor.rom", dir / "link", no_links_here);
        std::vector<std::string> args;
        for (const auto& a : c.args)
            args.push_back(with_dir(a, d));

        const auto r = test::run(test::romencode(), args);

        EXPECT_EQ(r.status, c.status);
        // Standard error after the banner, with $DIR in the expected message replaced as in the
        // arguments.
        EXPECT_EQ(test::comparable_message(r.err), test::comparable_message(test::encoder_banner + with_dir(c.message, d)));
        EXPECT_EQ(r.out, "");
        // Every file of the case, including the header source and a stale "out" after a failure,
        // must come out byte for byte as it went in.
        for (const auto& [name, data] : c.files) {
            if (name != "out" || !c.output) {
                EXPECT_EQ(test::read_file(dir / name), data) << name << " is left as it was";
            }
        }
        if (c.output) {
            EXPECT_EQ(test::read_file(dir / "out"), *c.output);
        } else if (std::none_of(c.files.begin(), c.files.end(), [](const auto& f) { return f.first == "out"; })) {
            EXPECT_FALSE(fs::exists(dir / "out")) << "nothing is created";
        }
    }
}

TEST(EncoderHeader, Cases)
{
    run_header_cases(header_cases());
}

TEST(EncoderHeader, PosixOnlyCases)
{
#ifdef _WIN32
    GTEST_SKIP() << "a directory cannot be opened as a file, no symbolic links without privileges; "
                    "see WindowsOnlyCases";
#endif
    run_header_cases(header_posix_cases());
}

TEST(EncoderHeader, WindowsOnlyCases)
{
#ifndef _WIN32
    GTEST_SKIP() << "Windows paths and the Windows runtime's errors";
#endif
    run_header_cases(header_windows_cases());
}

TEST(EncoderHeader, AnUnreadableHeaderFile)
{
#ifdef _WIN32
    GTEST_SKIP() << "no permission bits to take away";
#else
    test::temp_dir dir;
    test::write_file(dir / "hdr", vendor_header);
    test::write_file(dir / "fw.bin", patched_binary);
    // With no permission bits at all, opening the header file fails before anything else is done.
    fs::permissions(dir / "hdr", fs::perms::none);
    // A user such as root can open the file anyway; then the case cannot be shown and is skipped.
    if (std::FILE* f = std::fopen((dir / "hdr").c_str(), "rb")) {
        std::fclose(f);
        GTEST_SKIP() << "permissions do not hold for this user (root)";
    }
    const auto r = test::run(test::romencode(), {"--header", dir / "hdr", dir / "fw.bin", dir / "out"});
    EXPECT_EQ(r.status, -8);
    // Compared exactly here, not through comparable_message.
    EXPECT_EQ(r.err, test::encoder_banner + "Can't open header file: : Permission denied\n");
    EXPECT_FALSE(fs::exists(dir / "out"));
#endif
}

// From a pipe or a FIFO the header takes the first 256 bytes and no more:
// one pipe can carry the header and then the firmware.
TEST(EncoderHeader, FromPipesAndFifos)
{
#ifdef _WIN32
    GTEST_SKIP() << "no /dev/stdin, no FIFOs on Windows";
#else
    test::temp_dir dir;
    test::write_file(dir / "vendor.rom", vendor_image);
    test::write_file(dir / "fw.bin", patched_binary);
    struct piped {
        const char* name;
        const char* script;
    };
    // Each script feeds the header another way: exactly 256 bytes, a whole image with its records
    // left unread in the pipe, a redirected file, header and firmware one after the other on one
    // stream, and a FIFO written by a background head with 300 bytes. The one-stream case passes
    // only if romencode takes no more than 256 bytes for the header, since the firmware starts
    // right after them.
    for (const piped& p : {
             piped{"standard input, a pipe", "head -c 256 \"$1/vendor.rom\" | \"$2\" --header /dev/stdin \"$1/fw.bin\" \"$1/out\""},
             piped{"standard input, a whole image from a pipe",
                   "cat \"$1/vendor.rom\" | \"$2\" --header /dev/stdin \"$1/fw.bin\" \"$1/out\""},
             piped{"standard input, a file", "\"$2\" --header /dev/stdin \"$1/fw.bin\" \"$1/out\" < \"$1/vendor.rom\""},
             piped{"header and firmware on one pipe",
                   "{ head -c 256 \"$1/vendor.rom\"; cat \"$1/fw.bin\"; } | \"$2\" --header /dev/stdin /dev/stdin \"$1/out\""},
             piped{"a FIFO", "rm -f \"$1/fifo\" && mkfifo \"$1/fifo\" && { head -c 300 \"$1/vendor.rom\" > \"$1/fifo\" & } && "
                             "\"$2\" --header \"$1/fifo\" \"$1/fw.bin\" \"$1/out\""},
         }) {
        SCOPED_TRACE(p.name);
        // Removed first, so an "out" left by the previous script cannot pass for this one.
        fs::remove(dir / "out");
        // $1 is the directory and $2 romencode; echo $? prints the status of the script's last
        // command, romencode, whose standard error is dropped.
        const auto r = test::run_shell(std::string(p.script) + " 2>/dev/null; echo $?", {dir.path().string(), test::romencode()});
        EXPECT_EQ(r.out, "0\n");
        EXPECT_EQ(test::read_file(dir / "out"), patched_image);
    }
#endif
}

// What a patcher does: decode the vendor's image, change some words of the
// firmware, encode it with the image's header. Only the changed bytes of
// that record's data differ, and each checksum from that record on moves by
// the same amount, worked out here from the change alone.
TEST(EncoderHeader, APatchedBlockChangesOnlyItsRecordAndTheChecksumsFromItOn)
{
    constexpr std::size_t count = 70;  // past a batch of 64
    const bytes original = blocks(count, 45);
    const bytes header = test::random_header(0x8000A5A5, 46);
    const bytes image = test::make_image(header, original);
    struct word_change {
        std::size_t block;
        std::size_t word;  // 16-bit little-endian word in the block
        std::uint16_t add;
    };
    struct patch_case {
        const char* name;
        std::vector<word_change> changes;
        std::size_t record;    // the record whose data changes
        std::uint16_t moved;   // what every checksum from it on moves by
    };
    // moved is the sum of the words' additions modulo 2^16: 9 + 0xFFF7 = 0x10000 wraps to 0, and 1
    // + 2 + 3 = 6; adding 0xFFFF subtracts one.
    const std::vector<patch_case> cases = {
        {"the first word, plus one", {{0, 0, 1}}, 0, 1},
        {"the first word, minus one", {{0, 0, 0xFFFF}}, 0, 0xFFFF},
        {"a word in the middle, its high byte only", {{17, 1000, 0x0100}}, 17, 0x0100},
        {"a word past the first batch", {{65, 5, 0x8000}}, 65, 0x8000},
        {"the last word of the last block", {{count - 1, 2047, 7}}, count - 1, 7},
        {"two words whose changes cancel: no checksum moves", {{5, 3, 9}, {5, 2000, 0xFFF7}}, 5, 0},
        {"three words of one block", {{8, 0, 1}, {8, 1, 2}, {8, 2047, 3}}, 8, 6},
    };

    test::temp_dir dir;
    test::write_file(dir / "vendor.rom", image);
    // Before any patch, decoding gives the original firmware and encoding it with the vendor image
    // as header source gives the image back, so every difference below comes from the patch alone.
    ASSERT_EQ(test::run(test::romdecode(), {dir / "vendor.rom", dir / "fw.bin"}).status, 0);
    ASSERT_EQ(test::read_file(dir / "fw.bin"), original);
    ASSERT_EQ(test::run(test::romencode(), {"--header", dir / "vendor.rom", dir / "fw.bin", dir / "same.rom"}).status, 0);
    ASSERT_EQ(test::read_file(dir / "same.rom"), image) << "the unchanged firmware gives the image back";

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes patched = original;
        // One flag per image byte, set where the patch changes that byte's value.
        std::vector<bool> changed(image.size(), false);
        for (const auto& w : c.changes) {
            // Byte offset of the word within the binary.
            const std::size_t at = w.block * test::block_bytes + 2 * w.word;
            // Read little-endian and add modulo 2^16: a word of 0x12FF plus 1 becomes 0x1300, so
            // both of its bytes change and both are flagged.
            const auto value = static_cast<std::uint16_t>((patched[at] | patched[at + 1] << 8) + w.add);
            const auto low = static_cast<std::uint8_t>(value & 0xFF), high = static_cast<std::uint8_t>(value >> 8);
            // The same word in the image: records of record_bytes each follow the header, data
            // first.
            const std::size_t in_image = test::header_bytes + w.block * test::record_bytes + 2 * w.word;
            changed[in_image] = changed[in_image] || patched[at] != low;
            changed[in_image + 1] = changed[in_image + 1] || patched[at + 1] != high;
            patched[at] = low;
            patched[at + 1] = high;
        }
        test::write_file(dir / "patched.bin", patched);
        const auto r = test::run(test::romencode(), {"--header", dir / "vendor.rom", dir / "patched.bin", dir / "new.rom"});
        ASSERT_EQ(r.status, 0) << r.err;
        const bytes repacked = test::read_file(dir / "new.rom");
        ASSERT_EQ(repacked.size(), image.size());
        // The whole image must also match what the support code builds for the patched binary
        // under the same header.
        EXPECT_EQ(repacked, test::make_image(header, patched));

        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t data = test::header_bytes + k * test::record_bytes;
            for (std::size_t i = data; i < data + test::block_bytes; ++i)
                ASSERT_EQ(repacked[i] != image[i], changed[i]) << "record " << k << ", image offset " << i;
            const std::size_t sum = data + test::block_bytes;
            const auto was = static_cast<std::uint16_t>(image[sum] | image[sum + 1] << 8);
            const auto now = static_cast<std::uint16_t>(repacked[sum] | repacked[sum + 1] << 8);
            // Checksums before the changed record stay; from it on each moves by moved, taken as a
            // 16-bit difference so a wrap counts too.
            EXPECT_EQ(static_cast<std::uint16_t>(now - was), k < c.record ? 0 : c.moved) << "checksum of record " << k;
        }
        EXPECT_TRUE(std::equal(image.begin(), image.begin() + 256, repacked.begin())) << "the header is kept";
    }
}

// The round trip a patcher checks before patching, through the programs:
// romdecode, then romencode --header with the image, gives the image back,
// for the sample and for images under random headers and seeds.
TEST(EncoderHeader, DecodingAndEncodingWithTheImagesHeaderGivesTheImageBack)
{
    test::temp_dir dir;
    // The sample, then images under seeds at the edges (zero, all ones, the top bit with and
    // without the low bit, one) and one random seed, each with 0 to 35 random blocks.
    std::vector<std::pair<std::string, bytes>> images = {{"the sample", test::read_file(std::string(EXAMPLES_DIR) + "/firmware.rom")}};
    std::mt19937 gen(77);
    for (std::uint32_t seed : {0U, 0xFFFFFFFFU, 0x80000001U, 0x80000000U, 1U, static_cast<std::uint32_t>(gen())})
        images.emplace_back("seed " + std::to_string(seed),
                            test::make_image(test::random_header(seed, static_cast<std::uint32_t>(gen())),
                                             blocks(gen() % 36, static_cast<std::uint32_t>(gen()))));
    for (const auto& [name, image] : images) {
        SCOPED_TRACE(name);
        test::write_file(dir / "img.rom", image);
        ASSERT_EQ(test::run(test::romdecode(), {dir / "img.rom", dir / "fw.bin"}).status, 0);
        const auto r = test::run(test::romencode(), {"--header", dir / "img.rom", dir / "fw.bin", dir / "new.rom"});
        EXPECT_EQ(r.status, 0) << r.err;
        // Decoding and encoding again must reproduce the image byte for byte, header and checksums
        // included.
        EXPECT_EQ(test::read_file(dir / "new.rom"), image);
    }
}

}  // namespace
