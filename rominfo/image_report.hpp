// What rominfo finds in an image: its header, its records, every damaged
// record, an erased tail, and what romdecode would make of it. No output of
// its own.
//
// Each stored checksum is the low 16 bits of the running sum, so the
// records are judged from their stored checksums and their blocks' sums by
// the damage model (damage/damage_model.hpp): the fewest faults that explain
// them, and every record that some such explanation names.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chip/image_search.hpp"
#include "damage/damage_model.hpp"
#include "decoder/decode_image.hpp"

namespace rom::info {

// Where record k starts in the image, and where its block lands in the firmware.
std::uint64_t image_offset(std::uint64_t record);
std::uint64_t firmware_offset(std::uint64_t record);

struct image_report {
    std::uint64_t chip_offset = 0;    // where the header is in the file: 0 but for an image found inside a chip read
    std::uint64_t header_bytes = 0;   // read of the 256-byte header
    bool magic_ok = false;
    std::string magic_text;           // bytes 0-3 as read, shown as header text is
    std::string header_text;          // bytes 4-255, as printable() shows them
    bool encoder_header = false;      // the whole header is romencode's fixed one
    std::uint32_t seed = 0;           // from the seed bytes; any a short header lacks count as zero
    std::uint64_t records = 0;        // whole records after the header
    std::uint64_t trailing_bytes = 0; // after them, making up no record (all bytes, if the header is short)
    std::uint64_t consistent_records = 0;
    std::uint64_t sound_records = 0;  // consistent and not erased flash: proof of an image
    std::uint64_t erased_records = 0; // the erased tail: a trailing run of erased records that fail
    std::uint64_t faults = 0;         // the fewest faults that explain the records before the erased tail
    std::uint64_t damaged = 0;        // the records some such explanation names: list_damaged() gives them
    std::vector<damage::error_change> changes;  // where the records' errors change, for list_damaged()
    int decoder_result = 0;           // what romdecode returns for this image
    std::optional<std::uint32_t> decoder_block;  // the block it names, for a checksum mismatch

    bool intact() const { return decoder_result == 0; }
    bool short_header() const { return header_bytes < 256; }
    // Shorter than a header, or a wrong magic and no record consistent but
    // erased flash (a blank read verifies under some seeds). Its
    // records are then not judged: no damaged or erased record is reported.
    bool not_an_image() const { return short_header() || (!magic_ok && sound_records == 0); }
    // Nine in ten or more of at least two records before the erased tail
    // hold a fault: the seed or the whole image is off. Not all of them: over
    // many records a wrong seed makes some 16-bit errors repeat by chance,
    // which the fewest faults then explain without a fault there.
    bool seed_suspect() const
    {
        const std::uint64_t judged = records - erased_records;
        return judged >= 2 && faults * 10 >= judged * 9;
    }
};

// Judges an image from its bytes as they come: the header, each whole
// record in order, then the bytes after the last one. A caller that does
// not yet know where the image ends keeps the judgement so far before a
// record the image may end before, and goes back to it where it does.
class image_judge : public search::record_watcher {
public:
    explicit image_judge(image_report& into) : report(into) {}
    void header(std::span<const std::uint8_t> bytes) override;  // fewer than 256: a short header, and nothing follows
    void record(const std::uint8_t* bytes) override;            // record_size bytes
    void keep() override;                                       // the judgement so far, to go back to
    void back_to_kept() override;                               // the records since keep() are no part of the image
    void trailing(std::span<const std::uint8_t> bytes) override;  // fewer than a record
    void finish();

private:
    image_report& report;
    struct judging {
        decode_position at{0};
        damage::record_scan scan;
        bool decoder_stopped = false;  // the decoder's verdict is in
    } now;
    struct kept_state {
        decode_position at;
        std::uint64_t scan_records, erased_from, failing, sound;
        std::size_t changes;
        std::uint16_t stored, error;
        bool decoder_stopped;
        int decoder_result;
        std::optional<std::uint32_t> decoder_block;
        std::uint64_t records;
    };
    std::optional<kept_state> kept;
    std::array<std::uint8_t, block_size> scratch{};
};

// Reads `image` from where it stands, `length` bytes of it or to its end,
// once, in constant memory but for the places where the records' errors
// change. False, with errno, when reading failed.
bool inspect_image(std::FILE* image, image_report& report, std::uint64_t length = UINT64_MAX);

// Calls `list` for each damaged record of `report`, in order, worked out
// again from its changes: the list itself is never held.
void list_damaged(const image_report& report, const std::function<void(const damage::listed_record&)>& list);

// `bytes` as the report shows header text: printable ASCII as it is, any
// other byte, the backslash and the double quote as `\xNN`.
std::string printable(const std::uint8_t* bytes, std::size_t count);

}  // namespace rom::info
