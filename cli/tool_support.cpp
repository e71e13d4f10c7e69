#include "tool_support.hpp"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace rom::cli {
namespace {

constexpr const char* decoder_credits[] = {
    "Image format worked out by the Varnix firmware community\n",
    "romtools - free software, no warranty of any kind\n",
    "Report faults with the image and the exact message\n",
};

constexpr const char* encoder_credit = "Encoder: scrambles and checksums 4096-byte blocks\n";

void print_decoder_credits()
{
    for (const char* line : decoder_credits)
        std::fputs(line, stderr);
    std::fputs("\n\n", stderr);
}

bool commit_to_disk(std::FILE* out)
{
    struct stat st {};
    int fd = fileno(out);
    if (fd < 0 || fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
        return true;  // a pipe, terminal or null device has nothing to commit
    return fsync(fd) == 0;
}

// Static, not on the stack: on failure paths the streams are flushed at exit,
// after main has returned.
constexpr std::size_t stream_buffer_size = 128 * 1024;
char input_buffer[stream_buffer_size];
char output_buffer[stream_buffer_size];

}  // namespace

void print_decoder_banner()
{
    std::fputs("\n\nVarnix ROM image decoder\n\n", stderr);
    print_decoder_credits();
}

void print_encoder_banner()
{
    std::fputs("\n\nVarnix ROM image encoder v2.0 \n\n", stderr);
    std::fputs(decoder_credits[1], stderr);
    std::fputs(encoder_credit, stderr);
    std::fputs("\nOriginal decoder by:\n", stderr);
    print_decoder_credits();
}

bool refuse_same_file(std::FILE* in, const char* out_path)
{
    struct stat a {}, b {};
    if (fstat(fileno(in), &a) != 0 || stat(out_path, &b) != 0)
        return false;
    // A character device such as /dev/null or a terminal may well be both.
    if (S_ISCHR(a.st_mode) || a.st_dev != b.st_dev || a.st_ino != b.st_ino)
        return false;
    std::fprintf(stderr, "Source and destination are the same file: %s\n", out_path);
    return true;
}

void use_large_buffers(std::FILE* in, std::FILE* out)
{
    std::setvbuf(in, input_buffer, _IOFBF, stream_buffer_size);
    std::setvbuf(out, output_buffer, _IOFBF, stream_buffer_size);
}

bool commit_and_close(std::FILE* out)
{
    bool ok = std::fflush(out) == 0 && commit_to_disk(out);
    int first_error = errno;
    if (std::fclose(out) != 0 && ok) {
        ok = false;
        first_error = errno;
    }
    errno = first_error;
    return ok;
}

}  // namespace rom::cli
