// romrepair's engine over many simulated trials: a Markdown table of what
// it made of each scenario, beside what a byte vote of the dumps gives.
//
//   repair_table [trials [examples]]          about that many trials in all (20000); with `examples`,
//                                             the first few false repairs of each scenario after the table
//   repair_table replay NAME DUMPS SEED [DIR] one trial again; DIR: write its files there
//   repair_table reread [trials]              the loop of re-reading what failed, for flips at
//                                             1e-5 and 1e-4, one or two dumps (1000 trials each)
//   repair_table systematic [trials]          the systematic faults, that many trials each (100),
//                                             and the first few false repairs of each
//   repair_table reread-kinds [trials]        the loop with re-reads that go wrong in each way, after
//                                             two dumps with flips at 1e-4 (100 trials each)
//   repair_table replay-reread KIND SEED [DIR] one loop again; DIR: write its files there (reread1.rom...)
//   repair_table not-exact NAME DUMPS [trials] the seeds of the trials of a scenario that did not give
//                                             the image, with what they gave, to replay (100 trials)
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dump_simulator.hpp"
#include "repair_judge.hpp"

namespace {

using namespace test::sim;

std::string share(std::size_t n, std::size_t of)
{
    char s[32];
    std::snprintf(s, sizeof s, "%zu (%.1f%%)", n, of == 0 ? 0.0 : 100.0 * static_cast<double>(n) / static_cast<double>(of));
    return s;
}

int table(std::size_t total, std::size_t examples)
{
    std::vector<std::string> told;
    const auto& all = scenarios();
    std::printf("| scenario | dumps | trials | exact | refused (exit 1 / exit 2) | false repair | byte vote gives the image | of these, not exact |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
    tally sum;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::size_t count = total / all.size() + (i < total % all.size() ? 1 : 0);
        const tally t = run_trials(all[i], 0, count, examples);
        for (const std::string& e : t.false_examples)
            told.push_back(std::string(all[i].name) + ", " + std::to_string(all[i].dumps) + " dumps, " + e);
        for (const std::string& e : t.vote_examples)
            told.push_back(std::string(all[i].name) + ", " + std::to_string(all[i].dumps) + " dumps, the vote gives the image, not this: " + e);
        std::printf("| %.*s | %zu | %zu | %s | %zu / %zu | %s | %s | %zu |\n", static_cast<int>(all[i].name.size()), all[i].name.data(),
                    all[i].dumps, t.trials, share(t.exact, t.trials).c_str(), t.exit1, t.exit2,
                    share(t.false_repairs, t.trials).c_str(), share(t.vote_gives, t.trials).c_str(), t.vote_gives_not_exact);
        sum.trials += t.trials;
        sum.exact += t.exact;
        sum.exit1 += t.exit1;
        sum.exit2 += t.exit2;
        sum.false_repairs += t.false_repairs;
        sum.vote_gives += t.vote_gives;
        sum.vote_gives_not_exact += t.vote_gives_not_exact;
    }
    std::printf("| **all** | | %zu | %s | %zu / %zu | %s | %s | %zu |\n", sum.trials, share(sum.exact, sum.trials).c_str(), sum.exit1,
                sum.exit2, share(sum.false_repairs, sum.trials).c_str(), share(sum.vote_gives, sum.trials).c_str(),
                sum.vote_gives_not_exact);
    if (!told.empty())
        std::printf("\nFalse repairs, and trials where the vote gives the image and the repair not:\n\n");
    for (const std::string& e : told)
        std::printf("- %s\n", e.c_str());
    return 0;
}

// The systematic faults, scenario by scenario. "false" counts trials with
// something wrong written as verified or exit 0 with a wrong image; of
// these, "held" those with a record written wrong where the dumps held
// every bit of it (gate (a) of the tests), "exit 0" those with exit 0.
int systematic_table(std::size_t trials)
{
    constexpr std::size_t examples = 3;
    std::vector<std::string> told;
    std::printf("| scenario | dumps | trials | exact | exit 1 | exit 2 | false | of these, held | of these, exit 0 |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const scenario& s : systematic_scenarios()) {
        const tally t = run_trials(s, 0, trials, examples);
        for (const std::string& e : t.false_examples)
            told.push_back("repair_table replay \"" + std::string(s.name) + "\" " + std::to_string(s.dumps) + " " +
                           e.substr(e.find("0x"), 18) + "  # " + e);
        std::printf("| %.*s | %zu | %zu | %s | %zu | %zu | %s | %zu | %zu |\n", static_cast<int>(s.name.size()), s.name.data(), s.dumps,
                    t.trials, share(t.exact, t.trials).c_str(), t.exit1, t.exit2, share(t.false_repairs, t.trials).c_str(),
                    t.wrong_held, t.exit0_wrong);
        std::fflush(stdout);
    }
    if (!told.empty())
        std::printf("\nFalse repairs, the first %zu of each:\n\n", examples);
    for (const std::string& e : told)
        std::printf("- %s\n", e.c_str());
    return 0;
}

bool write_file(const std::string& path, const test::bytes& b)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    const bool ok = f != nullptr && std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return f != nullptr && std::fclose(f) == 0 && ok;
}

int not_exact(const char* name, const char* dumps, std::size_t trials)
{
    const scenario* s = find_scenario(name, std::strtoull(dumps, nullptr, 10));
    if (s == nullptr) {
        std::fprintf(stderr, "repair_table: no scenario \"%s\" with %s dumps\n", name, dumps);
        return 2;
    }
    for (std::size_t n = 0; n < trials; ++n) {
        const std::uint64_t seed = trial_seed(*s, n);
        const trial t = simulate(*s, seed);
        const judgement j = judge(t.original, t.dumps);
        if (j.kind != verdict::exact)
            std::printf("0x%016" PRIX64 " exit %d (%s) %s\n", seed, j.exit_code, j.outcome.c_str(), j.detail.c_str());
    }
    return 0;
}

int replay(const char* name, const char* dumps, const char* seed_text, const char* dir)
{
    const scenario* s = find_scenario(name, std::strtoull(dumps, nullptr, 10));
    if (s == nullptr) {
        std::fprintf(stderr, "repair_table: no scenario \"%s\" with %s dumps\n", name, dumps);
        return 2;
    }
    const std::uint64_t seed = std::strtoull(seed_text, nullptr, 0);
    const trial t = simulate(*s, seed);
    const repair_run run = repair_in_memory(t.dumps);
    const judgement j = judge(t.original, run);
    std::printf("%s, %zu dumps, trial seed 0x%016" PRIX64 ": %zu records under seed 0x%08" PRIX32 "; %s\n", name, s->dumps, seed,
                t.records, t.image_seed, t.damage.c_str());
    // A false repair's detail starts with the exit code and outcome.
    const std::string what = j.detail.empty() ? "exit " + std::to_string(j.exit_code) + " (" + j.outcome + ")" : j.detail;
    std::printf("%s, %s; byte vote %s the image\n",
                j.kind == verdict::exact ? "exact" : j.kind == verdict::refused ? "refused" : "FALSE REPAIR", what.c_str(),
                byte_vote_gives(t.original, t.dumps) ? "gives" : "does not give");
    for (const auto& r : run.result.repairs)
        std::printf("  record %" PRIu64 ": %s from dumps 0x%" PRIX64 "%s%s%s%s\n", r.record, rom::repair::decision_name(r.how), r.dumps,
                    r.contested ? ", contested" : "", r.astray_only ? ", held by reads astray only" : "",
                    r.minority ? ", minority" : "", r.cut_short ? ", cut short" : "");
    for (std::size_t d = 0; d < run.result.dumps.size(); ++d) {
        for (const auto& a : run.result.dumps[d].realigned)
            std::printf("  dump %zu realigned from record %" PRIu64 " by %" PRId64 " bytes\n", d, a.from, a.bytes);
        for (const auto& a : run.result.dumps[d].astray)
            std::printf("  dump %zu astray at records %" PRIu64 " to %" PRIu64 ": %s\n", d, a.first, a.last, rom::repair::astray_name(a.kind));
    }
    std::printf("  header bytes unverified: %zu\n", run.result.header_unverified.size());
    const std::string held = record_wrong_where_held(t.original, t.dumps, run);
    if (!held.empty())
        std::printf("a record the dumps held every bit of: %s\n", held.c_str());
    if (dir != nullptr) {
        bool ok = write_file(std::string(dir) + "/original.rom", t.original);
        for (std::size_t i = 0; i < t.dumps.size(); ++i)
            ok = write_file(std::string(dir) + "/dump" + std::to_string(i) + ".rom", t.dumps[i]) && ok;
        if (!ok) {
            std::fprintf(stderr, "repair_table: could not write the files in %s\n", dir);
            return 2;
        }
    }
    return 0;
}

int replay_reread(const char* kind, const char* seed_text, const char* dir)
{
    const scenario& s = *find_scenario("flips 1e-4", 2);
    for (const reread_kind& how : reread_kinds()) {
        if (how.name != kind)
            continue;
        const std::uint64_t seed = std::strtoull(seed_text, nullptr, 0);
        const trial t = simulate(s, seed);
        const loop_judgement l = judge_reread_loop(t, how, 3);
        std::printf("re-reads %s after %s, %zu dumps, trial seed 0x%016" PRIX64 ": %zu records; %s\n", kind, std::string(s.name).c_str(),
                    s.dumps, seed, t.records, t.damage.c_str());
        if (how.trouble == reread_trouble::other_version) {
            std::string changes;
            updated_firmware(t, changes);
            std::printf("the other version: %s\n", changes.c_str());
        }
        const std::string after = l.wrong_after_reread.empty() ? "" : "; wrong " + l.wrong_after_reread;
        std::printf("after %zu re-reads: %s%s%s\n", l.rereads,
                    l.kind == verdict::exact ? "exact" : l.kind == verdict::refused ? "refused" : "FALSE REPAIR: ", l.detail.c_str(),
                    after.c_str());
        if (dir == nullptr)
            return 0;
        bool ok = write_file(std::string(dir) + "/original.rom", t.original);
        for (std::size_t i = 0; i < t.dumps.size(); ++i)
            ok = write_file(std::string(dir) + "/dump" + std::to_string(i) + ".rom", t.dumps[i]) && ok;
        for (std::size_t i = 0; i < l.reads.size(); ++i)
            ok = write_file(std::string(dir) + "/reread" + std::to_string(i + 1) + ".rom", l.reads[i]) && ok;
        if (!ok) {
            std::fprintf(stderr, "repair_table: could not write the files in %s\n", dir);
            return 2;
        }
        return 0;
    }
    std::fprintf(stderr, "repair_table: no kind of re-read \"%s\"\n", kind);
    return 2;
}

}  // namespace

// Dumps with flips, then up to three reads of just what is worth reading
// again (partial reads with flips at the same rate), judged at the end.
int reread_table(std::size_t trials)
{
    std::printf("| flips per bit | dumps | trials | exact with the dumps alone | after 1 re-read | after 2 | after 3 | still refused | false repair |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const scenario& s : scenarios()) {
        if (s.kind != trouble::flips || s.dumps > 2 || s.rate < 5e-6)
            continue;
        std::size_t exact[4] = {}, refused = 0, wrong = 0;
        for (std::size_t n = 0; n < trials; ++n) {
            const trial t = simulate(s, trial_seed(s, n));
            const loop_judgement l = judge_reread_loop(t, s.rate, 3);
            if (l.kind == verdict::exact)
                ++exact[l.rereads];
            else if (l.kind == verdict::false_repair) {
                if (++wrong <= 3)
                    std::fprintf(stderr, "%s, %zu dumps, trial seed 0x%016" PRIX64 ", after %zu re-reads: %s\n",
                                 std::string(s.name).c_str(), s.dumps, t.seed, l.rereads, l.detail.c_str());
            }
            else
                ++refused;
        }
        std::printf("| %g | %zu | %zu | %s | %s | %s | %s | %s | %s |\n", s.rate, s.dumps, trials, share(exact[0], trials).c_str(),
                    share(exact[1], trials).c_str(), share(exact[2], trials).c_str(), share(exact[3], trials).c_str(),
                    share(refused, trials).c_str(), share(wrong, trials).c_str());
    }
    return 0;
}

// Two dumps with flips at 1e-4, then up to three re-reads of what is worth
// reading again, of each kind; "wrong after a re-read" counts trials where
// something written wrong as verified was not so with the dumps alone.
int reread_kinds_table(std::size_t trials)
{
    const scenario& s = *find_scenario("flips 1e-4", 2);
    std::printf("| re-reads | trials | exact with the dumps alone | after 1 re-read | after 2 | after 3 | still refused | false repair | wrong after a re-read |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const reread_kind& how : reread_kinds()) {
        std::size_t exact[4] = {}, refused = 0, wrong = 0, after = 0;
        for (std::size_t n = 0; n < trials; ++n) {
            const trial t = simulate(s, trial_seed(s, n));
            const loop_judgement l = judge_reread_loop(t, how, 3);
            exact[l.rereads] += l.kind == verdict::exact;
            refused += l.kind == verdict::refused;
            wrong += l.kind == verdict::false_repair;
            if (!l.wrong_after_reread.empty() && ++after <= 3)
                std::fprintf(stderr, "re-reads %s: %s, %zu dumps, trial seed 0x%016" PRIX64 ", %s\n", std::string(how.name).c_str(),
                             std::string(s.name).c_str(), s.dumps, t.seed, l.wrong_after_reread.c_str());
        }
        std::printf("| %.*s | %zu | %s | %s | %s | %s | %s | %s | %s |\n", static_cast<int>(how.name.size()), how.name.data(), trials,
                    share(exact[0], trials).c_str(), share(exact[1], trials).c_str(), share(exact[2], trials).c_str(),
                    share(exact[3], trials).c_str(), share(refused, trials).c_str(), share(wrong, trials).c_str(),
                    share(after, trials).c_str());
        std::fflush(stdout);
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc >= 2 && std::string(argv[1]) == "systematic")
        return systematic_table(argc > 2 ? static_cast<std::size_t>(std::atoll(argv[2])) : 100);
    if (argc >= 2 && std::string(argv[1]) == "reread-kinds")
        return reread_kinds_table(argc > 2 ? static_cast<std::size_t>(std::atoll(argv[2])) : 100);
    if (argc >= 2 && std::string(argv[1]) == "reread")
        return reread_table(argc > 2 ? static_cast<std::size_t>(std::atoll(argv[2])) : 1000);
    if (argc >= 4 && std::string(argv[1]) == "replay-reread")
        return replay_reread(argv[2], argv[3], argc > 4 ? argv[4] : nullptr);
    if (argc >= 4 && std::string(argv[1]) == "not-exact")
        return not_exact(argv[2], argv[3], argc > 4 ? static_cast<std::size_t>(std::atoll(argv[4])) : 100);
    if (argc >= 5 && std::string(argv[1]) == "replay")
        return replay(argv[2], argv[3], argv[4], argc > 5 ? argv[5] : nullptr);
    const long long total = argc > 1 ? std::atoll(argv[1]) : 20000;
    const long long examples = argc > 2 ? std::atoll(argv[2]) : 0;
    if (argc > 3 || total <= 0 || examples < 0) {
        std::fprintf(stderr, "usage: repair_table [trials [examples]]\n       repair_table replay NAME DUMPS SEED [DIR]\n"
                             "       repair_table reread [trials]\n       repair_table systematic [trials]\n"
                             "       repair_table reread-kinds [trials]\n       repair_table replay-reread KIND SEED [DIR]\n"
                             "       repair_table not-exact NAME DUMPS [trials]\n");
        return 2;
    }
    return table(static_cast<std::size_t>(total), static_cast<std::size_t>(examples));
}
