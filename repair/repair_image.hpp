// The body of romrepair, apart from its arguments, messages and files: reads
// several dumps of one image in step, decides each record from what they
// hold, and writes the repaired image.
//
// A record is judged as the decoder judges it: record k is consistent when
// its stored checksum less the one before it (0 before record 0) equals its
// block's own 16-bit sum. The chain of true checksums so far stands for
// "the one before it", so a record taken from any dump can be verified on
// its own. For each record, in this order:
//   agreed / taken  a dump's record verifies: the one most dumps hold, then
//                   the earliest dump's;
//   rebuilt         none does, but exactly one data, with the checksum the
//                   chain gives it, makes a record the dumps hold for the
//                   next record verify (the last record: that data is held
//                   by at least two dumps under checksum bytes that differ);
//   combined        exactly one combination of the dumps' values at the
//                   bytes where they differ verifies (at most
//                   max_combinations are tried);
//   unresolved      the record most dumps hold (byte by byte where all
//                   differ) with the checksum most dumps hold, which the
//                   chain goes on from.
// A 16-bit checksum verifies a wrong record by chance once in 65,536 tries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "codec/image_codec.hpp"
#include "decoder/decode_image.hpp"

namespace rom::repair {

// Dumps one run reads at most: a set of them is a 64-bit mask.
inline constexpr std::size_t max_dumps = 64;
using dump_set = std::uint64_t;  // bit i: the i-th dump named

// Combinations of the dumps' differing bytes that one record may try.
inline constexpr std::size_t max_combinations = 4096;

enum class decision { agreed, taken, rebuilt, combined, unresolved };

// "agreed", "taken", "checksum rebuilt", "combined", "unresolved".
const char* decision_name(decision how);

struct dump_facts {
    bool whole_header = false;   // at least 256 bytes
    bool header_agrees = false;  // its header is the one written
    bool seed_agrees = false;    // its header's seed is the one chosen
    std::uint64_t records = 0;   // whole records after the header
    std::uint64_t trailing = 0;  // bytes after them (all of them, for a short header)
};

// A record that not every dump held alike and verified.
struct record_repair {
    std::uint64_t record;
    decision how;
    dump_set dumps;  // the dumps whose record, data or bytes were used
};

enum class outcome {
    repaired,      // every record verified
    unrecovered,   // some record, or the header's magic, could not be
    not_one_image, // two dumps agree on fewer than half the records both hold
    no_header,     // no dump holds a whole header
    read_failed,   // reading dump `failed_dump` failed with `error`
    write_failed,  // writing the output failed with `error`
};

struct repair_result {
    outcome status = outcome::repaired;
    std::vector<dump_facts> dumps;
    std::uint32_t seed = 0;           // the seed written
    std::size_t seeds_offered = 0;    // distinct seeds among the dumps' headers
    bool magic_restored = false;      // the dumps' magic was wrong and "KOLV" is written
    bool magic_ok = true;             // the header written has the magic
    std::vector<std::size_t> header_unverified;
    std::uint64_t records = 0;        // records written
    std::uint64_t agreed = 0, taken = 0, rebuilt = 0, combined = 0, unresolved = 0;
    std::uint64_t erased = 0;         // records of the erased tail, left out
    std::vector<record_repair> repairs;  // every record not agreed by all, in order
    int decoder_result = 0;           // the decoder's rules on the bytes written
    // For not_one_image: the first two dumps that disagree, and on how much.
    std::size_t dump_a = 0, dump_b = 0;
    std::uint64_t shared = 0, matching = 0;
    // For read_failed and write_failed.
    std::size_t failed_dump = 0;
    int error = 0;
};

// Reads `dumps` (1 to max_dumps streams) to their ends in step, a batch of
// records of each at a time, and writes the repaired image to `out`
// (nullptr: nothing is written). Memory stays the same whatever the dumps'
// size, but for the list of repairs.
repair_result repair_dumps(std::span<std::FILE* const> dumps, std::FILE* out);

// What the decoder makes of the image in `image`, read from where it stands
// to its end: decode_success when it would decode it whole. A read that
// fails gives decode_data_failed.
decode_result check_image(std::FILE* image);

}  // namespace rom::repair
