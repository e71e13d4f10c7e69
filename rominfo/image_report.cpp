#include "image_report.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include "cli/input_file.hpp"
#include "codec/image_codec.hpp"
#include "decoder/decode_image.hpp"

namespace rom::info {
namespace {

// A batch of records as read, and a block to decode each into.
std::array<std::uint8_t, cli::batch_blocks * record_size> records;
std::array<std::uint8_t, block_size> scratch;

}  // namespace

std::uint64_t image_offset(std::uint64_t record)
{
    return header_size + record_size * record;
}

std::uint64_t firmware_offset(std::uint64_t record)
{
    return block_size * record;
}

void list_damaged(const image_report& report, const std::function<void(const damage::listed_record&)>& list)
{
    if (report.damaged > 0)
        damage::list_damage(report.changes, report.records - report.erased_records, list);
}

std::string printable(const std::uint8_t* bytes, std::size_t count)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        if (b >= 0x20 && b <= 0x7E && b != '\\' && b != '"') {
            text += static_cast<char>(b);
        } else {
            text += "\\x";
            text += hex[b >> 4];
            text += hex[b & 0xF];
        }
    }
    return text;
}

bool inspect_image(std::FILE* image, image_report& report, std::uint64_t length)
{
    report = image_report{};
    // Reads the next bytes, no more than `length` in all.
    const auto read_batch = [&](std::span<std::uint8_t> into) {
        const cli::batch_read read = cli::read_batch(image, into.first(static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), length))));
        length -= read.got;
        return read;
    };
    std::array<std::uint8_t, header_size> header{};
    const cli::batch_read head = read_batch(header);
    if (head.failed) {
        errno = head.error;
        return false;
    }
    report.header_bytes = head.got;
    report.magic_ok = has_magic(header);
    constexpr std::size_t text_start = magic.size();
    report.magic_text = printable(header.data(), std::min(head.got, text_start));
    report.header_text = printable(header.data() + text_start, head.got > text_start ? head.got - text_start : 0);
    report.encoder_header = head.got == header.size() && is_encoder_header(header);
    report.seed = seed_from_header(header);
    // The decoder's own rules decide what it would return, record by record.
    report.decoder_result = check_header(std::span(header.data(), head.got));
    if (report.short_header()) {
        report.trailing_bytes = head.got;
        return true;
    }

    bool decoder_stopped = report.decoder_result != decode_success;  // a wrong magic: the records are still checked
    decode_position at{report.seed};
    damage::record_scan scan;
    for (bool more = true; more;) {
        const cli::batch_read read = read_batch(records);
        if (read.failed) {
            errno = read.error;
            return false;
        }
        more = read.got == records.size();
        const std::size_t whole = read.got / record_size;
        for (std::size_t k = 0; k < whole; ++k) {
            const std::span<const std::uint8_t> record(records.data() + k * record_size, record_size);
            const std::uint32_t sum_before = at.sum;
            const records_outcome outcome = decode_records(record, scratch, at);
            if (!decoder_stopped && outcome.stop != decode_success) {
                decoder_stopped = true;
                report.decoder_result = outcome.stop;
                report.decoder_block = at.verified;
            }
            damage::add_record(scan, record.first<record_size>(), stored_checksum(at.sum - sum_before));
            ++report.records;
        }
        report.trailing_bytes = read.got % record_size;
        if (report.trailing_bytes != 0 && !decoder_stopped) {
            const records_outcome outcome =
                decode_records(std::span(records.data() + whole * record_size, report.trailing_bytes), scratch, at);
            report.decoder_result = outcome.stop;
            decoder_stopped = true;
        }
    }
    report.consistent_records = scan.records - scan.failing;
    report.sound_records = scan.sound;
    if (!report.not_an_image()) {
        report.erased_records = scan.records - scan.erased_from;
        report.changes = std::move(scan.changes);
        report.faults = damage::list_damage(report.changes, scan.erased_from,
                                            [&](const damage::listed_record&) { ++report.damaged; });
    }
    return true;
}

}  // namespace rom::info
