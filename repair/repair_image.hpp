// The body of romrepair, apart from its arguments, messages and files: reads
// several dumps of one image in step, decides each record from what they
// hold, and writes the repaired image.
//
// A record is judged as the decoder judges it: record k is consistent when
// its stored checksum less the one before it (0 before record 0) equals its
// block's own 16-bit sum. The chain of true checksums so far stands for
// "the one before it". A 16-bit sum is weak evidence: two flips at one bit
// of a word in opposite directions cancel, inside a record or across two,
// so a record is accepted on evidence, not headcount:
//   - readers: the dumps holding the record that is no erased flash. With
//     three or more, one whose record differs in more than far_bits bits
//     from the readers' bitwise majority (the whole reads' majority, where
//     two or more hold it) holds other content there and does not vote;
//     the others are the voters (all of them, where none or all are far);
//   - space: a bit that a strict majority of the voters agree on may take
//     only that value, but where a minority of two or more holds 40% or
//     more (a weak cell splits reads, noise hardly); the other bits may
//     take either. With four voters or more, where such bits are one in
//     weak_share of the bits the voters differ on or more (and these are
//     no more than can be searched), every bit they differ on is open;
//   agreed / taken / combined: exactly one record of the space verifies,
//     and every other record a dump holds that verifies is outweighed:
//     near the voters', by margin_bits flips the voters would need more;
//     other content, by more reads, or two whole reads against re-reads;
//     where as many reads hold other content, nothing is taken with fewer
//     than three whole reads;
//   taken alone: no record of the space verifies and exactly one record a
//     dump holds does: a voter's within noise_bits of the voted record held
//     by two reads; a voter's further off, with three whole reads at least;
//     other content, held by two reads near each other or with three whole
//     reads at least;
//   rebuilt: no record of the space verifies, nor is one taken alone, the
//     voters hold different checksum bytes, the data is settled, and the
//     checksum the chain gives it makes the next record verify as voted
//     (or in its space) or as a read holds it, by reads other than those
//     whose checksum bytes differ (the others than those holding it, or
//     where none does, than those off the most held); never for the last
//     record;
//   unresolved: anything else (no record, or more than one, verifies; or
//     the space is too large to search), written as the bits most voters
//     hold. The chain goes on from the stored checksum a reader holds under
//     which the next record verifies (as most hold it, or as a reader of
//     other content does; where it verifies under several, the next record
//     is unresolved too), or, with one dump, where the record's own sum
//     does it and the checksum is off by more than one bit, from that sum.
//     After it, a record that no majority of the whole reads holds is
//     unresolved too, and so is one held only by reads gone astray.
// A reader whose record is far from one that verified went astray there;
// what it holds instead is named (astray_kind). A record held only by
// reads one record behind, or repeating the last one past where most whole
// reads end, is no record of the image (excess).
// The header is voted bit by bit (a byte most dumps hold alike first),
// without headers far from the others; bytes a vote without dumps gone
// astray at large does not give stay unverified. The seed is the one the
// records verify under, and the erased tail is left out
// (damage/damage_model.hpp). With a single dump only the checksum can
// decide; with two, a bit wrong alike in both cannot be told from noise in
// one, nor with three a weak cell read wrong in two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "chip/image_search.hpp"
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

// What a read held where it was no noisy copy of the record decided: it
// did not vote there.
enum class astray_kind {
    other_content,   // nothing the other reads hold nearby
    record_ahead,    // the next record: one record lost before this one
    record_behind,   // the record before: one record read twice
    bytes_swapped,   // this record with its bytes swapped in pairs
    bytes_shifted,   // this record a few bytes off
    other_version,   // other content whose records verify in a chain of their own: another version
    at_shift,        // where a read realigned lost some of its bytes
};

// "other content", "shifted by one record (a record lost)", ...
const char* astray_name(astray_kind kind);

struct astray_range {
    std::uint64_t first = 0, last = 0;  // records, inclusive
    astray_kind kind = astray_kind::other_content;
};

// Where a read was found shifted from some record on and read again
// realigned: from byte `offset` of the image on, inside record `from`, its
// bytes are taken `bytes` further on (negative: back) than where the read
// stood until then.
struct realignment {
    std::uint64_t from = 0;
    std::uint64_t offset = 0;
    std::int64_t bytes = 0;
    astray_kind kind = astray_kind::bytes_shifted;  // record_ahead, record_behind or bytes_shifted
};

struct dump_facts {
    bool whole_header = false;   // at least 256 bytes
    bool header_agrees = false;  // its header is the one written
    bool seed_agrees = false;    // its header's seed is the one chosen
    std::uint64_t records = 0;   // whole records after the header
    std::uint64_t trailing = 0;  // bytes after them (all of them, for a short header)
    bool another_image = false;  // its records verify but differ from most dumps': outvoted
    bool header_unread = false;  // a partial read's header of erased flash: it did not vote
    bool header_far = false;     // its header was far from the others': it did not vote
    std::vector<astray_range> astray;  // where its records were far from the record decided
    std::vector<realignment> realigned;  // where it was read again shifted back, in order
};

// A dump and how to read it.
struct dump_input {
    std::FILE* stream;
    std::uint64_t length = UINT64_MAX;  // bytes of it that are the image, from where it stands
    // A read of some regions only, the rest left erased (0x00 or 0xFF): its
    // records and header of erased flash were not read and hold nothing.
    bool partial = false;
    // Where set, the image's bytes come from it instead: an image inside a
    // chip read, followed to its end as it is read.
    search::image_stream* image = nullptr;
};

// A record that not every dump held alike and verified.
struct record_repair {
    std::uint64_t record;
    decision how;
    dump_set dumps;          // the dumps whose record, data or bytes were used
    bool cut_short = false;  // unresolved: the longest dumps end inside it
    bool contested = false;  // unresolved: reads far apart hold records that both verify
    bool astray_only = false; // unresolved: held only by reads that went astray before
    bool minority = false;    // unresolved: after a record that did not verify, held by no majority of whole reads
};

// Whether a record is worth reading again: unresolved, or combined from two
// dumps alone, where a bit both read wrong alike may have let a wrong
// combination verify; a third read of it settles their other bits.
bool read_again(const record_repair& repair);

enum class outcome {
    repaired,      // every record and every header byte verified
    unrecovered,   // some record, header byte or the magic could not be
    not_one_image, // two dumps hold different records that verify in each
    no_header,     // no dump holds a whole header
    read_failed,   // reading dump `failed_dump` failed with `error`
    write_failed,  // writing the output failed with `error`
};

struct repair_result {
    outcome status = outcome::repaired;
    std::vector<dump_facts> dumps;
    std::uint32_t seed = 0;           // the seed written
    std::size_t seeds_offered = 0;    // distinct seeds among the dumps' headers
    bool seed_from_records = false;   // the seed bytes were damaged or differ: the seed is the one the records verify under
    bool magic_restored = false;      // the dumps' magic was wrong and "KOLV" is written
    bool magic_ok = true;             // the header written has the magic
    std::vector<std::size_t> header_unverified;  // header offsets no strict majority of dumps agrees on
    std::uint64_t records = 0;        // records written
    std::uint64_t agreed = 0, taken = 0, rebuilt = 0, combined = 0, unresolved = 0;
    std::uint64_t erased = 0;         // records of the erased tail, left out
    std::uint64_t excess = 0;         // records past the end held only by reads one record behind, left out
    bool cut_short = false;           // the longest dumps end inside a record, with bytes that are no erased flash
    std::vector<record_repair> repairs;  // every record not agreed by all, in order
    int decoder_result = 0;           // the decoder's rules on the bytes written (0 when nothing is)
    // For not_one_image: the first two dumps that are not of one image, and
    // either the seeds their records verify under (different_seeds), or the
    // records that verify in both (shared) and how many of them are alike.
    std::size_t dump_a = 0, dump_b = 0;
    bool different_seeds = false;
    std::uint32_t seed_a = 0, seed_b = 0;
    std::uint64_t shared = 0, matching = 0;
    // For read_failed and write_failed.
    std::size_t failed_dump = 0;
    int error = 0;
};

// Reads `dumps` (1 to max_dumps streams, each a different file) to their
// ends in step, a batch of records of each at a time, and writes the
// repaired image to `out` (nullptr: nothing is written). Memory stays the
// same whatever the dumps' size, but for the list of repairs.
repair_result repair_dumps(std::span<const dump_input> dumps, std::FILE* out);

// The same for dumps read whole, to their ends.
repair_result repair_dumps(std::span<std::FILE* const> dumps, std::FILE* out);

// What the decoder makes of the image in `image`, read from where it stands
// to its end: decode_success when it would decode it whole. A read that
// fails gives decode_data_failed.
decode_result check_image(std::FILE* image);

}  // namespace rom::repair
