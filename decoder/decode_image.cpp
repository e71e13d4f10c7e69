/*
 * Decodes an image from a stream: the header is checked, then records are read in batches into one
 * shared buffer, descrambled in place by decode_records into consecutive plain blocks, and written
 * out. A decode_position carries the scrambler state, the running sum and the verified count from
 * batch to batch, so batches must be decoded in order. A batch's blocks are written before its
 * fault is reported, so the output holds every block up to and including a failing one.
 */
#include "decode_image.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include "cli/input_file.hpp"
#include "cli/messages.hpp"
#include "codec/image_codec.hpp"

namespace rom {
namespace {

// A batch of records as read, then their plain blocks as written: each
// record is decoded over itself and the checksums before it, so that the
// blocks follow one another from the start.
std::array<std::uint8_t, cli::converter_batch * record_size> batch;

}  // namespace

decode_result check_header(std::span<const std::uint8_t> header)
{
    if (header.size() < header_size)
        return decode_short_header;
    return has_magic(header.first<header_size>()) ? decode_success : decode_bad_magic;
}

records_outcome decode_records(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, decode_position& at)
{
    std::size_t done = 0;
    // left is the input not yet consumed, and the loop runs while it holds at least a block, so a
    // trailing piece shorter than a block ends the loop without being decoded.
    for (std::size_t left = in.size(); left >= block_size; left = in.size() - done * record_size) {
        const std::span<const std::uint8_t> record = in.subspan(done * record_size);
        // Block b's output ends at (b+1) * block_size, and its checksum starts at b * record_size
        // + block_size, which is no earlier. So even when out shares storage with in, decoding
        // first leaves the checksum unread and intact.
        decode_block(record.first<block_size>(), out.subspan(done * block_size).first<block_size>(), at.state, at.sum);
        if (left < record_size)
            return {done + 1, decode_checksum_read_failed, 0, 0};
        const std::uint16_t stored = load_checksum(record.subspan<block_size, checksum_size>());
        if (stored != stored_checksum(at.sum))
            return {done + 1, decode_checksum_mismatch, stored, 0};
        ++done;
        // verified rises only after a match, so on a mismatch it is the failing block's index.
        ++at.verified;
    }
    // With two whole records and 100 more bytes, done is 2 and partial is 100. The result is
    // decode_data_failed with two blocks written.
    const std::size_t partial = in.size() - done * record_size;
    return {done, partial == 0 ? decode_success : decode_data_failed, 0, partial};
}

decode_result decode_image(std::FILE* image, std::FILE* binary)
{
    std::array<std::uint8_t, header_size> header;
    errno = 0;  // a short read that is no error reports "Success", not a stale error
    const std::size_t got = std::fread(header.data(), 1, header.size(), image);
    const int read_error = errno;
    switch (check_header(std::span(header.data(), got))) {
    case decode_short_header:
        std::fprintf(stderr, "header read %d of %d bytes\n", static_cast<int>(got), static_cast<int>(header.size()));
        cli::report("Can't read header: ", read_error);
        return decode_short_header;
    case decode_bad_magic:
        std::fputs("Header corrupted\n", stderr);
        return decode_bad_magic;
    default:
        break;
    }

    decode_position at{seed_from_header(header)};
    const cli::input_pace pace = cli::pace_of(image);
    while (!std::feof(image)) {
        cli::progress_before_read(pace.may_wait);
        const cli::batch_read read = cli::read_batch(image, std::span(batch.data(), pace.units * record_size));
        if (read.got == 0 && !read.failed)
            break;  // the end of the image

        const std::uint32_t first = at.verified;
        const records_outcome r = decode_records(std::span(batch.data(), read.got), batch, at);
        const std::size_t want = r.blocks * block_size;
        const std::size_t written = want == 0 ? 0 : std::fwrite(batch.data(), 1, want, binary);
        // A block's dot shows once it is verified and in the output.
        cli::print_dots(first, std::min(at.verified, first + static_cast<std::uint32_t>(written / block_size)));
        if (written < want) {
            cli::report("Can't write data: ", errno);
            return decode_data_failed;
        }

        switch (r.stop) {
        case decode_checksum_mismatch:
            // at.sum already includes the failing block, and at.verified is that block's index.
            std::fprintf(stderr, "error checksum! checksum %08X dlchecksum %08X. block %d\n",
                         static_cast<unsigned>(at.sum), static_cast<unsigned>(r.stored), static_cast<int>(at.verified));
            return decode_checksum_mismatch;
        case decode_checksum_read_failed:
            cli::report("Can't read checksum: ", read.error);
            return decode_checksum_read_failed;
        case decode_data_failed:
            cli::report_short_block(r.partial, read.error);
            return decode_data_failed;
        default:
            break;
        }
        // This is checked only after the batch's whole records are decoded and written, so data
        // read before the error is kept.
        if (read.failed) {  // at a record boundary
            cli::report("Can't read data: ", read.error);
            return decode_data_failed;
        }
    }
    return decode_success;
}

}  // namespace rom
