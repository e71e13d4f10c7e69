#include "encode_image.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "codec/image_codec.hpp"

namespace rom {

encode_result encode_image(std::FILE* binary, std::FILE* image)
{
    std::array<std::uint8_t, header_size> header;
    std::ranges::copy(encoder_header(), header.begin());
    std::uint32_t state = seed_from_header(header);
    if (std::fwrite(header.data(), 1, header.size(), image) < header.size()) {
        std::perror("Can't write header data: ");
        return encode_header_write_failed;
    }

    std::uint32_t sum = 0;
    std::array<std::uint8_t, block_size> block;
    for (std::uint32_t block_index = 0; !std::feof(binary); ++block_index) {
        errno = 0;  // a short read that is no error reports "Success", not a stale error
        const std::size_t got = std::fread(block.data(), 1, block.size(), binary);
        if (got == 0) {
            if (std::ferror(binary)) {  // a read error, not the end of the binary file
                std::perror("Can't read data: ");
                return encode_data_failed;
            }
            break;
        }
        if (got < block.size()) {  // never padded
            std::fprintf(stderr, "data read %d of %d bytes\n", static_cast<int>(got), static_cast<int>(block.size()));
            std::perror("Can't read data: ");
            return encode_data_failed;
        }

        encode_block(block, state, sum);
        if (std::fwrite(block.data(), 1, block.size(), image) < block.size()) {
            std::perror("Can't write data: ");
            return encode_data_failed;
        }
        const std::uint16_t stored = stored_checksum(sum);
        const std::array<std::uint8_t, checksum_size> stored_bytes = {static_cast<std::uint8_t>(stored & 0xFFU),
                                                                      static_cast<std::uint8_t>(stored >> 8)};
        if (std::fwrite(stored_bytes.data(), 1, stored_bytes.size(), image) < stored_bytes.size()) {
            std::perror("Can't write checksum: ");
            return encode_checksum_write_failed;
        }
        if (block_index % dot_interval == 0)
            std::fputc('.', stderr);
    }
    return encode_success;
}

}  // namespace rom
