// rominfo and romrepair judge one dump by the same rules: every record that
// romrepair leaves unresolved is one that rominfo lists as damaged, and both
// find the same erased tail. Single dumps of the simulated kinds, each
// handed to both in memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "dump_simulator.hpp"
#include "memory_streams.hpp"
#include "repair/repair_image.hpp"
#include "rominfo/image_report.hpp"

namespace {

using namespace test::sim;

using test::reading;

TEST(ToolsAgree, OnUnresolvedRecordsAndErasedTails)
{
    std::size_t dumps = 0, unresolved = 0, skipped = 0;
    for (const scenario& s : scenarios()) {
        if (s.dumps != 1)
            continue;
        for (std::uint64_t n = 0; n < 60; ++n) {
            const trial t = simulate(s, trial_seed(s, n));
            const test::bytes& dump = t.dumps[0];
            SCOPED_TRACE(std::string(s.name) + ", trial " + std::to_string(n));

            std::FILE* in = reading(dump);
            const rom::repair::repair_result r = rom::repair::repair_dumps(std::span(&in, 1), nullptr);
            std::fclose(in);
            in = reading(dump);
            rom::info::image_report info;
            ASSERT_TRUE(rom::info::inspect_image(in, info));
            std::fclose(in);

            // What is no image, or what romrepair reads under another seed
            // than the header's, each judges its own way.
            if (r.status == rom::repair::outcome::no_header || info.not_an_image() || r.seed != info.seed) {
                ++skipped;
                continue;
            }
            ++dumps;
            std::set<std::uint64_t> listed;
            rom::info::list_damaged(info, [&](const rom::damage::listed_record& d) { listed.insert(d.record); });
            for (const auto& repair : r.repairs)
                if (repair.how == rom::repair::decision::unresolved && !repair.cut_short) {
                    ++unresolved;
                    EXPECT_EQ(listed.count(repair.record), 1U) << "record " << repair.record << " unresolved, not listed; "
                                                               << t.damage;
                }
            EXPECT_EQ(r.erased, info.erased_records) << t.damage;
        }
    }
    std::printf("%zu single dumps, %zu unresolved records, each listed by rominfo; %zu judged apart\n", dumps, unresolved,
                skipped);
    EXPECT_GT(unresolved, 100U);
}

}  // namespace
