// Judging an image's records from their stored checksums: which records are
// damaged, in which part, and which are erased flash. Pure: no I/O, no
// printing; the caller reads the records and hands over what it found.
//
// Let E(k) be record k's stored checksum less the 16-bit sum of the plain
// data of records 0 ... k, modulo 2^16. In an intact image every E(k) is 0.
// Damage of amount d to record k's data adds d to E from k on (a step);
// damage to record k's checksum bytes changes E(k) alone (a spike). An
// explanation of E is a level that starts at 0 and steps at the records
// whose data it names, plus the records whose checksum it names, which are
// those where E differs from the level. A minimal explanation names the
// fewest parts. Several often fit equally well, and the checksums cannot
// choose between them, so every record that some minimal explanation names
// is listed, with the parts they give it and whether all of them name it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "codec/image_codec.hpp"

namespace rom::damage {

using record_view = std::span<const std::uint8_t, record_size>;

// Bits a record of erased flash may have flipped and still count as one:
// a read's noise over 32,784 bits stays far below this, while real records
// (scrambled data) are half ones and half zeros.
inline constexpr std::size_t erased_tolerance_bits = 16;

// Whether `bytes` are erased flash: within erased_tolerance_bits of all
// 0xFF, or of all 0x00, for a whole record; for fewer bytes, within as
// many bits in proportion (the bytes after a record's start in a dump cut
// short).
bool looks_erased(std::span<const std::uint8_t> bytes);

// Whether `bytes` are all 0xFF or all 0x00 (and not none), as most
// erased flash reads: no pattern of other bytes lies in them.
bool reads_blank(std::span<const std::uint8_t> bytes);

// A record of erased flash, as looks_erased judges its 4098 bytes.
inline bool is_erased(record_view record) { return looks_erased(record); }

// The checksum stored after a record's block, low byte first.
inline std::uint16_t stored_of(const std::uint8_t* record)
{
    return load_checksum(std::span<const std::uint8_t, checksum_size>(record + block_size, checksum_size));
}

// The 16-bit sum of `record`'s block descrambled from `state` into `plain`;
// `state` is left after it.
std::uint16_t block_sum_of(const std::uint8_t* record, std::uint32_t& state, block_span plain);

// Advances `state` over a block without descrambling it. The register soon
// falls into a cycle of two states, which a block's even number of steps
// leaves where it was.
void skip_block(std::uint32_t& state);

// Whether a record that `holders` dumps hold, `erased` of them as erased
// flash, is erased flash: most of them hold it so. The erased tail of an
// image is the trailing run of such records, whatever their checksums say
// (a constant block verifies by chance under some seeds).
constexpr bool erased_among(std::size_t erased, std::size_t holders) { return 2 * erased > holders; }

// How far a record is from consistent: its stored checksum less the one
// before it (0 before the first record) and less its block's 16-bit sum.
// Zero when the record agrees with its neighbour, whatever the others hold.
constexpr std::uint16_t consistency_error(std::uint16_t stored, std::uint16_t previous_stored,
                                          std::uint16_t block_sum)
{
    return static_cast<std::uint16_t>(stored - previous_stored - block_sum);
}

// E from `record` on is `error`, up to the next change. E is 0 before the
// first change, so an intact image has none.
struct error_change {
    std::uint64_t record;
    std::uint16_t error;
};

// What is learnt from an image's records, read in order: where E changes,
// and the erased tail, the trailing run of erased records.
struct record_scan {
    std::uint64_t records = 0;       // records added
    std::uint64_t erased_from = 0;   // the first record of the erased tail; `records` when there is none
    std::uint64_t failing = 0;       // records that are not consistent
    std::uint64_t sound = 0;         // records that are consistent and not erased
    std::vector<error_change> changes;
    std::uint16_t stored = 0;        // the last record's stored checksum
    std::uint16_t error = 0;         // E at the last record
};

// Adds the next record: its bytes as stored and its plain block's 16-bit sum.
void add_record(record_scan& scan, record_view record, std::uint16_t block_sum);

enum class part { data, checksum, data_and_checksum, data_or_checksum };

// "data", "checksum", "data and checksum", "data or checksum".
const char* part_name(part kind);

struct listed_record {
    std::uint64_t record;
    // The part every minimal explanation that names the record gives it, or
    // data_or_checksum where they differ (always so for the last record).
    part kind;
    bool certain;  // every minimal explanation names it; else it may as well be intact
};

// Explains E over records 0 ... records - 1, given by its changes as
// add_record makes them: records rising, each error differing from the one
// before (the first from 0). Changes at or past `records` are ignored.
// Calls `list` for every record that some minimal explanation names, in
// order, and returns the number of faults a minimal explanation names. Time
// linear in the records; memory a fixed 512 KiB and a bit per change, none
// at all when E is 0 throughout.
std::uint64_t explain(std::span<const error_change> changes, std::uint64_t records,
                      const std::function<void(const listed_record&)>& list);

struct explanation {
    std::uint64_t faults = 0;
    std::vector<listed_record> listed;
};

// The same, the records listed into a vector.
explanation explain(std::span<const error_change> changes, std::uint64_t records);

// Whether E holds an isolated spike of one bit's size at `record`: E there
// differs from E before it, E after it is E before it again, and the
// difference is plus or minus a power of two. Two single-bit flips at one
// bit of a 16-bit word in opposite directions, in the data of this record
// and the next, leave exactly that, as often as a flipped checksum bit does.
bool one_bit_spike(std::span<const error_change> changes, std::uint64_t records, std::uint64_t record);

// The records a damaged image lists: those of explain, and for each one-bit
// spike at k before the last record, k as "data or checksum" (certain as
// explain has it) and k + 1 as "data", not certain, since the checksums
// cannot tell a flipped checksum bit from cancelling flips in two blocks.
// Returns the number of faults of a minimal explanation.
std::uint64_t list_damage(std::span<const error_change> changes, std::uint64_t records,
                          const std::function<void(const listed_record&)>& list);

}  // namespace rom::damage
