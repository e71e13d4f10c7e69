// romdecode imagefile binaryfile
//
// Checks the image's header, descrambles every 4096-byte block, writes the
// plain bytes and verifies each record's checksum against the running sum of
// all data so far. Stops at the first fault with a negative result code.
#include <cerrno>
#include <cstdio>

#include "cli/tool_support.hpp"
#include "decoder/decode_image.hpp"

int main(int argc, char** argv)
{
    const bool streams_open = rom::cli::keep_standard_streams_open();
    const int streams_error = errno;
    rom::cli::print_decoder_banner();
    if (argc < 3) {
        std::fprintf(stderr, "Usage: %s imagefile binaryfile\n", argc > 0 ? argv[0] : "romdecode");
        return rom::decode_usage;
    }
    if (!streams_open) {
        rom::cli::report("Can't open the null device: ", streams_error);
        return rom::decode_open_failed;
    }

    std::FILE* image = std::fopen(argv[1], "rb");
    if (image == nullptr) {
        rom::cli::report("Can't open source file: ", errno);
        return rom::decode_open_failed;
    }
    if (rom::cli::refuse_same_file(image, argv[2]))
        return rom::decode_open_failed;
    std::FILE* binary = std::fopen(argv[2], rom::cli::output_mode(argv[2]));  // created or emptied before the image is read
    if (binary == nullptr) {
        rom::cli::report("Can't open destination file: ", errno);
        return rom::decode_open_failed;
    }
    rom::cli::set_stream_buffers(image, binary);

    // On a failure the files are left to the exit, which flushes and closes them.
    const rom::decode_result result = rom::decode_image(image, binary);
    if (result != rom::decode_success)
        return result;

    std::fclose(image);  // closing what was only read loses nothing
    if (!rom::cli::commit_and_close(binary, argv[2])) {
        rom::cli::report("Can't write data: ", errno);
        return rom::decode_data_failed;
    }
    return rom::decode_success;
}
