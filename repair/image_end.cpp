// The image's end: the erased tail left out, the last record held back
// until the next shows it is the last, and a dump cut short inside a
// record.
#include "repair/image_end.hpp"

#include "scan/byte_scan.hpp"

namespace rom::repair::engine {
namespace {

const record_bytes erased_ones = [] {
    record_bytes r;
    r.fill(0xFF);
    return r;
}();
const record_bytes erased_zeros{};

// The record of an erased run at `index`, judged from `state`; returns the
// state after it.
std::uint32_t erased_record(const erased_run& run, std::uint64_t index, std::uint32_t state, record_at& r)
{
    r.index = index;
    r.state = state;
    r.count = 1;
    r.candidates[0] = {run.ones ? erased_ones.data() : erased_zeros.data(), run.holders, true, 0,
                       static_cast<std::uint16_t>(run.ones ? 0xFFFF : 0)};
    r.holders = run.holders;
    r.voters = 0;
    r.erased = true;
    r.differing_count = 0;
    r.differing_listed = true;
    vote(r);
    judge(r);
    damage::skip_block(state);
    return state;
}

// Lists where the candidates of `r` differ from the first, where they
// differ in few bytes.
void list_differing(record_at& r)
{
    r.differing_count = 0;
    r.differing_listed = true;
    if (r.count < 2)
        return;  // one record: nothing differs, and nothing to clear for it
    const std::uint8_t* first = r.candidates[0].bytes;
    std::array<std::uint16_t, max_differing> one;  // only what is written is read
    std::array<std::uint16_t, 2 * max_differing> merged;
    for (std::size_t i = 1; i < r.count && r.differing_listed; ++i) {
        const std::size_t found = scan::differing_bytes(first, r.candidates[i].bytes, record_size, one.data(), one.size());
        const std::size_t n = std::min(found, one.size());
        r.differing_listed = found <= one.size();
        const auto listed = r.differing.begin() + static_cast<std::ptrdiff_t>(r.differing_count);
        const auto size = static_cast<std::size_t>(
            std::set_union(r.differing.begin(), listed, one.begin(), one.begin() + static_cast<std::ptrdiff_t>(n), merged.begin()) -
            merged.begin());
        r.differing_listed = r.differing_listed && size <= max_differing;
        r.differing_count = std::min(size, max_differing);
        std::copy_n(merged.begin(), r.differing_count, r.differing.begin());
    }
}

}  // namespace

std::uint64_t reader::pending_count() const
{
    std::uint64_t n = 0;
    for (const erased_run& run : pending)
        n += run.count;
    return n;
}

// The record at `index` as each dump holds it (nullptr: the dump has none).
void reader::add(std::uint64_t index, std::span<const std::uint8_t* const> at, dump_set unsure)
{
    record_at& r = *arriving;
    r.index = index;
    r.state = state;
    r.count = 0;
    r.holders = r.voters = 0;
    for (std::size_t d = 0; d < at.size(); ++d) {
        if (at[d] == nullptr)
            continue;
        r.holders |= bit(d);
        std::size_t i = 0;
        while (i < r.count && std::memcmp(r.candidates[i].bytes, at[d], record_size) != 0)
            ++i;
        if (i == r.count)
            r.candidates[r.count++] = {at[d], 0, damage::is_erased(damage::record_view(at[d], record_size))};
        r.candidates[i].dumps |= bit(d);
    }
    list_differing(r);
    std::uint32_t after = state;
    bool decoded_one = false;
    for (candidate& c : std::span(r.candidates.data(), r.count)) {
        c.stored = stored_of(c.bytes);
        if (c.erased)
            continue;
        if (decoded_one && r.differing_listed && !r.candidates[0].erased) {
            c.sum = sum_within(r, c.bytes);  // the first's sum, less where it differs
            continue;
        }
        after = r.state;
        c.sum = block_sum(c.bytes, after);
        decoded_one = true;
        if (&c == &r.candidates[0] && r.differing_listed)
            for (std::size_t i = 0; i < r.differing_count && r.differing[i] < block_size; ++i)
                r.keys[i] = static_cast<std::uint8_t>(c.bytes[r.differing[i]] ^ plain[r.differing[i]]);
    }
    if (!decoded_one)  // the register steps alone
        damage::skip_block(after);
    state = after;
    int erased = 0, ones = 0;
    for (const candidate& c : r.view()) {
        if (!c.erased) {
            r.voters |= c.dumps;
            continue;
        }
        erased += count_of(c.dumps);
        std::size_t set = 0;  // bits: nearer all 0xFF than all 0x00?
        for (std::size_t i = 0; i < record_size; ++i)
            set += static_cast<std::size_t>(std::popcount(c.bytes[i]));
        ones += 2 * set >= 8 * record_size ? count_of(c.dumps) : 0;
    }
    r.erased = damage::erased_among(static_cast<std::size_t>(erased), static_cast<std::size_t>(count_of(r.holders)));
    if (r.erased) {
        count_agreement(r);
        if (pending.empty()) {
            pending_first = index;
            pending_state = r.state;
        }
        const bool more_ones = 2 * ones >= erased;
        if (!pending.empty() && pending.back().holders == r.holders && pending.back().ones == more_ones)
            ++pending.back().count;
        else
            pending.push_back({r.holders, more_ones, 1});
        return;
    }
    group(r, decide.with_header, unsure);
    vote(r);
    decide.weak_seen = decide.weak_seen || r.weak;
    judge(r);
    count_agreement(r);
    settle(arriving);
    std::swap(held, arriving);
    holding = true;
}

// Decides the held record and the pending erased ones: `next` follows them.
void reader::settle(const record_at* next)
{
    record_at* before = holding ? held : nullptr;
    std::uint64_t index = pending_first;
    std::uint32_t s = pending_state;
    record_at* slot = &pending_a;
    for (const erased_run& run : pending) {
        for (std::uint64_t i = 0; i < run.count; ++i, ++index) {
            s = erased_record(run, index, s, *slot);
            if (before != nullptr)
                decide.decide(*before, slot);
            before = slot;
            slot = slot == &pending_a ? &pending_b : &pending_a;
        }
    }
    pending.clear();
    if (before != nullptr)
        decide.decide(*before, next);
}

// Before a batch is read over the held record: its records kept aside.
void reader::carry()
{
    if (!holding)
        return;
    for (std::size_t i = 0; i < held->count; ++i) {
        candidate& c = held->candidates[i];
        record_bytes& keep = carried[first_of(c.dumps)];
        if (c.bytes != keep.data()) {
            std::memcpy(keep.data(), c.bytes, record_size);
            c.bytes = keep.data();
        }
    }
}

// At the end of the reads: the erased records pending are the erased
// tail, left out (how many are returned), and the record held is the last.
std::uint64_t reader::finish()
{
    const std::uint64_t tail = pending_count();
    pending.clear();
    if (holding)
        settle(nullptr);
    return tail;
}

// The longest dumps end inside a record with bytes that are no erased
// flash, after the last record as it was written (not a dump shifted
// or of another image): the image may go on.
void note_cut_short(std::span<const bool> trailing_erased, std::uint64_t read_records, dump_set last_agreed, bool erased_tail,
                    repair_result& result)
{
    dump_set cut = 0;
    for (std::size_t d = 0; d < trailing_erased.size(); ++d)
        if (result.dumps[d].whole_header && result.dumps[d].records == read_records && result.dumps[d].trailing > 0 &&
            !trailing_erased[d] && (read_records == 0 || (last_agreed & bit(d)) != 0))
            cut |= bit(d);
    if (cut != 0 && !erased_tail) {
        result.cut_short = true;
        ++result.unresolved;
        result.repairs.push_back({read_records, decision::unresolved, cut, true});
    }
}

}  // namespace rom::repair::engine
