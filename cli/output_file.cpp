/*
 * The output is opened only after checking that it is not the input, the header source or standard
 * error. The directory the commit will sync is taken at once, so commit_and_close needs no new
 * resource. It writes out pending messages, then flushes, syncs and closes the output, with errno
 * kept at the first failure.
 */
#include "output_file.hpp"

#include <cerrno>

#include "cli/messages.hpp"
#include "cli/platform.hpp"

namespace rom::cli {
namespace {

constexpr int standard_error = 2;

// The stream opened and closed again, keeping the error that made it fail.
void close_keeping_errno(std::FILE* f)
{
    // fclose may overwrite errno; the caller reports why open_directory_of failed.
    const int error = errno;
    std::fclose(f);
    errno = error;
}

}  // namespace

output_opening open_output(const char* path, std::FILE* in, output_file& out, std::FILE* header_source)
{
    if (platform::same_file(fileno(in), path, false)) {
        std::fprintf(stderr, "Source and destination are the same file: %s\n", path);
        return output_opening::refused;
    }
    if (header_source != nullptr && platform::same_file(fileno(header_source), path, false)) {
        std::fprintf(stderr, "Header file and destination are the same file: %s\n", path);
        return output_opening::refused;
    }
    // With regular_only, standard error counts only as a regular file, so a terminal or null
    // device stays a valid destination.
    if (platform::same_file(standard_error, path, true)) {
        std::fprintf(stderr, "Standard error and destination are the same file: %s\n", path);
        return output_opening::refused;
    }
    out.stream = platform::open_file(path, platform::output_mode(path));
    if (out.stream == nullptr)
        return output_opening::failed;
    if (!platform::open_directory_of(out.stream, path, out.directory)) {
        close_keeping_errno(out.stream);
        out.stream = nullptr;
        return output_opening::failed;
    }
    std::setvbuf(out.stream, nullptr, _IONBF, 0);
    return output_opening::opened;
}

bool commit_and_close(output_file& out)
{
    write_out_messages();  // the last dots, before a sync that may take a while
    bool ok = std::fflush(out.stream) == 0 && platform::commit(out.stream, out.directory);
    int first_error = errno;
    // fclose runs even after a failed sync, so the stream is always released; its error counts
    // only when nothing failed before.
    if (std::fclose(out.stream) != 0 && ok) {
        ok = false;
        first_error = errno;
    }
    errno = first_error;
    return ok;
}

}  // namespace rom::cli
