// What rominfo finds in an image: its header, its records, every damaged
// record and what romdecode would make of it. No output of its own.
//
// Each stored checksum is the low 16 bits of the running sum, and those
// depend only on the low 16 bits of the terms: so the difference of two
// consecutive stored checksums is the 16-bit sum of the one block between
// them. Record k is consistent when stored[k] - stored[k-1] equals the
// block's own 16-bit sum (stored[-1] = 0), whatever the other records hold.
// Damaged data breaks its own record alone; damaged checksum bytes break
// their record and the next, with errors that cancel; for the last record
// the two look the same.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace rom::info {

enum class damage { data, checksum, data_or_checksum };

// "data", "checksum", "data or checksum".
const char* damage_name(damage kind);

struct damaged_record {
    std::uint64_t record;
    damage kind;
};

// Where record k starts in the image, and where its block lands in the firmware.
std::uint64_t image_offset(std::uint64_t record);
std::uint64_t firmware_offset(std::uint64_t record);

struct image_report {
    std::uint64_t header_bytes = 0;   // read of the 256-byte header
    bool magic_ok = false;
    std::string magic_text;           // bytes 0-3 as read, shown as header text is
    std::string header_text;          // bytes 4-255, `\xNN` for any byte outside 0x20-0x7E and for '\'
    std::uint32_t seed = 0;           // from the seed bytes; any a short header lacks count as zero
    std::uint64_t records = 0;        // whole records after the header
    std::uint64_t trailing_bytes = 0; // after them, making up no record (all bytes, if the header is short)
    std::vector<damaged_record> damaged;
    int decoder_result = 0;           // what romdecode returns for this image
    std::optional<std::uint32_t> decoder_block;  // the block it names, for a checksum mismatch

    bool intact() const { return decoder_result == 0; }
    bool short_header() const { return header_bytes < 256; }
    // Every one of at least two records fails: the seed or the whole image is off.
    bool every_record_fails() const { return records >= 2 && damaged.size() == records; }
};

// Reads `image` to its end, once, in constant memory but for the list of
// damaged records. False, with errno, when reading failed.
bool inspect_image(std::FILE* image, image_report& report);

// `bytes` as the report shows header text: printable ASCII as it is, any
// other byte and the backslash as `\xNN`.
std::string printable(const std::uint8_t* bytes, std::size_t count);

}  // namespace rom::info
