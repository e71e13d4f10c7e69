#include "damage_model.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "scan/byte_scan.hpp"

// The minimal explanations are the least-cost paths through the records
// whose state is the level: at record k a path moves from level u to level v
// at the cost [u != v] (record k's data) + [E(k) != v] (its checksum).
//
// Forwards, let f(k, v) be the least cost of records 0 ... k ending at level
// v, m(k) its least value and A(k) the levels where it is reached. Then
//     f(k, v) = m(k-1) + [v not in A(k-1)] + [v != E(k)],
// so A(k) = {E(k)} and m(k) = m(k-1) when E(k) is in A(k-1) (a reset), and
// A(k) = A(k-1) + {E(k)}, m(k) = m(k-1) + 1 otherwise. From a reset on, the
// values E takes are all distinct, so A(k) is the set of E's values over a
// window back to the last reset (A(-1) = {0}). Backwards, likewise, with
// g(k, v) the least cost of records k+1 ... given level v at record k:
//     g(k, v) = mu(k) + [v not in B(k)],
// where B(k) is the set of E's values over a window from k+1 to the first
// backward reset (a record k with E(k) in B(k)), and every level for the
// last record. Inside a run of equal E every record but a run's first is a
// forward reset and every record but its last a backward one, so all the
// state that has to be kept is one bit per run: whether its last record is
// a backward reset.
//
// A path through level v at record k costs m(k-1) + mu(k) + [v not in A] +
// [v != E(k)] + [v not in B] at best (A = A(k-1), B = B(k)), and the least
// cost over all paths is known from the backward pass: so delta, the least
// of the three indicators over v, is known at each record without a search.
// Which transitions at k lie on a least-cost path then follows from whether
// E(k) is in A, in B, whether A and B meet (their common levels are counted
// as the windows move), and, for staying at level E(k) with no fault at k,
// whether f(k-1, E(k)) is m(k-1) + 1: always so after a record that was no
// forward reset, and after a reset exactly when E(k) was in A(k-2).

namespace rom::damage {
namespace {

constexpr std::size_t level_count = std::size_t{1} << 16;

// A set of levels emptied in constant time: a level is in it when its
// stamp is the current one.
struct level_set {
    std::vector<std::uint32_t> stamp = std::vector<std::uint32_t>(level_count, 0);
    std::uint32_t current = 1;

    bool has(std::uint16_t v) const { return stamp[v] == current; }
    void add(std::uint16_t v) { stamp[v] = current; }
    void remove(std::uint16_t v) { stamp[v] = 0; }
    void clear()
    {
        if (++current == 0) {
            std::fill(stamp.begin(), stamp.end(), 0);
            current = 1;
        }
    }
};

// E as runs of equal values over records 0 ... records - 1: the run of 0
// before the first change (when it holds a record), then one per change.
class runs {
public:
    runs(std::span<const error_change> changes, std::uint64_t records) : records_(records)
    {
        const auto below = std::find_if(changes.begin(), changes.end(),
                                        [&](const error_change& c) { return c.record >= records; });
        changes_ = changes.first(static_cast<std::size_t>(below - changes.begin()));
        leading_zero_ = records > 0 && (changes_.empty() || changes_.front().record > 0);
    }

    std::size_t count() const { return changes_.size() + (leading_zero_ ? 1 : 0); }
    std::uint64_t start(std::size_t i) const { return leading_zero_ ? (i == 0 ? 0 : changes_[i - 1].record) : changes_[i].record; }
    std::uint64_t end(std::size_t i) const { return i + 1 < count() ? start(i + 1) : records_; }
    std::uint16_t value(std::size_t i) const { return leading_zero_ ? (i == 0 ? 0 : changes_[i - 1].error) : changes_[i].error; }

private:
    std::span<const error_change> changes_;
    std::uint64_t records_;
    bool leading_zero_;
};

// Walks the records from a run on, one at a time.
struct cursor {
    const runs& r;
    std::vector<bool>& last_is_reset;
    std::size_t run = 0;
    std::uint64_t record = 0;

    std::uint16_t value() const { return r.value(run); }
    bool backward_reset() const { return record + 1 < r.end(run) || last_is_reset[run]; }
    void next()
    {
        if (++record == r.end(run))
            ++run;
    }
};

part kind_of(bool data, bool checksum, bool both)
{
    if (data && !checksum && !both)
        return part::data;
    if (checksum && !data && !both)
        return part::checksum;
    if (both && !data && !checksum)
        return part::data_and_checksum;
    return part::data_or_checksum;
}

}  // namespace

std::uint16_t block_sum_of(const std::uint8_t* record, std::uint32_t& state, block_span plain)
{
    std::uint32_t sum = 0;
    decode_block(block_view(record, block_size), plain, state, sum);
    return stored_checksum(sum);
}

void skip_block(std::uint32_t& state)
{
    if (step(step(state)) == state)
        return;
    for (std::size_t i = 0; i < block_size; ++i)
        state = step(state);
}

bool reads_blank(std::span<const std::uint8_t> bytes)
{
    return !bytes.empty() && (bytes[0] == 0xFF || bytes[0] == 0x00) &&
           scan::all_equal(bytes.data(), bytes.size(), bytes[0]);
}

bool looks_erased(std::span<const std::uint8_t> bytes)
{
    // The tolerance in proportion to the bytes: a few bytes of a record must
    // be constant, or any two bytes would pass.
    const std::size_t tolerance = erased_tolerance_bits * bytes.size() / record_size;
    if (reads_blank(bytes))
        return true;
    // Counted a word at a time: the counts only grow, so stopping once both
    // pass the tolerance gives the answer the whole count would.
    constexpr std::size_t word = sizeof(std::uint64_t);
    std::size_t ones = 0, zeros = 0, at = 0;
    for (; at + word <= bytes.size(); at += word) {
        std::uint64_t w = 0;
        std::memcpy(&w, bytes.data() + at, word);
        ones += static_cast<std::size_t>(std::popcount(w));
        zeros += static_cast<std::size_t>(std::popcount(~w));
        if (ones > tolerance && zeros > tolerance)
            return false;
    }
    for (; at < bytes.size(); ++at) {
        ones += static_cast<std::size_t>(std::popcount(bytes[at]));
        zeros += static_cast<std::size_t>(8 - std::popcount(bytes[at]));
    }
    return ones <= tolerance || zeros <= tolerance;
}

void add_record(record_scan& scan, record_view record, std::uint16_t block_sum)
{
    const std::uint16_t stored = load_checksum(record.subspan<block_size, checksum_size>());
    const std::uint16_t step = consistency_error(stored, scan.stored, block_sum);
    const std::uint16_t error = static_cast<std::uint16_t>(scan.error + step);
    if (error != scan.error)
        scan.changes.push_back({scan.records, error});
    scan.stored = stored;
    scan.error = error;
    ++scan.records;
    const bool erased = is_erased(record);
    if (step != 0)
        ++scan.failing;
    else if (!erased)
        ++scan.sound;
    if (!erased)
        scan.erased_from = scan.records;
}

const char* part_name(part kind)
{
    switch (kind) {
    case part::data:
        return "data";
    case part::checksum:
        return "checksum";
    case part::data_and_checksum:
        return "data and checksum";
    case part::data_or_checksum:
        break;
    }
    return "data or checksum";
}

std::uint64_t explain(std::span<const error_change> changes, std::uint64_t records,
                      const std::function<void(const listed_record&)>& list)
{
    const runs r(changes, records);
    if (r.count() == 0 || (r.count() == 1 && r.value(0) == 0))
        return 0;  // E is 0 throughout: nothing to explain
    std::uint64_t faults = 0;

    // Backwards: which runs end in a backward reset, and the least cost.
    std::vector<bool> last_is_reset(r.count());
    level_set b;
    bool every_level = true;  // B of the last record
    for (std::size_t i = r.count(); i-- > 0;) {
        const std::uint16_t x = r.value(i);
        last_is_reset[i] = every_level || b.has(x);
        if (!last_is_reset[i])
            ++faults;
        if (last_is_reset[i] || r.end(i) - r.start(i) > 1) {  // a run's other records are resets
            b.clear();
            every_level = false;
        }
        b.add(x);
    }
    const std::uint64_t mu_start = faults;  // mu(-1); the path starts at level 0
    if (!b.has(0))
        ++faults;

    // Forwards, with B's window built ahead as it is reached.
    level_set a;
    a.add(0);
    std::uint64_t m = 0;                      // m(k-1)
    std::uint64_t mu = mu_start;              // mu(k-1), then mu(k)
    std::uint64_t meet = 0;                   // levels in both A and B
    bool after_growth = false;                // record k-1 was no forward reset
    bool in_older_a = false;                  // E(k) was in A(k-2)
    cursor here{r, last_is_reset};
    cursor ahead{r, last_is_reset};           // the next record B's window has not reached
    const auto build_window = [&] {           // B(k): from record k+1 to the first backward reset
        b.clear();
        meet = 0;
        every_level = ahead.record == records;
        for (bool more = !every_level; more; ahead.next()) {
            b.add(ahead.value());
            meet += a.has(ahead.value()) ? 1 : 0;
            more = !ahead.backward_reset();
        }
    };
    build_window();  // B(-1)

    for (; here.record < records; here.next()) {
        const std::uint16_t e = here.value();
        if (here.backward_reset()) {
            build_window();
        } else {
            b.remove(e);
            meet -= a.has(e) ? 1 : 0;
            --mu;
        }

        const bool in_a = a.has(e);
        const bool in_b = every_level || b.has(e);
        const bool a_meets_b = every_level || meet > 0;
        const bool stay_costs_one = after_growth || in_older_a;  // f(k-1, e) = m + 1, for e not in A
        bool none = false, data = false, checksum = false, both = false;
        switch (faults - m - mu) {
        case 0:
            break;
        case 1:
            if (in_a) {
                none = true;
                checksum = a_meets_b;
            } else if (in_b) {
                data = true;
                checksum = a_meets_b;
                none = stay_costs_one;
            } else {
                checksum = true;
            }
            break;
        default:
            data = checksum = both = true;
            none = stay_costs_one;
        }
        if (data || checksum || both)
            list({here.record, kind_of(data, checksum, both), !none});

        if (in_a) {
            in_older_a = false;
            if (here.record + 1 < records) {
                cursor next = here;
                next.next();
                in_older_a = a.has(next.value());
            }
            a.clear();
            a.add(e);
            meet = !every_level && b.has(e) ? 1 : 0;
            after_growth = false;
        } else {
            a.add(e);
            meet += !every_level && b.has(e) ? 1 : 0;
            ++m;
            after_growth = true;
        }
    }
    return faults;
}

explanation explain(std::span<const error_change> changes, std::uint64_t records)
{
    explanation x;
    x.faults = explain(changes, records, [&](const listed_record& r) { x.listed.push_back(r); });
    return x;
}

namespace {

// E at `record`: the error of the last change at or before it, 0 before any.
std::uint16_t error_at(std::span<const error_change> changes, std::uint64_t record)
{
    const auto after = std::upper_bound(changes.begin(), changes.end(), record,
                                        [](std::uint64_t r, const error_change& c) { return r < c.record; });
    return after == changes.begin() ? 0 : std::prev(after)->error;
}

}  // namespace

bool one_bit_spike(std::span<const error_change> changes, std::uint64_t records, std::uint64_t record)
{
    if (record + 1 >= records)
        return false;
    const std::uint16_t before = record == 0 ? 0 : error_at(changes, record - 1);
    const std::uint16_t here = error_at(changes, record);
    if (here == before || error_at(changes, record + 1) != before)
        return false;
    const auto up = static_cast<std::uint16_t>(here - before);
    const auto down = static_cast<std::uint16_t>(before - here);
    return std::has_single_bit(up) || std::has_single_bit(down);
}

std::uint64_t list_damage(std::span<const error_change> changes, std::uint64_t records,
                          const std::function<void(const listed_record&)>& list)
{
    std::optional<listed_record> next;  // the record after a one-bit spike, not yet listed
    const auto list_next_before = [&](std::uint64_t record) {
        while (next && next->record < record) {
            listed_record out = *next;
            next.reset();
            if (one_bit_spike(changes, records, out.record)) {  // spikes one after another
                out.kind = part::data_or_checksum;
                next = listed_record{out.record + 1, part::data, false};
            }
            list(out);
        }
    };
    const std::uint64_t faults = explain(changes, records, [&](const listed_record& r) {
        list_next_before(r.record);
        listed_record out = r;
        if (next && next->record == r.record) {
            out.kind = r.kind == part::data ? part::data : part::data_or_checksum;
            next.reset();
        }
        if (one_bit_spike(changes, records, r.record)) {
            out.kind = part::data_or_checksum;
            next = listed_record{r.record + 1, part::data, false};
        }
        list(out);
    });
    list_next_before(records);
    return faults;
}

}  // namespace rom::damage
