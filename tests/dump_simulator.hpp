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
};

struct scenario {
    std::string_view name;
    trouble kind;
    std::size_t dumps;
    double rate = 0;  // bit flips per bit, where the trouble flips bits
};

// Every scenario, once for each number of dumps it is simulated with.
const std::vector<scenario>& scenarios();
// The scenario of that name and number of dumps; nullptr if there is none.
const scenario* find_scenario(std::string_view name, std::size_t dumps);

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

// A read of some regions of the original only, as a programmer reading just
// those writes it: the header (where `header`) and the records `records`,
// each bit flipped with probability `rate`; every other byte 0x00.
bytes reread(const bytes& original, const std::vector<std::uint64_t>& records, bool header, double rate, std::uint64_t seed);

}  // namespace test::sim
