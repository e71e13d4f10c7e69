// Both programs as launchers and pipelines start them: with standard
// descriptors closed, and reading from a pipe that pauses.
#include <gtest/gtest.h>

#include <algorithm>

#include "codec/image_codec.hpp"
#include "support.hpp"

#ifndef _WIN32
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#endif

namespace {

using test::bytes;

const std::size_t blocks = 12;
const bytes binary = test::random_bytes(blocks * test::block_bytes, 41);
const bytes image = test::make_image(test::make_header(0x2468ACE0), binary);
const bytes encoder_image = test::make_image(bytes(rom::encoder_header().begin(), rom::encoder_header().end()), binary);

// Record 5 with one data byte changed: the decoder stops there.
bytes damaged_image()
{
    bytes b = image;
    b[test::header_bytes + 5 * test::record_bytes + 100] ^= 0x40;
    return b;
}

// What the decoder writes of it: blocks 0 to 5, the last with the change.
bytes damaged_output()
{
    bytes b = test::first(binary, 6 * test::block_bytes);
    b[5 * test::block_bytes + 100] ^= 0x40;
    return b;
}

struct stream_case {
    const char* name;
    std::string program;
    std::string banner;
    bytes input;
    int status;
    std::string message;  // after the banner, where standard error is open
    bytes output;
};

// Whatever descriptors the caller closed, a file the program opens never
// takes their place: its messages never land in the output, and the result
// is the same as with all three open.
TEST(StandardStreams, ClosedByTheCallerChangeNothing)
{
    const std::string damaged_message = "error checksum! checksum ";
    const std::vector<stream_case> cases = {
        {"decoding a good image", test::romdecode(), test::decoder_banner, image, 0, "..", binary},
        {"decoding a damaged record", test::romdecode(), test::decoder_banner, damaged_image(), -7, ".",
         damaged_output()},
        {"encoding a good binary", test::romencode(), test::encoder_banner, binary, 0, "..", encoder_image},
        {"encoding a binary with a partial block", test::romencode(), test::encoder_banner,
         test::first(binary, 3 * test::block_bytes + 10), -5,
         ".data read 10 of 4096 bytes\nCan't read data: : Success\n",
         test::first(encoder_image, test::header_bytes + 3 * test::record_bytes)},
    };
    const std::vector<std::vector<int>> closed_sets = {{0}, {1}, {2}, {0, 2}, {0, 1, 2}};
    for (const auto& c : cases) {
        for (const auto& closed : closed_sets) {
            std::string which = c.name;
            which += ", closed:";
            for (int fd : closed)
                which.append(1, ' ').append(std::to_string(fd));
            SCOPED_TRACE(which);
            test::temp_dir dir;
            test::write_file(dir / "in", c.input);

            const auto r = test::run_with_closed(c.program, {dir / "in", dir / "out"}, closed);

            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(test::read_file(dir / "out"), c.output);
            const bool stderr_open = std::find(closed.begin(), closed.end(), 2) == closed.end();
            if (stderr_open && c.status != -7) {
                EXPECT_EQ(test::comparable_message(r.err), test::comparable_message(c.banner + c.message));
            } else if (stderr_open) {
                const std::string err = test::comparable_message(r.err);
                EXPECT_TRUE(err.starts_with(c.banner + c.message + damaged_message)) << err;
                EXPECT_TRUE(err.ends_with(". block 5\n")) << err;
            } else {
                EXPECT_EQ(r.err, "");
            }
            EXPECT_EQ(r.out, "");
        }
    }
}

// The dots of what has been decoded show while the program waits for more
// input, not only when the input ends.
TEST(StandardStreams, DotsShowWhileAPipeWaits)
{
#ifdef _WIN32
    GTEST_SKIP() << "pipes and poll are POSIX here";
#else
    const std::size_t count = 32;  // fewer records than the decoder reads at once from a file on disk
    const bytes plain = test::random_bytes(count * test::block_bytes, 8);
    const bytes whole = test::make_image(test::make_header(0x00C0FFEE), plain);

    int to_program[2], from_program[2];
    ASSERT_EQ(pipe(to_program), 0);
    ASSERT_EQ(pipe(from_program), 0);
    const std::string program = test::romdecode();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (dup2(to_program[0], 0) < 0 || dup2(from_program[1], 2) < 0)
            _exit(120);
        close(to_program[1]);
        close(from_program[0]);
        execl(program.c_str(), program.c_str(), "/dev/stdin", "/dev/null", static_cast<char*>(nullptr));
        _exit(121);
    }
    close(to_program[0]);
    close(from_program[1]);

    // The whole image, then the pipe stays open: the program waits for more.
    for (std::size_t at = 0; at < whole.size();) {
        const ssize_t n = write(to_program[1], whole.data() + at, whole.size() - at);
        ASSERT_GT(n, 0);
        at += static_cast<std::size_t>(n);
    }
    const std::string expected = test::decoder_banner + "....";
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{from_program[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buffer[512];
            const ssize_t n = read(from_program[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
    }
    EXPECT_EQ(seen, expected) << "the dots waited for the end of the input";

    close(to_program[1]);  // now the image ends
    char buffer[512];
    for (ssize_t n; (n = read(from_program[0], buffer, sizeof buffer)) > 0;)
        seen.append(buffer, static_cast<std::size_t>(n));
    close(from_program[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(seen, expected);
#endif
}

}  // namespace
