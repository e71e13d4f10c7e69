// Dumps of two images: their seeds, or the records that verify in both
// but differ, set them apart; a dump apart from most others is outvoted.
#include "repair/image_end.hpp"

namespace rom::repair::engine {
namespace {

using apart_matrix = std::array<std::array<bool, max_dumps>, max_dumps>;

// Records that verify in two dumps but differ, that make them two images
// (when they are more than those alike): a record whose damage cancels in
// its sum verifies too, and at a high rate of flips two such in a pair of
// dumps happen.
constexpr std::uint64_t min_apart = 3;

// Dumps apart from more than half the others hold another image: they are
// outvoted, and marked so, where the rest are most of the `voting` dumps and
// none of them is apart from another. Otherwise false, with the first two
// apart as not_one_image.
bool outvote_others(const apart_matrix& apart, std::size_t voting, std::size_t n, repair_result& result)
{
    std::array<bool, max_dumps> other{};
    std::size_t others = 0;
    for (std::size_t d = 0; d < n; ++d) {
        const auto count = static_cast<std::size_t>(std::count(apart[d].begin(), apart[d].begin() + static_cast<std::ptrdiff_t>(n), true));
        other[d] = 2 * count > voting - 1;
        others += other[d] ? 1 : 0;
    }
    bool rest_agree = 2 * (voting - others) > voting;
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = 0; b < n; ++b)
            rest_agree = rest_agree && !(apart[a][b] && !other[a] && !other[b]);
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = a + 1; b < n; ++b)
            if (apart[a][b] && !rest_agree) {
                result.status = outcome::not_one_image;
                result.dump_a = a;
                result.dump_b = b;
                return false;
            }
    for (std::size_t d = 0; d < n; ++d)
        result.dumps[d].another_image = result.dumps[d].another_image || other[d];
    return true;
}

}  // namespace

// Before a run: no records counted for any two dumps.
void clear_agreement()
{
    for (auto& row : shared)
        row.fill(0);
    for (auto& row : matching)
        row.fill(0);
}

// Counts, for each two dumps, the records that verify in both against
// each one's own checksum before them, and those alike among them.
void reader::count_agreement(record_at& r)
{
    if (dumps < 2)
        return;
    dump_set sound = 0;
    std::array<std::size_t, max_dumps> which{};
    for (std::size_t i = 0; i < r.count; ++i) {
        candidate& c = r.candidates[i];
        c.own_chain = !c.erased;
        for (dump_set d = c.dumps; d != 0; d &= d - 1) {
            const std::size_t dump = first_of(d);
            if (!c.erased && sub16(c.stored, last_stored[dump]) == c.sum) {
                sound |= bit(dump);
                which[dump] = i;
            } else {
                c.own_chain = false;
            }
            last_stored[dump] = c.stored;
        }
    }
    for (dump_set a = sound; a != 0; a &= a - 1)
        for (dump_set b = a & (a - 1); b != 0; b &= b - 1) {
            ++shared[first_of(a)][first_of(b)];
            // Records near each other are one record read with noise, not two images.
            const std::size_t ca = which[first_of(a)], cb = which[first_of(b)];
            matching[first_of(a)][first_of(b)] += ca == cb || near_within(r, r.candidates[ca].bytes, r.candidates[cb].bytes) ? 1 : 0;
        }
}

// Dumps whose records verify under their own, different seeds, and not
// under each other's, are of two images: a dump apart from most others
// is outvoted, where the rest are most dumps and hold one image. False,
// with the two seeds, where they are not.
bool seeds_of_one_image(std::span<const std::size_t> voting, std::span<const std::size_t> whole_records, repair_result& result)
{
    if (result.seeds_offered <= 1)
        return true;
    apart_matrix apart{};
    for (std::size_t a : voting)
        for (std::size_t b : voting) {
            const std::uint32_t sa = seed_from_header(headers[a]), sb = seed_from_header(headers[b]);
            apart[a][b] = sa != sb && sound_records(sa, a, whole_records[a]) >= 2 &&
                          sound_records(sb, b, whole_records[b]) >= 2 && sound_records(sb, a, whole_records[a]) == 0 &&
                          sound_records(sa, b, whole_records[b]) == 0;
        }
    if (outvote_others(apart, voting.size(), whole_records.size(), result))
        return true;
    result.different_seeds = true;
    result.seed_a = seed_from_header(headers[result.dump_a]);
    result.seed_b = seed_from_header(headers[result.dump_b]);
    return false;
}

// Two dumps whose records verify in both but differ, at least
// min_apart times and more often than they are alike, are of two images.
// False, with the counts of the first two, where they are not outvoted.
bool records_of_one_image(std::size_t n, repair_result& result)
{
    apart_matrix apart{};
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = a + 1; b < n; ++b) {
            const std::uint64_t differ = shared[a][b] - matching[a][b];
            apart[a][b] = apart[b][a] = differ >= min_apart && differ > matching[a][b];
        }
    if (outvote_others(apart, n, n, result))
        return true;
    result.shared = shared[result.dump_a][result.dump_b];
    result.matching = matching[result.dump_a][result.dump_b];
    return false;
}

}  // namespace rom::repair::engine
