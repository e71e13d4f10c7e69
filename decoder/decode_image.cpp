#include "decode_image.hpp"

#include <array>
#include <cerrno>
#include <cstdint>

#include "cli/tool_support.hpp"
#include "codec/image_codec.hpp"

namespace rom {

decode_result decode_image(std::FILE* image, std::FILE* binary)
{
    std::array<std::uint8_t, header_size> header;
    errno = 0;  // a short read that is no error reports "Success", not a stale error
    const std::size_t got = std::fread(header.data(), 1, header.size(), image);
    if (got < header.size()) {
        std::fprintf(stderr, "header read %d of %d bytes\n", static_cast<int>(got), static_cast<int>(header.size()));
        std::perror("Can't read header: ");
        return decode_short_header;
    }
    if (!has_magic(header)) {
        std::fputs("Header corrupted\n", stderr);
        return decode_bad_magic;
    }

    std::uint32_t state = seed_from_header(header);
    std::uint32_t sum = 0;
    std::array<std::uint8_t, block_size> block;
    for (std::uint32_t block_index = 0; !std::feof(image); ++block_index) {
        const cli::block_read read = cli::read_block(image, block);
        if (read == cli::block_read::end)
            break;
        if (read == cli::block_read::failed)
            return decode_data_failed;

        decode_block(block, state, sum);
        if (std::fwrite(block.data(), 1, block.size(), binary) < block.size()) {
            std::perror("Can't write data: ");
            return decode_data_failed;
        }

        std::array<std::uint8_t, checksum_size> stored_bytes;
        errno = 0;
        if (std::fread(stored_bytes.data(), 1, stored_bytes.size(), image) < stored_bytes.size()) {
            std::perror("Can't read checksum: ");
            return decode_checksum_read_failed;
        }
        const std::uint16_t stored = static_cast<std::uint16_t>(stored_bytes[0] | (stored_bytes[1] << 8));
        if (stored != stored_checksum(sum)) {
            std::fprintf(stderr, "error checksum! checksum %08X dlchecksum %08X. block %d\n",
                         static_cast<unsigned>(sum), static_cast<unsigned>(stored), static_cast<int>(block_index));
            return decode_checksum_mismatch;
        }
        if (block_index % dot_interval == 0)
            std::fputc('.', stderr);
    }
    return decode_success;
}

}  // namespace rom
