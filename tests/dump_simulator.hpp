// Realistic dumps of one image: an original built with the plain reference
// from a trial's seed, and the dumps a worn device and an imperfect reader
// would give of it under one kind of trouble. Nothing here uses the codec or
// the repair engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "reference.hpp"

namespace test::sim {

enum class trouble {
    flips,                 // independent bit flips in every dump
    stuck_alike,           // 1-3 bits read wrong alike in every dump, and flips
    bad_page_one,          // 4 KiB flash pages of garbage, 0xFF or 0x00 in one dump
    bad_page_every,        // the same bad pages in every dump
    erased_tails,          // erased records after the image, as many as each dump read
    cut_short,             // dumps that end early, each at its own length
    shifted,               // one dump with a byte inserted or dropped at its start
    missing_page,          // one dump without a 4 KiB page in the middle
    other_version,         // one dump of another firmware, or of the same under another seed
    header_text,           // header text and magic bytes damaged
    seed_bytes,            // the header's seed bytes damaged
    cancelling_in_record,  // one dump: two flips of one record's sum that cancel
    cancelling_across,     // one dump: a flip in record k, the opposite one in record k+1
    checksum_bit,          // one dump: a flipped bit of a record's checksum
    // Systematic faults: the same wrong reading in every read, or one
    // reader's fault that no checksum catches on its own.
    weak_cells,            // `size` bits that read at random, independently in every dump
    lost,                  // `size` bytes lost at one point of the records, alike in `faulty` dumps
    doubled,               // `size` bytes read twice at one point of the records, alike in `faulty` dumps
    garbage_page,          // a 4 KiB page of random bytes in one dump, and flips in every dump
    data_line_stuck,       // `faulty` dumps with one bit of every byte stuck; flips in the others
    address_line_stuck,    // `faulty` dumps with one bit of every byte's offset stuck; flips in the others
    swapped_bytes,         // `faulty` dumps with bytes 2i and 2i+1 exchanged; flips in the others
    one_way_flips,         // bits that only read as 0 where they are 1, in every dump
};

struct scenario {
    std::string_view name;
    trouble kind;
    std::size_t dumps;
    double rate = 0;  // bit flips per bit, where the trouble flips bits
    std::size_t size = 0;    // weak cells, or bytes lost or doubled
    std::size_t faulty = 0;  // dumps with the fault, where it is in some only
};

// Every scenario of independent noise and damage, once for each number of
// dumps it is simulated with.
const std::vector<scenario>& scenarios();
// The same for the systematic faults.
const std::vector<scenario>& systematic_scenarios();
// The scenario of that name and number of dumps among both; nullptr if
// there is none.
const scenario* find_scenario(std::string_view name, std::size_t dumps);
// Whether the fault is in one dump only and at least two others are the
// original byte for byte: read back in step, they outvote it everywhere.
bool others_clean(const scenario& s);

struct trial {
    std::uint64_t seed = 0;
    bytes original;            // header and records
    std::size_t records = 0;   // in the original
    std::uint32_t image_seed = 0;
    // 0xFF or 0x00 when a record of only that byte appended to the original
    // would verify, -1 when neither would.
    int verifying_erased_fill = -1;
    std::vector<bytes> dumps;
    std::string damage;  // what was done to the dumps, in words
};

// The original and dumps of trial `seed` under `s`: the same for the same seed.
trial simulate(const scenario& s, std::uint64_t seed);

// The seed of the n-th trial of `s`, fixed by the scenario's name and dumps.
std::uint64_t trial_seed(const scenario& s, std::uint64_t n);

// How a re-read of some regions goes wrong, if it does.
enum class reread_trouble {
    clean,          // the regions' bytes as they are
    noisy,          // with flips
    misaligned,     // each region's bytes taken from `shift` bytes further on
    other_version,  // of another version of the firmware: the device updated itself
};

struct reread_kind {
    std::string_view name;
    reread_trouble trouble;
    double rate = 0;         // flips per bit
    std::size_t shift = 0;   // bytes, where misaligned
};

// Every kind of re-read the loop of re-reading what failed is tried with.
const std::vector<reread_kind>& reread_kinds();

// A read of some regions of trial `t`'s original only, as a programmer
// reading just those writes it: the header (where `header`) and the records
// `records`, gone wrong as `how` says; every other byte 0x00. The n-th
// re-read of a trial is the same every time (the firmware of another
// version is the same in each).
bytes reread(const trial& t, const reread_kind& how, const std::vector<std::uint64_t>& records, bool header, std::uint64_t n);
// The other version a re-read of `t` under reread_trouble::other_version
// reads, and what changed in it, in words.
bytes updated_firmware(const trial& t, std::string& changes);

}  // namespace test::sim
