#include "encode_image.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "cli/tool_support.hpp"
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
        const cli::block_read read = cli::read_block(binary, block);
        if (read == cli::block_read::end)
            break;
        if (read == cli::block_read::failed)
            return encode_data_failed;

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
