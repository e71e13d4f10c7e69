// The record the voters hold: each bit as a clear majority holds it, the
// bits a weak cell or noise leaves open, and the records of that space
// that verify.
#include "repair/engine.hpp"

namespace rom::repair::engine {
namespace {

// A record's bits without a clear majority open every bit its voters
// differ on, as weak cells', where they are one in this many of them or
// more: a weak cell splits five reads 3:2 in 20 of 32 reads and 4:1 in 10,
// while noise at 1e-4 differs in some 16 bits of a record and splits one
// 3:2 in about one record of 300.
constexpr std::size_t weak_share = 4;

}  // namespace

// Whether `minority` reads of `total` against the rest is no noise: flips
// almost never strike one bit in two reads, but a weak cell reads either
// way, and splits five reads 3:2.
bool split(int minority, int total) { return minority >= 2 && 5 * minority >= 2 * total; }

// The bits a strict majority of `r`'s voters (all holders, where none
// votes) agree on, but for bits the voters split on, the others as the
// first voter holds them, and the bits left open.
void vote(record_at& r)
{
    r.open_count = 0;
    r.weak = false;
    r.too_open = false;
    std::array<const candidate*, max_dumps> v{};
    std::array<int, max_dumps> weight{};
    std::size_t n = 0;
    const dump_set voters = r.voters != 0 ? r.voters : r.holders;
    for (const candidate& c : r.view())
        if ((c.dumps & voters) != 0) {
            weight[n] = count_of(c.dumps & voters);
            v[n++] = &c;
        }
    const int total = count_of(voters);
    r.whole = -1;
    for (std::size_t i = 0; i < r.count; ++i) {  // most often: one record most dumps hold
        const int holding = count_of(r.candidates[i].dumps & voters);
        if (2 * holding > total && !split(total - holding, total)) {
            r.whole = static_cast<int>(i);
            return;
        }
    }
    // A bit without a clear majority among four reads or more is a weak
    // cell's, which noise hardly makes: in such a record a 3:1 or 4:1 bit
    // may be one too, and every bit the reads differ on is open, where
    // such bits are a good share of them (see weak_share). Otherwise only
    // the split bits are.
    const auto settled = [&](int ones) {
        return (2 * ones > total && !split(total - ones, total)) || (2 * (total - ones) > total && !split(ones, total));
    };
    std::array<const std::uint8_t*, max_dumps> voting{};
    for (std::size_t i = 0; i < n; ++i)
        voting[i] = v[i]->bytes;
    const std::span<const std::uint8_t* const> records(voting.data(), n);
    const auto each_differing_bit = [&](auto&& visit) {
        each_differing(r, records, [&](std::size_t p) {
            const std::uint8_t first = v[0]->bytes[p];
            std::uint8_t differ = 0;
            for (std::size_t i = 1; i < n; ++i)
                differ |= static_cast<std::uint8_t>(v[i]->bytes[p] ^ first);
            for (std::uint8_t mask = 1; differ != 0; mask = static_cast<std::uint8_t>(mask << 1)) {
                if ((differ & mask) == 0)
                    continue;
                differ = static_cast<std::uint8_t>(differ & ~mask);
                int ones = 0;
                for (std::size_t i = 0; i < n; ++i)
                    ones += (v[i]->bytes[p] & mask) != 0 ? weight[i] : 0;
                if (!visit(p, mask, ones))
                    return false;
            }
            return true;
        });
    };
    std::size_t differing = 0, unsettled = 0;
    if (total >= 4)
        each_differing_bit([&](std::size_t, std::uint8_t, int ones) {
            unsettled += settled(ones) ? 0 : 1;
            return ++differing <= max_positions;
        });
    const bool open_all = unsettled > 0 && differing <= max_positions && weak_share * unsettled >= differing;
    r.weak = open_all;
    std::memcpy(r.voted.data(), v[0]->bytes, record_size);
    each_differing_bit([&](std::size_t p, std::uint8_t mask, int ones) {
        if (!open_all && settled(ones))
            r.voted[p] = static_cast<std::uint8_t>(2 * ones > total ? r.voted[p] | mask : r.voted[p] & ~mask);
        else if (r.open_count >= max_positions)
            r.too_open = true;
        else
            r.open[r.open_count++] = {p, mask, 0};
        return true;
    });
}

// Judges the voted record: its sum and stored checksum, and the key byte at
// each open data byte.
void judge(record_at& r)
{
    std::uint32_t state = r.state;
    r.voted_stored = stored_of(r.voted_bytes());
    if (r.whole >= 0 && !r.candidates[static_cast<std::size_t>(r.whole)].erased) {
        r.voted_sum = r.candidates[static_cast<std::size_t>(r.whole)].sum;
        return;
    }
    if (r.differing_listed && !r.candidates[0].erased) {
        // Open bits lie where the candidates differ: the key is known there.
        r.voted_sum = sum_within(r, r.voted_bytes());
        for (std::size_t i = 0, j = 0; !r.too_open && i < r.open_count; ++i) {
            while (r.differing[j] != r.open[i].at)
                ++j;
            r.open[i].key = r.keys[j];
        }
        return;
    }
    r.voted_sum = block_sum(r.voted_bytes(), state);
    if (!r.too_open)
        for (std::size_t i = 0; i < r.open_count; ++i)
            if (r.open[i].at < block_size)
                r.open[i].key = static_cast<std::uint8_t>(r.voted[r.open[i].at] ^ plain[r.open[i].at]);
}

// How many records of `r`'s space verify after a record whose checksum is
// `before`: 0, 1 (which open bits it turns over in `found`) or 2 for more.
// The space must not be too open.
std::size_t solutions(const record_at& r, std::uint16_t before, std::array<bool, max_positions>& found)
{
    const std::uint16_t off = sub16(sub16(r.voted_stored, before), r.voted_sum);  // 0: verifies
    std::array<std::uint16_t, max_positions> effect{};  // of turning each open bit over
    for (std::size_t i = 0; i < r.open_count; ++i) {
        const open_bit& o = r.open[i];
        const std::uint16_t base = weight_of(o.at, r.voted[o.at], o.key);
        const std::uint16_t w = weight_of(o.at, static_cast<std::uint8_t>(r.voted[o.at] ^ o.mask), o.key);
        effect[i] = o.at < block_size ? sub16(base, w) : sub16(w, base);  // a larger sum lowers `off`
    }
    std::array<bool, max_positions> choice{};
    std::size_t count = 0;
    const auto search = [&](auto& self, std::size_t i, std::uint16_t sum) -> void {
        if (count > 1)
            return;
        if (i == r.open_count) {
            if (sum == 0 && count++ == 0)
                found = choice;
            return;
        }
        choice[i] = false;
        self(self, i + 1, sum);
        choice[i] = true;
        self(self, i + 1, add16(sum, effect[i]));
    };
    search(search, 0, off);
    return count;
}

// Whether a record `next` may be verifies after a record whose checksum is
// `stored`: the record most dumps hold, one of its space, or, where that is
// too large to search, one a dump holds.
bool next_verifies(const record_at& next, std::uint16_t stored)
{
    if (next.erased)
        return false;
    if (sub16(next.voted_stored, stored) == next.voted_sum)  // the record most dumps hold
        return true;
    std::array<bool, max_positions> found{};
    if (!next.too_open && next.open_count > 0)  // or any other it may be
        return solutions(next, stored, found) > 0;
    return std::any_of(next.view().begin(), next.view().end(),
                       [&](const candidate& c) { return !c.erased && sub16(c.stored, stored) == c.sum; });
}

}  // namespace rom::repair::engine
