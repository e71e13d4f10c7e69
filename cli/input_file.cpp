/*
 * Opens and reads the tools' input: open_input opens a file unbuffered, pace_of picks a batch of 1
 * for a stream that may wait and converter_batch otherwise, read_batch reports a fresh errno, and
 * report_short_block reports a cut block.
 */
#include "input_file.hpp"

#include <cerrno>

#include "cli/messages.hpp"
#include "cli/platform.hpp"
#include "codec/image_codec.hpp"

namespace rom::cli {

std::FILE* open_input(const char* path)
{
    std::FILE* in = platform::open_file(path, "rb");
    if (in != nullptr)
        std::setvbuf(in, nullptr, _IONBF, 0);
    return in;
}

input_pace pace_of(std::FILE* in)
{
    const bool wait = platform::may_wait(in);
    return {wait, wait ? 1 : converter_batch};
}

batch_read read_batch(std::FILE* in, std::span<std::uint8_t> batch)
{
    errno = 0;  // a short read that is no error reports "Success", not a stale error
    const std::size_t got = std::fread(batch.data(), 1, batch.size(), in);
    return {got, std::ferror(in) != 0, errno};
}

void report_short_block(std::size_t got, int error)
{
    std::fprintf(stderr, "data read %d of %d bytes\n", static_cast<int>(got), static_cast<int>(block_size));
    report("Can't read data: ", error);
}

}  // namespace rom::cli
