// Which reads of a record are noisy copies of it and vote, and which hold
// other content there.
#include "repair/engine.hpp"

#include <utility>

namespace rom::repair::engine {

// Splits the readers of `r` (holders of no erased flash): with three or
// more, a read whose record differs from their bitwise majority in more
// than far_bits bits holds other content and does not vote, where some
// read is near that majority. The majority is that of the whole reads
// where two or more hold the record: re-reads of a region read at the
// wrong offset or of another version never outvote them. Reads of other content are grouped by
// nearness among themselves; `tied` where a group of them has as many
// reads as the voters.
// Reads in `unsure` lost some of this record's bytes where they were
// realigned: they hold other content there, whatever they look like.
void group(record_at& r, dump_set whole_reads, dump_set unsure)
{
    const dump_set forced = (r.voters & unsure) == r.voters ? 0 : r.voters & unsure;
    r.voters &= ~forced;
    group_voters(r, whole_reads);
    if (forced == 0)
        return;
    r.far |= forced;
    group_far(r, whole_reads);
}

// Groups the reads of other content by nearness among themselves: `tied`
// where a group of them weighs as much as the voters.
void group_far(record_at& r, dump_set whole_reads)
{
    const auto weigh = [&](dump_set g) { return std::pair(count_of(g), count_of(g & whole_reads)); };
    for (std::size_t i = 0; i < r.count; ++i) {
        candidate& c = r.candidates[i];
        if (c.erased || (c.dumps & r.far) == 0)
            continue;
        c.group = 0;
        for (std::size_t j = 0; j < r.count; ++j)
            if (!r.candidates[j].erased && (r.candidates[j].dumps & r.far) != 0 && near_within(r, c.bytes, r.candidates[j].bytes))
                c.group |= r.candidates[j].dumps & r.far;
        r.tied = r.tied || weigh(c.group) >= weigh(r.voters);
    }
}

void group_voters(record_at& r, dump_set whole_reads)
{
    r.far = 0;
    r.tied = false;
    for (std::size_t i = 0; i < r.count; ++i)
        r.candidates[i].group = r.candidates[i].erased ? r.candidates[i].dumps : r.voters;
    const int total = count_of(r.voters);
    if (total < 3 || r.count < 2)
        return;
    std::array<std::size_t, max_dumps> off{};  // each candidate's bits off the majority
    std::array<int, max_dumps> weight{};       // its reads, where it is no erased flash
    std::array<int, max_dumps> votes{};        // those of them whose majority it is
    const dump_set basis = count_of(r.voters & whole_reads) >= 2 ? r.voters & whole_reads : r.voters;
    for (std::size_t i = 0; i < r.count; ++i) {
        weight[i] = r.candidates[i].erased ? 0 : count_of(r.candidates[i].dumps);
        votes[i] = r.candidates[i].erased ? 0 : count_of(r.candidates[i].dumps & basis);
    }
    const int voting = count_of(basis);
    std::array<const std::uint8_t*, max_dumps> reading{};
    std::size_t readers = 0;
    for (std::size_t i = 0; i < r.count; ++i)
        if (weight[i] != 0)
            reading[readers++] = r.candidates[i].bytes;
    const std::span<const std::uint8_t* const> records(reading.data(), readers);
    each_differing(r, records, [&](std::size_t p) {
        std::uint8_t differ = 0;
        for (const std::uint8_t* record : records)
            differ |= static_cast<std::uint8_t>(record[p] ^ records[0][p]);
        for (unsigned b = 0; differ != 0 && b < 8; ++b) {
            const auto mask = static_cast<std::uint8_t>(1U << b);
            if ((differ & mask) == 0)
                continue;
            int ones = 0;
            for (std::size_t i = 0; i < r.count; ++i)
                ones += (r.candidates[i].bytes[p] & mask) != 0 ? votes[i] : 0;
            if (2 * ones == voting)
                continue;  // no majority: nobody is off it
            const bool majority = 2 * ones > voting;
            for (std::size_t i = 0; i < r.count; ++i)
                off[i] += weight[i] != 0 && ((r.candidates[i].bytes[p] & mask) != 0) != majority ? 1 : 0;
        }
        return true;
    });
    dump_set near_ones = 0;
    for (std::size_t i = 0; i < r.count; ++i)
        near_ones |= weight[i] != 0 && off[i] <= far_bits ? r.candidates[i].dumps : 0;
    if (near_ones == 0 || near_ones == r.voters)
        return;
    r.far = r.voters & ~near_ones;
    r.voters = near_ones;
    group_far(r, whole_reads);
}

}  // namespace rom::repair::engine
