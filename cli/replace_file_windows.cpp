// The replacement of a file on Windows: a named temporary file beside the
// target, moved over it with write-through.
#include "replace_file.hpp"

#include <cerrno>

#include "cli/platform.hpp"

namespace rom::cli {
namespace {

// Temporary names tried before giving up.
constexpr int temporary_names = 100;

}  // namespace

target_check check_target(const char* target, bool replace, std::string& what)
{
    // Nothing there is allowed whatever `replace` says; anything else must be a regular file, and
    // even that is allowed only with `replace`.
    if (!platform::exists(target))
        return target_check::allowed;
    if (!platform::is_regular(target)) {
        what = "no regular file";
        return target_check::not_regular;
    }
    return replace ? target_check::allowed : target_check::exists;
}

bool begin_replacement(const char* target, bool replace, replacement& r)
{
    r.target = target;
    r.replace = replace;
    // Only EEXIST moves on to the next name, up to .partial-99; on failure `temporary` is cleared
    // so abandon_replacement removes nothing.
    for (int n = 0; n < temporary_names; ++n) {
        r.temporary = r.target + ".partial-" + std::to_string(n);
        r.stream = platform::create_new(r.temporary.c_str());
        if (r.stream != nullptr) {
            std::setvbuf(r.stream, nullptr, _IONBF, 0);
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    r.temporary.clear();
    return false;
}

commit_result finish_replacement(replacement& r, std::string& what)
{
    // `error` keeps the first failure's errno, which a later fclose does not overwrite.
    bool ok = std::fflush(r.stream) == 0 && platform::sync_file(r.stream);
    int error = errno;
    if (std::fclose(r.stream) != 0 && ok) {
        ok = false;
        error = errno;
    }
    r.stream = nullptr;
    // With `replace`, the target is looked at again before the move, so something other than a
    // regular file put there meanwhile is never replaced.
    if (ok && r.replace && check_target(r.target.c_str(), true, what) != target_check::allowed) {
        abandon_replacement(r);
        return commit_result::not_regular;
    }
    // Without `replace`, the move itself fails where a file has appeared.
    if (ok && !platform::rename_replacing(r.temporary.c_str(), r.target.c_str(), r.replace)) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        // Removing the temporary file may change errno, so the saved error is restored before
        // telling EEXIST without `replace` apart from other failures.
        platform::remove_file(r.temporary.c_str());
        errno = error;
        return error == EEXIST && !r.replace ? commit_result::exists : commit_result::failed;
    }
    return commit_result::committed;
}

void abandon_replacement(replacement& r)
{
    const int error = errno;
    if (r.stream != nullptr)
        std::fclose(r.stream);
    r.stream = nullptr;
    if (!r.temporary.empty())
        platform::remove_file(r.temporary.c_str());
    errno = error;
}

}  // namespace rom::cli
