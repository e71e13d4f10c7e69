// The standard streams of romdecode and romencode: their banners, messages
// and progress dots on standard error.
#pragma once

#include <cstdint>

namespace rom::cli {

// Called first thing in main: a reader of standard error or of the output
// that leaves costs only what it would have read (writes fail, the process
// goes on), and on Windows the arguments become UTF-8 from the UTF-16
// command line.
void start_program(int& argc, char**& argv);

// Whether the caller started the program with descriptor `fd` (0, 1 or 2)
// closed. The programs never open a file onto one of them.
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
// standard error's buffer when the read may wait (the input is no file on
// disk) or a tenth of a second has passed since they were last written out,
// so that each dot shows in time at the cost of a few writes a second.
void progress_before_read(bool input_may_wait);

// Writes out what waits in standard error's buffer.
void write_out_messages();

}  // namespace rom::cli
