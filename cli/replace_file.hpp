// A file written in place of another only once it is whole: a temporary file
// in the target's directory, written, committed to disk and then given the
// target's name, so that a failure part way never leaves a half-written file
// and never touches the one that was there.
//
// Only a regular file is ever replaced (or a symbolic link, which is itself
// replaced by the new file, its target keeping its content). Without
// `replace`, the commit itself fails where a file has appeared at the target
// meanwhile. No temporary file is left behind: on Linux it has no name until
// the commit; elsewhere, and where the file system cannot create one without
// a name, a handler of every signal that can be caught removes it.
#pragma once

#include <cstdio>
#include <string>

namespace rom::cli {

struct replacement {
    std::FILE* stream = nullptr;  // the temporary file, open for writing
    std::string target;
    bool replace = false;         // whether a file at the target may be replaced
    int directory = -1;           // the directory that holds the target's entry (POSIX)
    std::string name;             // the target's entry in it
    std::string temporary;        // the temporary file's name there while it has one; empty: none
    int unnamed = -1;             // a second descriptor of an unnamed temporary file, to link it in
};

enum class target_check {
    allowed,          // nothing there, or (with `replace`) a regular file or a link
    exists,           // something is there and `replace` was not given
    not_regular,      // a device, FIFO, socket or directory, also through a link
    standard_stream,  // the file open as standard input, output or error
};

// What may be done at `target`. `what` says what is there: "a FIFO", "a
// character device", ..., or "standard output" and its kin.
target_check check_target(const char* target, bool replace, std::string& what);

// Opens the target's directory and creates a new temporary file there,
// unbuffered. False, with errno, when either cannot be done.
bool begin_replacement(const char* target, bool replace, replacement& r);

enum class commit_result {
    committed,
    exists,            // without `replace`: a file appeared at the target; nothing written
    not_regular,       // with `replace`: something other than a regular file appeared there
    failed,            // errno; nothing written, the temporary file removed
    directory_failed,  // errno; the file is in place, but the directory's sync failed
};

// Flushes the temporary file, commits it to disk, closes it, gives it the
// target's name and syncs the directory. `what` as for check_target.
commit_result finish_replacement(replacement& r, std::string& what);

// Closes and removes the temporary file, keeping errno.
void abandon_replacement(replacement& r);

// The directory that holds `path`'s entry ("." for a bare name, "/" for
// one in the root) and the entry's name (empty where `path` ends in '/').
struct path_parts {
    std::string directory;
    std::string name;
};
path_parts split_path(const std::string& path);

}  // namespace rom::cli
