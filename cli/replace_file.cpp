/*
 * Writes a new file under a temporary name beside the target, then flushes, syncs, closes and
 * renames it over the target, removing the temporary file on any failure. begin_replacement fills
 * `r`; finish_replacement or abandon_replacement then ends it. The first keeps errno as its first
 * failure set it, and the second keeps the caller's.
 */
#include "replace_file.hpp"

#include <cerrno>

#include "cli/platform.hpp"

namespace rom::cli {
namespace {

// Temporary names tried before giving up.
constexpr int temporary_names = 1000;

}  // namespace

bool begin_replacement(const char* target, replacement& r)
{
    r.target = target;
    // Only EEXIST moves on to the next name, from .partial-0 up to .partial-999; any other error
    // ends the search.
    for (int n = 0; n < temporary_names; ++n) {
        r.temporary = r.target + ".partial-" + std::to_string(n);
        r.stream = platform::create_new(r.temporary.c_str());
        if (r.stream != nullptr) {
            std::setvbuf(r.stream, nullptr, _IONBF, 0);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool finish_replacement(replacement& r)
{
    bool ok = std::fflush(r.stream) == 0 && platform::sync_file(r.stream);
    int error = errno;
    if (std::fclose(r.stream) != 0 && ok) {
        ok = false;
        error = errno;
    }
    r.stream = nullptr;
    if (ok && !platform::rename_replacing(r.temporary.c_str(), r.target.c_str())) {
        ok = false;
        error = errno;
    }
    if (!ok)
        platform::remove_file(r.temporary.c_str());
    errno = error;
    return ok;
}

void abandon_replacement(replacement& r)
{
    const int error = errno;
    if (r.stream != nullptr)
        std::fclose(r.stream);
    r.stream = nullptr;
    platform::remove_file(r.temporary.c_str());
    errno = error;
}

}  // namespace rom::cli
