// A file written in place of another only once it is whole: a temporary file
// beside it, written, committed to disk and then renamed over it, so that a
// failure part way never leaves a half-written file and never touches the
// one that was there.
#pragma once

#include <cstdio>
#include <string>

namespace rom::cli {

struct replacement {
    std::FILE* stream = nullptr;  // the temporary file, open for writing and reading
    std::string temporary;        // its path: the target's with ".partial-N" added
    std::string target;
};

// Creates a new temporary file beside `target`, unbuffered. False, with
// errno, when none can be created.
bool begin_replacement(const char* target, replacement& r);

// Flushes the temporary file, commits it to disk, closes it and renames it
// to the target, replacing any file there. On failure the temporary file is
// removed; false, with errno.
bool finish_replacement(replacement& r);

// Closes and removes the temporary file, keeping errno.
void abandon_replacement(replacement& r);

}  // namespace rom::cli
