/*
 * Judges an image file up to a length limit, first its header, then each fixed-size record as the
 * decoder would decode it, while a damage scan tracks checksum failures and changes record by
 * record. inspect_image reads the header into image_judge::header, then fills one shared batch
 * buffer again and again, passing whole records to record() and any leftover bytes to trailing().
 * It calls finish() last, which fills the report's counts and damage list. keep saves the judge's
 * progress, and back_to_kept returns to it, dropping what was judged in between.
 */
#include "image_report.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include "cli/input_file.hpp"
#include "codec/image_codec.hpp"
#include "decoder/decode_image.hpp"

namespace rom::info {
namespace {

// A batch of records as read.
std::array<std::uint8_t, cli::batch_blocks * record_size> records;

}  // namespace

std::uint64_t image_offset(std::uint64_t record)
{
    // The header comes first, so record 2 starts at header_size + 2 * record_size.
    return header_size + record_size * record;
}

std::uint64_t firmware_offset(std::uint64_t record)
{
    // Counted in block_size units, with no header before the first record.
    return block_size * record;
}

void list_damaged(const image_report& report, const std::function<void(const damage::listed_record&)>& list)
{
    // Only records that are not erased are counted for the listing.
    if (report.damaged > 0)
        damage::list_damage(report.changes, report.records - report.erased_records, list);
}

std::string printable(const std::uint8_t* bytes, std::size_t count)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        // Backslash and quote are escaped like unprintable bytes, so a quote byte comes out as
        // \x22 and the text can sit inside quotes.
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

void image_judge::header(std::span<const std::uint8_t> bytes)
{
    report = image_report{};
    report.header_bytes = bytes.size();
    constexpr std::size_t text_start = magic.size();
    report.magic_text = printable(bytes.data(), std::min(bytes.size(), text_start));
    // A header no longer than the magic puts all its bytes in magic_text and leaves header_text
    // empty.
    report.header_text = printable(bytes.data() + std::min(bytes.size(), text_start), bytes.size() > text_start ? bytes.size() - text_start : 0);
    report.encoder_header = bytes.size() == header_size && is_encoder_header(header_view(bytes.data(), header_size));
    std::array<std::uint8_t, header_size> whole{};  // any seed byte a short header lacks counts as zero
    std::copy(bytes.begin(), bytes.end(), whole.begin());
    report.magic_ok = has_magic(whole);
    report.seed = seed_from_header(whole);
    // The decoder's own rules decide what it would return, record by record.
    report.decoder_result = check_header(bytes);
    if (report.short_header())
        report.trailing_bytes = bytes.size();
    // Any failure already found in the header marks the decoder as stopped, so later records leave
    // decoder_result alone while the damage scan still checks each of them.
    now = {decode_position{report.seed}, {}, report.decoder_result != decode_success};  // a wrong magic: the records are still checked
    kept.reset();
}

void image_judge::record(const std::uint8_t* bytes)
{
    const std::span<const std::uint8_t> record(bytes, record_size);
    // The running sum after decoding, minus this value, is this record's own checksum, which the
    // damage scan compares with the stored one.
    const std::uint32_t sum_before = now.at.sum;
    const records_outcome outcome = decode_records(record, scratch, now.at);
    // Only the first stop is reported, along with the count of blocks verified when it happened.
    if (!now.decoder_stopped && outcome.stop != decode_success) {
        now.decoder_stopped = true;
        report.decoder_result = outcome.stop;
        report.decoder_block = now.at.verified;
    }
    damage::add_record(now.scan, record.first<record_size>(), stored_checksum(now.at.sum - sum_before));
    ++report.records;
}

void image_judge::keep()
{
    // Only the size of the change list is saved, and back_to_kept shrinks the list to it, dropping
    // changes added later.
    kept = kept_state{now.at, now.scan.records, now.scan.erased_from, now.scan.failing, now.scan.sound,
                      now.scan.changes.size(), now.scan.stored, now.scan.error, now.decoder_stopped,
                      report.decoder_result, report.decoder_block, report.records};
}

void image_judge::back_to_kept()
{
    // A kept state is restored at most once, because it is cleared afterwards.
    if (!kept)
        return;
    const kept_state& k = *kept;
    now.at = k.at;
    now.scan.records = k.scan_records;
    now.scan.erased_from = k.erased_from;
    now.scan.failing = k.failing;
    now.scan.sound = k.sound;
    now.scan.changes.resize(k.changes);
    now.scan.stored = k.stored;
    now.scan.error = k.error;
    now.decoder_stopped = k.decoder_stopped;
    report.decoder_result = k.decoder_result;
    report.decoder_block = k.decoder_block;
    report.records = k.records;
    kept.reset();
}

void image_judge::trailing(std::span<const std::uint8_t> bytes)
{
    report.trailing_bytes = bytes.size();
    // This runs after every batch, but a partial record is decoded only while the decoder still
    // runs, and its result becomes the final stop.
    if (!bytes.empty() && !now.decoder_stopped) {
        const records_outcome outcome = decode_records(bytes, scratch, now.at);
        report.decoder_result = outcome.stop;
        now.decoder_stopped = true;
    }
}

void image_judge::finish()
{
    report.consistent_records = now.scan.records - now.scan.failing;
    report.sound_records = now.scan.sound;
    // Erased records, changes and damage are filled in only when the report judges the data to be
    // an image.
    if (!report.not_an_image()) {
        report.erased_records = now.scan.records - now.scan.erased_from;
        report.changes = std::move(now.scan.changes);
        report.faults = damage::list_damage(report.changes, now.scan.erased_from,
                                            [&](const damage::listed_record&) { ++report.damaged; });
    }
}

bool inspect_image(std::FILE* image, image_report& report, std::uint64_t length)
{
    // Reads the next bytes, no more than `length` in all.
    const auto read_batch = [&](std::span<std::uint8_t> into) {
        // Each read is capped at what is left of length, so bytes past it are never read.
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
    image_judge judge{report};
    judge.header(std::span(header.data(), head.got));
    // With a short header, no records are read.
    if (report.short_header())
        return true;
    for (bool more = true; more;) {
        const cli::batch_read read = read_batch(records);
        if (read.failed) {
            errno = read.error;
            return false;
        }
        // A full buffer means more may follow, and a short read ends the loop.
        more = read.got == records.size();
        const std::size_t whole = read.got / record_size;
        for (std::size_t k = 0; k < whole; ++k)
            judge.record(records.data() + k * record_size);
        judge.trailing(std::span(records.data() + whole * record_size, read.got % record_size));
    }
    judge.finish();
    return true;
}

}  // namespace rom::info
