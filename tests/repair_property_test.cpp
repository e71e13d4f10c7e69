// The repair engine over random images and random damage, in memory: what it
// must recover is worked out from the original image and the damage alone,
// with the plain reference, and never with the engine's own code.
#include <gtest/gtest.h>

#include <iterator>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "reference.hpp"
#include "repair/repair_image.hpp"

namespace {

using test::bytes;
using test::block_bytes;
using test::header_bytes;
using test::record_bytes;

// The records and trials of the property.
constexpr int trials = 10000;
constexpr std::size_t most_records = 80;  // past a batch of 32 and two
constexpr std::size_t most_dumps = 5;
constexpr std::size_t most_combinations = 4096;
constexpr std::size_t distinct_images = 64;  // each trial takes the start of one

// A stream that reads `b`.
std::FILE* reading(const bytes& b)
{
#ifdef _WIN32
    std::FILE* f = std::tmpfile();
    std::fwrite(b.data(), 1, b.size(), f);
    std::rewind(f);
    return f;
#else
    if (b.empty())
        return std::fopen("/dev/null", "rb");
    return fmemopen(const_cast<std::uint8_t*>(b.data()), b.size(), "rb");
#endif
}

// A stream whose bytes `take` gives once written.
class writing {
public:
#ifdef _WIN32
    writing() : f_(std::tmpfile()) {}
    bytes take()
    {
        bytes b(static_cast<std::size_t>(std::ftell(f_)));
        std::rewind(f_);
        std::fread(b.data(), 1, b.size(), f_);
        std::fclose(f_);
        return b;
    }
#else
    writing() : f_(open_memstream(&buffer_, &size_)) {}
    bytes take()
    {
        std::fclose(f_);
        bytes b(buffer_, buffer_ + size_);
        std::free(buffer_);
        return b;
    }
#endif
    std::FILE* get() { return f_; }

private:
    std::FILE* f_;
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
};

// Record k of an image or dump, as stored; whole records only.
struct records_of {
    const bytes& image;
    std::size_t count() const { return image.size() < header_bytes ? 0 : (image.size() - header_bytes) / record_bytes; }
    const std::uint8_t* at(std::size_t k) const { return image.data() + header_bytes + k * record_bytes; }
};

bool alike(const std::uint8_t* a, const std::uint8_t* b, std::size_t n = record_bytes) { return std::memcmp(a, b, n) == 0; }

bool erased(const std::uint8_t* r)
{
    return std::all_of(r, r + record_bytes, [](std::uint8_t b) { return b == 0xFF; }) ||
           std::all_of(r, r + record_bytes, [](std::uint8_t b) { return b == 0x00; });
}

std::uint16_t checksum_of(const std::uint8_t* r) { return static_cast<std::uint16_t>(r[block_bytes] | r[block_bytes + 1] << 8); }

// The register's state at the start of record k, one step per byte from the seed.
std::uint32_t state_at(std::size_t k, std::uint32_t seed)
{
    for (std::size_t i = 0; i < k * block_bytes; ++i)
        seed = test::reference_step(seed);
    return seed;
}

// The 16-bit sum of the plain data of a stored record starting at `state`.
std::uint16_t block_sum(const std::uint8_t* record, std::uint32_t state)
{
    bytes block(record, record + block_bytes);
    test::reference_scramble(block, state);
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < block_bytes; i += 2)
        sum = static_cast<std::uint16_t>(sum + block[i] + 256 * block[i + 1]);
    return sum;
}

// Whether record k, whose original the rules could recover, has another
// record that verifies as well by chance: a second data making the next
// record verify, or a second combination of the dumps' bytes verifying.
// Every record and combination is built whole and summed from scratch.
bool verifies_twice(const bytes& original, const std::vector<bytes>& dumps, std::size_t k, std::uint32_t seed)
{
    const records_of orig{original};
    const std::uint16_t chain = k == 0 ? 0 : checksum_of(orig.at(k - 1));
    const std::uint32_t state = state_at(k, seed);
    const std::uint16_t true_sum = block_sum(orig.at(k), state);
    std::vector<bytes> distinct;
    for (const bytes& d : dumps) {
        const records_of h{d};
        if (k < h.count() && std::none_of(distinct.begin(), distinct.end(), [&](const bytes& r) { return alike(r.data(), h.at(k)); }))
            distinct.emplace_back(h.at(k), h.at(k) + record_bytes);
    }
    // Every combination of their bytes, the whole record and its data alone.
    std::vector<std::size_t> positions;
    std::vector<std::vector<std::uint8_t>> values;
    for (std::size_t p = 0; p < record_bytes; ++p) {
        std::set<std::uint8_t> v;
        for (const bytes& r : distinct)
            v.insert(r[p]);
        if (v.size() > 1) {
            positions.push_back(p);
            values.emplace_back(v.begin(), v.end());
        }
    }
    std::size_t combos = 1;
    for (const auto& v : values)
        combos *= v.size();
    if (combos > most_combinations)
        combos = 1;  // none are tried: the records alone
    std::set<bytes> whole, data;
    for (std::size_t n = 0; n < combos; ++n) {
        bytes r = distinct[0];
        for (std::size_t i = 0, rest = n; i < positions.size() && combos > 1; rest /= values[i].size(), ++i)
            r[positions[i]] = values[i][rest % values[i].size()];
        const std::uint16_t sum = block_sum(r.data(), state);
        if (static_cast<std::uint16_t>(checksum_of(r.data()) - chain) == sum)
            whole.insert(r);
        if (sum == true_sum)
            data.insert(bytes(r.begin(), r.begin() + block_bytes));
    }
    for (const bytes& r : distinct)
        if (block_sum(r.data(), state) == true_sum)
            data.insert(bytes(r.begin(), r.begin() + block_bytes));
    return whole.size() > 1 || data.size() > 1;
}

struct expectation {
    enum { verified, unrecovered, not_one_image, no_header } status;
    std::size_t records = 0;                // kept
    std::vector<std::uint64_t> lost;        // unrecoverable records
};

// What the rules must give, from the original and what each dump holds.
expectation expected_outcome(const bytes& original, const std::vector<bytes>& dumps)
{
    expectation e;
    std::vector<records_of> held;
    bool any_header = false;
    for (const bytes& d : dumps) {
        held.push_back({d});
        any_header = any_header || d.size() >= header_bytes;
    }
    if (!any_header) {
        e.status = expectation::no_header;
        return e;
    }
    for (std::size_t a = 0; a < dumps.size(); ++a)
        for (std::size_t b = a + 1; b < dumps.size(); ++b) {
            const std::size_t both = std::min(held[a].count(), held[b].count());
            std::size_t same = 0;
            for (std::size_t k = 0; k < both; ++k)
                same += alike(held[a].at(k), held[b].at(k));
            if (2 * same < both) {
                e.status = expectation::not_one_image;
                return e;
            }
        }

    // Records up to the last that some dump holds not erased.
    std::size_t n = 0;
    for (const auto& h : held)
        for (std::size_t k = 0; k < h.count(); ++k)
            if (!erased(h.at(k)))
                n = std::max(n, k + 1);
    e.records = n;
    const records_of orig{original};
    const auto holders = [&](std::size_t k) {
        std::vector<const std::uint8_t*> at;
        for (const auto& h : held)
            if (k < h.count())
                at.push_back(h.at(k));
        return at;
    };
    const auto intact = [&](std::size_t k) {
        if (k >= orig.count())
            return false;
        for (const std::uint8_t* r : holders(k))
            if (alike(r, orig.at(k)))
                return true;
        return false;
    };
    bool chain_true = true;
    for (std::size_t k = 0; k < n; ++k) {
        const std::vector<const std::uint8_t*> at = holders(k);
        bool recovered = false;
        if (chain_true && k < orig.count()) {
            const std::uint8_t* o = orig.at(k);
            const bool last = k + 1 == n;
            // The original's data with other checksum bytes, and their checksums.
            std::set<std::uint16_t> checksums;
            std::size_t with_data = 0;
            for (const std::uint8_t* r : at)
                if (alike(r, o, block_bytes)) {
                    ++with_data;
                    checksums.insert(checksum_of(r));
                }
            const bool next_intact = !last && intact(k + 1);
            recovered = intact(k) || (with_data > 0 && next_intact) || (last && with_data >= 2 && checksums.size() >= 2);
            if (!recovered) {
                // Combinations of the distinct records' bytes where they differ.
                std::vector<const std::uint8_t*> distinct;
                for (const std::uint8_t* r : at)
                    if (std::none_of(distinct.begin(), distinct.end(), [&](const std::uint8_t* d) { return alike(d, r); }))
                        distinct.push_back(r);
                std::size_t combos = 1;
                bool data_offered = true, checksum_offered = true;
                for (std::size_t p = 0; p < record_bytes && combos <= most_combinations; ++p) {
                    std::set<std::uint8_t> values;
                    for (const std::uint8_t* r : distinct)
                        values.insert(r[p]);
                    combos *= values.size();
                    if (!values.count(o[p]))
                        (p < block_bytes ? data_offered : checksum_offered) = false;
                }
                recovered = distinct.size() >= 2 && combos <= most_combinations && data_offered &&
                            (checksum_offered || next_intact);
            }
        }
        if (!recovered) {
            e.lost.push_back(k);
            // The chain goes on from the checksum most dumps hold, then the earliest dump's.
            std::map<std::uint16_t, int> votes;
            for (const std::uint8_t* r : at)
                ++votes[checksum_of(r)];
            std::uint16_t chosen = checksum_of(at[0]);
            for (const std::uint8_t* r : at)
                if (votes[checksum_of(r)] > votes[chosen])
                    chosen = checksum_of(r);
            chain_true = k < orig.count() && chosen == checksum_of(orig.at(k));
        } else {
            chain_true = true;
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
    for (std::size_t i = 0; i < distinct_images; ++i) {
        seeds.push_back(static_cast<std::uint32_t>(gen()));
        images.push_back(test::make_image(test::make_header(seeds.back()),
                                          test::random_bytes(most_records * block_bytes, static_cast<std::uint32_t>(gen()))));
    }
    int outcomes[4] = {};
    int collisions = 0, wrong_successes = 0, ambiguous = 0, truncated = 0;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        // The start of one of the images: an image of its own.
        const std::size_t which = gen() % images.size();
        const std::uint32_t seed = seeds[which];
        const std::size_t records = 1 + gen() % most_records;
        const bytes original = test::first(images[which], header_bytes + records * record_bytes);
        std::vector<bytes> dumps(1 + gen() % most_dumps, original);
        for (bytes& d : dumps)
            for (std::size_t n = gen() % 4; n > 0; --n)
                damage(d, records, gen);

        std::vector<std::FILE*> streams;
        for (const bytes& d : dumps)
            streams.push_back(reading(d));
        writing out;
        const rom::repair::repair_result r = rom::repair::repair_dumps(streams, out.get());
        for (std::FILE* f : streams)
            std::fclose(f);
        const bytes written = out.take();

        const expectation e = expected_outcome(original, dumps);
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
        const bytes kept = test::first(original, header_bytes + std::min(e.records, records) * record_bytes);
        if (e.records < records)
            ++truncated;

        std::vector<std::uint64_t> lost;
        for (const auto& repair : r.repairs)
            if (repair.how == rom::repair::decision::unresolved)
                lost.push_back(repair.record);
        // A record that verifies by chance with other bytes than the
        // original's: a 16-bit collision.
        // It must verify, judged from scratch against the checksum before it.
        bool collision = false;
        const std::size_t compared = std::min({e.records, records, static_cast<std::size_t>(r.records),
                                               (written.size() - std::min(written.size(), header_bytes)) / record_bytes});
        for (std::size_t k = 0; k < compared && !collision; ++k) {
            const std::uint8_t* w = written.data() + header_bytes + k * record_bytes;
            collision = !std::count(lost.begin(), lost.end(), k) && !alike(w, original.data() + header_bytes + k * record_bytes);
            if (collision) {
                const std::uint16_t before = k == 0 ? 0 : checksum_of(w - record_bytes);
                ASSERT_EQ(static_cast<std::uint16_t>(checksum_of(w) - before), block_sum(w, state_at(k, seed)))
                    << "record " << k << " is written as verified but differs from the original and does not verify";
            }
        }
        if (collision) {
            ++collisions;
            if (r.status == outcome::repaired) {
                ++wrong_successes;
                EXPECT_EQ(test::reference_decode(written).code, 0);
            }
            continue;
        }
        if (lost != e.lost) {
            // Only a record the rules could recover may be lost, and only
            // when another verifies as well.
            std::vector<std::uint64_t> extra;
            std::set_difference(lost.begin(), lost.end(), e.lost.begin(), e.lost.end(), std::back_inserter(extra));
            if (!extra.empty() && verifies_twice(original, dumps, extra[0], seed) &&
                std::all_of(e.lost.begin(), e.lost.end(), [&](std::uint64_t k) { return k > extra[0] || std::count(lost.begin(), lost.end(), k); })) {
                ++ambiguous;
                continue;
            }
        }
        EXPECT_EQ(lost, e.lost);
        if (e.status == expectation::verified) {
            EXPECT_EQ(r.status, outcome::repaired);
            EXPECT_EQ(r.decoder_result, 0);
            // `kept` is the start of an image the reference built, which decodes.
            EXPECT_TRUE(written == kept) << "the output differs from the original";
        } else {
            EXPECT_EQ(r.status, outcome::unrecovered);
        }
        if (HasFailure())
            break;
    }
    std::printf("%d trials: %d all recoverable, %d with unrecoverable records, %d of dumps not of one image, %d with "
                "no header; 16-bit collisions: %d trials with a wrong record verified (%d of them reported as "
                "repaired), %d with a record lost because a second one verified too; %d with the last records "
                "erased or missing in every dump\n",
                trials, outcomes[expectation::verified], outcomes[expectation::unrecovered],
                outcomes[expectation::not_one_image], outcomes[expectation::no_header], collisions, wrong_successes,
                ambiguous, truncated);
    // A 16-bit checksum lets a wrong record through once in 65,536 tries:
    // rare, never the rule.
    EXPECT_LT(collisions + ambiguous, trials / 100);
}

}  // namespace
