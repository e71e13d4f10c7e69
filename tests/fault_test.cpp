// Every read, write, flush, sync and close of both programs made to fail in
// turn, through a preloaded seam: each time the documented result code, the
// message with the system's error text, and exactly the output that was
// completed before the fault. A read that fails after some bytes must give
// what the image or binary cut short there gives, with the error's text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "codec/image_codec.hpp"
#include "support.hpp"

namespace {

#ifdef FAULT_SHIM_PATH

using test::bytes;

struct operation {
    std::string op;
    int stream;  // in the order of opening: romdecode's and romencode's input 0, output 1
    std::size_t size;
};

// Each operation on each stream a clean run makes, as "fread 0".
std::set<std::string> pairs_of(const std::vector<operation>& ops)
{
    std::set<std::string> pairs;
    for (const auto& o : ops)
        pairs.insert(o.op + " " + std::to_string(o.stream));
    return pairs;
}

// What romdecode and romencode do with their two streams: every operation
// the sweep must make fail once.
const std::set<std::string> converter_pairs = {"fread 0",  "fclose 0", "fwrite 1", "fflush 1",
                                               "fsync 1",  "dirsync 1", "fclose 1"};

std::vector<operation> read_log(const std::string& path)
{
    std::vector<operation> ops;
    std::ifstream in(path);
    operation o;
    while (in >> o.op >> o.stream >> o.size)
        ops.push_back(o);
    return ops;
}

struct outcome {
    int code;
    std::string message;  // after the banner
    std::size_t kept;     // how many bytes of the full output the output file holds
};

std::string dots(std::size_t blocks) { return std::string((blocks + 9) / 10, '.'); }

const std::string eio = ": Input/output error\n";

// Where a failing operation stands: `before` bytes moved by the earlier
// reads (or writes) of the same stream, `keep` asked of the failing one
// itself; a read moves no more than the input holds.
struct fault {
    const operation& op;
    std::size_t before;
    std::size_t keep;
    std::size_t input_size;
    std::size_t got() const { return std::min(before + keep, input_size); }
};

// The decoder's result when the image is cut short after `got` bytes by a
// read error: what the bytes before it allow, with the error's text.
outcome decoder_read_fault(std::size_t got)
{
    if (got < test::header_bytes)
        return {-3, "header read " + std::to_string(got) + " of 256 bytes\nCan't read header: " + eio, 0};
    const std::size_t records = (got - test::header_bytes) / test::record_bytes;
    const std::size_t rest = (got - test::header_bytes) % test::record_bytes;
    if (rest == 0)
        return {-5, dots(records) + "Can't read data: " + eio, records * test::block_bytes};
    if (rest < test::block_bytes)
        return {-5, dots(records) + "data read " + std::to_string(rest) + " of 4096 bytes\nCan't read data: " + eio,
                records * test::block_bytes};
    return {-6, dots(records) + "Can't read checksum: " + eio, (records + 1) * test::block_bytes};
}

outcome decoder_outcome(const fault& f, std::size_t blocks)
{
    const std::size_t all = blocks * test::block_bytes;
    if (f.op.op == "fread")
        return decoder_read_fault(f.got());
    if (f.op.op == "fwrite")  // the dots of the blocks that reached the file
        return {-5, dots((f.before + f.keep) / test::block_bytes) + "Can't write data: " + eio, f.before + f.keep};
    if (f.op.stream == 0)  // closing the image, which was only read
        return {0, dots(blocks), all};
    return {-5, dots(blocks) + "Can't write data: " + eio, all};  // flush, sync or close of the output
}

outcome encoder_outcome(const fault& f, std::size_t blocks)
{
    const std::size_t all = test::header_bytes + blocks * test::record_bytes;
    const auto records = [](std::size_t n) { return test::header_bytes + n * test::record_bytes; };
    if (f.op.op == "fwrite" && f.before == 0)
        return {-7, "Can't write header data: " + eio, f.keep};
    if (f.op.op == "fread") {
        const std::size_t got = f.got();
        const std::size_t whole = got / test::block_bytes, rest = got % test::block_bytes;
        if (rest == 0)
            return {-5, dots(whole) + "Can't read data: " + eio, records(whole)};
        return {-5, dots(whole) + "data read " + std::to_string(rest) + " of 4096 bytes\nCan't read data: " + eio,
                records(whole)};
    }
    if (f.op.op == "fwrite") {  // a batch of records, the dots of those that reached the file
        const std::string shown = dots((f.before + f.keep - test::header_bytes) / test::record_bytes);
        if ((f.before + f.keep - test::header_bytes) % test::record_bytes < test::block_bytes)
            return {-5, shown + "Can't write data: " + eio, f.before + f.keep};
        return {-6, shown + "Can't write checksum: " + eio, f.before + f.keep};
    }
    if (f.op.stream == 0)  // closing the binary file, which was only read
        return {0, dots(blocks), all};
    return {-5, dots(blocks) + "Can't write data: " + eio, all};
}

std::vector<std::string> fault_env(long at, std::size_t keep, const std::string& log = "", int error = 0, int stream = -1)
{
    std::vector<std::string> env = {"LD_PRELOAD=" FAULT_SHIM_PATH, "ASAN_OPTIONS=verify_asan_link_order=0",
                                    "ROM_FAULT_AT=" + std::to_string(at), "ROM_FAULT_KEEP=" + std::to_string(keep)};
    if (!log.empty())
        env.push_back("ROM_FAULT_LOG=" + log);
    if (error != 0)
        env.push_back("ROM_FAULT_ERRNO=" + std::to_string(error));
    if (stream >= 0)
        env.push_back("ROM_FAULT_STREAM=" + std::to_string(stream));
    return env;
}

// How many bytes a failing read or write still moves: none, one, part of a
// block, a whole block, a block and one checksum byte, one and two whole
// records, all but the last.
std::vector<std::size_t> keeps(std::size_t size)
{
    std::vector<std::size_t> k = {0};
    for (std::size_t n : {std::size_t{1}, size / 3, test::block_bytes, test::block_bytes + 1, test::record_bytes,
                          2 * test::record_bytes, size - 1})
        if (n > 0 && n < size && std::find(k.begin(), k.end(), n) == k.end())
            k.push_back(n);
    return k;
}

// Lists the operations of a clean run of `program` on `input`, checking it.
std::vector<operation> clean_run(const test::temp_dir& dir, const std::string& program, const bytes& full_output)
{
    const auto clean = test::run(program, {dir / "in", dir / "out"}, "", fault_env(0, 0, dir / "log"));
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(test::read_file(dir / "out"), full_output);
    return read_log(dir / "log");
}

// Runs the program once to list its operations, then once per operation and
// per amount kept, failing that operation; returns how many faults it injected.
template <class expect_fn>
int inject_every_fault(const std::string& program, const std::string& banner, const bytes& input,
                       const bytes& full_output, std::size_t blocks, expect_fn expect)
{
    test::temp_dir dir;
    test::write_file(dir / "in", input);
    const std::vector<operation> ops = clean_run(dir, program, full_output);
    EXPECT_EQ(pairs_of(ops), converter_pairs);

    int injected = 0;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const operation& o = ops[i];
        std::size_t before = 0;
        for (std::size_t j = 0; j < i; ++j)
            before += ops[j].op == o.op && ops[j].stream == o.stream ? ops[j].size : 0;
        for (std::size_t keep : keeps(o.size)) {
            SCOPED_TRACE(o.op + " on stream " + std::to_string(o.stream) + " of " + std::to_string(o.size) +
                         " bytes after " + std::to_string(before) + ", keeping " + std::to_string(keep));
            const auto r = test::run(program, {dir / "in", dir / "out"}, "",
                                     fault_env(static_cast<long>(i + 1), keep));
            const outcome want = expect(fault{o, before, keep, input.size()}, blocks);
            EXPECT_EQ(r.status, want.code);
            EXPECT_EQ(r.err, banner + want.message);
            EXPECT_EQ(test::read_file(dir / "out"),
                      bytes(full_output.begin(), full_output.begin() + static_cast<std::ptrdiff_t>(want.kept)));
            ++injected;
        }
    }
    std::printf("%s: %zu operations, %d faults injected\n", program.c_str(), ops.size(), injected);
    return injected;
}

// More than one batch of 64 blocks, so that a batch is read and written
// whole and another cut short; the dots of blocks 0, 10, ... 60 all show.
const std::size_t blocks = 70;
const bytes binary = test::random_bytes(blocks * test::block_bytes, 77);
const bytes image = test::make_image(test::make_header(0x13570000), binary);
const bytes encoder_image = test::make_image(bytes(rom::encoder_header().begin(), rom::encoder_header().end()), binary);

TEST(Faults, EveryDecoderOperation)
{
    EXPECT_GT(inject_every_fault(test::romdecode(), test::decoder_banner, image, binary, blocks, decoder_outcome), 0);
}

TEST(Faults, EveryEncoderOperation)
{
    EXPECT_GT(
        inject_every_fault(test::romencode(), test::encoder_banner, binary, encoder_image, blocks, encoder_outcome), 0);
}

// The output's directory is synced after the file; a file system that cannot
// sync a directory (EINVAL) is no failure, any other error is.
TEST(Faults, DirectorySync)
{
    struct program {
        std::string path, banner;
        const bytes& input;
        const bytes& output;
    };
    for (const program& p : {program{test::romdecode(), test::decoder_banner, image, binary},
                             program{test::romencode(), test::encoder_banner, binary, encoder_image}}) {
        SCOPED_TRACE(p.path);
        test::temp_dir dir;
        test::write_file(dir / "in", p.input);
        const std::vector<operation> ops = clean_run(dir, p.path, p.output);
        const auto at = std::find_if(ops.begin(), ops.end(), [](const operation& o) { return o.op == "dirsync"; });
        ASSERT_NE(at, ops.end()) << "the directory is never synced";
        const long n = static_cast<long>(at - ops.begin()) + 1;

        const auto unsupported = test::run(p.path, {dir / "in", dir / "out"}, "", fault_env(n, 0, "", EINVAL));
        EXPECT_EQ(unsupported.status, 0);
        EXPECT_EQ(unsupported.err, p.banner + dots(blocks));
        const auto full = test::run(p.path, {dir / "in", dir / "out"}, "", fault_env(n, 0, "", ENOSPC));
        EXPECT_EQ(full.status, -5);
        EXPECT_EQ(full.err, p.banner + dots(blocks) + "Can't write data: : No space left on device\n");
        EXPECT_EQ(test::read_file(dir / "out"), p.output);
    }
}

// romrepair with two dumps and -o: every read of each dump, every write,
// flush, sync and close of the output and the sync of its directory made to
// fail in turn. Each is exit 2 with the system's error text, no output and
// no temporary file, the dumps unchanged; but a dump's close failing loses
// nothing (exit 0, the exact image), nor does a directory that cannot be
// synced (EINVAL); any other failure of the directory's sync leaves the
// image written and says so.
TEST(Faults, EveryRepairOperation)
{
    test::temp_dir dir, logs;
    const std::string d1 = dir / "d1.rom", d2 = dir / "d2.rom", out = dir / "out.rom";
    bytes damaged = image;
    damaged[test::header_bytes + 3 * test::record_bytes + 17] ^= 0x08;
    test::write_file(d1, damaged);
    test::write_file(d2, image);
    const std::vector<std::string> args = {"-o", out, d1, d2};
    const std::set<std::string> dumps_only = {"d1.rom", "d2.rom"};
    const auto names = [&] {
        std::set<std::string> n;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            n.insert(e.path().filename().string());
        return n;
    };

    const auto clean = test::run(test::romrepair(), args, "", fault_env(0, 0, logs / "log"));
    ASSERT_EQ(clean.status, 0) << clean.err;
    ASSERT_EQ(test::read_file(out), image);
    const std::vector<operation> ops = read_log(logs / "log");
    EXPECT_EQ(pairs_of(ops), (std::set<std::string>{"fread 0", "fread 1", "fclose 0", "fclose 1", "fwrite 2",
                                                    "fflush 2", "fsync 2", "fclose 2", "dirsync 2"}));
    const std::string report = clean.out;

    // The dumps are read on two threads: an operation is named by its
    // stream and its place among that stream's operations.
    int injected = 0;
    std::map<int, long> on_stream;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const operation& o = ops[i];
        const long nth = ++on_stream[o.stream];
        const bool moves = o.op == "fread" || o.op == "fwrite";
        for (std::size_t keep : moves ? keeps(o.size) : std::vector<std::size_t>{0}) {
            for (int error : o.op == "dirsync" ? std::vector<int>{EIO, EINVAL} : std::vector<int>{EIO}) {
                SCOPED_TRACE(o.op + " on stream " + std::to_string(o.stream) + " of " + std::to_string(o.size) +
                             " bytes, keeping " + std::to_string(keep) + ", " + std::strerror(error));
                std::filesystem::remove(out);
                const auto r = test::run(test::romrepair(), args, "", fault_env(nth, keep, "", error, o.stream));
                ++injected;
                EXPECT_EQ(test::read_file(d1), damaged);
                EXPECT_EQ(test::read_file(d2), image);
                if ((o.op == "fclose" && o.stream < 2) || error == EINVAL) {
                    EXPECT_EQ(r.status, 0);
                    EXPECT_EQ(r.err, "");
                    EXPECT_EQ(r.out, report);
                    EXPECT_EQ(test::read_file(out), image);
                    continue;
                }
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(r.out, "");
                if (o.op == "dirsync") {
                    EXPECT_EQ(r.err, "romrepair: " + out + ": written, but its directory could not be synced" + eio);
                    EXPECT_EQ(test::read_file(out), image);
                    EXPECT_EQ(names(), (std::set<std::string>{"d1.rom", "d2.rom", "out.rom"}));
                    continue;
                }
                EXPECT_EQ(r.err, "romrepair: " + (o.stream == 0 ? d1 : o.stream == 1 ? d2 : out) + eio);
                EXPECT_EQ(names(), dumps_only) << "an output or a temporary file left";
            }
        }
    }
    std::printf("romrepair: %zu operations, %d faults injected\n", ops.size(), injected);
}

#else

TEST(Faults, EveryRepairOperation)
{
    GTEST_SKIP() << "the fault seam is a library preloaded into glibc programs";
}

TEST(Faults, EveryDecoderOperation)
{
    GTEST_SKIP() << "the fault seam is a library preloaded into glibc programs";
}

TEST(Faults, EveryEncoderOperation)
{
    GTEST_SKIP() << "the fault seam is a library preloaded into glibc programs";
}

TEST(Faults, DirectorySync)
{
    GTEST_SKIP() << "the fault seam is a library preloaded into glibc programs; Windows has no directory sync";
}

#endif

}  // namespace
