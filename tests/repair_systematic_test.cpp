// The repair engine on reads that go wrong systematically: weak cells,
// transfers lost or read twice, a garbage page, a reader's stuck data or
// address line or swapped bytes, bits that only leak to 0, and re-reads
// that go wrong. Judged against the original, each family by four gates:
//   (a) with 3 dumps or more, no record is written wrong as verified where
//       the dumps held the evidence: every bit of the original record read
//       right by some dump at its offset (held_by_some_dump), so that
//       weighing every candidate that verifies would have met a tie;
//   (b) with 2 dumps or more, never exit 0 with a wrong image;
//   (c) with 2 dumps and re-reads of what the layout names, nothing is
//       written wrong as verified after a re-read that was not before it;
//   (e) where the fault is in one dump and two others are the original
//       byte for byte (others_clean), the image with exit 0.
// 200 weak cells are counted only, never gated; 20 weak cells are held to
// gate (a) with five reads (see hold_to).
// Every trial is fixed by its scenario and seed; a failure names both, and
//   repair_table replay "SCENARIO" DUMPS SEED [DIR]
//   repair_table replay-reread "KIND" SEED [DIR]
// run that trial or loop again (and write its original, dumps and re-reads
// into DIR).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "dump_simulator.hpp"
#include "repair_judge.hpp"

namespace {

using namespace test::sim;

// Trials of each scenario: about 1,000 in all, and 20 loops of each kind
// of re-read, within a minute with the sanitizers.
constexpr std::size_t trials_per_scenario = 30;
constexpr std::size_t loops_per_kind = 20;
constexpr std::size_t rereads_at_most = 3;
// More weak cells than this are counted, not gated.
constexpr std::size_t ungated_cells = 20;

// Each scenario's trials, run once for all the gates that look at them.
const tally& tally_of(const scenario& s)
{
    static std::map<const scenario*, tally> done;
    const auto found = done.find(&s);
    if (found != done.end())
        return found->second;
    const tally& t = done[&s] = run_trials(s, 0, trials_per_scenario);
    std::printf("%-52.*s %zu dumps: %3zu trials, %3zu exact, %3zu exit 1, %3zu exit 2, %3zu false repairs (%zu held, %zu exit 0)\n",
                static_cast<int>(s.name.size()), s.name.data(), s.dumps, t.trials, t.exact, t.exit1, t.exit2, t.false_repairs,
                t.wrong_held, t.exit0_wrong);
    return t;
}

std::string heading(const scenario& s)
{
    return std::string(s.name) + ", " + std::to_string(s.dumps) + " dumps (" + std::to_string(trials_per_scenario) +
           " trials); replay with repair_table replay \"" + std::string(s.name) + "\" " + std::to_string(s.dumps) + " SEED";
}

std::string listed(const std::vector<std::string>& examples)
{
    std::string s;
    for (const std::string& e : examples)
        s += "\n  " + e;
    return s;
}

enum class gate { held, exit0, others_clean };

// Holds every systematic scenario that `pick` chooses to `g`, where it applies.
template <class Pick>
void hold_to(gate g, Pick pick)
{
    std::size_t gated = 0;
    for (const scenario& s : systematic_scenarios()) {
        if (!pick(s))
            continue;
        const tally& t = tally_of(s);
        if (s.kind == trouble::weak_cells && s.size > ungated_cells)
            continue;
        // With three reads a weak cell read wrong in two is a bit two reads
        // hold against one, as a flip in one read is: nothing in the reads
        // tells them apart, so the held gate takes five reads, where a
        // weak cell splits them as noise hardly does. Three are counted.
        if (g == gate::held && s.kind == trouble::weak_cells && s.dumps < 5)
            continue;
        switch (g) {
        case gate::held:
            if (s.dumps < 3)
                continue;
            EXPECT_EQ(t.wrong_held, 0U) << heading(s) << "\na record written wrong as verified where the dumps held it in " << t.wrong_held
                                        << " trials, among them:" << listed(t.held_examples);
            break;
        case gate::exit0:
            if (s.dumps < 2)
                continue;
            EXPECT_EQ(t.exit0_wrong, 0U) << heading(s) << "\nexit 0 with a wrong image in " << t.exit0_wrong
                                         << " trials, among them:" << listed(t.exit0_examples);
            break;
        case gate::others_clean:
            if (!others_clean(s))
                continue;
            EXPECT_EQ(t.exact, t.trials) << heading(s) << "\nnot the image with exit 0 in " << t.trials - t.exact
                                         << " trials, among them:" << listed(t.not_exact_examples);
            break;
        }
        ++gated;
    }
    EXPECT_GT(gated, 0U) << "no scenario to hold to this gate";
}

auto kinds(std::vector<trouble> list)
{
    return [list](const scenario& s) { return std::find(list.begin(), list.end(), s.kind) != list.end(); };
}

const auto weak = kinds({trouble::weak_cells});
const auto lost_or_doubled = kinds({trouble::lost, trouble::doubled});
const auto garbage = kinds({trouble::garbage_page});
const auto reader = kinds({trouble::data_line_stuck, trouble::address_line_stuck, trouble::swapped_bytes});
const auto one_way = kinds({trouble::one_way_flips});
// The two the issue reports.
const auto reported = [](const scenario& s) {
    return (s.name == "address line stuck in 2 of 3 dumps" && s.dumps == 3) || (s.name == "a record doubled in 2 of 5 dumps" && s.dumps == 5);
};

TEST(RepairSystematic, WeakCellsNothingWrongWhereHeld) { hold_to(gate::held, weak); }
TEST(RepairSystematic, WeakCellsNeverExitZeroWrong) { hold_to(gate::exit0, weak); }

TEST(RepairSystematic, LostOrDoubledNothingWrongWhereHeld) { hold_to(gate::held, lost_or_doubled); }
TEST(RepairSystematic, LostOrDoubledNeverExitZeroWrong) { hold_to(gate::exit0, lost_or_doubled); }
TEST(RepairSystematic, LostOrDoubledInOneDumpAmongCleanOnes) { hold_to(gate::others_clean, lost_or_doubled); }

TEST(RepairSystematic, GarbagePageNothingWrongWhereHeld) { hold_to(gate::held, garbage); }
TEST(RepairSystematic, GarbagePageNeverExitZeroWrong) { hold_to(gate::exit0, garbage); }

TEST(RepairSystematic, ReaderFaultsNothingWrongWhereHeld) { hold_to(gate::held, reader); }
TEST(RepairSystematic, ReaderFaultsNeverExitZeroWrong) { hold_to(gate::exit0, reader); }
TEST(RepairSystematic, ReaderFaultInOneDumpAmongCleanOnes) { hold_to(gate::others_clean, reader); }

TEST(RepairSystematic, OneWayFlipsNothingWrongWhereHeld) { hold_to(gate::held, one_way); }
TEST(RepairSystematic, OneWayFlipsNeverExitZeroWrong) { hold_to(gate::exit0, one_way); }

TEST(RepairSystematic, ReportedPairsNothingWrongWhereHeld) { hold_to(gate::held, reported); }
TEST(RepairSystematic, ReportedPairsNeverExitZeroWrong) { hold_to(gate::exit0, reported); }

// Two dumps with flips at 1e-4, then up to three re-reads of what the
// layout names, of each kind that `pick` chooses: gate (c), and the loop's
// outcome counted as ReReadingWhatFailed counts it.
template <class Pick>
void reread_loops(Pick pick)
{
    const scenario& s = *find_scenario("flips 1e-4", 2);
    for (const reread_kind& how : reread_kinds()) {
        if (!pick(how))
            continue;
        std::size_t exact = 0, reread = 0, wrong = 0, after = 0;
        for (std::uint64_t n = 0; n < loops_per_kind; ++n) {
            const trial t = simulate(s, trial_seed(s, n));
            const loop_judgement l = judge_reread_loop(t, how, rereads_at_most);
            exact += l.kind == verdict::exact;
            reread += l.rereads > 0;
            wrong += l.kind == verdict::false_repair;
            after += !l.wrong_after_reread.empty();
            EXPECT_EQ(l.wrong_after_reread, "") << "re-reads " << how.name << " after " << s.name << ", " << s.dumps
                                                << " dumps; replay with repair_table replay-reread \"" << how.name << "\" "
                                                << t.seed;
        }
        std::printf("re-reads %s, after 2 dumps with %s: %zu of %zu exact (%zu re-read), %zu false, %zu wrong after a re-read\n",
                    std::string(how.name).c_str(), std::string(s.name).c_str(), exact, loops_per_kind, reread, wrong, after);
        EXPECT_GT(reread, 0U) << how.name;
    }
}

auto of_trouble(std::vector<reread_trouble> list)
{
    return [list](const reread_kind& k) { return std::find(list.begin(), list.end(), k.trouble) != list.end(); };
}

TEST(RepairSystematic, ReReadsCleanOrNoisy) { reread_loops(of_trouble({reread_trouble::clean, reread_trouble::noisy})); }
TEST(RepairSystematic, ReReadsMisaligned) { reread_loops(of_trouble({reread_trouble::misaligned})); }
TEST(RepairSystematic, ReReadsOfAnotherVersion) { reread_loops(of_trouble({reread_trouble::other_version})); }

}  // namespace
