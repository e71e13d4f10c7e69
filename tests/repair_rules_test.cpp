// Rules of the repair engine that the simulator's trials seldom reach,
// each on a small image built for it with the reference.
#include <gtest/gtest.h>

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

}  // namespace
