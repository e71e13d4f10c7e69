// What romdecode and romencode share beyond the codec: their credit lines,
// the same-file guard, reading a block, and the final commit of the output.
#pragma once

#include <cstdio>

#include "codec/image_codec.hpp"

namespace rom::cli {

void print_decoder_banner();
void print_encoder_banner();

// True, after printing a one-line message, when `out_path` names the file
// already open as `in` (also through a link): opening it for writing would
// empty the input before it is read.
bool refuse_same_file(std::FILE* in, const char* out_path);

enum class block_read { whole, end, failed };

// Reads the next block of `in`: `whole`, or `end` when no byte is left, or,
// after printing why on standard error, `failed` on a read error or when only
// part of a block is left (which is never padded).
block_read read_block(std::FILE* in, block_span block);

// The mode to open the output with: "wbc", write binary and commit to disk
// on flush. On Windows a character device such as NUL or CON is opened "wb",
// since the runtime fails to commit a device, which holds nothing to commit.
const char* output_mode(const char* path);

// Gives both streams large static buffers, so that a run makes few system
// calls. Called once, before the first read or write.
void use_large_buffers(std::FILE* in, std::FILE* out);

// Flushes `out`, commits a regular file to disk and closes the stream. False
// when any of it failed, with errno telling the first failure.
bool commit_and_close(std::FILE* out);

}  // namespace rom::cli
