// What romdecode and romencode share beyond the codec: the standard streams,
// their credit lines and messages, progress dots, the same-file guard,
// reading a batch, and the final commit of the output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "codec/image_codec.hpp"

namespace rom::cli {

// Blocks moved with one read and one write: 128 KiB of data.
inline constexpr std::size_t batch_blocks = 32;

// Makes sure descriptors 0, 1 and 2 are open, opening the null device onto
// any that the caller closed, so that no file the program opens can take a
// standard stream's place (and receive its messages). False, with errno,
// when the null device cannot be opened. Called before anything is opened.
bool keep_standard_streams_open();

// Whether the caller started the program with descriptor `fd` (0, 1 or 2)
// closed, whatever stands in for it since.
bool standard_stream_closed(int fd);

// Each prints its banner on standard error, which from then on is buffered:
// messages and dots are written out when a run ends, before perror, and as
// progress_before_read says.
void print_decoder_banner();
void print_encoder_banner();

// perror(prefix) for the failure `error`, after what is already waiting in
// standard error's buffer: the runtime may write it past the buffer.
void report(const char* prefix, int error);

// The dots for blocks first ... end - 1: one after blocks 0, 10, 20, ...
void print_dots(std::uint32_t first, std::uint32_t end);

// Called before each read of the input: writes out the dots waiting in
// standard error's buffer when the read may wait (the input is no regular
// file) or a tenth of a second has passed since they were last written out,
// so that each dot shows in time at the cost of a few writes a second.
void progress_before_read();

// True, after printing a one-line message, when `out_path` names the file
// already open as `in` (also through a link): opening it for writing would
// empty the input before it is read.
bool refuse_same_file(std::FILE* in, const char* out_path);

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

// The mode to open the output with: "wbc", write binary and commit to disk
// on flush. On Windows a character device such as NUL or CON is opened "wb",
// since the runtime fails to commit a device, which holds nothing to commit.
const char* output_mode(const char* path);

// A read or write of a whole batch moves it straight between the file and
// the program's static buffers, so that a run makes few system calls and
// copies no byte twice: the input keeps no buffer, the output only one of a
// block's size, which holds small writes (the encoder's header). Called
// once, before the first read or write.
void set_stream_buffers(std::FILE* in, std::FILE* out);

// Flushes `out`, commits a regular file to disk, with the directory entry
// of `path` on POSIX systems, and closes the stream. False when any of it
// failed, with errno telling the first failure.
bool commit_and_close(std::FILE* out, const char* path);

}  // namespace rom::cli
