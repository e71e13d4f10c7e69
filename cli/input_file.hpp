// The input of romdecode and romencode: opening it and reading it a batch of
// blocks (or records) at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

namespace rom::cli {

// Blocks moved with one read and one write from a file on disk: 128 KiB of data.
inline constexpr std::size_t batch_blocks = 32;

// Blocks or records romdecode and romencode move with one read and one write
// from a file on disk: 256 KiB of data, in the one buffer that holds a batch
// as read and as written.
inline constexpr std::size_t converter_batch = 2 * batch_blocks;

// Opens `path` for reading, unbuffered: each batch is read straight into the
// caller's buffer. nullptr, with errno, when it cannot be opened.
std::FILE* open_input(const char* path);

struct input_pace {
    bool may_wait;      // a pipe, terminal or socket, which may wait for long
    std::size_t units;  // blocks or records per read
};

// How romdecode and romencode read `in`: converter_batch blocks or records
// at a time from a file on disk; one at a time from an input that may wait,
// so that each is handled, its dot shown and its fault reported as soon as
// its last byte arrives.
input_pace pace_of(std::FILE* in);

struct batch_read {
    std::size_t got;  // bytes read
    bool failed;      // the stream's error indicator was set
    int error;        // errno after the read; 0 where nothing failed ("Success")
};

// Reads up to `batch.size()` bytes of `in` with one counted read.
batch_read read_batch(std::FILE* in, std::span<std::uint8_t> batch);

// Reports a read that ended inside a block: "data read <got> of 4096 bytes"
// and perror "Can't read data: " for `error`.
void report_short_block(std::size_t got, int error);

}  // namespace rom::cli
