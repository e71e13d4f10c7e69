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
    for (std::size_t i = 0; i < record_bytes; ++i)
        ones += static_cast<std::size_t>(std::popcount(r[i]));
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

// The copies of record k that dumps hold, in the order of the dumps.
struct copies {
    std::vector<const std::uint8_t*> at;
    std::vector<const std::uint8_t*> voters;  // those that are no erased flash
    bool erased = false;                     // most copies are erased flash
    bool ones = false;                       // most of those are nearer all 0xFF
    bytes voted;                             // each bit as a strict majority of voters holds it, else as the first voter
    std::vector<std::pair<std::size_t, std::uint8_t>> open;  // bits without a strict majority: byte and mask
};

copies copies_at(const std::vector<records_of>& held, std::size_t k)
{
    copies c;
    std::size_t erased_count = 0, ones = 0;
    for (const auto& h : held)
        if (k < h.count()) {
            c.at.push_back(h.at(k));
            if (erased(h.at(k))) {
                ++erased_count;
                ones += ones_in(h.at(k)) >= 4 * record_bytes ? 1 : 0;
            } else {
                c.voters.push_back(h.at(k));
            }
        }
    c.erased = 2 * erased_count > c.at.size();
    c.ones = 2 * ones >= erased_count;
    if (c.erased)
        return c;
    c.voted.assign(c.voters[0], c.voters[0] + record_bytes);
    // Distinct copies in the order of their first holder, with how many hold each.
    std::vector<std::pair<const std::uint8_t*, std::size_t>> distinct;
    for (const std::uint8_t* r : c.voters) {
        auto it = std::find_if(distinct.begin(), distinct.end(), [&](const auto& d) { return alike(d.first, r); });
        if (it == distinct.end())
            distinct.push_back({r, 1});
        else
            ++it->second;
    }
    for (std::size_t p = 0; p < record_bytes && distinct.size() > 1; ++p)
        for (int b = 0; b < 8; ++b) {
            const auto mask = static_cast<std::uint8_t>(1U << b);
            std::size_t set = 0;
            for (const std::uint8_t* r : c.voters)
                set += (r[p] & mask) != 0;
            if (2 * set > c.voters.size())
                c.voted[p] |= mask;
            else if (2 * (c.voters.size() - set) > c.voters.size())
                c.voted[p] &= static_cast<std::uint8_t>(~mask);
            else
                c.open.push_back({p, mask});
        }
    return c;
}

// What the rules must give, from what each dump holds, worked out record
// by record with every candidate record built whole and summed from
// scratch; the original is not looked at.
expectation expected_outcome(const std::vector<bytes>& dumps, const key_streams& keys)
{
    expectation e;
    std::vector<records_of> held;
    bool any_header = false;
    std::size_t n = 0;
    for (const bytes& d : dumps) {
        held.push_back({d});
        any_header = any_header || d.size() >= header_bytes;
        n = std::max(n, held.back().count());
    }
    if (!any_header) {
        e.status = expectation::no_header;
        return e;
    }
    // Two dumps whose records verify in both, each after its own record
    // before, and differ more often than they are alike, three times at least.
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
                    same += alike(ra, rb);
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
    bool ambiguous = false;  // the chain goes on from one of several checksums the next record verifies under
    for (std::size_t k = 0; k < written; ++k) {
        const copies& c = at[k];
        const bytes& state = keys.of[k];
        const copies* next = k + 1 < written ? &at[k + 1] : nullptr;
        // Whether a record the next may be verifies after `before`: the
        // voted one, any of its space, or, where that is too large to
        // search, one a dump holds.
        const auto next_verifies = [&](std::uint16_t before) {
            if (next == nullptr || next->erased)
                return false;
            if (verifies(next->voted.data(), before, keys.of[k + 1]))
                return true;
            if (!next->open.empty() && next->open.size() <= 12) {
                for (std::size_t i = 0; i < std::size_t{1} << next->open.size(); ++i) {
                    bytes r = next->voted;
                    for (std::size_t j = 0; j < next->open.size(); ++j)
                        if (i >> j & 1U)
                            r[next->open[j].first] ^= next->open[j].second;
                    if (verifies(r.data(), before, keys.of[k + 1]))
                        return true;
                }
                return false;
            }
            return std::any_of(next->voters.begin(), next->voters.end(),
                               [&](const std::uint8_t* r) { return verifies(r, before, keys.of[k + 1]); });
        };
        if (!c.erased && !std::exchange(ambiguous, false)) {
            const bool data_open = std::any_of(c.open.begin(), c.open.end(), [](const auto& o) { return o.first < block_bytes; });
            const bool searched = c.open.size() <= 12;
            const std::size_t combos = searched ? std::size_t{1} << c.open.size() : 0;
            std::vector<bytes> verifying;
            for (std::size_t i = 0; searched && i < combos && verifying.size() < 2; ++i) {
                bytes r = c.voted;
                for (std::size_t j = 0; j < c.open.size(); ++j)
                    if (i >> j & 1U)
                        r[c.open[j].first] ^= c.open[j].second;
                if (verifies(r.data(), chain, state))
                    verifying.push_back(r);
            }
            if (verifying.size() == 1) {
                e.chosen[k] = verifying[0];
                chain = checksum_of(verifying[0].data());
                continue;
            }
            // A checksum the chain gives settled data, where the copies hold
            // different checksum bytes and the next record confirms it.
            const std::uint16_t implied = static_cast<std::uint16_t>(chain + block_sum(c.voted.data(), state));
            const bool checksums_differ = std::any_of(c.voters.begin(), c.voters.end(), [&](const std::uint8_t* r) {
                return checksum_of(r) != checksum_of(c.voted.data());
            });
            if (searched && !data_open && checksums_differ && next_verifies(implied)) {
                bytes r = c.voted;
                r[block_bytes] = static_cast<std::uint8_t>(implied);
                r[block_bytes + 1] = static_cast<std::uint8_t>(implied >> 8);
                e.chosen[k] = r;
                chain = implied;
                continue;
            }
        }
        e.lost.push_back(k);
        // The chain goes on from a stored checksum the copies hold, most
        // held first, under which the next record verifies; else from the
        // record's own sum, where that does and the checksums are more than
        // a bit off; else from the most held.
        std::vector<std::pair<std::size_t, std::uint16_t>> stored;
        const std::vector<const std::uint8_t*>& voting = c.erased ? c.at : c.voters;
        for (const std::uint8_t* r : voting) {
            const std::uint16_t v = c.erased ? (c.ones ? 0xFFFF : 0x0000) : checksum_of(r);
            auto it = std::find_if(stored.begin(), stored.end(), [&](const auto& s) { return s.second == v; });
            if (it == stored.end())
                stored.push_back({1, v});
            else
                ++it->first;
        }
        std::stable_sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        const auto found = std::find_if(stored.begin(), stored.end(), [&](const auto& s) { return next_verifies(s.second); });
        const bool settled = !c.erased && c.open.size() <= 12 &&
                             std::none_of(c.open.begin(), c.open.end(), [](const auto& o) { return o.first < block_bytes; });
        const std::uint16_t implied = c.erased ? 0 : static_cast<std::uint16_t>(chain + block_sum(c.voted.data(), state));
        const bool off_by_one_bit = std::any_of(stored.begin(), stored.end(), [&](const auto& s) {
            return one_bit(static_cast<std::uint16_t>(s.second - implied)) || one_bit(static_cast<std::uint16_t>(implied - s.second));
        });
        ambiguous = std::count_if(stored.begin(), stored.end(), [&](const auto& s) { return next_verifies(s.second); }) > 1;
        if (found != stored.end())
            chain = found->second;
        else if (settled && c.voters.size() == 1 && !off_by_one_bit && next_verifies(implied))
            chain = implied;
        else
            chain = stored[0].second;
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
