#include "encode_image.hpp"

#include <array>
#include <cerrno>
#include <cstdint>

#include "cli/input_file.hpp"
#include "cli/messages.hpp"
#include "codec/image_codec.hpp"

namespace rom {
namespace {

// A batch of plain blocks as read, then their records as written. The blocks
// are read after room for the batch's checksums, and each record is encoded
// toward the start: record b begins 2 * (converter_batch - b) bytes before
// its block and ends inside it, so no block is overwritten before it is
// encoded.
std::array<std::uint8_t, cli::converter_batch * record_size> batch;
constexpr std::size_t blocks_at = cli::converter_batch * checksum_size;

// Scrambles `count` blocks into records, each followed by its checksum.
void encode_records(std::size_t count, std::uint32_t& state, std::uint32_t& sum)
{
    for (std::size_t b = 0; b < count; ++b) {
        const std::span<std::uint8_t, record_size> record(batch.data() + b * record_size, record_size);
        encode_block(block_view(batch.data() + blocks_at + b * block_size, block_size), record.first<block_size>(),
                     state, sum);
        store_checksum(stored_checksum(sum), record.last<checksum_size>());
    }
}

}  // namespace

bool read_header_source(std::FILE* source, std::span<std::uint8_t, header_size> header)
{
    const cli::batch_read read = cli::read_batch(source, header);
    if (read.failed) {
        cli::report("Can't read header file: ", read.error);
        return false;
    }
    if (read.got < header.size()) {
        std::fprintf(stderr, "Header file too short: %d of %d bytes\n", static_cast<int>(read.got),
                     static_cast<int>(header.size()));
        return false;
    }
    if (!has_magic(header)) {
        std::fprintf(stderr, "Header file does not start with the magic \"KOLV\"\n");
        return false;
    }
    return true;
}

encode_result encode_image(std::FILE* binary, std::FILE* image, header_view header)
{
    std::uint32_t state = seed_from_header(header);
    if (std::fwrite(header.data(), 1, header.size(), image) < header.size()) {
        cli::report("Can't write header data: ", errno);
        return encode_header_write_failed;
    }

    std::uint32_t sum = 0;
    const cli::input_pace pace = cli::pace_of(binary);
    for (std::uint32_t block_index = 0; !std::feof(binary);) {
        cli::progress_before_read(pace.may_wait);
        const cli::batch_read read =
            cli::read_batch(binary, std::span(batch.data() + blocks_at, pace.units * block_size));
        if (read.got == 0 && !read.failed)
            break;  // the end of the binary file

        const std::size_t whole = read.got / block_size;
        encode_records(whole, state, sum);
        const std::size_t want = whole * record_size;
        const std::size_t written = want == 0 ? 0 : std::fwrite(batch.data(), 1, want, image);
        // A block's dot shows once its record is in the image; a write that
        // fell short names the first part of a record that is not.
        cli::print_dots(block_index, block_index + static_cast<std::uint32_t>(written / record_size));
        block_index += static_cast<std::uint32_t>(whole);
        if (written < want) {
            const bool in_checksum = written % record_size >= block_size;
            cli::report(in_checksum ? "Can't write checksum: " : "Can't write data: ", errno);
            return in_checksum ? encode_checksum_write_failed : encode_data_failed;
        }

        if (read.got % block_size != 0) {  // a short last block is never padded
            cli::report_short_block(read.got % block_size, read.error);
            return encode_data_failed;
        }
        if (read.failed) {  // at a block boundary
            cli::report("Can't read data: ", read.error);
            return encode_data_failed;
        }
    }
    return encode_success;
}

}  // namespace rom
