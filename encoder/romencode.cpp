// romencode binaryfile newimagefile
//
// Writes the fixed image header, then for every 4096-byte block of the binary
// file adds the plain block to the running sum, scrambles it and writes it
// followed by the low 16 bits of the sum. Stops at the first fault with a
// negative result code.
#include <cerrno>
#include <cstdio>

#include "cli/tool_support.hpp"
#include "encoder/encode_image.hpp"

int main(int argc, char** argv)
{
    const bool streams_open = rom::cli::keep_standard_streams_open();
    const int streams_error = errno;
    rom::cli::print_encoder_banner();
    if (argc < 3) {
        std::fprintf(stderr, "Usage: %s binaryfile newimagefile\n", argc > 0 ? argv[0] : "romencode");
        return rom::encode_usage;
    }
    if (!streams_open) {
        rom::cli::report("Can't open the null device: ", streams_error);
        return rom::encode_binary_open_failed;
    }

    std::FILE* binary = std::fopen(argv[1], "rb");
    if (binary == nullptr) {
        rom::cli::report("Can't open binary file: ", errno);
        return rom::encode_binary_open_failed;
    }
    if (rom::cli::refuse_same_file(binary, argv[2]))
        return rom::encode_image_open_failed;
    std::FILE* image = std::fopen(argv[2], rom::cli::output_mode(argv[2]));  // created or emptied before the binary is read
    if (image == nullptr) {
        rom::cli::report("Can't open new image file: ", errno);
        return rom::encode_image_open_failed;
    }
    rom::cli::set_stream_buffers(binary, image);

    // On a failure the files are left to the exit, which flushes and closes them.
    const rom::encode_result result = rom::encode_image(binary, image);
    if (result != rom::encode_success)
        return result;

    if (!rom::cli::commit_and_close(image, argv[2])) {
        rom::cli::report("Can't write data: ", errno);
        return rom::encode_data_failed;
    }
    std::fclose(binary);  // closing what was only read loses nothing
    return rom::encode_success;
}
