// romencode binaryfile newimagefile
//
// Writes the fixed image header, then for every 4096-byte block of the binary
// file adds the plain block to the running sum, scrambles it and writes it
// followed by the low 16 bits of the sum. Stops at the first fault with a
// negative result code.
#include <cerrno>
#include <cstdio>

#include "cli/input_file.hpp"
#include "cli/messages.hpp"
#include "cli/output_file.hpp"
#include "encoder/encode_image.hpp"

int main(int argc, char** argv)
{
    rom::cli::start_program(argc, argv);
    rom::cli::print_encoder_banner();
    if (argc < 3) {
        std::fprintf(stderr, "Usage: %s binaryfile newimagefile\n", argc > 0 ? argv[0] : "romencode");
        return rom::encode_usage;
    }

    std::FILE* binary = rom::cli::open_input(argv[1]);
    if (binary == nullptr) {
        rom::cli::report("Can't open binary file: ", errno);
        return rom::encode_binary_open_failed;
    }
    rom::cli::output_file image;  // created or emptied before the binary is read
    switch (rom::cli::open_output(argv[2], binary, image)) {
    case rom::cli::output_opening::refused:
        return rom::encode_image_open_failed;
    case rom::cli::output_opening::failed:
        rom::cli::report("Can't open new image file: ", errno);
        return rom::encode_image_open_failed;
    case rom::cli::output_opening::opened:
        break;
    }

    // On a failure the files are left to the exit, which flushes and closes them.
    const rom::encode_result result = rom::encode_image(binary, image.stream);
    if (result != rom::encode_success)
        return result;

    if (!rom::cli::commit_and_close(image)) {
        rom::cli::report("Can't write data: ", errno);
        return rom::encode_data_failed;
    }
    std::fclose(binary);  // closing what was only read loses nothing
    return rom::encode_success;
}
