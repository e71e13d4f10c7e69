// The repair engine on realistic dumps of simulated images, judged against
// the original it was made from. Three gates, for each scenario:
//   (a) with 3 dumps or more, nothing wrong is ever written as verified;
//   (b) with 2 dumps neither, but where bits are stuck alike in both, which
//       two dumps cannot tell from noise;
//   (c) with 3 dumps or more, the exact image with exit 0 whenever a byte
//       vote of the dumps gives it.
// One dump is simulated too, for the sanitizers and the counts printed:
// a single read holds nothing to tell some damage from the image (two
// flips whose sums cancel, damaged header text), so no gate applies.
//
// Every trial is fixed by its scenario and seed; a failure names both, and
//   repair_table replay "SCENARIO" DUMPS SEED [DIR]
// runs that trial again (and writes its original and dumps into DIR).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "dump_simulator.hpp"
#include "repair_judge.hpp"

namespace {

using namespace test::sim;

// Trials of each scenario and number of dumps: about 2,500 in all,
// well under a minute with the sanitizers.
std::size_t trials_of(const scenario& s)
{
    if (s.kind != trouble::flips)
        return 50;
    if (s.rate > 5e-5)
        return 15;  // many differing bytes in each record: the slowest trials
    if (s.rate > 5e-6)
        return 40;
    // At 1e-6 two flips seldom meet in one record: more trials for two dumps.
    return s.dumps == 2 ? 200 : 60;
}

std::string heading(const scenario& s, const tally& t)
{
    return std::string(s.name) + ", " + std::to_string(s.dumps) + " dumps (" + std::to_string(t.trials) + " trials); replay with " +
           "repair_table replay \"" + std::string(s.name) + "\" " + std::to_string(s.dumps) + " SEED";
}

std::string listed(const std::vector<std::string>& examples)
{
    std::string s;
    for (const std::string& e : examples)
        s += "\n  " + e;
    return s;
}

// Runs every scenario of `kinds` and holds each to the gates.
void run_gated(std::initializer_list<trouble> kinds)
{
    for (const scenario& s : scenarios()) {
        if (std::find(kinds.begin(), kinds.end(), s.kind) == kinds.end())
            continue;
        const tally t = run_trials(s, 0, trials_of(s));
        std::printf("%-36.*s %zu dumps: %3zu trials, %3zu exact, %3zu exit 1, %3zu exit 2, %3zu false repairs; the byte vote "
                    "gives %3zu\n",
                    static_cast<int>(s.name.size()), s.name.data(), s.dumps, t.trials, t.exact, t.exit1, t.exit2, t.false_repairs,
                    t.vote_gives);
        // Gates (a) and (b).
        if (s.dumps >= 3 || (s.dumps == 2 && s.kind != trouble::stuck_alike)) {
            EXPECT_EQ(t.false_repairs, 0U) << heading(s, t) << "\nwritten wrong as verified in " << t.false_repairs
                                           << " trials, among them:" << listed(t.false_examples);
        }
        // Gate (c).
        if (s.dumps >= 3) {
            EXPECT_EQ(t.vote_gives_not_exact, 0U) << heading(s, t) << "\nthe byte vote gives the image, the repair not, in "
                                                  << t.vote_gives_not_exact << " of " << t.vote_gives << " trials, among them:"
                                                  << listed(t.vote_examples);
        }
    }
}

TEST(RepairSimulator, IndependentBitFlips) { run_gated({trouble::flips}); }

TEST(RepairSimulator, BitsStuckAlikeAndFlips) { run_gated({trouble::stuck_alike}); }

TEST(RepairSimulator, BadFlashPages) { run_gated({trouble::bad_page_one, trouble::bad_page_every}); }

TEST(RepairSimulator, ErasedTails) { run_gated({trouble::erased_tails}); }

TEST(RepairSimulator, DumpsCutShiftedOrMissingAPage)
{
    run_gated({trouble::cut_short, trouble::shifted, trouble::missing_page});
}

TEST(RepairSimulator, AnotherVersionInOneDump) { run_gated({trouble::other_version}); }

TEST(RepairSimulator, HeaderAndSeedDamage) { run_gated({trouble::header_text, trouble::seed_bytes}); }

TEST(RepairSimulator, SingleDumpFlipsThatCancelOrHitAChecksum)
{
    run_gated({trouble::cancelling_in_record, trouble::cancelling_across, trouble::checksum_bit});
}

}  // namespace

// Reading again what failed, as a programmer reads some regions only: the
// unread rest of each re-read never votes. One or two dumps with flips,
// then up to three re-reads of the unresolved records with flips at the
// same rate: with two dumps nothing wrong is ever written as verified, and
// the image comes back; with one, mostly too. (One dump may hold flips that
// cancel, which nothing can see: its false repairs are counted, not gated.)
TEST(RepairSimulator, ReReadingWhatFailed)
{
    for (const scenario& s : scenarios()) {
        if (s.kind != trouble::flips || s.dumps > 2 || s.rate < 5e-6)
            continue;
        std::size_t trials = 0, exact = 0, reread = 0, wrong = 0;
        for (std::uint64_t n = 0; n < (s.dumps == 2 ? 100U : 30U); ++n) {
            const trial t = simulate(s, trial_seed(s, n));
            const loop_judgement l = judge_reread_loop(t, s.rate, 3);
            ++trials;
            if (s.dumps == 2)
                EXPECT_NE(l.kind, verdict::false_repair) << s.name << ", trial seed " << t.seed << ": " << l.detail;
            exact += l.kind == verdict::exact ? 1 : 0;
            wrong += l.kind == verdict::false_repair ? 1 : 0;
            reread += l.rereads > 0 ? 1 : 0;
        }
        std::printf("%s, %zu dumps and re-reads: %zu of %zu exact (%zu re-read), %zu false\n", std::string(s.name).c_str(), s.dumps,
                    exact, trials, reread, wrong);
        EXPECT_GT(reread, 0U) << s.name;
        if (s.dumps == 2)
            EXPECT_GE(10 * exact, 9 * trials) << s.name;
        else if (s.rate < 5e-5)  // what the re-reads did not read would outvote the one dump
            EXPECT_GE(4 * exact, 3 * trials) << s.name << ", 1 dump";
    }
}
