// romrepair's engine inside: the named limits of its rules, the record
// at one index as the dumps hold it, and the run's buffers, shared by the
// files that each hold one rule (repair_image.hpp states the rules):
//   read_groups.cpp      which reads are noisy copies of a record, which hold other content
//   record_space.cpp     the vote of the bits, weak cells, the space and its solutions
//   record_decision.cpp  the decider: verify, rivals, lone, rebuild, unresolved, the chain
//   astray.cpp           what a read gone astray holds instead
//   header_vote.cpp      the header and the seed
//   image_end.cpp        the erased tail, the last record held back, a dump cut short
//   two_images.cpp       dumps of two images
//   image_output.cpp     the bytes written and the decoder's judgement of them
//   read_alignment.cpp   reads found shifted, read again realigned in another pass
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>
#include <vector>

#include "cli/input_file.hpp"
#include "damage/damage_model.hpp"
#include "repair/repair_image.hpp"

namespace rom::repair::engine {

constexpr std::size_t batch_records = cli::batch_blocks;
constexpr std::size_t batch_bytes = batch_records * record_size;
// Batches read ahead of the one handled: as many as about 2 MiB holds, of
// every dump, up to 16 (and 2 at the least). Fewer leave the reading
// thread waiting whenever a record takes long to decide; 1 MiB was slower
// on three dumps, 4 MiB no faster.
constexpr std::size_t read_ahead_bytes = std::size_t{2} << 20;
constexpr std::size_t max_read_slots = 16;

// Bits without a majority that one record may search: each offers two
// values, so more than this offers more than max_combinations.
constexpr std::size_t max_positions = std::bit_width(max_combinations) - 1;

// Bits in which a read of a record may differ from the reads' bitwise
// majority and still be a noisy copy of it. Flips at 1e-4 put about 3 bits
// wrong in a read of a record (Poisson: more than 40 never in practice); a
// burst over 16 bytes puts up to 128. Faults that are no noise differ in
// far more: a stuck data line in about 2,000 bits, a garbage page, a
// shifted read or bytes swapped in pairs in thousands. A read further than
// this from the others is other content there: it does not vote. Two reads
// this near each other are one content read with noise.
constexpr std::size_t far_bits = 256;

// Bytes in which the candidates for a record may differ and still be
// listed: noise differs in a few, and more goes the slow way.
constexpr std::size_t max_differing = 512;

using record_bytes = std::array<std::uint8_t, record_size>;
using header_bytes = std::array<std::uint8_t, header_size>;

// Each dump's header and batch as read, the representative records held
// back across a batch boundary, the batch written, and blocks to decode into.
extern std::array<header_bytes, max_dumps> headers;
extern std::array<const std::uint8_t*, max_dumps> batches;
extern std::array<record_bytes, max_dumps> carried;
extern std::array<std::uint8_t, batch_bytes> written;
extern std::array<std::uint8_t, batch_records * block_size> decoded;
extern std::array<std::uint8_t, block_size> plain;
// For each two dumps: the records that verify in both against each one's
// own checksum before them, and how many of these are alike.
extern std::array<std::array<std::uint64_t, max_dumps>, max_dumps> shared;
extern std::array<std::array<std::uint64_t, max_dumps>, max_dumps> matching;

inline dump_set bit(std::size_t dump) { return dump_set{1} << dump; }

// The bits set in `x`, in a few shifts and adds: without an instruction for
// it the compiler calls a library function, which the per-record loops feel.
inline int bits_in(std::uint64_t x)
{
    x -= (x >> 1) & 0x5555555555555555ULL;
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
}

// The first offset at or after `from` where any of `records` differs from
// the first of them, or record_size: a word at a time, since records read
// of one content mostly agree throughout.
inline std::size_t next_differing(std::span<const std::uint8_t* const> records, std::size_t from)
{
    for (; from + 8 <= record_size; from += 8) {
        std::uint64_t first = 0, differ = 0;
        std::memcpy(&first, records[0] + from, 8);
        for (std::size_t i = 1; i < records.size(); ++i) {
            std::uint64_t x = 0;
            std::memcpy(&x, records[i] + from, 8);
            differ |= x ^ first;
        }
        if (differ != 0)
            return from + static_cast<std::size_t>(std::countr_zero(differ)) / 8;
    }
    for (; from < record_size; ++from)
        for (std::size_t i = 1; i < records.size(); ++i)
            if (records[i][from] != records[0][from])
                return from;
    return record_size;
}

// Bits in which two records differ, counted until more than `limit`.
inline std::size_t distance(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit = record_size * 8)
{
    std::size_t bits = 0;
    std::size_t i = 0;
    for (; i + 8 <= record_size && bits <= limit; i += 8) {
        std::uint64_t x = 0, y = 0;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        bits += static_cast<std::size_t>(bits_in(x ^ y));
    }
    for (; i < record_size && bits <= limit; ++i)
        bits += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(a[i] ^ b[i])));
    return bits;
}

inline bool near(const std::uint8_t* a, const std::uint8_t* b) { return a == b || distance(a, b, far_bits) <= far_bits; }
inline std::size_t first_of(dump_set dumps) { return static_cast<std::size_t>(std::countr_zero(dumps)); }
inline int count_of(dump_set dumps) { return bits_in(dumps); }

inline std::uint16_t sub16(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint16_t>(a - b); }
inline std::uint16_t add16(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint16_t>(a + b); }

using damage::stored_of;

inline void set_stored(std::uint8_t* record, std::uint16_t value)
{
    store_checksum(value, std::span<std::uint8_t, checksum_size>(record + block_size, checksum_size));
}

// The 16-bit sum of `record`'s block descrambled from `state` into
// `plain`; `state` is left after it.
inline std::uint16_t block_sum(const std::uint8_t* record, std::uint32_t& state)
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
    bool own_chain = false;    // it verifies after the checksum before it in each of its dumps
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
    // The bytes where any candidate differs from the first, in order, and
    // the key byte at each (data bytes, where the first is no erased flash),
    // where they are no more than max_differing (`differing_listed`): then
    // the records are compared and summed there alone.
    std::array<std::uint16_t, max_differing> differing{};
    std::array<std::uint8_t, max_differing> keys{};
    std::size_t differing_count = 0;
    bool differing_listed = false;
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

// Calls visit(p) for each byte p, in order, where `records` (candidates
// of `r`) differ from the first of them, until it returns false.
template <class Visit>
void each_differing(const record_at& r, std::span<const std::uint8_t* const> records, Visit&& visit)
{
    if (!r.differing_listed) {
        for (std::size_t p = next_differing(records, 0); p < record_size; p = next_differing(records, p + 1))
            if (!visit(p))
                return;
        return;
    }
    for (std::size_t i = 0; i < r.differing_count; ++i) {
        const std::size_t p = r.differing[i];
        bool differ = false;
        for (const std::uint8_t* record : records)
            differ = differ || record[p] != records[0][p];
        if (differ && !visit(p))
            return;
    }
}

// Bits in which two candidates of `r` differ, counted until more than `limit`.
inline std::size_t distance_within(const record_at& r, const std::uint8_t* a, const std::uint8_t* b, std::size_t limit = record_size * 8)
{
    if (!r.differing_listed)
        return distance(a, b, limit);
    std::size_t bits = 0;
    for (std::size_t i = 0; i < r.differing_count && bits <= limit; ++i)
        bits += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(a[r.differing[i]] ^ b[r.differing[i]])));
    return bits;
}

inline bool near_within(const record_at& r, const std::uint8_t* a, const std::uint8_t* b)
{
    return a == b || distance_within(r, a, b, far_bits) <= far_bits;
}

// What value `v` at byte `p` adds to the block's sum (data bytes, with the
// key byte there) or to the stored checksum (checksum bytes).
inline std::uint16_t weight_of(std::size_t p, std::uint8_t v, std::uint8_t key)
{
    if (p >= block_size)
        return static_cast<std::uint16_t>(p == block_size ? v : v << 8);
    const std::uint8_t plain_byte = static_cast<std::uint8_t>(v ^ key);
    return static_cast<std::uint16_t>(p % 2 == 0 ? plain_byte : plain_byte << 8);
}

// The block sum of `record`, a record of `r` (or one made of its
// candidates' bytes) that is no erased flash, from the first candidate's
// and the bytes where they differ; `r` must list them, its first no
// erased flash.
inline std::uint16_t sum_within(const record_at& r, const std::uint8_t* record)
{
    const std::uint8_t* first = r.candidates[0].bytes;
    std::uint16_t sum = r.candidates[0].sum;
    for (std::size_t i = 0; i < r.differing_count && r.differing[i] < block_size; ++i) {
        const std::size_t p = r.differing[i];
        sum = add16(sub16(sum, weight_of(p, first[p], r.keys[i])), weight_of(p, record[p], r.keys[i]));
    }
    return sum;
}

// read_groups.cpp
void group(record_at& r, dump_set whole_reads, dump_set unsure = 0);
void group_voters(record_at& r, dump_set whole_reads);
void group_far(record_at& r, dump_set whole_reads);

// record_space.cpp
bool split(int minority, int total);
void vote(record_at& r);
void judge(record_at& r);
std::size_t solutions(const record_at& r, std::uint16_t before, std::array<bool, max_positions>& found);
bool next_verifies(const record_at& next, std::uint16_t stored);

// header_vote.cpp
// The seed chosen: how many records of the dumps' first ones verify under
// it, and the other seeds they verify under as well.
struct seed_choice {
    std::uint64_t best = 0;
    std::vector<std::uint32_t> tied;
};
void drop_far_headers(std::vector<std::size_t>& voting, std::span<const dump_input> dumps, repair_result& result);
header_bytes vote_header(std::span<const std::size_t> whole, std::vector<std::size_t>& without_majority);
std::uint64_t sound_records(std::uint32_t seed, std::size_t dump, std::size_t whole_records);
std::uint64_t sound_records(std::uint32_t seed, std::span<const std::size_t> whole, std::span<const std::size_t> whole_records);
seed_choice choose_seed(const header_bytes& header, std::span<const std::size_t> voting, std::span<const std::size_t> whole,
                        std::span<const std::size_t> counts, repair_result& result);
void settle_header(header_bytes& header, const seed_choice& seed, std::span<const std::size_t> voting, repair_result& result);
bool seed_in_doubt(const seed_choice& seed, std::uint32_t chosen);
void recheck_header(const header_bytes& written_header, std::span<const std::size_t> voting, repair_result& result);
void unverify_weak_header(const header_bytes& header, std::span<const std::size_t> voting, repair_result& result);

// two_images.cpp
void clear_agreement();
bool seeds_of_one_image(std::span<const std::size_t> voting, std::span<const std::size_t> whole_records, repair_result& result);
bool records_of_one_image(std::size_t n, repair_result& result);

// image_end.cpp
void note_cut_short(std::span<const bool> trailing_erased, std::uint64_t read_records, dump_set last_agreed, bool erased_tail,
                    repair_result& result);

// read_alignment.cpp
// Reads found shifted in one pass over the dumps, and read again realigned
// in the next. Only where every dump and the output can be gone over again
// from where they stand (no pipe), and only whole reads.
struct alignment {
    bool possible = false;
    std::array<std::int64_t, max_dumps> start{};  // where each dump's image starts in its stream
    std::int64_t out_start = 0;
    std::uint64_t out_most = 0;                   // the most bytes written in any pass
    dump_set whole = 0;                           // the dumps read whole, which may be realigned
    std::array<std::vector<realignment>, max_dumps> done{};  // applied in this pass, in order
    std::array<bool, max_dumps> found{};          // one more confirmed in this pass for the next
    std::array<realignment, max_dumps> next{};
    // Reading the realigned dumps in this pass: bytes of each handed on, and
    // where its stream stands from its start.
    std::array<std::uint64_t, max_dumps> handed{};
    std::array<std::uint64_t, max_dumps> stands{};

    void begin(std::span<const dump_input> dumps, std::FILE* out);
    void propose(std::size_t dump, const realignment& a);
    bool another_pass(std::span<const dump_input> dumps, std::FILE* out, std::uint64_t bytes_written, int& error);
    bool finish(std::FILE* out, std::uint64_t bytes_written, int& error);
    bool realigned(std::size_t dump) const { return !done[dump].empty(); }
    // Whether record `index` of `dump` should hold bytes that a realignment
    // found lost: the read holds other bytes there.
    bool at_shift(std::size_t dump, std::uint64_t index) const
    {
        const std::uint64_t first = header_size + index * record_size, end = first + record_size;
        return std::any_of(done[dump].begin(), done[dump].end(), [&](const realignment& a) {
            return a.bytes < 0 && first < a.offset + static_cast<std::uint64_t>(-a.bytes) && a.offset < end;
        });
    }
    cli::batch_read read(std::size_t dump, const dump_input& in, std::span<std::uint8_t> into);
};

// image_output.cpp
// The records `image_check` has been given, judged by the decoder's rules.
struct image_check {
    decode_position at{0};
    decode_result result = decode_success;
};

void check_header_bytes(std::span<const std::uint8_t> header, image_check& c);
void check_records(std::span<const std::uint8_t> records, image_check& c);

// The output: records gathered into a batch, written and checked a batch
// at a time.
struct sink {
    std::FILE* out;
    std::size_t used = 0;
    std::uint64_t bytes = 0;  // written so far
    image_check check{};
    bool failed = false;
    int error = 0;


    void write(std::span<const std::uint8_t> data);
    void put(const std::uint8_t* record);
    void flush();
};

}  // namespace rom::repair::engine
