// romdecode imagefile binaryfile
//
// Checks the image's header, descrambles every 4096-byte block, writes the
// plain bytes and verifies each record's checksum against the running sum of
// all data so far. Stops at the first fault with a negative result code.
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
    open_failed = -2,
    short_header = -3,
    bad_magic = -4,
    data_failed = -5,
    checksum_read_failed = -6,
    checksum_mismatch = -7,
};

}  // namespace

int main(int argc, char** argv)
{
    rom::cli::print_decoder_banner();
    if (argc < 3) {
        std::fprintf(stderr, "Usage: %s imagefile binaryfile\n", argc > 0 ? argv[0] : "romdecode");
        return usage;
    }

    std::FILE* image = std::fopen(argv[1], "rb");
    if (image == nullptr) {
        std::perror("Can't open source file: ");
        return open_failed;
    }
    if (rom::cli::refuse_same_file(image, argv[2]))
        return open_failed;
    std::FILE* binary = std::fopen(argv[2], "wbc");
    if (binary == nullptr) {
        std::perror("Can't open destination file: ");
        return open_failed;
    }
    rom::cli::use_large_buffers(image, binary);

    std::array<std::uint8_t, rom::header_size> header;
    errno = 0;
    std::size_t got = std::fread(header.data(), 1, header.size(), image);
    if (got < header.size()) {
        std::fprintf(stderr, "header read %d of %d bytes\n", static_cast<int>(got),
                     static_cast<int>(header.size()));
        std::perror("Can't read header: ");
        return short_header;
    }
    if (!rom::has_magic(header)) {
        std::fputs("Header corrupted\n", stderr);
        return bad_magic;
    }

    std::uint32_t state = rom::seed_from_header(header);
    std::uint32_t sum = 0;
    std::array<std::uint8_t, rom::block_size> block;
    for (std::uint32_t block_index = 0; !std::feof(image); ++block_index) {
        errno = 0;
        got = std::fread(block.data(), 1, block.size(), image);
        if (got == 0) {
            if (std::ferror(image)) {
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

        rom::decode_block(block, state, sum);  // the sum is compared only after the write
        if (std::fwrite(block.data(), 1, block.size(), binary) < block.size()) {
            std::perror("Can't write data: ");
            return data_failed;
        }

        std::array<std::uint8_t, rom::checksum_size> stored_bytes;
        errno = 0;
        if (std::fread(stored_bytes.data(), 1, stored_bytes.size(), image) < stored_bytes.size()) {
            std::perror("Can't read checksum: ");
            return checksum_read_failed;
        }
        std::uint16_t stored = static_cast<std::uint16_t>(stored_bytes[0] | (stored_bytes[1] << 8));
        if (stored != rom::stored_checksum(sum)) {
            std::fprintf(stderr, "error checksum! checksum %08X dlchecksum %08X. block %d\n",
                         static_cast<unsigned>(sum), static_cast<unsigned>(stored),
                         static_cast<int>(block_index));
            return checksum_mismatch;
        }
        if (block_index % rom::dot_interval == 0)
            std::fputc('.', stderr);
    }

    std::fclose(image);
    if (!rom::cli::commit_and_close(binary)) {
        std::perror("Can't write data: ");
        return data_failed;
    }
    return success;
}
