// The damage model against every explanation of short error sequences, and
// against a plain search of every transition for long ones; erased records
// and the erased tail.
#include <gtest/gtest.h>

#include <array>

#include <algorithm>
#include <random>

#include "damage/damage_model.hpp"
#include "explanations.hpp"

namespace {

using rom::damage::error_change;

// E as the model takes it: where it changes.
std::vector<error_change> changes_of(const std::vector<std::uint16_t>& e)
{
    std::vector<error_change> changes;
    std::uint16_t before = 0;
    for (std::size_t k = 0; k < e.size(); ++k)
        if (e[k] != before)
            changes.push_back({k, before = e[k]});
    return changes;
}

test::explained model(const std::vector<std::uint16_t>& e)
{
    const auto x = rom::damage::explain(changes_of(e), e.size());
    test::explained out{x.faults, {}};
    for (const auto& r : x.listed)
        out.named.push_back({r.record, rom::damage::part_name(r.kind), r.certain});
    return out;
}

std::string shown(const std::vector<std::uint16_t>& e)
{
    std::string s;
    for (auto v : e)
        s += std::to_string(v) + " ";
    return s;
}

// Small labels as errors: 0 stays 0, the others spread over 16 bits.
std::uint16_t error_of(unsigned label)
{
    return static_cast<std::uint16_t>(label == 0 ? 0 : 0x10000 - label * 0x1235);
}

// Hand-worked cases: they hold the searches to the definition too.
TEST(DamageModel, WorkedExamples)
{
    struct example {
        const char* name;
        std::vector<std::uint16_t> e;
        test::explained expected;
    };
    const std::vector<example> examples = {
        {"intact", {0, 0, 0}, {0, {}}},
        {"one damaged checksum", {0, 5, 0, 0}, {1, {{1, "checksum", true}}}},
        {"two adjacent damaged checksums", {5, 9, 0, 0}, {2, {{0, "checksum", true}, {1, "checksum", true}}}},
        {"damaged data", {0, 5, 5, 5}, {1, {{1, "data", true}}}},
        {"the last record", {0, 0, 5}, {1, {{2, "data or checksum", true}}}},
        {"a step and a spike at once", {0, 7, 5, 5}, {2, {{1, "data or checksum", true}, {2, "data", false}}}},
        // Record 1 may hold level 7 from a step and a spike at record 0.
        {"a wrong seed", {3, 7, 9}, {3, {{0, "data or checksum", true}, {1, "data or checksum", false},
                                        {2, "data or checksum", false}}}},
        // Spikes at 1 and 2, or data at 1 and back at 3, or data at 1 and a spike at 3.
        {"two spikes or two steps", {0, 5, 5, 0}, {2, {{1, "data or checksum", true}, {2, "checksum", false},
                                                       {3, "data or checksum", false}}}},
        {"two steps", {0, 5, 5, 0, 0}, {2, {{1, "data or checksum", true}, {2, "checksum", false}, {3, "data", false}}}},
    };
    for (const auto& x : examples) {
        SCOPED_TRACE(x.name);
        EXPECT_EQ(test::every_explanation(x.e), x.expected);
        EXPECT_EQ(test::every_transition(x.e), x.expected);
        EXPECT_EQ(model(x.e), x.expected);
    }
}

// Every sequence whose nonzero labels first appear in order 1, 2, 3, ...
// (any other is one of these with its values renamed) up to 6 records, and
// every sequence over three values up to 7.
TEST(DamageModel, AgreesWithEveryExplanationOfShortSequences)
{
    std::size_t sequences = 0;
    const auto check = [&](const std::vector<unsigned>& labels) {
        std::vector<std::uint16_t> e;
        for (unsigned l : labels)
            e.push_back(error_of(l));
        const test::explained expected = test::every_explanation(e);
        ASSERT_EQ(test::every_transition(e), expected) << shown(e);
        ASSERT_EQ(model(e), expected) << shown(e);
        ++sequences;
    };
    for (std::size_t n = 1; n <= 6; ++n) {
        std::vector<unsigned> labels(n, 0);
        for (;;) {
            check(labels);
            // The next such sequence: count up with each label at most one above the largest before it.
            std::size_t k = n;
            while (k-- > 0) {
                unsigned largest = 0;
                for (std::size_t j = 0; j < k; ++j)
                    largest = std::max(largest, labels[j]);
                if (labels[k] <= largest) {
                    ++labels[k];
                    std::fill(labels.begin() + static_cast<std::ptrdiff_t>(k) + 1, labels.end(), 0);
                    break;
                }
            }
            if (k == static_cast<std::size_t>(-1))
                break;
        }
    }
    for (std::size_t n = 7; n <= 7; ++n) {
        std::vector<unsigned> labels(n, 0);
        for (;;) {
            check(labels);
            std::size_t k = 0;
            while (k < n && ++labels[k] == 3)
                labels[k++] = 0;
            if (k == n)
                break;
        }
    }
    std::printf("%zu sequences checked against every explanation\n", sequences);
}

// What a damaged image lists: the model's records, with each one-bit spike's
// record and the one after it, against the plain searches. Values one bit
// apart (up and down), and others.
TEST(DamageModel, ListsBothRecordsOfAOneBitSpike)
{
    const std::array<std::uint16_t, 6> values = {0, 0x0400, 0xFC00, 0x0800, 0x1235, 0x0401};
    std::mt19937 gen(21);
    for (int trial = 0; trial < 3000; ++trial) {
        const std::size_t n = 1 + gen() % 14;
        std::vector<std::uint16_t> e;
        for (std::size_t k = 0; k < n; ++k)
            e.push_back(gen() % 3 == 0 ? values[gen() % values.size()] : (e.empty() ? 0 : e.back()));
        test::explained found{0, {}};
        found.faults = rom::damage::list_damage(changes_of(e), e.size(), [&](const rom::damage::listed_record& r) {
            found.named.push_back({r.record, rom::damage::part_name(r.kind), r.certain});
        });
        ASSERT_EQ(found, test::with_one_bit_spikes(e, test::every_transition(e))) << shown(e);
    }
    // A flipped checksum bit in the middle, and in the last record.
    const auto listed = [](const std::vector<std::uint16_t>& e) {
        test::explained x{0, {}};
        x.faults = rom::damage::list_damage(changes_of(e), e.size(), [&](const rom::damage::listed_record& r) {
            x.named.push_back({r.record, rom::damage::part_name(r.kind), r.certain});
        });
        return x;
    };
    EXPECT_EQ(listed({0, 0x0400, 0, 0}), (test::explained{1, {{1, "data or checksum", true}, {2, "data", false}}}));
    EXPECT_EQ(listed({0, 0, 0x1235, 0}), (test::explained{1, {{2, "checksum", true}}}));
    EXPECT_EQ(listed({0, 0, 0, 0x8000}), (test::explained{1, {{3, "data or checksum", true}}}));
}

// Long sequences over a few values, mostly steady or mostly changing: the
// windows of changing E and the resets between them.
TEST(DamageModel, AgreesWithEveryTransitionOfLongSequences)
{
    std::mt19937 gen(16);
    for (int trial = 0; trial < 400; ++trial) {
        const std::size_t n = 1 + gen() % (trial < 300 ? 80 : 3000);
        const auto values = static_cast<unsigned>(2 + gen() % 6);
        const auto change_in = static_cast<unsigned>(1 + gen() % 4);  // a new value once in so many records, on average
        std::vector<std::uint16_t> e;
        std::uint16_t now = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (gen() % change_in == 0)
                now = error_of(static_cast<unsigned>(gen() % values));
            e.push_back(now);
        }
        ASSERT_EQ(model(e), test::every_transition(e)) << shown(e);
    }
}

// A wrong seed over as many records as there are nonzero errors, each
// once: every record holds a fault and is listed.
TEST(DamageModel, EveryRecordDifferent)
{
    std::vector<std::uint16_t> e(0xFFFF);
    for (std::size_t k = 0; k < e.size(); ++k)
        e[k] = static_cast<std::uint16_t>(k + 1);
    std::shuffle(e.begin(), e.end(), std::mt19937(5));
    const auto x = rom::damage::explain(changes_of(e), e.size());
    EXPECT_EQ(x.faults, e.size());
    ASSERT_EQ(x.listed.size(), e.size());
    for (std::size_t k = 0; k < e.size(); ++k)
        ASSERT_EQ(x.listed[k].record, k);
}

TEST(DamageModel, ChangesPastTheRecordsAreIgnored)
{
    const std::vector<error_change> changes = {{1, 5}, {3, 0}, {4, 8}};
    const auto x = rom::damage::explain(changes, 3);
    EXPECT_EQ(x.faults, 1U);
    ASSERT_EQ(x.listed.size(), 1U);
    EXPECT_EQ(x.listed[0].record, 1U);
    EXPECT_EQ(x.listed[0].kind, rom::damage::part::data);
    EXPECT_TRUE(rom::damage::explain(changes, 1).listed.empty());
    EXPECT_TRUE(rom::damage::explain(changes, 0).listed.empty());
}

std::array<std::uint8_t, rom::record_size> filled(std::uint8_t b)
{
    std::array<std::uint8_t, rom::record_size> r;
    r.fill(b);
    return r;
}

TEST(DamageModel, ErasedRecords)
{
    EXPECT_TRUE(rom::damage::is_erased(filled(0xFF)));
    EXPECT_TRUE(rom::damage::is_erased(filled(0x00)));
    EXPECT_FALSE(rom::damage::is_erased(filled(0x55)));
    // A read's noise leaves erased flash erased: up to 16 bits anywhere.
    for (std::size_t at : {std::size_t{0}, std::size_t{2000}, rom::block_size, rom::record_size - 1}) {
        auto ones = filled(0xFF), zeros = filled(0x00);
        ones[at] = 0x00;   // 8 bits
        zeros[at] = 0xFF;
        ones[(at + 7) % rom::record_size] = 0xF0;  // 12
        zeros[(at + 7) % rom::record_size] = 0x0F;
        EXPECT_TRUE(rom::damage::is_erased(ones)) << at;
        EXPECT_TRUE(rom::damage::is_erased(zeros)) << at;
        ones[(at + 99) % rom::record_size] = 0xF0;  // 16
        zeros[(at + 99) % rom::record_size] = 0x0F;
        EXPECT_TRUE(rom::damage::is_erased(ones)) << at;
        EXPECT_TRUE(rom::damage::is_erased(zeros)) << at;
        ones[(at + 500) % rom::record_size] = 0xFE;  // 17
        zeros[(at + 500) % rom::record_size] = 0x01;
        EXPECT_FALSE(rom::damage::is_erased(ones)) << at;
        EXPECT_FALSE(rom::damage::is_erased(zeros)) << at;
    }
    // Most of the dumps holding a record decide.
    EXPECT_TRUE(rom::damage::erased_among(1, 1));
    EXPECT_TRUE(rom::damage::erased_among(2, 3));
    EXPECT_FALSE(rom::damage::erased_among(1, 2));
    EXPECT_FALSE(rom::damage::erased_among(0, 1));
}

// Against a plain count of every bit: lengths short of a word, between
// words and a whole record, flips near the tolerance in either direction.
TEST(DamageModel, ErasedBytesAsAPlainBitCountJudgesThem)
{
    const auto reference = [](const std::vector<std::uint8_t>& b) {
        std::size_t ones = 0;
        for (const std::uint8_t x : b)
            for (int bit = 0; bit < 8; ++bit)
                ones += (x >> bit) & 1U;
        const std::size_t zeros = 8 * b.size() - ones;
        const std::size_t tolerance = rom::damage::erased_tolerance_bits * b.size() / rom::record_size;
        return ones <= tolerance || zeros <= tolerance;
    };
    std::mt19937 rng(41);
    for (const std::size_t n : {1, 2, 7, 8, 9, 15, 16, 17, 300, 2049, 4097, 4098}) {
        for (int trial = 0; trial < 200; ++trial) {
            const std::uint8_t base = trial % 2 == 0 ? 0xFF : 0x00;
            std::vector<std::uint8_t> b(n, base);
            if (trial % 10 == 9) {
                for (auto& x : b)
                    x = static_cast<std::uint8_t>(rng());
            } else {
                const std::size_t flips = rng() % 24;
                for (std::size_t i = 0; i < flips; ++i)
                    b[rng() % n] ^= static_cast<std::uint8_t>(1U << (rng() % 8));
            }
            const bool blank = std::all_of(b.begin(), b.end(), [&](std::uint8_t x) { return x == base; });
            SCOPED_TRACE("length " + std::to_string(n) + ", trial " + std::to_string(trial));
            EXPECT_EQ(rom::damage::looks_erased(b), reference(b));
            EXPECT_EQ(rom::damage::reads_blank(b), blank);
        }
    }
    EXPECT_FALSE(rom::damage::reads_blank({}));
}

// A record with data summing to `sum` (any bytes: the sum is given) and the
// stored checksum `stored`, erased or not.
struct record_case {
    bool erased;
    std::uint16_t stored;
    std::uint16_t sum;
};

// Whatever their checksums say: under some seeds a constant block sums to
// what its checksum bytes hold.
TEST(DamageModel, TheErasedTailIsTheTrailingRunOfErasedRecords)
{
    const record_case good1{false, 10, 10}, good2{false, 30, 20}, erased_failing{true, 0xFFFF, 1234},
        erased_consistent{true, 0xFFFF, 0xFFFF - 30}, erased_after_erased{true, 0xFFFF, 0}, damaged{false, 7, 7};
    struct tail_case {
        const char* name;
        std::vector<record_case> records;
        std::uint64_t erased_from;
        std::uint64_t failing;
    };
    const std::vector<tail_case> cases = {
        {"none", {good1, good2}, 2, 0},
        {"two erased at the end", {good1, good2, erased_failing, erased_failing}, 2, 2},
        {"an erased record that is consistent is erased all the same", {good1, good2, erased_consistent}, 2, 0},
        {"one consistent after the erased ones", {good1, good2, erased_failing, erased_after_erased}, 2, 1},
        {"erased, then damaged", {good1, erased_failing, damaged}, 3, 2},
        {"damaged, then erased", {good1, damaged, erased_failing}, 2, 2},
        {"only erased records", {erased_failing, erased_failing}, 0, 2},
        {"no records", {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rom::damage::record_scan scan;
        for (const auto& r : c.records) {
            auto bytes = filled(r.erased ? 0xFF : 0x5A);
            if (!r.erased)
                rom::store_checksum(r.stored, std::span(bytes).subspan<rom::block_size, rom::checksum_size>());
            else
                ASSERT_EQ(r.stored, 0xFFFF);
            rom::damage::add_record(scan, bytes, r.sum);
        }
        EXPECT_EQ(scan.records, c.records.size());
        EXPECT_EQ(scan.erased_from, c.erased_from);
        EXPECT_EQ(scan.failing, c.failing);
    }
}

// E from stored checksums and block sums, as changes.
TEST(DamageModel, RecordsGiveTheirErrorsAsChanges)
{
    rom::damage::record_scan scan;
    const std::vector<std::pair<std::uint16_t, std::uint16_t>> stored_and_sum = {
        {10, 10}, {25, 15}, {99, 15}, {40, 15}, {60, 25}, {0xFFFF, 1}};
    for (const auto& [stored, sum] : stored_and_sum) {
        auto bytes = filled(0x5A);
        rom::store_checksum(stored, std::span(bytes).subspan<rom::block_size, rom::checksum_size>());
        rom::damage::add_record(scan, bytes, sum);
    }
    // Running sums 10, 25, 40, 55, 80, 81: E = 0, 0, 59, 0xFFF1, 0xFFEC, 0xFFAE.
    const std::vector<std::pair<std::uint64_t, std::uint16_t>> expected = {
        {2, 59}, {3, 0xFFF1}, {4, 0xFFEC}, {5, 0xFFAE}};
    ASSERT_EQ(scan.changes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(scan.changes[i].record, expected[i].first);
        EXPECT_EQ(scan.changes[i].error, expected[i].second);
    }
    EXPECT_EQ(scan.failing, 4U);
}

}  // namespace
