/*
 * Standard error becomes fully buffered in a static buffer when a banner is printed, and two
 * fields track whether progress dots are queued there and when it was last written out.
 * write_out_messages flushes the buffer and resets both fields. report writes out the queue before
 * and after perror, so the error text lands after the queued messages. progress_before_read writes
 * out queued dots when the input may wait or 100 ms have passed.
 */
#include "messages.hpp"

#include <cerrno>
#include <cstdio>

#include "cli/platform.hpp"
#include "codec/image_codec.hpp"

namespace rom::cli {
namespace {

constexpr const char* decoder_credits[] = {
    "Image format worked out by the Varnix firmware community\n",
    "romtools - free software, no warranty of any kind\n",
    "Report faults with the image and the exact message\n",
};

constexpr const char* encoder_credit = "Encoder: scrambles and checksums 4096-byte blocks\n";

// Standard error holds what is printed until a run ends, a perror, or
// progress_before_read writes it out. Static: the exit writes it out after
// main has returned.
char error_buffer[8192];

// Progress dots waiting in standard error's buffer, and when it was last
// written out.
bool dots_waiting = false;
std::uint64_t last_written_ms = 0;
constexpr std::uint64_t progress_interval_ms = 100;

void buffer_stderr()
{
    // setvbuf may only come before any other operation on stderr, so each banner calls it before
    // its first fputs.
    std::setvbuf(stderr, error_buffer, _IOFBF, sizeof error_buffer);
}

void print_decoder_credits()
{
    for (const char* line : decoder_credits)
        std::fputs(line, stderr);
    std::fputs("\n\n", stderr);
}

}  // namespace

void start_program(int& argc, char**& argv)
{
    platform::start(argc, argv);
}

bool standard_stream_closed(int fd)
{
    return platform::descriptor_closed(fd);
}

void write_out_messages()
{
    std::fflush(stderr);
    dots_waiting = false;
    last_written_ms = platform::milliseconds_now();
}

void print_decoder_banner()
{
    buffer_stderr();
    std::fputs("\n\nVarnix ROM image decoder\n\n", stderr);
    print_decoder_credits();
    write_out_messages();
}

void print_encoder_banner()
{
    buffer_stderr();
    std::fputs("\n\nVarnix ROM image encoder v2.0 \n\n", stderr);
    // The encoder banner reuses the second decoder credit, then repeats all three under its own
    // heading.
    std::fputs(decoder_credits[1], stderr);
    std::fputs(encoder_credit, stderr);
    std::fputs("\nOriginal decoder by:\n", stderr);
    print_decoder_credits();
    write_out_messages();
}

void report(const char* prefix, int error)
{
    write_out_messages();
    // perror reads errno, and the fflush just before may have changed it, so the caller's saved
    // failure is put back.
    errno = error;
    std::perror(prefix);
    write_out_messages();
}

void print_dots(std::uint32_t first, std::uint32_t end)
{
    for (std::uint32_t block = first; block < end; ++block) {
        // A dot is printed for each block number that is a multiple of dot_interval, so the dots
        // shown do not depend on how blocks were split into batches; first equal to end prints
        // nothing.
        if (block % dot_interval == 0) {
            std::fputc('.', stderr);
            dots_waiting = true;
        }
    }
}

void progress_before_read(bool input_may_wait)
{
    // Without queued dots nothing is flushed. The subtraction cannot wrap: last_written_ms is 0 or
    // an earlier reading of the same monotonic clock.
    if (dots_waiting && (input_may_wait || platform::milliseconds_now() - last_written_ms >= progress_interval_ms))
        write_out_messages();
}

}  // namespace rom::cli
