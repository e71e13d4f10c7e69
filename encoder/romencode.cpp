// romencode binaryfile newimagefile
//
// Writes the fixed image header, then for every 4096-byte block of the binary
// file adds the plain block to the running sum, scrambles it and writes it
// followed by the low 16 bits of the sum. Stops at the first fault with a
// negative result code.
#include <cstdio>

#include "cli/tool_support.hpp"
#include "encoder/encode_image.hpp"

int main(int argc, char** argv)
{
    rom::cli::print_encoder_banner();
    if (argc < 3) {
        std::fprintf(stderr, "Usage: %s binaryfile newimagefile\n", argc > 0 ? argv[0] : "romencode");
        return rom::encode_usage;
    }

    std::FILE* binary = std::fopen(argv[1], "rb");
    if (binary == nullptr) {
        std::perror("Can't open binary file: ");
        return rom::encode_binary_open_failed;
    }
    if (rom::cli::refuse_same_file(binary, argv[2]))
        return rom::encode_image_open_failed;
    std::FILE* image = std::fopen(argv[2], rom::cli::output_mode(argv[2]));  // created or emptied before the binary is read
    if (image == nullptr) {
        std::perror("Can't open new image file: ");
        return rom::encode_image_open_failed;
    }
    rom::cli::use_large_buffers(binary, image);

    // On a failure the files are left to the exit, which flushes and closes them.
    const rom::encode_result result = rom::encode_image(binary, image);
    if (result != rom::encode_success)
        return result;

    if (!rom::cli::commit_and_close(image)) {
        std::perror("Can't write data: ");
        return rom::encode_data_failed;
    }
    std::fclose(binary);  // closing what was only read loses nothing
    return rom::encode_success;
}
