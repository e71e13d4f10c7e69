// The repair engine run on simulated dumps, judged from the original alone,
// beside what a plain byte vote of the dumps would give.
#pragma once

#include "repair/repair_image.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include "dump_simulator.hpp"

namespace test::sim {

enum class verdict {
    exact,         // exit 0, and the original byte for byte
    refused,       // exit 1 or 2, and nothing wrong written as verified
    false_repair,  // exit 0 with other bytes, or a wrong record or header byte written as verified
};

// The engine run on `dumps` in memory, and the bytes it wrote.
struct repair_run {
    rom::repair::repair_result result;
    bytes written;
};
repair_run repair_in_memory(const std::vector<bytes>& dumps);
// The same, where `partial` marks the reads of some regions only.
repair_run repair_in_memory(const std::vector<bytes>& dumps, const std::vector<bool>& partial);

struct judgement {
    verdict kind = verdict::refused;
    int exit_code = 0;  // romrepair's: 0 every record verified, 1 some not, 2 anything else
    std::string outcome; // the engine's outcome in words, "not one image" with the dumps that differ
    std::string detail; // for a false repair, what differed
};

// A record or header byte written wrong as verified: the original's bytes
// it stands for, [from, to) (empty at the original's end for a record
// written past it), and what was wrong, in words.
struct wrong_region {
    std::size_t from = 0, to = 0;
    std::string detail;
};
// Every one of them in what `run` wrote, header bytes first, then records
// in order.
std::vector<wrong_region> written_wrong(const bytes& original, const repair_run& run);

// Whether the dumps held the evidence for the original's bytes [from, to):
// every bit of them read right by at least one dump at the same offset, so
// that weighing every candidate the dumps offer would have met the original.
// Only the same offset counts: a dump shifted by a lost or doubled transfer
// holds the bytes after it at other offsets, which are not looked for.
// Past the original's end (from == to == its size), a dump that ends where
// the original does holds that nothing is there.
bool held_by_some_dump(const bytes& original, const std::vector<bytes>& dumps, std::size_t from, std::size_t to);

// The first record `run` wrote wrong as verified that the dumps held the
// evidence for, in words; "" if there is none. Header bytes are left out:
// no checksum covers them, they are voted byte by byte.
std::string record_wrong_where_held(const bytes& original, const std::vector<bytes>& dumps, const repair_run& run);

// Whether a byte vote of the dumps gives the original: at every offset of
// the original, a strict majority of the dumps long enough to hold it hold
// the original's byte. The vote is given the image's length for free: what
// the dumps hold after it is never counted.
bool byte_vote_gives(const bytes& original, const std::vector<bytes>& dumps);

// Runs the engine on `dumps` in memory and judges what it wrote.
judgement judge(const bytes& original, const std::vector<bytes>& dumps);
// The same for a run already made.
judgement judge(const bytes& original, const repair_run& run);

// A trial's dumps, then reads of just what romrepair's layout names (the
// records worth reading again, and the header where a byte of it is not
// verified), as a programmer reads some regions only, gone wrong as `how`
// says, until the engine verifies everything or `rounds` re-reads are
// made. `rereads` says how many it took; `kind` is the last judgement.
struct loop_judgement {
    verdict kind = verdict::refused;
    std::size_t rereads = 0;
    std::string detail;
    // A record or header byte written wrong as verified after a re-read
    // that the dumps alone did not write wrong, in words; "" if none.
    std::string wrong_after_reread;
    std::vector<bytes> reads;  // the re-reads made, in order
};
loop_judgement judge_reread_loop(const trial& t, const reread_kind& how, std::size_t rounds);
// The same with re-reads that hold flips at `rate`.
loop_judgement judge_reread_loop(const trial& t, double rate, std::size_t rounds);

// The trials of one scenario, counted.
struct tally {
    std::size_t trials = 0, exact = 0, exit1 = 0, exit2 = 0, false_repairs = 0;
    std::size_t vote_gives = 0;           // trials where the byte vote gives the image
    std::size_t vote_gives_not_exact = 0; // ... and the engine did not
    std::size_t exit0_wrong = 0;          // trials with exit 0 and other bytes than the original
    std::size_t wrong_held = 0;           // trials with a record written wrong as verified that the dumps held
    // The first few of each, as "trial seed: what happened", to replay.
    std::vector<std::string> false_examples, vote_examples, exit0_examples, held_examples, not_exact_examples;
};

// Runs trials [first, first + count) of `s`.
tally run_trials(const scenario& s, std::size_t first, std::size_t count, std::size_t examples = 3);

}  // namespace test::sim
