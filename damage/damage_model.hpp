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

// A record of erased flash: all its bytes as stored 0xFF, or all 0x00.
bool is_erased(record_view record);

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
// and the erased tail, a trailing run of erased records that fail.
struct record_scan {
    std::uint64_t records = 0;       // records added
    std::uint64_t erased_from = 0;   // the first record of the erased tail; `records` when there is none
    std::uint64_t failing = 0;       // records that are not consistent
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

}  // namespace rom::damage
