// romencode [--header SOURCE] binaryfile newimagefile
//
// Writes the image header (the encoder's fixed one, or the first 256 bytes
// of SOURCE), then for every 4096-byte block of the binary file adds the
// plain block to the running sum, scrambles it and writes it followed by the
// low 16 bits of the sum. Stops at the first fault with a negative result
// code.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "cli/input_file.hpp"
#include "cli/messages.hpp"
#include "cli/output_file.hpp"
#include "codec/image_codec.hpp"
#include "encoder/encode_image.hpp"

namespace {

constexpr std::string_view header_option = "--header";
constexpr std::string_view end_of_options = "--";

struct command_line {
    const char* header_source = nullptr;  // nullptr: the encoder's fixed header
    int files = 1;                        // where binaryfile is in argv
    const char* fault = nullptr;          // what is wrong with the options
};

bool is_header_option(std::string_view arg)
{
    return arg == header_option || (arg.starts_with(header_option) && arg[header_option.size()] == '=');
}

// The options come before the files: --header SOURCE, --header=SOURCE, and
// --, which ends them. Anything else is the first file, as it always was.
command_line parse(int argc, char** argv)
{
    command_line c;
    bool ended = false;
    for (; c.files < argc && c.fault == nullptr; ++c.files) {
        const std::string_view arg = argv[c.files];
        if (arg == end_of_options) {
            ended = true;
            ++c.files;
            break;
        }
        if (!is_header_option(arg))
            break;
        if (c.header_source != nullptr)
            c.fault = "--header is given twice";
        else if (arg != header_option)
            c.header_source = argv[c.files] + header_option.size() + 1;
        else if (c.files + 1 < argc)
            c.header_source = argv[++c.files];
        else
            c.fault = "--header needs a file";
    }
    // After the files it would be ignored with the other further arguments,
    // and the image would silently carry the fixed header.
    for (int i = c.files + 1; i < argc && !ended && c.fault == nullptr; ++i)
        if (is_header_option(argv[i]))
            c.fault = "--header goes before binaryfile";
    return c;
}

}  // namespace

int main(int argc, char** argv)
{
    rom::cli::start_program(argc, argv);
    rom::cli::print_encoder_banner();
    const char* program = argc > 0 ? argv[0] : "romencode";
    const command_line c = parse(argc, argv);
    if (c.fault != nullptr || argc - c.files < 2) {
        if (c.fault != nullptr)
            std::fprintf(stderr, "%s\n", c.fault);
        if (c.fault != nullptr || c.header_source != nullptr)
            std::fprintf(stderr, "Usage: %s [--header SOURCE] binaryfile newimagefile\n", program);
        else
            std::fprintf(stderr, "Usage: %s binaryfile newimagefile\n", program);
        return rom::encode_usage;
    }
    const char* binary_path = argv[c.files];
    const char* image_path = argv[c.files + 1];

    std::array<std::uint8_t, rom::header_size> header;
    std::ranges::copy(rom::encoder_header(), header.begin());
    std::FILE* source = nullptr;  // kept open until the output is, for the same-file guard
    if (c.header_source != nullptr) {
        source = rom::cli::open_input(c.header_source);
        if (source == nullptr) {
            rom::cli::report("Can't open header file: ", errno);
            return rom::encode_header_source_failed;
        }
        if (!rom::read_header_source(source, header))
            return rom::encode_header_source_failed;
    }

    std::FILE* binary = rom::cli::open_input(binary_path);
    if (binary == nullptr) {
        rom::cli::report("Can't open binary file: ", errno);
        return rom::encode_binary_open_failed;
    }
    rom::cli::output_file image;  // created or emptied before the binary is read
    switch (rom::cli::open_output(image_path, binary, image, source)) {
    case rom::cli::output_opening::refused:
        return rom::encode_image_open_failed;
    case rom::cli::output_opening::failed:
        rom::cli::report("Can't open new image file: ", errno);
        return rom::encode_image_open_failed;
    case rom::cli::output_opening::opened:
        break;
    }
    if (source != nullptr)
        std::fclose(source);  // only read

    // On a failure the files are left to the exit, which flushes and closes them.
    const rom::encode_result result = rom::encode_image(binary, image.stream, header);
    if (result != rom::encode_success)
        return result;

    if (!rom::cli::commit_and_close(image)) {
        rom::cli::report("Can't write data: ", errno);
        return rom::encode_data_failed;
    }
    std::fclose(binary);  // closing what was only read loses nothing
    return rom::encode_success;
}
