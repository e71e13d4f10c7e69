// romdecode imagefile binaryfile
//
// Checks the image's header, descrambles every 4096-byte block, writes the
// plain bytes and verifies each record's checksum against the running sum of
// all data so far. Stops at the first fault with a negative result code.
#include <cerrno>
#include <cstdio>

#include "cli/input_file.hpp"
#include "cli/messages.hpp"
#include "cli/output_file.hpp"
#include "decoder/decode_image.hpp"

int main(int argc, char** argv)
{
    rom::cli::start_program(argc, argv);
    rom::cli::print_decoder_banner();
    if (argc < 3) {
        std::fprintf(stderr, "Usage: %s imagefile binaryfile\n", argc > 0 ? argv[0] : "romdecode");
        return rom::decode_usage;
    }

    std::FILE* image = rom::cli::open_input(argv[1]);
    if (image == nullptr) {
        rom::cli::report("Can't open source file: ", errno);
        return rom::decode_open_failed;
    }
    rom::cli::output_file binary;  // created or emptied before the image is read
    switch (rom::cli::open_output(argv[2], image, binary)) {
    case rom::cli::output_opening::refused:
        return rom::decode_open_failed;
    case rom::cli::output_opening::failed:
        rom::cli::report("Can't open destination file: ", errno);
        return rom::decode_open_failed;
    case rom::cli::output_opening::opened:
        break;
    }

    // On a failure the files are left to the exit, which flushes and closes them.
    const rom::decode_result result = rom::decode_image(image, binary.stream);
    if (result != rom::decode_success)
        return result;

    std::fclose(image);  // closing what was only read loses nothing
    if (!rom::cli::commit_and_close(binary)) {
        rom::cli::report("Can't write data: ", errno);
        return rom::decode_data_failed;
    }
    return rom::decode_success;
}
