// romencode binaryfile newimagefile
//
// Writes the fixed image header, then for every 4096-byte block of the binary
// file adds the plain block to the running sum, scrambles it and writes it
// followed by the low 16 bits of the sum. Stops at the first fault with a
// negative result code.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "cli/tool_support.hpp"
#include "codec/image_codec.hpp"

namespace {

enum result : int {
    success = 0,
    usage = -1,
    binary_open_failed = -3,
    image_open_failed = -4,
    data_failed = -5,
    checksum_write_failed = -6,
    header_write_failed = -7,
};

}  // namespace

int main(int argc, char** argv)
{
    std::array<std::uint8_t, rom::header_size> header;
    std::ranges::copy(rom::encoder_header(), header.begin());

    rom::cli::print_encoder_banner();
    if (argc < 3) {
        std::fprintf(stderr, "Usage: %s binaryfile newimagefile\n", argc > 0 ? argv[0] : "romencode");
        return usage;
    }

    std::FILE* binary = std::fopen(argv[1], "rb");
    if (binary == nullptr) {
        std::perror("Can't open binary file: ");
        return binary_open_failed;
    }
    if (rom::cli::refuse_same_file(binary, argv[2]))
        return image_open_failed;
    std::FILE* image = std::fopen(argv[2], "wbc");
    if (image == nullptr) {
        std::perror("Can't open new image file: ");
        return image_open_failed;
    }
    rom::cli::use_large_buffers(binary, image);

    std::uint32_t state = rom::seed_from_header(header);
    if (std::fwrite(header.data(), 1, header.size(), image) < header.size()) {
        std::perror("Can't write header data: ");
        return header_write_failed;
    }

    std::uint32_t sum = 0;
    std::array<std::uint8_t, rom::block_size> block;
    for (std::uint32_t block_index = 0; !std::feof(binary); ++block_index) {
        errno = 0;
        std::size_t got = std::fread(block.data(), 1, block.size(), binary);
        if (got == 0) {
            if (std::ferror(binary)) {
                std::perror("Can't read data: ");
                return data_failed;
            }
            break;
        }
        if (got < block.size()) {
            std::fprintf(stderr, "data read %d of %d bytes\n", static_cast<int>(got),
                         static_cast<int>(block.size()));
            std::perror("Can't read data: ");
            return data_failed;
        }

        rom::encode_block(block, state, sum);
        if (std::fwrite(block.data(), 1, block.size(), image) < block.size()) {
            std::perror("Can't write data: ");
            return data_failed;
        }
        std::uint16_t stored = rom::stored_checksum(sum);
        const std::array<std::uint8_t, rom::checksum_size> stored_bytes = {
            static_cast<std::uint8_t>(stored & 0xFFU), static_cast<std::uint8_t>(stored >> 8)};
        if (std::fwrite(stored_bytes.data(), 1, stored_bytes.size(), image) < stored_bytes.size()) {
            std::perror("Can't write checksum: ");
            return checksum_write_failed;
        }
        if (block_index % rom::dot_interval == 0)
            std::fputc('.', stderr);
    }

    if (!rom::cli::commit_and_close(image)) {
        std::perror("Can't write data: ");
        return data_failed;
    }
    std::fclose(binary);
    return success;
}
