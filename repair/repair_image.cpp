#include "repair_image.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "cli/input_file.hpp"
#include "damage/damage_model.hpp"

namespace rom::repair {
namespace {

constexpr std::size_t batch_records = cli::batch_blocks;
constexpr std::size_t batch_bytes = batch_records * record_size;

// Bits without a majority that one record may search: each offers two
// values, so more than this offers more than max_combinations.
constexpr std::size_t max_positions = std::bit_width(max_combinations) - 1;

// The records of each dump at the start whose consistency judges a seed.
// A seed not voted needs two of them, so that one verified by chance among
// the thousand seeds tried is not taken.
constexpr std::size_t seed_trial_records = 8;

// Combinations of the dumps' seed bytes tried at the most.
constexpr std::size_t max_seed_combinations = 256;

// Bits in which a read of a record may differ from the reads' bitwise
// majority and still be a noisy copy of it. Flips at 1e-4 put about 3 bits
// wrong in a read of a record (Poisson: more than 40 never in practice); a
// burst over 16 bytes puts up to 128. Faults that are no noise differ in
// far more: a stuck data line in about 2,000 bits, a garbage page, a
// shifted read or bytes swapped in pairs in thousands. A read further than
// this from the others is other content there: it does not vote. Two reads
// this near each other are one content read with noise.
constexpr std::size_t far_bits = 256;

// Flips by which the reads must favour a verifying record over any other
// that verifies too: two reads agreeing exactly beat a third whose two
// flips cancel (4 flips against 2).
constexpr std::size_t margin_bits = 2;

// Bits of flips one read of a record may hold: at 1e-4 about 3, and more
// than 16 about once in a million reads.
constexpr std::size_t noise_bits = 16;

// A record's bits without a clear majority open every bit its voters
// differ on, as weak cells', where they are one in this many of them or
// more: a weak cell splits five reads 3:2 in 20 of 32 reads and 4:1 in 10,
// while noise at 1e-4 differs in some 16 bits of a record and splits one
// 3:2 in about one record of 300.
constexpr std::size_t weak_share = 4;

// Reads in all that a record must be held by before one read alone, whose
// record verifies where the others hold other content, is believed: with
// two, either could be the one gone astray.
constexpr int lone_read_needs = 3;

// Bytes compared, and bits they may differ in, to tell what a read gone
// astray holds instead; and how many bytes off a shifted read may be.
constexpr std::size_t probe_from = 64, probe_bytes = 256, probe_bits = 16;
constexpr std::ptrdiff_t max_byte_shift = 3;

using record_bytes = std::array<std::uint8_t, record_size>;
using header_bytes = std::array<std::uint8_t, header_size>;

// Each dump's header and batch as read, the representative records held
// back across a batch boundary, the batch written, and blocks to decode into.
std::array<header_bytes, max_dumps> headers;
std::array<std::array<std::uint8_t, batch_bytes>, max_dumps> batches;
std::array<record_bytes, max_dumps> carried;
std::array<std::uint8_t, batch_bytes> written;
std::array<std::uint8_t, batch_records * block_size> decoded;
std::array<std::uint8_t, block_size> plain;
// For each two dumps: the records that verify in both against each one's
// own checksum before them, and how many of these are alike.
std::array<std::array<std::uint64_t, max_dumps>, max_dumps> shared;
std::array<std::array<std::uint64_t, max_dumps>, max_dumps> matching;

dump_set bit(std::size_t dump) { return dump_set{1} << dump; }

// Bits in which two records differ, counted until more than `limit`.
std::size_t distance(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit = record_size * 8)
{
    std::size_t bits = 0;
    std::size_t i = 0;
    for (; i + 8 <= record_size && bits <= limit; i += 8) {
        std::uint64_t x = 0, y = 0;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        bits += static_cast<std::size_t>(std::popcount(x ^ y));
    }
    for (; i < record_size && bits <= limit; ++i)
        bits += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(a[i] ^ b[i])));
    return bits;
}

bool near(const std::uint8_t* a, const std::uint8_t* b) { return a == b || distance(a, b, far_bits) <= far_bits; }
std::size_t first_of(dump_set dumps) { return static_cast<std::size_t>(std::countr_zero(dumps)); }
int count_of(dump_set dumps) { return std::popcount(dumps); }

std::uint16_t sub16(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint16_t>(a - b); }
std::uint16_t add16(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint16_t>(a + b); }

using damage::stored_of;

void set_stored(std::uint8_t* record, std::uint16_t value)
{
    store_checksum(value, std::span<std::uint8_t, checksum_size>(record + block_size, checksum_size));
}

// The 16-bit sum of `record`'s block descrambled from `state` into
// `plain`; `state` is left after it.
std::uint16_t block_sum(const std::uint8_t* record, std::uint32_t& state)
{
    return damage::block_sum_of(record, state, plain);
}

// One distinct record the dumps hold at an index.
struct candidate {
    const std::uint8_t* bytes;
    dump_set dumps;
    bool erased;  // erased flash: it never votes where others hold data
    std::uint16_t sum = 0;     // its block's own 16-bit sum (not for erased flash)
    std::uint16_t stored = 0;  // its checksum bytes
    dump_set group = 0;        // the dumps whose records are near this one's (itself included)
};

// A bit without a strict majority of the dumps: either value may be right.
// Flips strike bits, so a byte two dumps read differently in two bits may
// be neither dump's value.
struct open_bit {
    std::size_t at;
    std::uint8_t mask;  // the bit
    std::uint8_t key;   // the key byte there (data bytes)
};

// The record at one index: the distinct records the dumps hold, in the
// order of the first dump holding each, the bits most of them hold, and
// the scrambler's state at its start.
struct record_at {
    std::uint64_t index = 0;
    std::uint32_t state = 0;
    std::size_t count = 0;
    std::array<candidate, max_dumps> candidates;
    dump_set holders = 0;
    dump_set voters = 0;  // the holders whose record is no erased flash, near most of them
    dump_set far = 0;     // the holders whose record is no erased flash, far from the voters'
    bool tied = false;    // as many reads hold records far from the voters'
    bool erased = false;  // most holders hold erased flash
    record_bytes voted{}; // each bit as a strict majority of the voters holds it, else as the first does
    int whole = -1;       // the candidate a strict majority of the voters hold whole, which `voted` then is not copied from
    std::uint16_t voted_sum = 0, voted_stored = 0;
    std::size_t open_count = 0;  // bits of `voted` without a strict majority
    std::array<open_bit, max_positions> open{};
    bool too_open = false;       // more than max_combinations
    bool weak = false;           // a bit of four voters or more had no clear majority, a weak cell's, and few bits differ
    // No data bit is open: only the checksum bytes' may be.
    bool data_settled() const
    {
        return !too_open && std::none_of(open.begin(), open.begin() + static_cast<std::ptrdiff_t>(open_count),
                                         [](const open_bit& o) { return o.at < block_size; });
    }
    std::span<const candidate> view() const { return {candidates.data(), count}; }
    const std::uint8_t* voted_bytes() const { return whole >= 0 ? candidates[static_cast<std::size_t>(whole)].bytes : voted.data(); }
};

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
    const auto each_differing_bit = [&](auto&& visit) {
        for (std::size_t p = 0; p < record_size; ++p) {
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
                    return;
            }
        }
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

// Splits the readers of `r` (holders of no erased flash): with three or
// more, a read whose record differs from their bitwise majority in more
// than far_bits bits holds other content and does not vote, where some
// read is near that majority. The majority is that of the whole reads
// where two or more hold the record: re-reads of a region read at the
// wrong offset or of another version never outvote them. Reads of other content are grouped by
// nearness among themselves; `tied` where a group of them has as many
// reads as the voters.
void group(record_at& r, dump_set whole_reads)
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
    for (std::size_t p = 0; p < record_size; ++p) {
        std::uint8_t differ = 0;
        std::uint8_t first = 0;
        bool seen = false;
        for (std::size_t i = 0; i < r.count; ++i) {
            if (weight[i] == 0)
                continue;
            if (!seen)
                first = r.candidates[i].bytes[p];
            differ |= static_cast<std::uint8_t>(r.candidates[i].bytes[p] ^ first);
            seen = true;
        }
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
    }
    dump_set near_ones = 0;
    for (std::size_t i = 0; i < r.count; ++i)
        near_ones |= weight[i] != 0 && off[i] <= far_bits ? r.candidates[i].dumps : 0;
    if (near_ones == 0 || near_ones == r.voters)
        return;
    r.far = r.voters & ~near_ones;
    r.voters = near_ones;
    for (std::size_t i = 0; i < r.count; ++i) {
        candidate& c = r.candidates[i];
        if (weight[i] == 0 || (c.dumps & r.far) == 0)
            continue;
        c.group = 0;
        for (std::size_t j = 0; j < r.count; ++j)
            if (weight[j] != 0 && (r.candidates[j].dumps & r.far) != 0 && near(c.bytes, r.candidates[j].bytes))
                c.group |= r.candidates[j].dumps;
        const auto weigh = [&](dump_set g) { return std::pair(count_of(g), count_of(g & whole_reads)); };
        r.tied = r.tied || weigh(c.group) >= weigh(r.voters);
    }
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
    r.voted_sum = block_sum(r.voted_bytes(), state);
    if (!r.too_open)
        for (std::size_t i = 0; i < r.open_count; ++i)
            if (r.open[i].at < block_size)
                r.open[i].key = static_cast<std::uint8_t>(r.voted[r.open[i].at] ^ plain[r.open[i].at]);
}

// What value `v` at byte `p` adds to the block's sum (data bytes, with the
// key byte there) or to the stored checksum (checksum bytes).
std::uint16_t weight_of(std::size_t p, std::uint8_t v, std::uint8_t key)
{
    if (p >= block_size)
        return static_cast<std::uint16_t>(p == block_size ? v : v << 8);
    const std::uint8_t plain_byte = static_cast<std::uint8_t>(v ^ key);
    return static_cast<std::uint16_t>(p % 2 == 0 ? plain_byte : plain_byte << 8);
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

// The records `image_check` has been given, judged by the decoder's rules.
struct image_check {
    decode_position at{0};
    decode_result result = decode_success;
};

void check_header_bytes(std::span<const std::uint8_t> header, image_check& c)
{
    c.result = check_header(header);
    if (header.size() >= header_size)
        c.at.state = seed_from_header(header.first<header_size>());
}

void check_records(std::span<const std::uint8_t> records, image_check& c)
{
    for (std::size_t done = 0; c.result == decode_success && done < records.size();) {
        const std::size_t chunk = std::min(batch_bytes, records.size() - done);
        c.result = decode_records(records.subspan(done, chunk), decoded, c.at).stop;
        done += chunk;
    }
}

// The output: records gathered into a batch, written and checked a batch
// at a time.
struct sink {
    std::FILE* out;
    std::size_t used = 0;
    image_check check{};
    bool failed = false;
    int error = 0;

    void write(std::span<const std::uint8_t> bytes)
    {
        if (out != nullptr && !failed && std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
            failed = true;
            error = errno;
        }
    }
    void put(const std::uint8_t* record)
    {
        std::memcpy(written.data() + used, record, record_size);
        used += record_size;
        if (used == written.size())
            flush();
    }
    void flush()
    {
        write(std::span(written.data(), used));
        if (out != nullptr)  // what is written, judged by the decoder's own rules
            check_records(std::span(written.data(), used), check);
        used = 0;
    }
};

// Decides one record after another against the chain of true checksums.
struct decider {
    repair_result& result;
    sink& output;
    dump_set with_header;  // the dumps that hold a whole header and are read whole
    std::uint16_t chain = 0;
    bool chain_ambiguous = false;  // the next record verifies under more than one checksum the dumps hold
    bool seed_in_doubt = false;    // record 0 decodes otherwise under another seed the records verify under
    record_bytes made{};

    dump_set last_agreed = 0;  // the dumps that hold the last record as it was written
    record_bytes previous{};   // the last record written
    bool has_previous = false;
    // The dumps whose last record held was far from the one written, and
    // what each held instead.
    dump_set astray_now = 0;
    std::array<astray_kind, max_dumps> astray_as{};
    // For the record being decided: records far apart verify both, or the
    // voters' space holds more than one that verifies.
    bool contested = false, ambiguous = false;
    bool restarted = false;  // the last record did not verify: the chain goes on from a checksum a dump holds
    bool weak_seen = false;  // some record showed a weak cell

    void record(const record_at& r, decision how, dump_set dumps, const std::uint8_t* bytes, const record_at* next = nullptr)
    {
        last_agreed = 0;
        for (const candidate& c : r.view())
            if (c.bytes == bytes || std::memcmp(c.bytes, bytes, record_size) == 0)
                last_agreed |= c.dumps;
        if (how != decision::unresolved)  // who went astray is known only beside a record that verifies
            note_astray(r, bytes, next);
        std::memcpy(previous.data(), bytes, record_size);
        has_previous = true;
        chain = stored_of(bytes);
        restarted = how == decision::unresolved;
        output.put(bytes);
        ++result.records;
        switch (how) {
        case decision::agreed: ++result.agreed; return;
        case decision::taken: ++result.taken; break;
        case decision::rebuilt: ++result.rebuilt; break;
        case decision::combined: ++result.combined; break;
        case decision::unresolved: ++result.unresolved; break;
        }
        result.repairs.push_back({r.index, how, dumps});
    }

    // The dumps gone astray by a record read twice: their last record is
    // the image's last, one place late.
    dump_set behind() const
    {
        dump_set b = 0;
        for (dump_set d = astray_now; d != 0; d &= d - 1)
            b |= astray_as[first_of(d)] == astray_kind::record_behind ? bit(first_of(d)) : 0;
        return b;
    }

    // `next`: the record after `r`, or nullptr for the last record.
    void decide(const record_at& r, const record_at* next)
    {
        const dump_set reading = r.voters | r.far;  // holders of no erased flash
        if (!r.erased && reading != 0 && ((reading & ~behind()) == 0 || repeats_last(r))) {
            ++result.excess;  // no record of the image: a read one record behind holds its last
            note_astray(r, nullptr, nullptr);
            return;
        }
        contested = ambiguous = false;
        if (std::exchange(chain_ambiguous, false) || (r.index == 0 && seed_in_doubt)) {  // nothing to verify it against
            unresolved(r, next);
            return;
        }
        if (!r.erased && reading != 0 && (reading & ~astray_now) == 0) {  // only reads gone astray hold it
            unresolved(r, next);
            result.repairs.back().astray_only = true;
            return;
        }
        if (!r.erased && restarted && 2 * count_of(reading & with_header) <= count_of(with_header)) {
            // Past where most whole reads end, and after a record that did
            // not verify: a read with a record too many holds it as well.
            unresolved(r, next);
            result.repairs.back().minority = true;
            return;
        }
        if (!r.erased && !r.too_open && verify(r, next))
            return;
        if (!r.erased && !contested && !ambiguous && !r.too_open && lone(r, next))
            return;
        if (!r.erased && !contested && rebuild(r, next))
            return;
        unresolved(r, next);
        result.repairs.back().contested = contested;
    }

    // Whether `r` is the last record again, held by no majority of the whole
    // reads: a read that went one record behind, past where the others end.
    bool repeats_last(const record_at& r) const
    {
        if (!has_previous || 2 * count_of((r.voters | r.far) & with_header) > count_of(with_header))
            return false;
        return std::all_of(r.view().begin(), r.view().end(),
                           [&](const candidate& c) { return c.erased || near(c.bytes, previous.data()); });
    }

    bool verifies(const candidate& c) const { return !c.erased && sub16(c.stored, chain) == c.sum; }

    // The flips the reads that vote would need to hold `z`.
    std::size_t cost(const record_at& r, const std::uint8_t* z) const
    {
        std::size_t bits = 0;
        for (const candidate& c : r.view())
            if ((c.dumps & r.voters) != 0)
                bits += static_cast<std::size_t>(count_of(c.dumps & r.voters)) * distance(c.bytes, z);
        return bits;
    }

    // Whether reads `ours` outweigh reads `theirs` of other content that
    // verifies as well (another version): by more reads, or two whole reads
    // against re-reads only. Two reads that agree and verify are no noise.
    bool outweighs(dump_set ours, dump_set theirs) const
    {
        return count_of(ours) > count_of(theirs) || (count_of(ours & with_header) >= 2 && (theirs & with_header) == 0);
    }

    // Whether `x`, which verifies, is far more likely than every other
    // record a read holds that verifies too: by the flips the voters need,
    // for a record near theirs; by reads, for other content.
    bool unrivalled(const record_at& r, const std::uint8_t* x) const
    {
        for (const candidate& c : r.view()) {
            if (!verifies(c) || c.bytes == x || std::memcmp(c.bytes, x, record_size) == 0)
                continue;
            if ((c.dumps & r.voters) != 0 ? cost(r, c.bytes) < cost(r, x) + margin_bits : !outweighs(r.voters, c.group))
                return false;
        }
        return true;
    }

    // The records of `r`'s space that verify: true when exactly one does,
    // no other record a read holds rivals it, and it is written.
    bool verify(const record_at& r, const record_at* next)
    {
        if (r.tied && count_of((r.voters | r.far) & with_header) < lone_read_needs) {
            contested = true;  // as many reads hold other content: either could be astray
            return false;
        }
        const std::uint16_t off = sub16(sub16(r.voted_stored, chain), r.voted_sum);  // 0: verifies
        const std::uint8_t* x = nullptr;
        if (r.whole >= 0) {  // the one record most dumps hold
            if (off != 0)
                return false;
            x = r.candidates[static_cast<std::size_t>(r.whole)].bytes;
        } else {
            std::array<bool, max_positions> found{};
            const std::size_t count = solutions(r, chain, found);
            ambiguous = count > 1;
            if (count != 1)
                return false;
            std::memcpy(made.data(), r.voted_bytes(), record_size);
            for (std::size_t i = 0; i < r.open_count; ++i)
                if (found[i])
                    made[r.open[i].at] = static_cast<std::uint8_t>(made[r.open[i].at] ^ r.open[i].mask);
            x = made.data();
        }
        if (!unrivalled(r, x)) {
            contested = true;
            return false;
        }
        for (const candidate& c : r.view())
            if (!c.erased && (c.bytes == x || std::memcmp(c.bytes, x, record_size) == 0)) {
                const bool all = (c.dumps & with_header) == with_header && r.holders == c.dumps;
                record(r, all ? decision::agreed : decision::taken, c.dumps, x, next);
                return true;
            }
        record(r, decision::combined, r.voters, x, next);
        return true;
    }

    // Where the voters' space holds no record that verifies: the one record
    // a read holds that does, taken where it continues the chain alone and
    // enough reads were made to tell which went astray.
    bool lone(const record_at& r, const record_at* next)
    {
        const candidate* one = nullptr;
        for (const candidate& c : r.view())
            if (verifies(c)) {
                if (one != nullptr)
                    return false;
                one = &c;
            }
        if (one == nullptr)
            return false;
        // A few bits off the voted record, one read whose flips cancel a
        // bit the others all read wrong alike would verify: two must hold
        // it. Further off, no noise explains it, as no noise explains other
        // content: two reads of it, or enough reads to tell.
        const bool voter = (one->dumps & r.voters) != 0;
        const bool enough_reads = count_of((r.voters | r.far) & with_header) >= lone_read_needs;
        if (voter && distance(one->bytes, r.voted_bytes(), noise_bits) <= noise_bits ? count_of(one->dumps) < 2
            : voter                                                                  ? !enough_reads
                                                                                     : count_of(one->group) < 2 && !enough_reads)
            return false;
        record(r, decision::taken, one->dumps, one->bytes, next);
        return true;
    }

    // Where `bytes` (nullptr: nothing) was written for `r`: each dump whose
    // record is far from it gone astray, and what it holds instead.
    void note_astray(const record_at& r, const std::uint8_t* bytes, const record_at* next)
    {
        for (const candidate& c : r.view()) {
            if (c.erased)
                continue;
            const bool far = bytes == nullptr ? false : !near(c.bytes, bytes);
            for (dump_set d = c.dumps; d != 0; d &= d - 1) {
                const std::size_t dump = first_of(d);
                if (bytes != nullptr && !far) {
                    astray_now &= ~bit(dump);
                    continue;
                }
                const astray_kind kind = bytes == nullptr ? astray_kind::record_behind : classify(c.bytes, bytes, next);
                std::vector<astray_range>& ranges = result.dumps[dump].astray;
                if ((astray_now & bit(dump)) != 0 && !ranges.empty() && ranges.back().kind == kind && ranges.back().last + 1 == r.index)
                    ranges.back().last = r.index;
                else
                    ranges.push_back({r.index, r.index, kind});
                astray_now |= bit(dump);
                astray_as[dump] = kind;
            }
        }
    }

    // What a read holds instead of `decided`: this record shifted or
    // swapped, the next record or the last one, or other content. Judged
    // near the record's end, as the read goes on from there, then near its
    // start (a read that went astray inside this record).
    astray_kind classify(const std::uint8_t* held, const std::uint8_t* decided, const record_at* next) const
    {
        for (const std::size_t from : {block_size - probe_from - probe_bytes, probe_from}) {
            const astray_kind kind = classify_at(from, held, decided, next);
            if (kind != astray_kind::other_content)
                return kind;
        }
        return astray_kind::other_content;
    }

    astray_kind classify_at(std::size_t from, const std::uint8_t* held, const std::uint8_t* decided, const record_at* next) const
    {
        const auto alike = [&](const std::uint8_t* other, std::ptrdiff_t shift, bool swapped) {
            std::size_t bits = 0;
            for (std::size_t i = from; i < from + probe_bytes && bits <= probe_bits; ++i) {
                const std::size_t j = swapped ? i ^ 1U : static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + shift);
                bits += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(held[i] ^ other[j])));
            }
            return bits <= probe_bits;
        };
        const auto shifted = [&](const std::uint8_t* other, bool unshifted_too) {
            for (std::ptrdiff_t shift = -max_byte_shift; shift <= max_byte_shift; ++shift)
                if ((shift != 0 || unshifted_too) && alike(other, shift, false))
                    return true;
            return false;
        };
        if (alike(decided, 0, true) && !alike(decided, 0, false))
            return astray_kind::bytes_swapped;
        if (shifted(decided, false) && !alike(decided, 0, false))
            return astray_kind::bytes_shifted;
        if (next != nullptr)
            for (const candidate& c : next->view())
                if (!c.erased && shifted(c.bytes, true))
                    return astray_kind::record_ahead;
        if (has_previous && shifted(previous.data(), true))
            return astray_kind::record_behind;
        return astray_kind::other_content;
    }

    // The checksum the chain gives settled data, where the dumps hold
    // different checksum bytes and the next record verifies after it.
    // Only from the voters; and the next record must verify after it as
    // reads hold it other than those whose checksum bytes differ here, so
    // that one faulty read does not confirm itself.
    bool rebuild(const record_at& r, const record_at* next)
    {
        if (next == nullptr || !r.data_settled())
            return false;
        // The voters whose checksum bytes differ from the one rebuilt, or,
        // where none holds it, from the one most hold.
        const std::uint16_t value = add16(chain, r.voted_sum);
        dump_set differ = 0, off_value = 0, holding_value = 0;
        for (const candidate& c : r.view()) {
            const dump_set mine = c.dumps & r.voters;
            differ |= stored_of(c.bytes) != r.voted_stored ? mine : 0;
            off_value |= stored_of(c.bytes) != value ? mine : 0;
            holding_value |= stored_of(c.bytes) == value ? mine : 0;
        }
        if (differ == 0 || !confirmed_by_others(*next, value, holding_value != 0 ? off_value : differ))
            return false;
        std::memcpy(made.data(), r.voted_bytes(), record_size);
        set_stored(made.data(), value);
        record(r, decision::rebuilt, r.voters, made.data(), next);
        return true;
    }

    // Whether `next` verifies after a checksum `stored` as reads other than
    // `suspect` hold it: a record of theirs, or the voted one (or one of its
    // space) where most of its voters are theirs.
    static bool confirmed_by_others(const record_at& next, std::uint16_t stored, dump_set suspect)
    {
        if (next.erased)
            return false;
        for (const candidate& c : next.view())
            if (!c.erased && (c.dumps & next.voters & ~suspect) != 0 && sub16(c.stored, stored) == c.sum)
                return true;
        if (2 * count_of(next.voters & suspect) >= count_of(next.voters))
            return false;
        std::array<bool, max_positions> found{};
        return sub16(next.voted_stored, stored) == next.voted_sum ||
               (!next.too_open && next.open_count > 0 && solutions(next, stored, found) > 0);
    }

    // The bytes most dumps hold, with the checksum the chain goes on from.
    void unresolved(const record_at& r, const record_at* next)
    {
        std::memcpy(made.data(), r.voted_bytes(), record_size);
        std::uint16_t go_on = r.voted_stored;
        if (next != nullptr) {
            // The stored checksums the dumps hold, most held first: those of
            // reads far apart too, since which read went astray is not known.
            std::array<std::pair<int, std::uint16_t>, max_dumps> held{};
            std::size_t n = 0;
            const dump_set reading = r.voters | r.far;
            for (const candidate& c : r.view()) {
                if ((c.dumps & (reading != 0 ? reading : r.holders)) == 0)
                    continue;
                const std::uint16_t s = stored_of(c.bytes);
                std::size_t i = 0;
                while (i < n && held[i].second != s)
                    ++i;
                if (i == n)
                    held[n++] = {0, s};
                held[i].first += count_of(c.dumps);
            }
            std::stable_sort(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n),
                             [](const auto& a, const auto& b) { return a.first > b.first; });
            // The next record as most reads hold it, or as reads of other
            // content do: a read shifted by a record verifies after its own
            // checksums as well, so the chain may go on only where one does.
            const auto restarts = [&](std::uint16_t stored) {
                return next_verifies(*next, stored) ||
                       std::any_of(next->view().begin(), next->view().end(), [&](const candidate& c) {
                           return (c.dumps & next->far) != 0 && !c.erased && sub16(c.stored, stored) == c.sum;
                       });
            };
            const auto found = std::find_if(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n),
                                            [&](const auto& h) { return restarts(h.second); });
            const std::uint16_t implied = add16(chain, r.voted_sum);
            const bool one_bit_off = std::any_of(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n), [&](const auto& h) {
                return std::has_single_bit(sub16(h.second, implied)) || std::has_single_bit(sub16(implied, h.second));
            });
            chain_ambiguous = std::count_if(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n),
                                            [&](const auto& h) { return restarts(h.second); }) > 1;
            if (found != held.begin() + static_cast<std::ptrdiff_t>(n))
                go_on = found->second;
            else if (!r.erased && count_of(reading) == 1 && r.data_settled() && !one_bit_off && next_verifies(*next, implied))
                go_on = implied;
            else if (n > 0)
                go_on = held[0].second;
        }
        set_stored(made.data(), go_on);
        record(r, decision::unresolved, r.voters != 0 ? r.voters : r.holders, made.data());
    }
};

const record_bytes erased_ones = [] {
    record_bytes r;
    r.fill(0xFF);
    return r;
}();
const record_bytes erased_zeros{};

// Erased records at the end of what was read so far: the erased tail,
// unless a record that is not erased follows.
struct erased_run {
    dump_set holders;
    bool ones;  // most of them are nearer all 0xFF than all 0x00
    std::uint64_t count;
};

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
    vote(r);
    judge(r);
    damage::skip_block(state);
    return state;
}

// Reads the dumps in step and hands each record to the decider in order,
// holding back the last record that is not erased until the next one
// shows whether it is the last, and the erased ones after it until a
// record that is not erased shows they are no tail.
struct reader {
    std::size_t dumps;
    decider& decide;
    std::uint32_t state = 0;                            // at the next record to read
    std::array<std::uint16_t, max_dumps> last_stored{}; // each dump's checksum before the next record
    std::array<record_at, 2> slots{};
    record_at* held = &slots[0];  // swapped, not copied: a record_at is some kilobytes
    record_at* arriving = &slots[1];
    record_at pending_a{}, pending_b{};
    bool holding = false;
    std::vector<erased_run> pending{};
    std::uint64_t pending_first = 0;
    std::uint32_t pending_state = 0;

    std::uint64_t pending_count() const
    {
        std::uint64_t n = 0;
        for (const erased_run& run : pending)
            n += run.count;
        return n;
    }

    // The record at `index` as each dump holds it (nullptr: the dump has none).
    void add(std::uint64_t index, std::span<const std::uint8_t* const> at)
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
        std::uint32_t after = state;
        bool decoded_one = false;
        for (candidate& c : std::span(r.candidates.data(), r.count)) {
            c.stored = stored_of(c.bytes);
            if (!c.erased) {
                after = r.state;
                c.sum = block_sum(c.bytes, after);
                decoded_one = true;
            }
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
        group(r, decide.with_header);
        vote(r);
        decide.weak_seen = decide.weak_seen || r.weak;
        judge(r);
        count_agreement(r);
        settle(arriving);
        std::swap(held, arriving);
        holding = true;
    }

    // Decides the held record and the pending erased ones: `next` follows them.
    void settle(const record_at* next)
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
    void carry()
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

    // Counts, for each two dumps, the records that verify in both against
    // each one's own checksum before them, and those alike among them.
    void count_agreement(const record_at& r)
    {
        if (dumps < 2)
            return;
        dump_set sound = 0;
        std::array<std::size_t, max_dumps> which{};
        for (std::size_t i = 0; i < r.count; ++i) {
            const candidate& c = r.candidates[i];
            for (dump_set d = c.dumps; d != 0; d &= d - 1) {
                const std::size_t dump = first_of(d);
                if (!c.erased && sub16(c.stored, last_stored[dump]) == c.sum) {
                    sound |= bit(dump);
                    which[dump] = i;
                }
                last_stored[dump] = c.stored;
            }
        }
        for (dump_set a = sound; a != 0; a &= a - 1)
            for (dump_set b = a & (a - 1); b != 0; b &= b - 1) {
                ++shared[first_of(a)][first_of(b)];
                // Records near each other are one record read with noise, not two images.
                const std::size_t ca = which[first_of(a)], cb = which[first_of(b)];
                matching[first_of(a)][first_of(b)] += ca == cb || near(r.candidates[ca].bytes, r.candidates[cb].bytes) ? 1 : 0;
            }
    }
};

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

void set_seed(header_bytes& header, std::uint32_t seed)
{
    for (std::size_t i = 0; i < seed_offsets.size(); ++i)
        header[seed_offsets[i]] = static_cast<std::uint8_t>(seed >> (8 * (seed_offsets.size() - 1 - i)));
}

// The records at the start of `dump`'s first batch that are consistent
// under `seed` and no erased flash.
std::uint64_t sound_records(std::uint32_t seed, std::size_t dump, std::size_t whole_records)
{
    std::uint64_t count = 0;
    std::uint32_t state = seed;
    std::uint16_t previous = 0;
    for (std::size_t k = 0; k < whole_records && k < seed_trial_records; ++k) {
        const std::uint8_t* record = batches[dump].data() + k * record_size;
        if (damage::is_erased(damage::record_view(record, record_size))) {
            damage::skip_block(state);
        } else {
            count += sub16(stored_of(record), previous) == block_sum(record, state) ? 1 : 0;
        }
        previous = stored_of(record);
    }
    return count;
}

std::uint64_t sound_records(std::uint32_t seed, std::span<const std::size_t> whole, std::span<const std::size_t> whole_records)
{
    std::uint64_t count = 0;
    for (std::size_t d : whole)
        count += sound_records(seed, d, whole_records[d]);
    return count;
}

// The header most dumps hold, bit by bit, as their records are voted:
// flips strike bits, so a byte read 44, 54 and C4 is 44. The offsets with
// a bit no clear majority holds (taken as the earliest dump holds it); and,
// where four dumps or more show a weak cell so, every offset they differ at.
header_bytes vote_header(std::span<const std::size_t> whole, std::vector<std::size_t>& without_majority)
{
    header_bytes voted{};
    std::vector<std::size_t> differing;
    bool weak = false;
    const int total = static_cast<int>(whole.size());
    for (std::size_t p = 0; p < header_size; ++p) {
        std::uint8_t byte = headers[whole[0]][p];
        bool settled = true, differ = false;
        // A byte most dumps hold alike, the rest holding no value alike
        // that no noise explains, is that byte: damage that replaces bytes
        // gives each dump a value of its own.
        std::array<int, 256> held{};
        for (std::size_t d : whole)
            ++held[headers[d][p]];
        const auto most = std::max_element(held.begin(), held.end());
        int second = 0;
        for (auto it = held.begin(); it != held.end(); ++it)
            second = it != most ? std::max(second, *it) : second;
        if (2 * *most > total && !split(second, total)) {
            voted[p] = static_cast<std::uint8_t>(most - held.begin());
            if (*most != total)
                differing.push_back(p);
            continue;
        }
        for (unsigned b = 0; b < 8; ++b) {
            const std::uint8_t mask = static_cast<std::uint8_t>(1U << b);
            const int ones = static_cast<int>(
                std::count_if(whole.begin(), whole.end(), [&](std::size_t d) { return (headers[d][p] & mask) != 0; }));
            differ = differ || (ones != 0 && ones != total);
            if (2 * ones > total && !split(total - ones, total))
                byte = static_cast<std::uint8_t>(byte | mask);
            else if (2 * (total - ones) > total && !split(ones, total))
                byte = static_cast<std::uint8_t>(byte & ~mask);
            else
                settled = false;
        }
        voted[p] = byte;
        if (!settled)
            without_majority.push_back(p);
        if (differ)
            differing.push_back(p);
        weak = weak || (!settled && total >= 4);
    }
    if (weak) {
        without_majority = differing;
    }
    return voted;
}

// With three headers or more, those further than far_bits from the bitwise
// majority (of the whole reads', where two or more) are other content, a
// header read at the wrong offset: they do not vote, where one is near.
void drop_far_headers(std::vector<std::size_t>& voting, std::span<const dump_input> dumps, repair_result& result)
{
    if (voting.size() < 3)
        return;
    std::vector<std::size_t> basis;
    for (std::size_t d : voting)
        if (!dumps[d].partial)
            basis.push_back(d);
    if (basis.size() < 2)
        basis = voting;
    std::vector<std::size_t> off(voting.size(), 0);
    for (std::size_t p = 0; p < header_size; ++p)
        for (unsigned b = 0; b < 8; ++b) {
            const std::uint8_t mask = static_cast<std::uint8_t>(1U << b);
            const auto ones = static_cast<std::size_t>(
                std::count_if(basis.begin(), basis.end(), [&](std::size_t d) { return (headers[d][p] & mask) != 0; }));
            if (2 * ones == basis.size())
                continue;
            for (std::size_t i = 0; i < voting.size(); ++i)
                off[i] += ((headers[voting[i]][p] & mask) != 0) != (2 * ones > basis.size()) ? 1 : 0;
        }
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < voting.size(); ++i)
        if (off[i] <= far_bits)
            kept.push_back(voting[i]);
    if (kept.empty() || kept.size() == voting.size())
        return;
    for (std::size_t i = 0; i < voting.size(); ++i)
        result.dumps[voting[i]].header_far = off[i] > far_bits;
    voting = kept;
}

// Whether `dump` went astray at large: over more records than a bad page
// covers or over half its records, or shifted or swapped. Its header is no
// evidence either.
bool astray_at_large(const dump_facts& dump)
{
    constexpr std::uint64_t page_records = 2;  // a 4 KiB page touches two records at most
    std::uint64_t records = 0;
    for (const astray_range& a : dump.astray) {
        records += a.last - a.first + 1;
        if (a.kind != astray_kind::other_content)
            return true;
    }
    return records > page_records || (records > 0 && 2 * records >= dump.records);
}

// The header bytes a vote without the dumps gone astray at large does not
// give as written, and those where a header kept out of the vote as far
// differs while its dump holds records that never went astray: unverified,
// since the vote then stood between two contents.
void recheck_header(const header_bytes& written_header, std::span<const std::size_t> voting, repair_result& result)
{
    for (std::size_t d = 0; d < result.dumps.size(); ++d)
        if (result.dumps[d].header_far && result.dumps[d].astray.empty() && result.dumps[d].records > 0)
            for (std::size_t p = 0; p < header_size; ++p)
                if (headers[d][p] != written_header[p])
                    result.header_unverified.push_back(p);
    std::vector<std::size_t> trusted;
    for (std::size_t d : voting)
        if (!astray_at_large(result.dumps[d]))
            trusted.push_back(d);
    std::vector<std::size_t> unsettled;
    const header_bytes again = trusted.empty() ? header_bytes{} : vote_header(trusted, unsettled);
    for (std::size_t p = 0; p < header_size && trusted.size() < voting.size(); ++p)
        if (trusted.empty() || again[p] != written_header[p] || std::find(unsettled.begin(), unsettled.end(), p) != unsettled.end())
            result.header_unverified.push_back(p);
    std::sort(result.header_unverified.begin(), result.header_unverified.end());
    result.header_unverified.erase(std::unique(result.header_unverified.begin(), result.header_unverified.end()),
                                   result.header_unverified.end());
}

// Bits in which a voted magic may differ from "KOLV" and be the magic read
// with flips or a stuck bit, its header otherwise as good as the votes say.
// More, and the header is likely a bad page in every read.
constexpr std::size_t magic_misread_bits = 2;

// The seeds to try beside the voted one: every combination of the values
// the dumps hold at the seed bytes; with one dump, every change of one of
// its seed bytes.
std::vector<std::uint32_t> seeds_to_try(std::span<const std::size_t> whole, std::uint32_t voted)
{
    std::vector<std::uint32_t> seeds{voted};
    if (whole.size() == 1) {
        for (std::size_t i = 0; i < seed_offsets.size(); ++i)
            for (std::uint32_t v = 0; v < 256; ++v) {
                const unsigned shift = 8 * static_cast<unsigned>(seed_offsets.size() - 1 - i);
                const std::uint32_t s = (voted & ~(0xFFU << shift)) | v << shift;
                if (s != voted)
                    seeds.push_back(s);
            }
        return seeds;
    }
    std::array<std::vector<std::uint8_t>, seed_offsets.size()> values;
    std::size_t total = 1;
    for (std::size_t i = 0; i < seed_offsets.size(); ++i) {
        for (std::size_t d : whole)
            if (std::find(values[i].begin(), values[i].end(), headers[d][seed_offsets[i]]) == values[i].end())
                values[i].push_back(headers[d][seed_offsets[i]]);
        total *= values[i].size();
    }
    if (total > max_seed_combinations)
        return seeds;
    for (std::size_t c = 0; c < total; ++c) {
        header_bytes h{};
        std::size_t rest = c;
        for (std::size_t i = 0; i < seed_offsets.size(); ++i) {
            h[seed_offsets[i]] = values[i][rest % values[i].size()];
            rest /= values[i].size();
        }
        const std::uint32_t s = seed_from_header(h);
        if (std::find(seeds.begin(), seeds.end(), s) == seeds.end())
            seeds.push_back(s);
    }
    return seeds;
}

}  // namespace

bool read_again(const record_repair& repair)
{
    return repair.how == decision::unresolved || (repair.how == decision::combined && count_of(repair.dumps) == 2);
}

const char* astray_name(astray_kind kind)
{
    switch (kind) {
    case astray_kind::record_ahead: return "shifted by one record (a record lost before)";
    case astray_kind::record_behind: return "shifted by one record (a record read twice before)";
    case astray_kind::bytes_swapped: return "bytes swapped in pairs";
    case astray_kind::bytes_shifted: return "shifted by a few bytes";
    case astray_kind::other_content: break;
    }
    return "other content";
}

const char* decision_name(decision how)
{
    switch (how) {
    case decision::agreed: return "agreed";
    case decision::taken: return "taken";
    case decision::rebuilt: return "checksum rebuilt";
    case decision::combined: return "combined";
    case decision::unresolved: break;
    }
    return "unresolved";
}

repair_result repair_dumps(std::span<std::FILE* const> dumps, std::FILE* out)
{
    std::vector<dump_input> inputs;
    for (std::FILE* f : dumps)
        inputs.push_back({f});
    return repair_dumps(std::span<const dump_input>(inputs), out);
}

repair_result repair_dumps(std::span<const dump_input> dumps, std::FILE* out)
{
    repair_result result;
    result.dumps.resize(dumps.size());
    const std::size_t n = std::min(dumps.size(), max_dumps);
    for (auto& row : shared)
        row.fill(0);
    for (auto& row : matching)
        row.fill(0);

    // Each dump read up to its length.
    std::array<std::uint64_t, max_dumps> left{};
    for (std::size_t d = 0; d < n; ++d)
        left[d] = dumps[d].length;
    const auto read_batch = [&](std::size_t d, std::span<std::uint8_t> into) {
        const cli::batch_read read =
            cli::read_batch(dumps[d].stream, into.first(static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left[d]))));
        left[d] -= read.got;
        return read;
    };

    // Headers: those of erased flash in reads of some regions only were
    // not read, and do not vote.
    std::vector<std::size_t> whole, voting;
    std::array<bool, max_dumps> ended{};
    for (std::size_t d = 0; d < n; ++d) {
        const cli::batch_read read = read_batch(d, headers[d]);
        if (read.failed) {
            result.status = outcome::read_failed;
            result.failed_dump = d;
            result.error = read.error;
            return result;
        }
        result.dumps[d].whole_header = read.got == header_size;
        if (read.got == header_size)
            whole.push_back(d);
        if (read.got == header_size && !(dumps[d].partial && damage::looks_erased(headers[d]))) {
            voting.push_back(d);
        } else if (read.got == header_size) {
            result.dumps[d].header_unread = true;
        }
        else
            result.dumps[d].trailing = read.got;
        ended[d] = read.got < header_size;
    }
    if (whole.empty()) {
        result.status = outcome::no_header;
        return result;
    }
    if (voting.empty()) {
        voting = whole;
        for (std::size_t d : whole)
            result.dumps[d].header_unread = false;
    }

    // The first batch of each; bytes after the last whole record of a dump
    // that has ended: whether they are erased flash.
    std::array<std::size_t, max_dumps> got{};
    std::array<std::size_t, max_dumps> whole_records{};
    std::array<bool, max_dumps> trailing_erased{};
    const auto read_batches = [&]() {
        for (std::size_t d = 0; d < n; ++d) {
            got[d] = 0;
            if (ended[d])
                continue;
            const cli::batch_read read = read_batch(d, batches[d]);
            if (read.failed) {
                result.status = outcome::read_failed;
                result.failed_dump = d;
                result.error = read.error;
                return false;
            }
            got[d] = read.got;
            ended[d] = read.got < batch_bytes;
            result.dumps[d].records += read.got / record_size;
            result.dumps[d].trailing = read.got % record_size;
            trailing_erased[d] = damage::looks_erased(
                std::span(batches[d].data() + read.got / record_size * record_size, read.got % record_size));
        }
        for (std::size_t d = 0; d < n; ++d)
            whole_records[d] = got[d] / record_size;
        return true;
    };
    if (!read_batches())
        return result;

    // The header: each byte as a strict majority holds it. The seed: the
    // voted one, unless the records are consistent under another that the
    // dumps' seed bytes offer (with one dump, one seed byte changed).
    drop_far_headers(voting, dumps, result);
    header_bytes header = vote_header(voting, result.header_unverified);
    const auto unverified = [&](std::size_t p) {
        return std::find(result.header_unverified.begin(), result.header_unverified.end(), p) != result.header_unverified.end();
    };
    std::vector<std::uint32_t> own_seeds;
    for (std::size_t d : voting) {
        const std::uint32_t s = seed_from_header(headers[d]);
        if (std::find(own_seeds.begin(), own_seeds.end(), s) == own_seeds.end())
            own_seeds.push_back(s);
    }
    result.seeds_offered = own_seeds.size();
    const std::span<const std::size_t> counts(whole_records.data(), n);
    const std::uint32_t voted_seed = seed_from_header(header);
    const bool seed_voted = std::none_of(seed_offsets.begin(), seed_offsets.end(), unverified);
    result.seed = voted_seed;
    std::uint64_t best = sound_records(voted_seed, whole, counts);
    if (!seed_voted && best < 2)
        best = 0;  // a seed no majority holds needs two records, as any other tried
    std::vector<std::uint32_t> tied;  // other seeds the records verify under as well
    if (best == 0 || !seed_voted) {
        // One of many seeds verifies a record by chance now and then: one
        // not voted needs two. The register soon forgets some seed bits, so
        // other seeds may do as well: their bytes stay unverified.
        for (std::uint32_t s : seeds_to_try(voting, voted_seed)) {
            const std::uint64_t c = sound_records(s, whole, counts);
            if (c < 2 && !(s == voted_seed && seed_voted && c > 0))
                continue;
            if (c > best) {
                best = c;
                result.seed = s;
                tied.clear();
            } else if (c == best && s != result.seed) {
                tied.push_back(s);
            }
        }
    }
    result.seed_from_records = best > 0 && (result.seed != voted_seed || !seed_voted);

    // Dumps whose records verify under their own, different seeds, and not
    // under each other's, are of two images: a dump apart from most others
    // is outvoted, where the rest are most dumps and hold one image.
    if (own_seeds.size() > 1) {
        apart_matrix apart{};
        for (std::size_t a : voting)
            for (std::size_t b : voting) {
                const std::uint32_t sa = seed_from_header(headers[a]), sb = seed_from_header(headers[b]);
                apart[a][b] = sa != sb && sound_records(sa, a, whole_records[a]) >= 2 &&
                              sound_records(sb, b, whole_records[b]) >= 2 && sound_records(sb, a, whole_records[a]) == 0 &&
                              sound_records(sa, b, whole_records[b]) == 0;
            }
        if (!outvote_others(apart, voting.size(), n, result)) {
            result.different_seeds = true;
            result.seed_a = seed_from_header(headers[result.dump_a]);
            result.seed_b = seed_from_header(headers[result.dump_b]);
            return result;
        }
    }

    set_seed(header, result.seed);
    if (best > 0) {
        // The records prove an image, whose magic is known, and the seed
        // they verify under.
        const auto seed_byte = [](std::size_t p) {
            return std::find(seed_offsets.begin(), seed_offsets.end(), p) != seed_offsets.end();
        };
        std::erase_if(result.header_unverified,
                      [&](std::size_t p) { return p < magic.size() || (result.seed_from_records && seed_byte(p)); });
        for (std::uint32_t other : tied)
            for (std::size_t i = 0; i < seed_offsets.size(); ++i) {
                const unsigned shift = 8 * static_cast<unsigned>(seed_offsets.size() - 1 - i);
                if ((other >> shift & 0xFFU) != (result.seed >> shift & 0xFFU) && !unverified(seed_offsets[i]))
                    result.header_unverified.push_back(seed_offsets[i]);
            }
        std::sort(result.header_unverified.begin(), result.header_unverified.end());
        if (!has_magic(header)) {
            // Most dumps read the magic wrong. A bit or two, in two dumps or
            // more: restored, and the bytes the dumps agree on stay
            // verified. More, or one dump: the rest of their header is no
            // better evidence (a bad page over it in every read).
            std::size_t off = 0;
            for (std::size_t p = 0; p < magic.size(); ++p)
                off += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(header[p] ^ magic[p])));
            result.magic_restored = true;
            std::copy(magic.begin(), magic.end(), header.begin());
            if (off > magic_misread_bits || voting.size() < 2) {  // a read alone has no agreement to keep
                result.header_unverified.resize(header_size - magic.size());
                for (std::size_t p = magic.size(); p < header_size; ++p)
                    result.header_unverified[p - magic.size()] = p;
            }
        }
    }
    result.magic_ok = has_magic(header);
    if (!result.magic_ok) {  // no image shows: nothing of the header is verified
        result.header_unverified.resize(header_size);
        for (std::size_t p = 0; p < header_size; ++p)
            result.header_unverified[p] = p;
    }
    for (std::size_t d : voting) {
        result.dumps[d].header_agrees = headers[d] == header;
        result.dumps[d].seed_agrees = seed_from_header(headers[d]) == result.seed;
    }

    sink output{out};
    output.write(header);
    check_header_bytes(header, output.check);
    dump_set with_header = 0;
    for (std::size_t d : whole)
        with_header |= dumps[d].partial ? 0 : bit(d);
    decider decide{result, output, with_header};
    decide.seed_in_doubt = std::any_of(tied.begin(), tied.end(), [&](std::uint32_t other) {
        std::uint32_t a = result.seed, b = other;
        for (std::size_t i = 0; i < block_size; ++i, a = step(a), b = step(b))
            if (key_byte(a) != key_byte(b))
                return true;
        return false;
    });
    reader feed{n, decide};
    feed.state = result.seed;

    std::array<const std::uint8_t*, max_dumps> at{};
    std::uint64_t read_records = 0;
    for (std::uint64_t base = 0;; base += batch_records) {
        // Records past every dump read whole are no part of the image: a
        // partial read longer than they are holds nothing there.
        std::size_t most = 0, most_partial = 0;
        for (std::size_t d = 0; d < n; ++d)
            (dumps[d].partial ? most_partial : most) = std::max(dumps[d].partial ? most_partial : most, whole_records[d]);
        if (std::all_of(dumps.begin(), dumps.begin() + static_cast<std::ptrdiff_t>(n), [](const dump_input& d) { return d.partial; }))
            most = most_partial;
        for (std::size_t k = 0; k < most; ++k) {
            for (std::size_t d = 0; d < n; ++d) {
                at[d] = k < whole_records[d] ? batches[d].data() + k * record_size : nullptr;
                // A region a partial read left out holds nothing.
                if (at[d] != nullptr && dumps[d].partial && damage::is_erased(damage::record_view(at[d], record_size)))
                    at[d] = nullptr;
            }
            if (std::all_of(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(n), [](const std::uint8_t* a) { return a == nullptr; }))
                break;  // only partial reads go on, with nothing read: the end
            feed.add(base + k, std::span(at.data(), n));
            read_records = base + k + 1;
        }
        if (std::all_of(ended.begin(), ended.begin() + static_cast<std::ptrdiff_t>(n), [](bool e) { return e; }))
            break;
        feed.carry();
        if (!read_batches())
            return result;
    }
    result.erased = feed.pending_count();
    const bool erased_tail = !feed.pending.empty();
    feed.pending.clear();
    if (feed.holding)
        feed.settle(nullptr);
    output.flush();

    // The longest dumps end inside a record with bytes that are no erased
    // flash, after the last record as it was written (not a dump shifted
    // or of another image): the image may go on.
    dump_set cut = 0;
    for (std::size_t d = 0; d < n; ++d)
        if (result.dumps[d].whole_header && result.dumps[d].records == read_records && result.dumps[d].trailing > 0 &&
            !trailing_erased[d] && (read_records == 0 || (decide.last_agreed & bit(d)) != 0))
            cut |= bit(d);
    if (cut != 0 && !erased_tail) {
        result.cut_short = true;
        ++result.unresolved;
        result.repairs.push_back({read_records, decision::unresolved, cut, true});
    }

    // Two dumps whose records verify in both but differ, at least
    // min_apart times and more often than they are alike, are of two images.
    apart_matrix apart{};
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = a + 1; b < n; ++b) {
            const std::uint64_t differ = shared[a][b] - matching[a][b];
            apart[a][b] = apart[b][a] = differ >= min_apart && differ > matching[a][b];
        }
    if (!outvote_others(apart, n, n, result)) {
        result.shared = shared[result.dump_a][result.dump_b];
        result.matching = matching[result.dump_a][result.dump_b];
        return result;
    }
    recheck_header(header, voting, result);
    if (decide.weak_seen)  // weak cells read any way: a header bit the dumps differ on may be one
        for (std::size_t p = 0; p < header_size; ++p)
            if (std::any_of(voting.begin(), voting.end(), [&](std::size_t d) { return headers[d][p] != header[p]; }) &&
                std::find(result.header_unverified.begin(), result.header_unverified.end(), p) == result.header_unverified.end())
                result.header_unverified.insert(std::upper_bound(result.header_unverified.begin(), result.header_unverified.end(), p), p);
    result.decoder_result = output.check.result;
    if (output.failed) {
        result.status = outcome::write_failed;
        result.error = output.error;
    } else if (result.unresolved > 0 || !result.magic_ok || !result.header_unverified.empty()) {
        result.status = outcome::unrecovered;
    }
    return result;
}

decode_result check_image(std::FILE* image)
{
    header_bytes header{};
    const cli::batch_read head = cli::read_batch(image, header);
    if (head.failed)
        return decode_data_failed;
    image_check check;
    check_header_bytes(std::span(header.data(), head.got), check);
    while (check.result == decode_success) {
        const cli::batch_read read = cli::read_batch(image, written);
        if (read.failed)
            return decode_data_failed;
        if (read.got == 0)
            break;
        check_records(std::span(written.data(), read.got), check);
    }
    return check.result;
}

}  // namespace rom::repair
