// The repair engine over random images and random damage, in memory: what
// its rules must give is worked out from the dumps alone, plainly, with
// every candidate record built whole and summed with the reference, never
// with the engine's own code; and what it gives is judged against the
// original image.
#include <gtest/gtest.h>

#include <iterator>

#include <algorithm>
#include <utility>
#include <bit>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "repair_judge.hpp"
#include "reference.hpp"
#include "repair/repair_image.hpp"

namespace {

using test::bytes;
using test::block_bytes;
using test::header_bytes;
using test::record_bytes;

// The records and trials of the property.
constexpr int trials = 2000;
constexpr std::size_t most_records = 80;  // past a batch of 32 and two
constexpr std::size_t most_dumps = 5;
constexpr std::size_t most_combinations = 4096;
constexpr std::size_t distinct_images = 64;  // each trial takes the start of one



// Record k of an image or dump, as stored; whole records only.
struct records_of {
    const bytes& image;
    std::size_t count() const { return image.size() < header_bytes ? 0 : (image.size() - header_bytes) / record_bytes; }
    const std::uint8_t* at(std::size_t k) const { return image.data() + header_bytes + k * record_bytes; }
};

bool alike(const std::uint8_t* a, const std::uint8_t* b, std::size_t n = record_bytes) { return std::memcmp(a, b, n) == 0; }

// Erased flash, give or take 16 bits of noise; and which way.
std::size_t ones_in(const std::uint8_t* r)
{
    std::size_t ones = 0;
    for (std::size_t i = 0; i < record_bytes; i += 8) {  // a word at a time
        std::uint64_t x = 0;
        std::memcpy(&x, r + i, std::min<std::size_t>(8, record_bytes - i));
        ones += static_cast<std::size_t>(std::popcount(x));
    }
    return ones;
}
bool erased(const std::uint8_t* r)
{
    const std::size_t ones = ones_in(r);
    return ones <= 16 || ones >= 8 * record_bytes - 16;
}

std::uint16_t checksum_of(const std::uint8_t* r) { return static_cast<std::uint16_t>(r[block_bytes] | r[block_bytes + 1] << 8); }

// The key stream of each record of an image under one seed, from the
// reference, one step per byte.
struct key_streams {
    std::vector<bytes> of;
    key_streams(std::uint32_t seed, std::size_t records)
    {
        for (std::size_t k = 0; k < records; ++k) {
            of.emplace_back(block_bytes, 0);
            test::reference_scramble(of.back(), seed);
        }
    }
};

// The 16-bit sum of the plain data of a stored record, given its key stream.
std::uint16_t block_sum(const std::uint8_t* record, const bytes& key)
{
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < block_bytes; i += 2)
        sum = static_cast<std::uint16_t>(sum + (record[i] ^ key[i]) + 256 * (record[i + 1] ^ key[i + 1]));
    return sum;
}

bool verifies(const std::uint8_t* r, std::uint16_t before, const bytes& key)
{
    return static_cast<std::uint16_t>(checksum_of(r) - before) == block_sum(r, key);
}

bool one_bit(std::uint16_t d)
{
    for (int b = 0; b < 16; ++b)
        if (d == (1U << b))
            return true;
    return false;
}

struct expectation {
    enum { verified, unrecovered, not_one_image, no_header } status;
    std::size_t records = 0;                // written
    std::vector<std::uint64_t> lost;        // unresolved records
    std::map<std::uint64_t, bytes> chosen;  // each verified record as the rules take it
};

// The rules' numbers, as the engine states them.
constexpr std::size_t far_bits = 256;      // a read further from the others' record holds other content
constexpr std::size_t margin_bits = 2;     // flips by which a verifying record must beat a rival near the voters'
constexpr std::size_t noise_bits = 16;     // flips one read of a record may hold
constexpr std::size_t lone_read_needs = 3; // whole reads before one read of other content is believed
constexpr std::size_t most_open = std::bit_width(most_combinations) - 1;  // open bits a record may search

// Bits in which two records differ.
std::size_t distance(const std::uint8_t* a, const std::uint8_t* b)
{
    std::size_t bits = 0;
    for (std::size_t i = 0; i < record_bytes; i += 8) {  // a word at a time
        std::uint64_t x = 0, y = 0;
        std::memcpy(&x, a + i, std::min<std::size_t>(8, record_bytes - i));
        std::memcpy(&y, b + i, std::min<std::size_t>(8, record_bytes - i));
        bits += static_cast<std::size_t>(std::popcount(x ^ y));
    }
    return bits;
}
bool near(const std::uint8_t* a, const std::uint8_t* b) { return alike(a, b) || distance(a, b) <= far_bits; }

// Whether `minority` reads of `total` holding a bit the other way are no
// noise: a weak cell splits reads, flips hardly strike one bit twice.
bool split(std::size_t minority, std::size_t total) { return minority >= 2 && 5 * minority >= 2 * total; }

// One dump's copy of a record.
struct copy {
    std::size_t dump;
    const std::uint8_t* bytes;
};

bool has_dump(const std::vector<copy>& of, std::size_t dump)
{
    return std::any_of(of.begin(), of.end(), [&](const copy& c) { return c.dump == dump; });
}

// Each bit at which `of` differ, with how many of them hold it set.
template <typename Visit>
void each_differing_bit(const std::vector<copy>& of, Visit visit)
{
    if (std::all_of(of.begin(), of.end(), [&](const copy& c) { return alike(c.bytes, of[0].bytes); }))
        return;
    for (std::size_t p = 0; p < record_bytes; ++p) {
        const auto word_alike = [&](const copy& c) { return std::memcmp(c.bytes + p, of[0].bytes + p, 8) == 0; };
        if (p % 8 == 0 && p + 8 <= record_bytes && std::all_of(of.begin(), of.end(), word_alike)) {
            p += 7;  // a word all hold alike
            continue;
        }
        std::uint8_t differ = 0;
        for (const copy& c : of)
            differ |= static_cast<std::uint8_t>(c.bytes[p] ^ of[0].bytes[p]);
        for (int b = 0; b < 8; ++b) {
            const auto mask = static_cast<std::uint8_t>(1U << b);
            if ((differ & mask) == 0)
                continue;
            std::size_t ones = 0;
            for (const copy& c : of)
                ones += (c.bytes[p] & mask) != 0;
            visit(p, mask, ones);
        }
    }
}

// The copies of record k that dumps hold, and how the rules read them.
// Every dump in this test is a whole read (none of some regions only), and
// a dump holding a record holds a whole header: "whole reads" are all
// readers, and "reads holding a whole header" are the dumps of 256 bytes
// or more.
struct copies {
    std::vector<copy> held;     // in the order of the dumps
    std::vector<copy> readers;  // those that are no erased flash
    std::vector<copy> voters;   // readers near the readers' bitwise majority
    std::vector<copy> far;      // readers far from it: other content, no vote
    bool erased = false;        // most copies are erased flash
    bool ones = false;          // most of those are nearer all 0xFF
    bool tied = false;          // some group of far readers near each other is as large as the voters
    bytes voted;                // each bit as the voters settle it, else as the first voter holds it
    std::vector<std::pair<std::size_t, std::uint8_t>> open;  // bits either way: byte and mask
    bool too_open = false;      // more than most_open bits open

    // The far readers near `y` (itself included).
    std::size_t far_group(const std::uint8_t* y) const
    {
        return static_cast<std::size_t>(std::count_if(far.begin(), far.end(), [&](const copy& f) { return near(f.bytes, y); }));
    }
    // Whether no data bit is open: only the checksum bytes' may be.
    bool data_settled() const
    {
        return !too_open && std::none_of(open.begin(), open.end(), [](const auto& o) { return o.first < block_bytes; });
    }
};

copies copies_at(const std::vector<records_of>& held, std::size_t k)
{
    copies c;
    std::size_t erased_count = 0, ones = 0;
    for (std::size_t d = 0; d < held.size(); ++d)
        if (k < held[d].count()) {
            const copy here{d, held[d].at(k)};
            c.held.push_back(here);
            if (erased(here.bytes)) {
                ++erased_count;
                ones += ones_in(here.bytes) >= 4 * record_bytes ? 1 : 0;
            } else {
                c.readers.push_back(here);
            }
        }
    c.erased = 2 * erased_count > c.held.size();
    c.ones = 2 * ones >= erased_count;
    if (c.erased)
        return c;
    // Far readers: with three or more, those differing from the readers'
    // bitwise majority in more than far_bits bits, where some are near.
    c.voters = c.readers;
    if (c.readers.size() >= 3) {
        std::vector<std::size_t> off(c.readers.size());
        each_differing_bit(c.readers, [&](std::size_t p, std::uint8_t mask, std::size_t set) {
            if (2 * set == c.readers.size())
                return;
            for (std::size_t i = 0; i < c.readers.size(); ++i)
                off[i] += ((c.readers[i].bytes[p] & mask) != 0) != (2 * set > c.readers.size());
        });
        std::vector<copy> near_ones, far_ones;
        for (std::size_t i = 0; i < c.readers.size(); ++i)
            (off[i] <= far_bits ? near_ones : far_ones).push_back(c.readers[i]);
        if (!near_ones.empty() && !far_ones.empty()) {
            c.voters = near_ones;
            c.far = far_ones;
        }
    }
    for (const copy& f : c.far)
        c.tied = c.tied || c.far_group(f.bytes) >= c.voters.size();
    // The voters' space: a bit a strict majority holds, with no minority
    // of two or more holding 40%, is settled; the others are open. With
    // four voters or more, where the unsettled bits are a quarter or more
    // of the 12 or fewer bits they differ on, every differing bit is open.
    const std::size_t total = c.voters.size();
    const auto settled = [&](std::size_t set) {
        return (2 * set > total && !split(total - set, total)) || (2 * (total - set) > total && !split(set, total));
    };
    std::size_t differing = 0, unsettled = 0;
    if (total >= 4)
        each_differing_bit(c.voters, [&](std::size_t, std::uint8_t, std::size_t set) {
            ++differing;
            unsettled += settled(set) ? 0 : 1;
        });
    const bool weak = unsettled > 0 && differing <= most_open && 4 * unsettled >= differing;
    c.voted.assign(c.voters[0].bytes, c.voters[0].bytes + record_bytes);
    each_differing_bit(c.voters, [&](std::size_t p, std::uint8_t mask, std::size_t set) {
        if (!weak && settled(set))
            c.voted[p] = static_cast<std::uint8_t>(2 * set > total ? c.voted[p] | mask : c.voted[p] & ~mask);
        else if (c.open.size() == most_open)
            c.too_open = true;
        else
            c.open.push_back({p, mask});
    });
    return c;
}

// The records of `c`'s space that verify after `before`: none, one, or
// two where more do. Each built whole and summed; the space is searchable.
std::vector<bytes> verifying_in_space(const copies& c, std::uint16_t before, const bytes& key)
{
    std::vector<bytes> found;
    for (std::size_t i = 0; i < std::size_t{1} << c.open.size() && found.size() < 2; ++i) {
        bytes r = c.voted;
        for (std::size_t j = 0; j < c.open.size(); ++j)
            if (i >> j & 1U)
                r[c.open[j].first] ^= c.open[j].second;
        if (verifies(r.data(), before, key))
            found.push_back(r);
    }
    return found;
}

// Whether a record `next` may be verifies after `before`: the voted one,
// one of its space, or, where there is none to search or it is too large,
// one a read holds.
bool next_verifies(const copies* next, std::uint16_t before, const bytes& key)
{
    if (next == nullptr || next->erased)
        return false;
    if (verifies(next->voted.data(), before, key))
        return true;
    if (!next->too_open && !next->open.empty())
        return !verifying_in_space(*next, before, key).empty();
    return std::any_of(next->readers.begin(), next->readers.end(), [&](const copy& y) { return verifies(y.bytes, before, key); });
}

// What the rules must give, from what each dump holds, worked out record
// by record with every candidate record built whole and summed from
// scratch; the original is not looked at.
//
// Left out, since this test's damage never makes them: the header rules
// (the damage never touches a header's bytes, it only cuts some dumps
// inside it, so every whole header is alike and is the one written, under
// a seed no other verifies like); reads of some regions only; and records
// no part of the image (excess: a read one record behind, or repeating the
// last record past the end), which need a read holding another record of
// the image at that place.
expectation expected_outcome(const std::vector<bytes>& dumps, const key_streams& keys)
{
    expectation e;
    std::vector<records_of> held;
    std::size_t with_header = 0;  // dumps holding a whole header
    std::size_t n = 0;
    for (const bytes& d : dumps) {
        held.push_back({d});
        with_header += d.size() >= header_bytes;
        n = std::max(n, held.back().count());
    }
    if (with_header == 0) {
        e.status = expectation::no_header;
        return e;
    }
    // Two dumps whose records verify in both, each after its own record
    // before, and are far apart more often than near, three times at least.
    std::vector<std::vector<bool>> sound(dumps.size());
    for (std::size_t d = 0; d < dumps.size(); ++d)
        for (std::size_t k = 0; k < held[d].count(); ++k)
            sound[d].push_back(!erased(held[d].at(k)) &&
                               verifies(held[d].at(k), k == 0 ? 0 : checksum_of(held[d].at(k - 1)), keys.of[k]));
    std::vector<std::vector<bool>> apart(dumps.size(), std::vector<bool>(dumps.size()));
    for (std::size_t a = 0; a < dumps.size(); ++a)
        for (std::size_t b = a + 1; b < dumps.size(); ++b) {
            std::size_t both = 0, same = 0;
            for (std::size_t k = 0; k < std::min(held[a].count(), held[b].count()); ++k) {
                const std::uint8_t *ra = held[a].at(k), *rb = held[b].at(k);
                if (sound[a][k] && sound[b][k]) {
                    ++both;
                    same += near(ra, rb);
                }
            }
            apart[a][b] = apart[b][a] = both - same >= 3 && both - same > same;
        }
    // A dump apart from more than half the others is outvoted where the
    // rest are most dumps and none of them is apart from another.
    std::size_t others = 0;
    std::vector<bool> other(dumps.size());
    for (std::size_t d = 0; d < dumps.size(); ++d) {
        other[d] = 2 * static_cast<std::size_t>(std::count(apart[d].begin(), apart[d].end(), true)) > dumps.size() - 1;
        others += other[d];
    }
    bool any_apart = false, rest_agree = 2 * (dumps.size() - others) > dumps.size();
    for (std::size_t a = 0; a < dumps.size(); ++a)
        for (std::size_t b = 0; b < dumps.size(); ++b) {
            any_apart = any_apart || apart[a][b];
            rest_agree = rest_agree && !(apart[a][b] && !other[a] && !other[b]);
        }
    if (any_apart && !rest_agree) {
        e.status = expectation::not_one_image;
        return e;
    }

    // The erased tail: the trailing run of erased records.
    std::vector<copies> at;
    for (std::size_t k = 0; k < n; ++k)
        at.push_back(copies_at(held, k));
    std::size_t written = n;
    while (written > 0 && at[written - 1].erased)
        --written;
    e.records = written;

    std::map<std::uint64_t, bytes> unresolved_as;  // unresolved records as they are written
    std::uint16_t chain = 0;
    bool chain_ambiguous = false;  // the chain goes on from one of several checksums the next record verifies under
    bool restarted = false;        // the record before did not verify
    std::set<std::size_t> astray;  // dumps far from the last record that verified where they held data
    for (std::size_t k = 0; k < written; ++k) {
        const copies& c = at[k];
        const bytes& key = keys.of[k];
        const copies* next = k + 1 < written ? &at[k + 1] : nullptr;
        const auto next_after = [&](std::uint16_t before) { return next_verifies(next, before, keys.of[k + 1]); };
        const bytes* decided = nullptr;
        bytes made;
        bool contested = false, ambiguous = false;
        const bool astray_only = std::all_of(c.readers.begin(), c.readers.end(), [&](const copy& y) { return astray.count(y.dump) != 0; });
        const bool minority = restarted && 2 * c.readers.size() <= with_header;
        if (!std::exchange(chain_ambiguous, false) && !c.erased && !astray_only && !minority) {
            const auto cost = [&](const std::uint8_t* z) {
                std::size_t bits = 0;
                for (const copy& v : c.voters)
                    bits += distance(v.bytes, z);
                return bits;
            };
            // Exactly one record of the space verifies, and every other
            // record a read holds that verifies is outweighed: by flips,
            // near the voters'; by reads, other content.
            if (!c.too_open) {
                if (c.tied && c.readers.size() < lone_read_needs) {
                    contested = true;
                } else {
                    const std::vector<bytes> found = verifying_in_space(c, chain, key);
                    ambiguous = found.size() > 1;
                    if (found.size() == 1) {
                        made = found[0];
                        const bool rivalled = std::any_of(c.readers.begin(), c.readers.end(), [&](const copy& y) {
                            if (alike(y.bytes, made.data()) || !verifies(y.bytes, chain, key))
                                return false;
                            return has_dump(c.voters, y.dump) ? cost(y.bytes) < cost(made.data()) + margin_bits
                                                              : c.voters.size() <= c.far_group(y.bytes);
                        });
                        contested = rivalled;
                        decided = rivalled ? nullptr : &made;
                    }
                }
            }
            // Taken alone: none of the space verifies, one record a read
            // holds does; a few bits off the voted one, two reads must hold
            // it, else two reads near each other or three whole reads.
            if (decided == nullptr && !contested && !ambiguous && !c.too_open) {
                const copy* one = nullptr;
                bool several = false;
                for (const copy& y : c.readers)
                    if (verifies(y.bytes, chain, key)) {
                        several = several || (one != nullptr && !alike(one->bytes, y.bytes));
                        one = one == nullptr ? &y : one;
                    }
                if (one != nullptr && !several) {
                    const bool voter = has_dump(c.voters, one->dump);
                    const auto holding = static_cast<std::size_t>(
                        std::count_if(c.readers.begin(), c.readers.end(), [&](const copy& y) { return alike(y.bytes, one->bytes); }));
                    const std::size_t group = voter ? c.voters.size() : c.far_group(one->bytes);
                    const bool few_bits_off = voter && distance(one->bytes, c.voted.data()) <= noise_bits;
                    // A voter's further off needs three whole reads, as other content does
                    // where no second read near it holds it.
                    if (few_bits_off ? holding >= 2
                        : voter      ? c.readers.size() >= lone_read_needs
                                     : group >= 2 || c.readers.size() >= lone_read_needs) {
                        made.assign(one->bytes, one->bytes + record_bytes);
                        decided = &made;
                    }
                }
            }
            // Rebuilt: settled data, voters holding different checksums, and
            // the checksum the chain gives it confirmed by the next record as
            // reads hold it other than those whose checksum bytes are off.
            if (decided == nullptr && !contested && next != nullptr && c.data_settled()) {
                const auto value = static_cast<std::uint16_t>(chain + block_sum(c.voted.data(), key));
                std::set<std::size_t> differ, off_value;
                bool holding_value = false;
                for (const copy& v : c.voters) {
                    if (checksum_of(v.bytes) != checksum_of(c.voted.data()))
                        differ.insert(v.dump);
                    if (checksum_of(v.bytes) != value)
                        off_value.insert(v.dump);
                    holding_value = holding_value || checksum_of(v.bytes) == value;
                }
                const std::set<std::size_t>& suspect = holding_value ? off_value : differ;
                const auto confirmed = [&] {
                    if (next->erased)
                        return false;
                    for (const copy& v : next->voters)
                        if (suspect.count(v.dump) == 0 && verifies(v.bytes, value, keys.of[k + 1]))
                            return true;
                    const auto suspects = static_cast<std::size_t>(std::count_if(
                        next->voters.begin(), next->voters.end(), [&](const copy& v) { return suspect.count(v.dump) != 0; }));
                    // The voted record or its space, never any record a read holds.
                    return 2 * suspects < next->voters.size() &&
                           (verifies(next->voted.data(), value, keys.of[k + 1]) ||
                            (!next->too_open && !next->open.empty() && !verifying_in_space(*next, value, keys.of[k + 1]).empty()));
                };
                if (!differ.empty() && confirmed()) {
                    made = c.voted;
                    made[block_bytes] = static_cast<std::uint8_t>(value);
                    made[block_bytes + 1] = static_cast<std::uint8_t>(value >> 8);
                    decided = &made;
                }
            }
        }
        if (decided != nullptr) {
            e.chosen[k] = *decided;
            chain = checksum_of(decided->data());
            restarted = false;
            // A read far from the record decided went astray there.
            for (const copy& y : c.readers) {
                if (near(y.bytes, decided->data()))
                    astray.erase(y.dump);
                else
                    astray.insert(y.dump);
            }
            continue;
        }
        e.lost.push_back(k);
        restarted = true;
        const std::uint16_t erased_value = c.ones ? 0xFFFF : 0x0000;
        if (next == nullptr) {
            chain = c.erased ? erased_value : checksum_of(c.voted.data());
        } else {
            // The chain goes on from a stored checksum the readers hold
            // (far ones too), most held first, under which the next record
            // verifies as most hold it or as a far read does; else, with
            // one reader, from the record's own sum where that does and the
            // checksums are more than a bit off; else from the most held.
            std::vector<std::pair<std::size_t, std::uint16_t>> stored;
            for (const copy& y : c.erased ? c.held : c.readers) {
                const std::uint16_t v = c.erased ? erased_value : checksum_of(y.bytes);
                auto it = std::find_if(stored.begin(), stored.end(), [&](const auto& s) { return s.second == v; });
                if (it == stored.end())
                    stored.push_back({1, v});
                else
                    ++it->first;
            }
            std::stable_sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
            const auto restarts = [&](const auto& s) {
                return next_after(s.second) || std::any_of(next->far.begin(), next->far.end(), [&](const copy& y) {
                           return verifies(y.bytes, s.second, keys.of[k + 1]);
                       });
            };
            const auto found = std::find_if(stored.begin(), stored.end(), restarts);
            const std::uint16_t implied = c.erased ? 0 : static_cast<std::uint16_t>(chain + block_sum(c.voted.data(), key));
            const bool off_by_one_bit = std::any_of(stored.begin(), stored.end(), [&](const auto& s) {
                return one_bit(static_cast<std::uint16_t>(s.second - implied)) || one_bit(static_cast<std::uint16_t>(implied - s.second));
            });
            chain_ambiguous = std::count_if(stored.begin(), stored.end(), restarts) > 1;
            if (found != stored.end())
                chain = found->second;
            else if (!c.erased && c.readers.size() == 1 && c.data_settled() && !off_by_one_bit && next_after(implied))
                chain = implied;
            else
                chain = stored[0].second;
        }
        // Written as the voted bits, with the checksum the chain goes on from.
        if (!c.erased) {
            bytes guess = c.voted;
            guess[block_bytes] = static_cast<std::uint8_t>(chain);
            guess[block_bytes + 1] = static_cast<std::uint8_t>(chain >> 8);
            unresolved_as[k] = guess;
        }
    }
    // The longest dumps end inside a record, in bytes that are no erased
    // flash, after their last record as it was written.
    const auto written_as = [&](std::size_t k) -> const bytes* {
        if (e.chosen.count(k) != 0)
            return &e.chosen.at(k);
        return unresolved_as.count(k) != 0 ? &unresolved_as.at(k) : nullptr;
    };
    if (written == n)
        for (const bytes& d : dumps)
            if (d.size() >= header_bytes && held[static_cast<std::size_t>(&d - dumps.data())].count() == n &&
                (n == 0 || (written_as(n - 1) != nullptr &&
                            alike(held[static_cast<std::size_t>(&d - dumps.data())].at(n - 1), written_as(n - 1)->data())))) {
                const std::size_t tail = (d.size() - header_bytes) % record_bytes;
                std::size_t ones = 0;
                for (std::size_t i = d.size() - tail; i < d.size(); ++i)
                    ones += static_cast<std::size_t>(std::popcount(d[i]));
                const std::size_t tolerance = 16 * tail / record_bytes;
                if (tail > 0 && ones > tolerance && 8 * tail - ones > tolerance) {
                    e.lost.push_back(n);
                    break;
                }
            }
    e.status = e.lost.empty() ? expectation::verified : expectation::unrecovered;
    return e;
}

// Applies one random kind of damage to a dump of `records` records.
void damage(bytes& dump, std::size_t records, std::mt19937& gen)
{
    const auto record_start = [&](std::size_t k) { return header_bytes + k * record_bytes; };
    const std::size_t k = gen() % records;
    if (record_start(k) + record_bytes > dump.size())
        return;  // cut short already
    std::uint8_t* r = dump.data() + record_start(k);
    const auto nonzero = [&] { return static_cast<std::uint8_t>(1 + gen() % 255); };
    switch (gen() % 7) {
    case 0:  // a flipped bit
        r[gen() % record_bytes] ^= static_cast<std::uint8_t>(1U << (gen() % 8));
        break;
    case 1: {  // a burst
        const std::size_t length = 2 + gen() % 15;
        const std::size_t start = gen() % (record_bytes - length);
        for (std::size_t i = 0; i < length; ++i)
            r[start + i] ^= nonzero();
        break;
    }
    case 2:  // erased, as zeros or ones
        std::memset(r, gen() % 2 ? 0xFF : 0x00, record_bytes);
        break;
    case 3:  // a checksum byte
        r[block_bytes + gen() % 2] ^= nonzero();
        break;
    case 4:  // cut short, mostly after the header
        dump.resize(gen() % 10 == 0 ? gen() % header_bytes : header_bytes + gen() % (dump.size() - header_bytes));
        break;
    case 5: {  // erased flash after the image
        const std::uint8_t fill = gen() % 2 ? 0xFF : 0x00;
        dump.insert(dump.end(), (1 + gen() % 3) * record_bytes, fill);
        break;
    }
    default:  // a flip in each of two records
        r[gen() % block_bytes] ^= nonzero();
        if (k + 1 < records)
            r[record_bytes + gen() % block_bytes] ^= nonzero();
        break;
    }
}

TEST(RepairProperty, RecoversExactlyWhatTheRulesAllow)
{
    std::mt19937 gen(17);
    // Images of random firmware under random seeds, built once with the
    // plain reference.
    std::vector<std::uint32_t> seeds;
    std::vector<bytes> images;
    std::vector<key_streams> keys;
    for (std::size_t i = 0; i < distinct_images; ++i) {
        seeds.push_back(static_cast<std::uint32_t>(gen()));
        keys.emplace_back(seeds.back(), most_records);
        images.push_back(test::make_image(test::make_header(seeds.back()),
                                          test::random_bytes(most_records * block_bytes, static_cast<std::uint32_t>(gen()))));
    }
    int outcomes[4] = {};
    int collisions = 0, wrong_successes = 0, truncated = 0;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        // The start of one of the images: an image of its own.
        const std::size_t which = gen() % images.size();
        const std::size_t records = 1 + gen() % most_records;
        const bytes original = test::first(images[which], header_bytes + records * record_bytes);
        std::vector<bytes> dumps(1 + gen() % most_dumps, original);
        for (bytes& d : dumps)
            for (std::size_t n = gen() % 4; n > 0; --n)
                damage(d, records, gen);

        const test::sim::repair_run run = test::sim::repair_in_memory(dumps);
        const rom::repair::repair_result& r = run.result;
        const bytes& written = run.written;

        const expectation e = expected_outcome(dumps, keys[which]);
        ++outcomes[e.status];
        using rom::repair::outcome;
        if (e.status == expectation::no_header) {
            EXPECT_EQ(r.status, outcome::no_header);
            continue;
        }
        if (e.status == expectation::not_one_image) {
            EXPECT_EQ(r.status, outcome::not_one_image);
            continue;
        }
        ASSERT_TRUE(r.status == outcome::repaired || r.status == outcome::unrecovered);
        EXPECT_EQ(r.records, e.records);
        if (e.records < records)
            ++truncated;
        std::vector<std::uint64_t> lost;
        for (const auto& repair : r.repairs)
            if (repair.how == rom::repair::decision::unresolved)
                lost.push_back(repair.record);
        EXPECT_EQ(lost, e.lost);
        EXPECT_EQ(r.status, e.status == expectation::verified ? outcome::repaired : outcome::unrecovered);
        // Each record the rules take, as they take it; judged against the
        // original, one that differs is a wrong record verified by chance.
        ASSERT_EQ(written.size(), header_bytes + e.records * record_bytes);
        EXPECT_TRUE(alike(written.data(), original.data(), header_bytes));
        bool wrong = false;
        for (const auto& [k, chosen] : e.chosen) {
            const std::uint8_t* w = written.data() + header_bytes + k * record_bytes;
            EXPECT_TRUE(alike(w, chosen.data())) << "record " << k;
            wrong = wrong || k >= records || !alike(w, original.data() + header_bytes + k * record_bytes);
        }
        if (wrong) {
            ++collisions;
            wrong_successes += r.status == outcome::repaired ? 1 : 0;
        }
        if (r.status == outcome::repaired) {
            EXPECT_EQ(r.decoder_result, 0);
            EXPECT_EQ(test::reference_decode(written).code, 0);
        }
        if (HasFailure())
            break;
    }
    std::printf("%d trials: %d all verified, %d with unresolved records, %d of dumps not of one image, %d with "
                "no header; %d with a wrong record verified (%d of them reported as repaired); %d with the last "
                "records erased or missing in every dump\n",
                trials, outcomes[expectation::verified], outcomes[expectation::unrecovered],
                outcomes[expectation::not_one_image], outcomes[expectation::no_header], collisions, wrong_successes,
                truncated);
    // Only damage the checksum cannot see takes a wrong record: rare.
    EXPECT_LT(collisions, trials / 100);
}

}  // namespace
