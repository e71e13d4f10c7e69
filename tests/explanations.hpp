// The minimal explanations of a sequence of record errors E(k), found the
// plain way, for checking the damage model: which records some minimal
// explanation names, with what, and whether all of them do. They use
// nothing of the model.
//
// An explanation is a level for each record, starting from 0 before record
// 0; it names record k's data where the level changes at k and its checksum
// where E(k) differs from the level at k. The levels worth trying are 0 and
// the values E takes.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace test {

struct named_record {
    std::uint64_t record;
    std::string kind;  // "data", "checksum", "data and checksum" or "data or checksum"
    bool certain;
    bool operator==(const named_record&) const = default;
};

struct explained {
    std::uint64_t faults;             // the parts a minimal explanation names
    std::vector<named_record> named;  // in record order
    bool operator==(const explained&) const = default;
};

// "2 faults: 0 checksum, 1 possibly data", for messages.
std::string to_string(const explained& x);
inline void PrintTo(const explained& x, std::ostream* os) { *os << to_string(x); }

// By trying every explanation: every sequence of levels. Only for short
// sequences (levels ^ records of them).
explained every_explanation(const std::vector<std::uint16_t>& e);

// By the least costs of reaching each level at each record from the start
// and from the end, and every pair of levels at every record: the
// transitions on a least-cost path. For sequences of some dozens.
explained every_transition(const std::vector<std::uint16_t>& e);

// `x`, the minimal explanations of `e`, with what a damaged image lists
// beside them: where E steps off by one bit at record k and straight back at
// k + 1 (k before the last record), a flipped checksum bit and two
// cancelling bit flips in the data of k and k + 1 look alike, so k is "data
// or checksum" and k + 1 "data", not certain, unless x names it otherwise.
explained with_one_bit_spikes(const std::vector<std::uint16_t>& e, explained x);

}  // namespace test
