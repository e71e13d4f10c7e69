// Every read, write, flush, sync and close of both programs made to fail in
// turn, through a preloaded seam: each time the documented result code, the
// message with the system's error text, and exactly the output that was
// completed before the fault.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "codec/image_codec.hpp"
#include "support.hpp"

namespace {

#ifdef FAULT_SHIM_PATH

using test::bytes;

struct operation {
    std::string op;
    int stream;  // 0: the input, 1: the output
    std::size_t size;
};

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

// `ordinal` counts earlier operations of the same kind, stream and size;
// `blocks` is the number of whole blocks in the input.
outcome decoder_outcome(const operation& o, std::size_t ordinal, std::size_t keep, std::size_t blocks)
{
    const std::size_t all = blocks * test::block_bytes;
    if (o.op == "fread" && o.size == test::header_bytes)
        return {-3, "header read " + std::to_string(keep) + " of 256 bytes\nCan't read header: " + eio, 0};
    if (o.op == "fread" && o.size == test::block_bytes) {
        if (ordinal == blocks || keep == 0)  // the read at the end, or nothing arrived
            return {-5, dots(ordinal) + "Can't read data: " + eio, ordinal * test::block_bytes};
        return {-5, dots(ordinal) + "data read " + std::to_string(keep) + " of 4096 bytes\nCan't read data: " + eio,
                ordinal * test::block_bytes};
    }
    if (o.op == "fwrite")
        return {-5, dots(ordinal) + "Can't write data: " + eio, ordinal * test::block_bytes + keep};
    if (o.op == "fread" && o.size == test::record_bytes - test::block_bytes)
        return {-6, dots(ordinal) + "Can't read checksum: " + eio, (ordinal + 1) * test::block_bytes};
    if (o.stream == 0)  // closing the image, which was only read
        return {0, dots(blocks), all};
    return {-5, dots(blocks) + "Can't write data: " + eio, all};  // flush, sync or close of the output
}

outcome encoder_outcome(const operation& o, std::size_t ordinal, std::size_t keep, std::size_t blocks)
{
    const std::size_t all = test::header_bytes + blocks * test::record_bytes;
    const auto records = [](std::size_t n) { return test::header_bytes + n * test::record_bytes; };
    if (o.op == "fwrite" && o.size == test::header_bytes)
        return {-7, "Can't write header data: " + eio, keep};
    if (o.op == "fread") {
        if (ordinal == blocks || keep == 0)
            return {-5, dots(ordinal) + "Can't read data: " + eio, records(ordinal)};
        return {-5, dots(ordinal) + "data read " + std::to_string(keep) + " of 4096 bytes\nCan't read data: " + eio,
                records(ordinal)};
    }
    if (o.op == "fwrite" && o.size == test::block_bytes)
        return {-5, dots(ordinal) + "Can't write data: " + eio, records(ordinal) + keep};
    if (o.op == "fwrite")
        return {-6, dots(ordinal) + "Can't write checksum: " + eio, records(ordinal) + test::block_bytes + keep};
    if (o.stream == 0)  // closing the binary file, which was only read
        return {0, dots(blocks), all};
    return {-5, dots(blocks) + "Can't write data: " + eio, all};
}

std::vector<std::string> fault_env(long at, std::size_t keep, const std::string& log = "")
{
    std::vector<std::string> env = {"LD_PRELOAD=" FAULT_SHIM_PATH, "ASAN_OPTIONS=verify_asan_link_order=0",
                                    "ROM_FAULT_AT=" + std::to_string(at), "ROM_FAULT_KEEP=" + std::to_string(keep)};
    if (!log.empty())
        env.push_back("ROM_FAULT_LOG=" + log);
    return env;
}

// Runs the program once to list its operations, then once per operation and
// per amount kept, failing that operation; returns how many faults it injected.
template <class expect_fn>
int inject_every_fault(const std::string& program, const std::string& banner, const bytes& input,
                       const bytes& full_output, std::size_t blocks, expect_fn expect)
{
    test::temp_dir dir;
    test::write_file(dir / "in", input);
    const auto clean = test::run(program, {dir / "in", dir / "out"}, "", fault_env(0, 0, dir / "log"));
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(test::read_file(dir / "out"), full_output);
    const std::vector<operation> ops = read_log(dir / "log");

    int injected = 0;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const operation& o = ops[i];
        std::size_t ordinal = 0;
        for (std::size_t j = 0; j < i; ++j)
            ordinal += ops[j].op == o.op && ops[j].stream == o.stream && ops[j].size == o.size;
        std::vector<std::size_t> keeps = {0};
        if (o.size > 1)
            keeps.push_back(o.size == 2 ? 1 : o.size / 3);  // part of the bytes moved before the failure
        for (std::size_t keep : keeps) {
            SCOPED_TRACE(o.op + " on stream " + std::to_string(o.stream) + " of " + std::to_string(o.size) +
                         " bytes, number " + std::to_string(ordinal) + ", keeping " + std::to_string(keep));
            const auto r = test::run(program, {dir / "in", dir / "out"}, "",
                                     fault_env(static_cast<long>(i + 1), keep));
            const outcome want = expect(o, ordinal, keep, blocks);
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

const std::size_t blocks = 12;  // the dots of blocks 0 and 10 both show
const bytes binary = test::random_bytes(blocks * test::block_bytes, 77);

TEST(Faults, EveryDecoderOperation)
{
    const bytes image = test::make_image(test::make_header(0x13570000), binary);
    EXPECT_EQ(inject_every_fault(test::romdecode(), test::decoder_banner, image, binary, blocks, decoder_outcome),
              // header, 3 per record, the read at the end: in two ways each;
              // the image's close, the output's flush, sync and close: one way each
              2 * (1 + 3 * static_cast<int>(blocks) + 1) + 4);
}

TEST(Faults, EveryEncoderOperation)
{
    const bytes header(rom::encoder_header().begin(), rom::encoder_header().end());
    EXPECT_EQ(inject_every_fault(test::romencode(), test::encoder_banner, binary, test::make_image(header, binary),
                                 blocks, encoder_outcome),
              2 * (1 + 3 * static_cast<int>(blocks) + 1) + 4);
}

#else

TEST(Faults, EveryDecoderOperation)
{
    GTEST_SKIP() << "the fault seam is a library preloaded into glibc programs";
}

TEST(Faults, EveryEncoderOperation)
{
    GTEST_SKIP() << "the fault seam is a library preloaded into glibc programs";
}

#endif

}  // namespace
