/*
 * Finds, for a list e of 16-bit values with one per record, the cheapest ways to explain it as a
 * path of levels that starts at 0, where a record costs one if its level differs from the one
 * before (named data) and one if its level differs from e[k] (named checksum). every_explanation
 * tries every path, while every_transition finds the same kind of marks by forward and backward
 * dynamic programming; both OR into a bit set per record what each cheapest path does there, and
 * named_from turns those bits into named records. with_one_bit_spikes widens the names around
 * one-bit spikes, and to_string prints the result.
 */
#include "explanations.hpp"

#include <algorithm>
#include <limits>

namespace test {
namespace {

// What minimal explanations give a record, as bits.
enum : unsigned { nothing = 1, data = 2, checksum = 4, both = 8 };

// Step and spike give both; neither gives nothing, so a record left alone by some cheapest path
// carries the nothing bit.
unsigned items(bool step, bool spike)
{
    return step && spike ? both : step ? data : spike ? checksum : nothing;
}

// Candidate levels: the distinct values of e plus 0, where every path starts; e = {5, 0, 5} gives
// {0, 5}.
std::vector<std::uint16_t> levels_of(const std::vector<std::uint16_t>& e)
{
    std::vector<std::uint16_t> levels(e);
    levels.push_back(0);
    std::sort(levels.begin(), levels.end());
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    return levels;
}

// A record is named only if some cheapest path touches it, and certain only if every cheapest path
// does; mixed bits such as data | checksum or data | both read "data or checksum".
explained named_from(std::uint64_t faults, const std::vector<unsigned>& seen)
{
    explained x{faults, {}};
    for (std::size_t k = 0; k < seen.size(); ++k) {
        const unsigned named = seen[k] & (data | checksum | both);
        if (named == 0)
            continue;
        const std::string kind = named == data       ? "data"
                                 : named == checksum ? "checksum"
                                 : named == both     ? "data and checksum"
                                                     : "data or checksum";
        x.named.push_back({k, kind, (seen[k] & nothing) == 0});
    }
    return x;
}

}  // namespace

// Prints e.g. "2 faults: 3 data, 4 possibly checksum," with the trailing comma kept.
std::string to_string(const explained& x)
{
    std::string s = std::to_string(x.faults) + " faults:";
    for (const auto& r : x.named)
        s += " " + std::to_string(r.record) + (r.certain ? " " : " possibly ") + r.kind + ",";
    return s;
}

// Counts choice up like an odometer through all levels.size()^n paths, so it suits only short
// lists.
explained every_explanation(const std::vector<std::uint16_t>& e)
{
    const std::vector<std::uint16_t> levels = levels_of(e);
    const std::size_t n = e.size();
    std::vector<std::size_t> choice(n, 0);  // the level of each record, as an index into `levels`
    std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
    std::vector<unsigned> seen(n, 0);
    for (;;) {
        std::uint64_t cost = 0;
        std::uint16_t level = 0;
        for (std::size_t k = 0; k < n; ++k) {
            cost += (levels[choice[k]] != level) + (levels[choice[k]] != e[k]);
            level = levels[choice[k]];
        }
        // A cheaper path discards the marks gathered from costlier ones.
        if (cost < least) {
            least = cost;
            std::fill(seen.begin(), seen.end(), 0);
        }
        if (cost == least) {
            level = 0;
            for (std::size_t k = 0; k < n; ++k) {
                seen[k] |= items(levels[choice[k]] != level, levels[choice[k]] != e[k]);
                level = levels[choice[k]];
            }
        }
        std::size_t k = 0;
        while (k < n && ++choice[k] == levels.size())
            choice[k++] = 0;
        if (k == n)
            break;
    }
    return named_from(n == 0 ? 0 : least, seen);
}

explained every_transition(const std::vector<std::uint16_t>& e)
{
    const std::vector<std::uint16_t> levels = levels_of(e);
    const std::size_t n = e.size(), l = levels.size();
    // Far below the uint64 maximum, so adding a record's cost of at most two never wraps.
    const std::uint64_t unreachable = std::numeric_limits<std::uint32_t>::max();
    // ahead[k][v]: least cost of records 0 ... k-1 ending at level v (k = 0: the start, at 0).
    std::vector<std::vector<std::uint64_t>> ahead(n + 1, std::vector<std::uint64_t>(l, unreachable));
    ahead[0][static_cast<std::size_t>(std::find(levels.begin(), levels.end(), 0) - levels.begin())] = 0;
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t u = 0; u < l; ++u)
            for (std::size_t v = 0; v < l; ++v)
                ahead[k + 1][v] = std::min(ahead[k + 1][v], ahead[k][u] + (u != v) + (levels[v] != e[k]));
    // behind[k][v]: least cost of records k ... n-1 given level v before record k.
    std::vector<std::vector<std::uint64_t>> behind(n + 1, std::vector<std::uint64_t>(l, unreachable));
    std::fill(behind[n].begin(), behind[n].end(), 0);
    for (std::size_t k = n; k-- > 0;)
        for (std::size_t u = 0; u < l; ++u)
            for (std::size_t v = 0; v < l; ++v)
                behind[k][u] = std::min(behind[k][u], (u != v) + (levels[v] != e[k]) + behind[k + 1][v]);
    const std::uint64_t least = *std::min_element(ahead[n].begin(), ahead[n].end());
    std::vector<unsigned> seen(n, 0);
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t u = 0; u < l; ++u)
            for (std::size_t v = 0; v < l; ++v)
                if (ahead[k][u] + (u != v) + (levels[v] != e[k]) + behind[k + 1][v] == least)
                    seen[k] |= items(u != v, levels[v] != e[k]);
    return named_from(n == 0 ? 0 : least, seen);
}

// one_bit accepts d = 2^b or 65536 − 2^b, e.g. 0x0100 or 0xFF00.
explained with_one_bit_spikes(const std::vector<std::uint16_t>& e, explained x)
{
    const auto one_bit = [](int d) {
        for (int b = 0; b < 16; ++b)
            if (d == (1 << b) || d == 65536 - (1 << b))
                return true;
        return false;
    };
    for (std::size_t k = 0; k + 1 < e.size(); ++k) {
        const int before = k == 0 ? 0 : e[k - 1];
        // A spike: e[k] moves one bit away from the value before (0 before record 0) and e[k+1]
        // returns to it; record k may then be data or checksum, and record k+1 possibly data.
        if (e[k] == before || e[k + 1] != before || !one_bit((e[k] - before + 65536) % 65536))
            continue;
        const auto at = [&](std::uint64_t r) {
            return std::find_if(x.named.begin(), x.named.end(), [&](const named_record& n) { return n.record == r; });
        };
        if (at(k) != x.named.end())
            at(k)->kind = "data or checksum";
        if (at(k + 1) == x.named.end())
            x.named.push_back({k + 1, "data", false});
        else if (at(k + 1)->kind != "data")
            at(k + 1)->kind = "data or checksum";
        // Keeps the records in order after a push_back.
        std::sort(x.named.begin(), x.named.end(), [](const named_record& a, const named_record& b) { return a.record < b.record; });
    }
    return x;
}

}  // namespace test
