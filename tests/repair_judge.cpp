/*
 * Runs the repair engine on in-memory dumps and judges what it wrote against the original image
 * alone. repair_in_memory turns each dump into a read stream, calls repair_dumps and keeps the
 * bytes written. written_wrong walks the header bytes, then each record, and reports every one
 * that differs from the original and was not left unverified or unresolved. judge turns that list
 * and the engine's status into a verdict. judge_reread_loop repeats runs with partial re-reads
 * appended, and run_trials counts the verdicts of a scenario beside a plain byte vote and a check
 * of whether the dumps held the evidence.
 */
#include "repair_judge.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "memory_streams.hpp"
#include "repair/repair_image.hpp"

namespace test::sim {
namespace {



// The engine's status in words; for not_one_image it also names the two dumps and how many of
// their shared records matched.
std::string outcome_of(const rom::repair::repair_result& r)
{
    using rom::repair::outcome;
    switch (r.status) {
    case outcome::repaired: return "repaired";
    case outcome::unrecovered: return "unrecovered";
    case outcome::not_one_image:
        return "not one image: dumps " + std::to_string(r.dump_a) + " and " + std::to_string(r.dump_b) + " alike in " +
               std::to_string(r.matching) + " of " + std::to_string(r.shared) + " records";
    case outcome::no_header: return "no header";
    case outcome::read_failed: return "read failed";
    case outcome::write_failed: return "write failed";
    }
    // Reached only for a status value that no case above names.
    return "?";
}

// Repaired gives 0 and unrecovered gives 1; every other outcome, from not_one_image to
// write_failed, falls to 2.
int exit_code_of(rom::repair::outcome o)
{
    switch (o) {
    case rom::repair::outcome::repaired: return 0;
    case rom::repair::outcome::unrecovered: return 1;
    default: return 2;
    }
}

std::string hex(std::uint8_t b)
{
    // "0x" plus two hex digits and the terminator need five chars, so eight leaves room.
    char s[8];
    std::snprintf(s, sizeof s, "0x%02X", b);
    return s;
}

// The set is a bit mask with bit i marking dump i, so a set of 0b101 gives "{0,2}".
std::string dump_list(rom::repair::dump_set set)
{
    std::string s;
    for (std::size_t i = 0; i < rom::repair::max_dumps; ++i)
        if (set >> i & 1U) {
            if (!s.empty())
                s += ',';
            s += std::to_string(i);
        }
    return "{" + s + "}";
}

}  // namespace

std::vector<wrong_region> written_wrong(const bytes& original, const repair_run& run)
{
    const bytes& written = run.written;
    const rom::repair::repair_result& r = run.result;
    std::vector<wrong_region> wrong;
    // Header bytes are compared only when a whole header was written; a byte the engine listed as
    // unverified may differ without being wrong.
    if (written.size() >= header_bytes)
        for (std::size_t p = 0; p < header_bytes; ++p)
            if (written[p] != original[p] &&
                std::find(r.header_unverified.begin(), r.header_unverified.end(), p) == r.header_unverified.end())
                wrong.push_back({p, p + 1,
                                 "header byte " + std::to_string(p) + " written as " + hex(written[p]) + " instead of " + hex(original[p]) +
                                     ", not listed unverified"});
    // Records missing from the repairs list were taken with no decision, so they are described as
    // agreed by all dumps.
    std::map<std::uint64_t, const rom::repair::record_repair*> decided;
    for (const auto& repair : r.repairs)
        decided[repair.record] = &repair;
    // Whole records of the original only: a trailing partial record is not counted, since the
    // division truncates.
    const std::size_t records = (original.size() - header_bytes) / record_bytes;
    for (std::size_t k = 0, at = header_bytes; at < written.size(); ++k, at += record_bytes) {
        const auto d = decided.find(k);
        // An unresolved record is not written as verified, so it is never reported, whatever its
        // bytes.
        if (d != decided.end() && d->second->how == rom::repair::decision::unresolved)
            continue;
        const std::string how = d == decided.end() ? "agreed by all dumps"
                                                   : std::string(rom::repair::decision_name(d->second->how)) + " from dumps " +
                                                         dump_list(d->second->dumps);
        // A record past the original has no bytes of the original to stand for, so its region is
        // empty at the original's end.
        if (k >= records) {
            wrong.push_back({original.size(), original.size(),
                             "record " + std::to_string(k) + " written past the original's " + std::to_string(records) + " records (" +
                                 how + ")"});
            continue;
        }
        // The last record written may be cut short, so only its written bytes are compared, while
        // the region still spans the whole record.
        const std::size_t n = std::min(record_bytes, written.size() - at);
        for (std::size_t i = 0; i < n; ++i)
            if (written[at + i] != original[at + i]) {
                wrong.push_back({at, at + record_bytes,
                                 "record " + std::to_string(k) + " differs from the original at byte " + std::to_string(i) +
                                     (n < record_bytes ? " (written in part)" : "") + " (" + how + ")"});
                // One entry per record: the first differing byte names it.
                break;
            }
    }
    return wrong;
}

bool held_by_some_dump(const bytes& original, const std::vector<bytes>& dumps, std::size_t from, std::size_t to)
{
    // Past the end, the evidence is a dump that stops exactly where the original does.
    if (from >= original.size())
        return std::any_of(dumps.begin(), dumps.end(), [&](const bytes& d) { return d.size() == original.size(); });
    for (std::size_t p = from; p < to; ++p) {
        unsigned right = 0;  // the bits of p some dump reads as the original holds them
        for (const bytes& d : dumps)
            if (p < d.size())
                right |= ~(d[p] ^ original[p]) & 0xFFU;
        if (right != 0xFFU)
            return false;
    }
    return true;
}

std::string record_wrong_where_held(const bytes& original, const std::vector<bytes>& dumps, const repair_run& run)
{
    for (const wrong_region& w : written_wrong(original, run))
        if (w.from >= header_bytes && held_by_some_dump(original, dumps, w.from, w.to))
            return w.detail;
    return "";
}

bool byte_vote_gives(const bytes& original, const std::vector<bytes>& dumps)
{
    // Offsets no dump holds have no majority.
    std::size_t longest = 0;
    for (const bytes& d : dumps)
        longest = std::max(longest, d.size());
    // If no dump reaches the original's end, the last offsets have no voters at all.
    if (longest < original.size())
        return false;
    // Elsewhere only the offsets where some dump differs can lack one:
    // found a page at a time.
    constexpr std::size_t page = 4096;
    for (std::size_t from = 0; from < original.size(); from += page) {
        const std::size_t to = std::min(original.size(), from + page);
        bool alike = true;
        for (const bytes& d : dumps)
            alike = alike && (d.size() <= from || (d.size() >= to && std::memcmp(d.data() + from, original.data() + from, to - from) == 0));
        if (alike)
            continue;
        for (std::size_t p = from; p < to; ++p) {
            std::size_t holding = 0, right = 0;
            for (const bytes& d : dumps)
                if (p < d.size()) {
                    ++holding;
                    right += d[p] == original[p];
                }
            // A strict majority of the dumps holding p: 2 right of 4 fails because 4 <= 4, while 3
            // of 4 and 1 of 1 pass.
            if (2 * right <= holding)
                return false;
        }
    }
    return true;
}

repair_run repair_in_memory(const std::vector<bytes>& dumps)
{
    // Every dump counts as a whole read.
    return repair_in_memory(dumps, std::vector<bool>(dumps.size(), false));
}

repair_run repair_in_memory(const std::vector<bytes>& dumps, const std::vector<bool>& partial)
{
    std::vector<rom::repair::dump_input> inputs;
    for (std::size_t i = 0; i < dumps.size(); ++i)
        inputs.push_back({reading(dumps[i]), UINT64_MAX, partial[i]});
    writing out;
    repair_run run{rom::repair::repair_dumps(std::span<const rom::repair::dump_input>(inputs), out.get()), {}};
    // The input streams are closed here, once the engine has returned.
    for (const auto& in : inputs)
        std::fclose(in.stream);
    run.written = out.take();
    return run;
}

judgement judge(const bytes& original, const std::vector<bytes>& dumps)
{
    return judge(original, repair_in_memory(dumps));
}

judgement judge(const bytes& original, const repair_run& run)
{
    const rom::repair::repair_result& r = run.result;
    const bytes& written = run.written;

    judgement j;
    j.exit_code = exit_code_of(r.status);
    j.outcome = outcome_of(r);
    const std::vector<wrong_region> wrong = written_wrong(original, run);
    j.detail = wrong.empty() ? "" : wrong.front().detail;
    // Exit 0 with no wrong region can still differ, for example when fewer records are written
    // than the original has. The min keeps the count at zero when less than a header was written.
    if (j.exit_code == 0 && j.detail.empty() && written != original) {
        const std::size_t whole = (written.size() - std::min(written.size(), header_bytes)) / record_bytes;
        j.detail = "exit 0 with " + std::to_string(written.size()) + " bytes (" + std::to_string(whole) + " records) written of " +
                   std::to_string(original.size());
    }
    // Any wrong region makes a false repair, even under exit 1 or 2, since it was written as
    // verified.
    if (!j.detail.empty()) {
        j.kind = verdict::false_repair;
        j.detail = "exit " + std::to_string(j.exit_code) + " (" + j.outcome + "): " + j.detail;
    } else {
        j.kind = j.exit_code == 0 ? verdict::exact : verdict::refused;
    }
    return j;
}

loop_judgement judge_reread_loop(const trial& t, const reread_kind& how, std::size_t rounds)
{
    std::vector<bytes> dumps = t.dumps;
    std::vector<bool> partial(dumps.size(), false);
    std::vector<std::size_t> wrong_alone;  // where the dumps alone wrote something wrong as verified
    loop_judgement l;
    for (;;) {
        // Each round runs the engine again on every dump so far, the re-reads included.
        const repair_run run = repair_in_memory(dumps, partial);
        const judgement j = judge(t.original, run);
        l.kind = j.kind;
        l.detail = j.detail;
        for (const wrong_region& w : written_wrong(t.original, run)) {
            // Regions wrong in the first round come from the dumps alone; later rounds report only
            // the first wrong region at an offset not seen then.
            if (l.rereads == 0)
                wrong_alone.push_back(w.from);
            else if (l.wrong_after_reread.empty() && std::find(wrong_alone.begin(), wrong_alone.end(), w.from) == wrong_alone.end())
                l.wrong_after_reread = "after " + std::to_string(l.rereads) + " re-reads: " + w.detail;
        }
        // The loop stops on exit 0 or 2, since only unresolved records invite a re-read, and stops
        // once `rounds` re-reads are spent.
        if (j.exit_code != 1 || l.rereads == rounds)
            return l;
        std::vector<std::uint64_t> lost;
        for (const auto& repair : run.result.repairs)
            if (rom::repair::read_again(repair) && repair.record < t.records)
                lost.push_back(repair.record);
        // The header is read again when any byte of it is unverified or the magic did not check.
        const bool header = !run.result.header_unverified.empty() || !run.result.magic_ok;
        if (lost.empty() && !header)
            return l;  // nothing a re-read could mend (the dumps end inside a record)
        ++l.rereads;
        dumps.push_back(reread(t, how, lost, header, l.rereads));
        // Each re-read is marked partial, as it holds only the regions asked for.
        partial.push_back(true);
        l.reads.push_back(dumps.back());
    }
}

loop_judgement judge_reread_loop(const trial& t, double rate, std::size_t rounds)
{
    // Re-reads named "flips", noisy at `rate`.
    return judge_reread_loop(t, {"flips", reread_trouble::noisy, rate}, rounds);
}

tally run_trials(const scenario& s, std::size_t first, std::size_t count, std::size_t examples)
{
    tally t;
    // Each example list keeps at most `examples` entries, the earliest trials first.
    const auto keep = [examples](std::vector<std::string>& list, const std::string& what) {
        if (list.size() < examples)
            list.push_back(what);
    };
    for (std::size_t n = first; n < first + count; ++n) {
        // Each trial number gives its own seed, so a listed seed replays that trial alone.
        const std::uint64_t seed = trial_seed(s, n);
        const trial tr = simulate(s, seed);
        const repair_run run = repair_in_memory(tr.dumps);
        const judgement j = judge(tr.original, run);
        const bool vote = byte_vote_gives(tr.original, tr.dumps);
        const std::string held = record_wrong_where_held(tr.original, tr.dumps, run);
        // Exit 0 and false_repair together mean the engine reported success while other bytes were
        // written.
        const bool exit0_wrong = j.exit_code == 0 && j.kind == verdict::false_repair;
        ++t.trials;
        t.exact += j.kind == verdict::exact;
        t.false_repairs += j.kind == verdict::false_repair;
        // Refusals are split by exit code: 1 for unresolved records, 2 for any other outcome.
        t.exit1 += j.kind == verdict::refused && j.exit_code == 1;
        t.exit2 += j.kind == verdict::refused && j.exit_code == 2;
        t.vote_gives += vote;
        t.exit0_wrong += exit0_wrong;
        t.wrong_held += !held.empty();
        char id[40];
        std::snprintf(id, sizeof id, "trial seed 0x%016llX", static_cast<unsigned long long>(seed));
        const std::string about = std::string(id) + " (" + std::to_string(tr.records) + " records; " + tr.damage + ")";
        const std::string what = j.detail.empty() ? "exit " + std::to_string(j.exit_code) + " (" + j.outcome + ")" : j.detail;
        if (j.kind == verdict::false_repair)
            keep(t.false_examples, about + ": " + j.detail);
        // The byte vote would have given the original, yet the engine did not give it exactly.
        if (vote && j.kind != verdict::exact) {
            ++t.vote_gives_not_exact;
            keep(t.vote_examples, about + ": " + what);
        }
        if (exit0_wrong)
            keep(t.exit0_examples, about + ": " + j.detail);
        if (!held.empty())
            keep(t.held_examples, about + ": " + held);
        if (j.kind != verdict::exact)
            keep(t.not_exact_examples, about + ": " + what);
    }
    return t;
}

}  // namespace test::sim
