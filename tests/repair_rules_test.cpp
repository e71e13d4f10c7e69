// Rules of the repair engine that the simulator's trials seldom reach,
// each on a small image built for it with the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "reference.hpp"
#include "repair_judge.hpp"

namespace {

using test::bytes;
using test::block_bytes;
using test::header_bytes;
using test::record_bytes;
using rom::repair::decision;

constexpr std::uint32_t seed = 0x5EED1234;
const bytes binary = test::random_bytes(3 * block_bytes, 7);
const bytes image = test::make_image(test::make_header(seed), binary);

std::size_t at(std::size_t record, std::size_t byte) { return header_bytes + record * record_bytes + byte; }

// The decision on `record`, or nullptr where it was agreed by all.
const rom::repair::record_repair* decision_on(const rom::repair::repair_result& r, std::uint64_t record)
{
    for (const auto& repair : r.repairs)
        if (repair.record == record)
            return &repair;
    return nullptr;
}

// Two dumps that hold the same checksum bytes for a record its data does
// not verify under: the data may be wrong alike as well, so nothing says
// the checksum is the damaged part, and no checksum is rebuilt for it even
// where the next record would verify after one.
TEST(RepairRules, NoChecksumRebuiltWhereEveryDumpHoldsTheSameBytes)
{
    bytes d = image;
    d[at(1, block_bytes)] ^= 0x01;
    const auto run = test::sim::repair_in_memory({d, d});
    ASSERT_NE(decision_on(run.result, 1), nullptr);
    EXPECT_EQ(decision_on(run.result, 1)->how, decision::unresolved);
    EXPECT_EQ(run.result.status, rom::repair::outcome::unrecovered);
}

// A bit stuck alike in three reads of record 1's data; one read also holds
// record 1's checksum and record 2's checksum otherwise, so that record 2
// as that read holds it verifies after the checksum the stuck data would
// rebuild. That read alone never confirms a rebuild: record 1 stays
// unresolved instead of being written wrong as "checksum rebuilt".
TEST(RepairRules, ARebuildIsConfirmedByReadsOtherThanTheOneWhoseChecksumDiffers)
{
    bytes stuck_binary = binary;
    stuck_binary[block_bytes + 100] ^= 0x10;
    const bytes stuck_image = test::make_image(test::make_header(seed), stuck_binary);
    bytes a = image;
    a[at(1, 100)] ^= 0x10;  // the stored byte's bit flips the plain one
    bytes c = a;
    c[at(1, block_bytes + 1)] ^= 0x01;  // record 1's checksum: neither the stored one nor the rebuilt one
    c[at(2, block_bytes)] = stuck_image[at(2, block_bytes)];
    c[at(2, block_bytes + 1)] = stuck_image[at(2, block_bytes + 1)];
    const auto run = test::sim::repair_in_memory({a, a, c});
    ASSERT_NE(decision_on(run.result, 1), nullptr);
    EXPECT_EQ(decision_on(run.result, 1)->how, decision::unresolved);
    EXPECT_EQ(run.result.status, rom::repair::outcome::unrecovered);
    EXPECT_EQ(run.result.rebuilt, 0U);
}

// Record 1 as two whole reads hold it, and another version of it that
// verifies as well, held by other reads. The two whole reads outweigh as
// many re-reads of record 1 alone; where the other version has as many
// reads, one of them whole, or more re-reads, either could be the image's,
// and record 1 stays unresolved rather than written as verified.
TEST(RepairRules, AnotherVersionOfARecordIsOutweighedOnlyByMoreOrWholeReads)
{
    bytes other_binary = binary;
    for (std::size_t i = 0; i < block_bytes; ++i)
        other_binary[block_bytes + i] = static_cast<std::uint8_t>(other_binary[block_bytes + i] + 1);
    const bytes other_image = test::make_image(test::make_header(seed), other_binary);
    const auto record_1 = [](const bytes& from, bytes into) {
        std::copy(from.begin() + static_cast<std::ptrdiff_t>(at(1, 0)), from.begin() + static_cast<std::ptrdiff_t>(at(2, 0)),
                  into.begin() + static_cast<std::ptrdiff_t>(at(1, 0)));
        return into;
    };
    const bytes other_whole = record_1(other_image, image);
    const bytes other_reread = record_1(other_image, bytes(image.size(), 0xFF));  // record 1 alone read again
    struct trial {
        const char* name;
        int whole_others, rereads;
        bool taken;
    };
    for (const trial& t : {trial{"a whole read and a re-read", 1, 1, false}, trial{"two re-reads", 0, 2, true},
                           trial{"three re-reads", 0, 3, false}}) {
        SCOPED_TRACE(t.name);
        std::vector<bytes> dumps{image, image};
        std::vector<bool> partial{false, false};
        for (int i = 0; i < t.whole_others + t.rereads; ++i) {
            dumps.push_back(i < t.whole_others ? other_whole : other_reread);
            partial.push_back(i >= t.whole_others);
        }
        const auto run = test::sim::repair_in_memory(dumps, partial);
        ASSERT_NE(decision_on(run.result, 1), nullptr);
        EXPECT_EQ(decision_on(run.result, 1)->how, t.taken ? decision::taken : decision::unresolved);
        EXPECT_EQ(decision_on(run.result, 1)->contested, !t.taken);
        EXPECT_EQ(run.result.status, t.taken ? rom::repair::outcome::repaired : rom::repair::outcome::unrecovered);
    }
}

// A read gone astray at record 1 is named for what it holds there: a
// record of another version verifies after the checksum before it in that
// read, a garbage page does not.
TEST(RepairRules, AReadOfAnotherVersionIsNamedSo)
{
    bytes other_binary = binary;
    for (std::size_t i = 0; i < block_bytes; ++i)
        other_binary[block_bytes + i] = static_cast<std::uint8_t>(other_binary[block_bytes + i] ^ 0x5A);
    const bytes other_image = test::make_image(test::make_header(seed), other_binary);
    bytes updated = image, garbage = image;
    std::copy(other_image.begin() + static_cast<std::ptrdiff_t>(at(1, 0)), other_image.begin() + static_cast<std::ptrdiff_t>(at(2, 0)),
              updated.begin() + static_cast<std::ptrdiff_t>(at(1, 0)));
    const bytes page = test::random_bytes(record_bytes, 21);
    std::copy(page.begin(), page.end(), garbage.begin() + static_cast<std::ptrdiff_t>(at(1, 0)));
    for (const auto& [third, looks] : {std::pair{updated, rom::repair::astray_kind::other_version},
                                       std::pair{garbage, rom::repair::astray_kind::other_content}}) {
        const auto run = test::sim::repair_in_memory({image, image, third});
        EXPECT_EQ(run.result.status, rom::repair::outcome::repaired);
        ASSERT_EQ(run.result.dumps[2].astray.size(), 1U);
        EXPECT_EQ(run.result.dumps[2].astray[0].first, 1U);
        EXPECT_EQ(run.result.dumps[2].astray[0].last, 1U);
        EXPECT_EQ(run.result.dumps[2].astray[0].kind, looks) << rom::repair::astray_name(run.result.dumps[2].astray[0].kind);
    }
}

// Record 1 read right once, and twice with the same 32 bits wrong (a
// stuck pattern read again alike): only the read alone verifies, further
// off the voted record than noise puts a read. Which reads went wrong is
// told only with three whole reads: with the third a re-read of record 1
// alone, record 1 stays unresolved.
TEST(RepairRules, AVoterFarOffTheVotedRecordIsTakenAloneOnlyWithThreeWholeReads)
{
    bytes wrong = image;
    for (std::size_t i = 200; i < 204; ++i)
        wrong[at(1, i)] ^= 0xFF;
    bytes reread(image.size(), 0xFF);  // record 1 alone read again
    std::copy(wrong.begin() + static_cast<std::ptrdiff_t>(at(1, 0)), wrong.begin() + static_cast<std::ptrdiff_t>(at(2, 0)),
              reread.begin() + static_cast<std::ptrdiff_t>(at(1, 0)));
    for (const bool third_whole : {false, true}) {
        SCOPED_TRACE(third_whole ? "three whole reads" : "two whole reads and a re-read");
        const auto run = test::sim::repair_in_memory({image, wrong, third_whole ? wrong : reread}, {false, false, !third_whole});
        ASSERT_NE(decision_on(run.result, 1), nullptr);
        EXPECT_EQ(decision_on(run.result, 1)->how, third_whole ? decision::taken : decision::unresolved);
        EXPECT_EQ(run.result.status, third_whole ? rom::repair::outcome::repaired : rom::repair::outcome::unrecovered);
    }
}

// Two reads end after record 2; a third went astray over records 1 and 2
// (a garbage page) and alone holds a record 3 that verifies. A read gone
// astray is no evidence alone: record 3 is unresolved, held only by reads
// gone astray, and the run does not end as repaired.
TEST(RepairRules, ARecordHeldOnlyByAReadGoneAstrayIsUnresolved)
{
    const bytes longer = test::make_image(test::make_header(seed), test::random_bytes(4 * block_bytes, 11));
    bytes astray = longer;
    const bytes garbage = test::random_bytes(2 * record_bytes, 12);
    std::copy(garbage.begin(), garbage.end(), astray.begin() + static_cast<std::ptrdiff_t>(at(1, 0)));
    const bytes cut = test::first(longer, at(3, 0));
    const auto run = test::sim::repair_in_memory({cut, cut, astray});
    ASSERT_NE(decision_on(run.result, 3), nullptr);
    EXPECT_EQ(decision_on(run.result, 3)->how, decision::unresolved);
    EXPECT_TRUE(decision_on(run.result, 3)->astray_only);
    EXPECT_EQ(run.result.status, rom::repair::outcome::unrecovered);
}

// Two reads hold record 1's checksum a bit off alike, and the same bad page
// over record 2 (with a flip or two); the third holds both right. Record 1 is unresolved (the
// third read alone cannot confirm its checksum), but the chain goes on from
// the checksum under which record 2 verifies as the read far from the
// others holds it, and record 2 is taken from that read.
TEST(RepairRules, TheChainGoesOnWhereTheNextRecordVerifiesAsAFarReadHoldsIt)
{
    bytes bad = image;
    bad[at(1, block_bytes + 1)] ^= 0x01;
    const bytes page = test::random_bytes(record_bytes, 13);
    std::copy(page.begin(), page.end(), bad.begin() + static_cast<std::ptrdiff_t>(at(2, 0)));
    bytes noisy = bad;  // the page read with a flip or two: its bits split open
    noisy[at(2, 10)] ^= 0x01;
    noisy[at(2, 900)] ^= 0x40;
    const auto run = test::sim::repair_in_memory({bad, noisy, image});
    ASSERT_NE(decision_on(run.result, 1), nullptr);
    EXPECT_EQ(decision_on(run.result, 1)->how, decision::unresolved);
    ASSERT_NE(decision_on(run.result, 2), nullptr);
    EXPECT_EQ(decision_on(run.result, 2)->how, decision::taken);
}

// Five reads of record 1. One holds it with three flips whose effects on
// the sum cancel (+1, +1, -2), so that it verifies as well; two more share
// two of these flips, splitting those bits 3:2 and leaving them open; two
// hold it with noise elsewhere. The record the open bits give verifies,
// but the reads need barely more flips for the other: too close a call,
// and record 1 stays unresolved and contested.
TEST(RepairRules, ARecordThatVerifiesWithinAFewFlipsOfTheVotedOneIsARival)
{
    std::vector<std::size_t> low_clear, low_set;  // even block bytes: plain bit 0 clear; plain bit 1 set
    for (std::size_t i = 0; i < 2000; i += 2) {
        const std::uint8_t plain = binary[block_bytes + i];
        if ((plain & 0x01) == 0 && low_clear.size() < 2)
            low_clear.push_back(i);
        else if ((plain & 0x02) != 0 && low_set.empty())
            low_set.push_back(i);
    }
    ASSERT_EQ(low_clear.size(), 2U);
    ASSERT_EQ(low_set.size(), 1U);
    bytes shared = image;  // +1 and +1 on the sum
    shared[at(1, low_clear[0])] ^= 0x01;
    shared[at(1, low_clear[1])] ^= 0x01;
    bytes cancelled = shared;  // and -2: verifies
    cancelled[at(1, low_set[0])] ^= 0x02;
    bytes noisy_a = image, noisy_b = image;
    for (std::size_t i = 0; i < 5; ++i) {
        noisy_a[at(1, 3000 + i)] ^= 0x80;
        noisy_b[at(1, 3010 + i)] ^= 0x80;
    }
    const auto run = test::sim::repair_in_memory({cancelled, shared, shared, noisy_a, noisy_b});
    ASSERT_NE(decision_on(run.result, 1), nullptr);
    EXPECT_EQ(decision_on(run.result, 1)->how, decision::unresolved);
    EXPECT_TRUE(decision_on(run.result, 1)->contested);
    EXPECT_EQ(run.result.status, rom::repair::outcome::unrecovered);
}

// Three reads: one with a header byte misread, one with a bad page over
// record 1. A read astray over one record only is still evidence for the
// header: its vote settles the byte, and the image is repaired whole.
TEST(RepairRules, AReadWithABadPageStillVotesOnTheHeader)
{
    bytes misread = image;
    misread[100] ^= 0x08;
    bytes bad_page = image;
    const bytes page = test::random_bytes(record_bytes, 14);
    std::copy(page.begin(), page.end(), bad_page.begin() + static_cast<std::ptrdiff_t>(at(1, 0)));
    const auto run = test::sim::repair_in_memory({misread, image, bad_page});
    EXPECT_EQ(run.result.status, rom::repair::outcome::repaired);
    EXPECT_TRUE(run.result.header_unverified.empty());
    EXPECT_EQ(run.written, image);
}

// A read that lost or read twice some bytes inside the records holds the
// others' records from there on at a fixed distance. It is read again
// realigned from where it parted from the others, and its records vote
// again: with two reads, the image comes back where the shifted read still
// holds every record whole, and where it does not, only the records it
// lacks are left unresolved. Two reads realigned alike never outvote the
// one right read where they lost bytes. The output holds the image alone,
// though a read twice made the first pass write a record more.
TEST(RepairRules, AShiftedReadIsReadAgainRealigned)
{
    const bytes long_binary = test::random_bytes(8 * block_bytes, 31);
    const bytes long_image = test::make_image(test::make_header(seed), long_binary);
    const auto lose = [&](std::size_t from, std::size_t count) {
        bytes d = long_image;
        d.erase(d.begin() + static_cast<std::ptrdiff_t>(from), d.begin() + static_cast<std::ptrdiff_t>(from + count));
        return d;
    };
    const auto twice = [&](std::size_t from, std::size_t count) {
        bytes d = long_image;
        d.insert(d.begin() + static_cast<std::ptrdiff_t>(from), long_image.begin() + static_cast<std::ptrdiff_t>(from - count),
                 long_image.begin() + static_cast<std::ptrdiff_t>(from));
        return d;
    };
    using rom::repair::astray_kind;
    using rom::repair::outcome;
    constexpr auto rs = static_cast<std::int64_t>(record_bytes);
    struct shift_case {
        const char* what;
        bytes faulty;
        std::size_t reads, faulty_reads;
        bool faulty_first;
        std::uint64_t from, offset;
        std::int64_t distance;
        astray_kind looks;
        outcome status;
        std::vector<std::uint64_t> unresolved;
    };
    const shift_case cases[] = {
        {"a record read twice, two reads", twice(at(3, 100), record_bytes), 2, 1, false, 3, at(3, 100), rs,
         astray_kind::record_behind, outcome::repaired, {}},
        {"a record read twice early, two reads", twice(at(1, 2052), record_bytes), 2, 1, false, 1, at(1, 2052), rs,
         astray_kind::record_behind, outcome::repaired, {}},
        {"a record read twice late in a record, two reads", twice(at(3, 3800), record_bytes), 2, 1, false, 3, at(3, 0), rs,
         astray_kind::record_behind, outcome::repaired, {}},
        {"a page read twice, two reads, the first", twice(at(5, 3000), 4096), 2, 1, true, 5, at(5, 3000), 4096,
         astray_kind::record_behind, outcome::repaired, {}},
        {"a record lost, two reads", lose(at(2, 700), record_bytes), 2, 1, false, 2, at(2, 700), -rs, astray_kind::record_ahead,
         outcome::unrecovered, {2, 3}},
        {"a byte lost, three reads", lose(at(2, 500), 1), 3, 1, false, 2, at(2, 500), -1, astray_kind::bytes_shifted,
         outcome::repaired, {}},
        {"two bytes read twice, three reads", twice(at(6, 10), 2), 3, 1, false, 6, at(6, 10), 2, astray_kind::bytes_shifted,
         outcome::repaired, {}},
        {"a page lost in two reads of three, a few bytes into the next record", lose(at(4, 6), 4096), 3, 2, true, 4, at(4, 6),
         -4096, astray_kind::record_ahead, outcome::repaired, {}},
    };
    for (const shift_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<bytes> reads(c.reads - c.faulty_reads, long_image);
        reads.insert(c.faulty_first ? reads.begin() : reads.end(), c.faulty_reads, c.faulty);
        const auto run = test::sim::repair_in_memory(reads);
        for (std::size_t d = 0; d < c.reads; ++d) {
            const auto& realigned = run.result.dumps[d].realigned;
            if (reads[d] == long_image) {
                EXPECT_TRUE(realigned.empty()) << "dump " << d;
                continue;
            }
            ASSERT_EQ(realigned.size(), 1U) << "dump " << d;
            EXPECT_EQ(realigned[0].from, c.from);
            EXPECT_EQ(realigned[0].offset, c.offset);
            EXPECT_EQ(realigned[0].bytes, c.distance);
            EXPECT_EQ(realigned[0].kind, c.looks) << rom::repair::astray_name(realigned[0].kind);
        }
        EXPECT_EQ(run.result.status, c.status);
        std::vector<std::uint64_t> unresolved;
        for (const auto& repair : run.result.repairs)
            if (repair.how == decision::unresolved)
                unresolved.push_back(repair.record);
        EXPECT_EQ(unresolved, c.unresolved);
        ASSERT_EQ(run.written.size(), long_image.size());
        if (c.status == outcome::repaired) {
            EXPECT_EQ(run.written, long_image);
        }
    }
}

// One record read from the next record's place, the read right before and
// after it: no shift that two records confirm, so nothing is realigned; the
// record is named for what it holds and does not vote.
TEST(RepairRules, OneRecordReadFromElsewhereIsNoShift)
{
    bytes misread = image;
    std::copy(image.begin() + static_cast<std::ptrdiff_t>(at(2, 0)), image.begin() + static_cast<std::ptrdiff_t>(at(3, 0)),
              misread.begin() + static_cast<std::ptrdiff_t>(at(1, 0)));
    const auto run = test::sim::repair_in_memory({image, image, misread});
    EXPECT_EQ(run.result.status, rom::repair::outcome::repaired);
    EXPECT_TRUE(run.result.dumps[2].realigned.empty());
    ASSERT_EQ(run.result.dumps[2].astray.size(), 1U);
    EXPECT_EQ(run.result.dumps[2].astray[0].first, 1U);
    EXPECT_EQ(run.result.dumps[2].astray[0].last, 1U);
    EXPECT_EQ(run.result.dumps[2].astray[0].kind, rom::repair::astray_kind::record_ahead);
    EXPECT_EQ(run.written, image);
}

}  // namespace
