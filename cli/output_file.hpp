// The output of romdecode and romencode, from its opening to its commit: the
// same-file guard, the directory to sync, and the final flush, sync and close.
#pragma once

#include <cstdio>

namespace rom::cli {

struct output_file {
    std::FILE* stream = nullptr;
    int directory = -1;  // the directory that holds its entry, to sync; -1: none
};

enum class output_opening { opened, refused, failed };

// Creates or empties `path` for writing, unless it is the file open as
// `in`, as `header_source` (where there is one) or as standard error (also
// through a link): opening it would empty an input before it is read, or
// mix messages into the data; then a one-line message says so and nothing
// is opened (refused). Every resource the final commit needs is taken here,
// before the first byte is written. `failed`, with errno, when the file or
// its directory cannot be opened. The stream is unbuffered: what a write
// reports written is in the file.
output_opening open_output(const char* path, std::FILE* in, output_file& out, std::FILE* header_source = nullptr);

// Flushes the output, commits a regular file to disk with its directory
// entry, and closes it. False when any of it failed, with errno telling the
// first failure.
bool commit_and_close(output_file& out);

}  // namespace rom::cli
