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

// A record whose bytes all differ among the dumps at more positions than
// this offers more than max_combinations combinations.
constexpr std::size_t max_positions = std::bit_width(max_combinations) - 1;

using record_bytes = std::array<std::uint8_t, record_size>;

// Each dump's header and batch as read, the representative records held
// back across a batch boundary, the batch written, and blocks to decode into.
std::array<std::array<std::uint8_t, header_size>, max_dumps> headers;
std::array<std::array<std::uint8_t, batch_bytes>, max_dumps> batches;
std::array<record_bytes, max_dumps> carried;
std::array<std::uint8_t, batch_bytes> written;
std::array<std::uint8_t, batch_records * block_size> decoded;
std::array<std::uint8_t, block_size> plain;
// How many records each two dumps both hold, and how many of them alike.
std::array<std::array<std::uint64_t, max_dumps>, max_dumps> shared;
std::array<std::array<std::uint64_t, max_dumps>, max_dumps> matching;

dump_set bit(std::size_t dump) { return dump_set{1} << dump; }
std::size_t first_of(dump_set dumps) { return static_cast<std::size_t>(std::countr_zero(dumps)); }

std::uint16_t sub16(std::uint16_t a, std::uint16_t b) { return static_cast<std::uint16_t>(a - b); }
std::uint16_t add16(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint16_t>(a + b); }

// One distinct record the dumps hold at an index.
struct candidate {
    const std::uint8_t* bytes;
    dump_set dumps;
    std::uint16_t sum;     // its block's own 16-bit sum
    std::uint16_t stored;  // its checksum bytes
    int holders() const { return std::popcount(dumps); }
};

// The distinct records at one index, in the order of the first dump holding
// each, and the scrambler's state at its start.
struct record_at {
    std::uint64_t index = 0;
    std::uint32_t state = 0;
    std::size_t count = 0;
    std::array<candidate, max_dumps> candidates;
    std::span<const candidate> view() const { return {candidates.data(), count}; }
};

// Fills in each candidate's sum and stored checksum; returns the state after
// the record.
std::uint32_t judge(record_at& r)
{
    std::uint32_t after = r.state;
    for (std::size_t i = 0; i < r.count; ++i) {
        candidate& c = r.candidates[i];
        std::uint32_t state = r.state, sum = 0;
        decode_block(block_view(c.bytes, block_size), plain, state, sum);
        c.sum = stored_checksum(sum);
        c.stored = load_checksum(std::span<const std::uint8_t, checksum_size>(c.bytes + block_size, checksum_size));
        after = state;
    }
    return after;
}

bool verifies(const candidate& c, std::uint16_t chain) { return sub16(c.stored, chain) == c.sum; }

// Whether some candidate of `next` verifies after a record whose checksum is `stored`.
bool next_verifies(const record_at& next, std::uint16_t stored)
{
    return std::any_of(next.view().begin(), next.view().end(), [&](const candidate& n) { return verifies(n, stored); });
}

bool same_data(const candidate& a, const candidate& b) { return std::memcmp(a.bytes, b.bytes, block_size) == 0; }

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
        check_records(std::span(written.data(), used), check);
        used = 0;
    }
};

// The combinations of the candidates' values at the bytes where they differ.
struct combinations {
    std::size_t positions = 0;
    std::array<std::size_t, max_positions> at{};
    std::array<std::array<std::uint8_t, max_dumps>, max_positions> values{};
    std::array<std::size_t, max_positions> count{};
    std::size_t total = 1;
};

// False when they offer more than max_combinations.
bool find_combinations(std::span<const candidate> cands, combinations& c)
{
    for (std::size_t p = 0; p < record_size; ++p) {
        std::array<std::uint8_t, max_dumps> seen;
        std::size_t n = 0;
        for (const candidate& cand : cands)
            if (std::find(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(n), cand.bytes[p]) ==
                seen.begin() + static_cast<std::ptrdiff_t>(n))
                seen[n++] = cand.bytes[p];
        if (n == 1)
            continue;
        if (c.positions == max_positions || c.total * n > max_combinations)
            return false;
        c.at[c.positions] = p;
        c.values[c.positions] = seen;
        c.count[c.positions] = n;
        c.total *= n;
        ++c.positions;
    }
    return true;
}

// What a byte of value `v` at `p` adds to the block's sum (data) or to the
// stored checksum (checksum bytes), given the key byte there.
std::uint16_t weight_of(std::size_t p, std::uint8_t v, std::uint8_t key)
{
    if (p >= block_size)
        return static_cast<std::uint16_t>(p == block_size ? v : v << 8);
    const std::uint8_t plain_byte = static_cast<std::uint8_t>(v ^ key);
    return static_cast<std::uint16_t>(p % 2 == 0 ? plain_byte : plain_byte << 8);
}

// Decides one record after another against the chain of true checksums.
struct decider {
    repair_result& result;
    sink& output;
    dump_set with_header;  // the dumps that hold a whole header
    std::uint16_t chain = 0;
    record_bytes made{};

    void record(const record_at& r, decision how, dump_set dumps, const std::uint8_t* bytes)
    {
        chain = load_checksum(std::span<const std::uint8_t, checksum_size>(bytes + block_size, checksum_size));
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

    // `data` with the checksum the chain gives it.
    const std::uint8_t* rebuilt_from(const std::uint8_t* data, std::uint16_t block_sum)
    {
        std::memcpy(made.data(), data, block_size);
        store_checksum(add16(chain, block_sum), std::span<std::uint8_t, checksum_size>(made.data() + block_size, checksum_size));
        return made.data();
    }

    // `next`: the record after `r`, or nullptr for the last record.
    void decide(const record_at& r, const record_at* next)
    {
        const std::span<const candidate> cands = r.view();
        const candidate* best = nullptr;
        for (const candidate& c : cands)
            if (verifies(c, chain) && (best == nullptr || c.holders() > best->holders()))
                best = &c;
        if (best != nullptr) {
            const bool all = cands.size() == 1 && best->dumps == with_header;
            record(r, all ? decision::agreed : decision::taken, best->dumps, best->bytes);
            return;
        }
        if (rebuild(r, next) || combine(r, next))
            return;
        unresolved(r);
    }

    bool rebuild(const record_at& r, const record_at* next)
    {
        const std::span<const candidate> cands = r.view();
        const candidate* found = nullptr;
        dump_set found_dumps = 0;
        std::size_t found_count = 0;
        for (std::size_t i = 0; i < cands.size(); ++i) {
            const candidate& c = cands[i];
            if (std::any_of(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(i),
                            [&](const candidate& earlier) { return same_data(earlier, c); }))
                continue;  // its data was looked at already
            dump_set dumps = 0;
            std::size_t checksums = 0;
            for (const candidate& other : cands.subspan(i))
                if (same_data(other, c)) {
                    dumps |= other.dumps;
                    ++checksums;
                }
            const bool qualifies = next != nullptr ? next_verifies(*next, add16(chain, c.sum))
                                                   : std::popcount(dumps) >= 2 && checksums >= 2;
            if (qualifies) {
                found = &c;
                found_dumps = dumps;
                ++found_count;
            }
        }
        if (found_count != 1)
            return false;
        record(r, decision::rebuilt, found_dumps, rebuilt_from(found->bytes, found->sum));
        return true;
    }

    bool combine(const record_at& r, const record_at* next)
    {
        const std::span<const candidate> cands = r.view();
        combinations c;
        if (cands.size() < 2 || !find_combinations(cands, c))
            return false;
        const candidate& base = cands[0];
        std::array<std::uint8_t, max_positions> keys{};
        {
            std::uint32_t state = r.state, sum = 0;
            decode_block(block_view(base.bytes, block_size), plain, state, sum);
            for (std::size_t i = 0; i < c.positions; ++i)
                if (c.at[i] < block_size)
                    keys[i] = static_cast<std::uint8_t>(plain[c.at[i]] ^ base.bytes[c.at[i]]);
        }
        std::size_t data_positions = 0;
        while (data_positions < c.positions && c.at[data_positions] < block_size)
            ++data_positions;

        // Each combination as a mixed-radix number over the positions used;
        // `stored - sum` of the base record, changed by each chosen byte.
        std::array<std::size_t, max_positions> pick{}, found{};
        std::size_t verified = 0;
        const auto try_all = [&](std::size_t positions, auto&& accepts) {
            std::size_t combos = 1;
            for (std::size_t i = 0; i < positions; ++i)
                combos *= c.count[i];
            for (std::size_t n = 0; n < combos; ++n) {
                std::size_t rest = n;
                std::uint16_t stored = base.stored, sum = base.sum;
                for (std::size_t i = 0; i < positions; ++i) {
                    pick[i] = rest % c.count[i];
                    rest /= c.count[i];
                    const std::size_t p = c.at[i];
                    const std::uint16_t delta = sub16(weight_of(p, c.values[i][pick[i]], keys[i]),
                                                      weight_of(p, base.bytes[p], keys[i]));
                    if (p >= block_size)
                        stored = add16(stored, delta);
                    else
                        sum = add16(sum, delta);
                }
                if (accepts(stored, sum)) {
                    ++verified;
                    found = pick;
                }
            }
        };
        const auto make = [&](std::size_t positions) {
            made = {};
            std::memcpy(made.data(), base.bytes, record_size);
            for (std::size_t i = 0; i < positions; ++i)
                made[c.at[i]] = c.values[i][found[i]];
        };

        dump_set all = 0;
        for (const candidate& cand : cands)
            all |= cand.dumps;
        try_all(c.positions, [&](std::uint16_t stored, std::uint16_t sum) { return sub16(stored, chain) == sum; });
        if (verified == 1) {
            make(c.positions);
            record(r, decision::combined, all, made.data());
            return true;
        }
        if (verified > 1 || next == nullptr)
            return false;
        std::uint16_t block_sum = 0;
        try_all(data_positions, [&](std::uint16_t, std::uint16_t sum) {
            const bool ok = next_verifies(*next, add16(chain, sum));
            if (ok)
                block_sum = sum;
            return ok;
        });
        if (verified != 1)
            return false;
        make(data_positions);
        record(r, decision::combined, all, rebuilt_from(made.data(), block_sum));
        return true;
    }

    void unresolved(const record_at& r)
    {
        const std::span<const candidate> cands = r.view();
        const candidate* most = &cands[0];
        dump_set all = 0;
        for (const candidate& c : cands) {
            all |= c.dumps;
            if (c.holders() > most->holders())
                most = &c;
        }
        dump_set dumps = most->dumps;
        std::memcpy(made.data(), most->bytes, block_size);
        if (most->holders() == 1 && cands.size() > 1) {
            dumps = all;  // all differ: byte by byte, the value most dumps hold, then the earliest dump's
            for (std::size_t p = 0; p < block_size; ++p) {
                std::size_t best_votes = 0;
                for (const candidate& c : cands) {
                    std::size_t votes = 0;
                    for (const candidate& other : cands)
                        votes += other.bytes[p] == c.bytes[p] ? static_cast<std::size_t>(other.holders()) : 0;
                    if (votes > best_votes) {
                        best_votes = votes;
                        made[p] = c.bytes[p];
                    }
                }
            }
        }
        // The checksum most dumps hold, then the earliest dump's.
        std::uint16_t stored = cands[0].stored;
        int best_votes = 0;
        for (const candidate& c : cands) {
            int votes = 0;
            for (const candidate& other : cands)
                votes += other.stored == c.stored ? other.holders() : 0;
            if (votes > best_votes) {
                best_votes = votes;
                stored = c.stored;
            }
        }
        store_checksum(stored, std::span<std::uint8_t, checksum_size>(made.data() + block_size, checksum_size));
        record(r, decision::unresolved, dumps, made.data());
    }
};

const record_bytes erased_ones = [] {
    record_bytes r;
    r.fill(0xFF);
    return r;
}();
const record_bytes erased_zeros{};

// Records erased in every dump holding them, at the end of what was read so
// far: the erased tail, unless a record that is not erased follows.
struct erased_run {
    dump_set ones;   // the dumps that hold 0xFF there
    dump_set zeros;  // the dumps that hold 0x00 there
    std::uint64_t count;
};

// The record of an erased run's pattern at `index`, judged from `state`;
// returns the state after it.
std::uint32_t erased_record(const erased_run& run, std::uint64_t index, std::uint32_t state, record_at& r)
{
    r.index = index;
    r.state = state;
    r.count = 0;
    if (run.ones != 0)
        r.candidates[r.count++] = {erased_ones.data(), run.ones, 0, 0};
    if (run.zeros != 0)
        r.candidates[r.count++] = {erased_zeros.data(), run.zeros, 0, 0};
    if (r.count == 2 && first_of(run.zeros) < first_of(run.ones))
        std::swap(r.candidates[0], r.candidates[1]);  // in the order of the first dump holding each
    return judge(r);
}

// Reads the dumps in step and hands each record to the decider in order,
// holding back the last record that is not erased until the next one
// shows whether it is the last, and the erased ones after it until a
// record that is not erased shows they are no tail.
struct reader {
    std::span<std::FILE* const> dumps;
    decider& decide;
    std::uint32_t state = 0;                 // at the next record to read
    std::array<std::uint16_t, max_dumps> last_stored{};   // each dump's checksum before the next record
    dump_set follows_sound = ~dump_set{0};  // the dumps whose record before the next is consistent and not erased
    record_at held{}, arriving{}, pending_a{}, pending_b{};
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
        record_at& r = arriving;
        r.index = index;
        r.state = state;
        r.count = 0;
        dump_set holders = 0;
        for (std::size_t d = 0; d < at.size(); ++d) {
            if (at[d] == nullptr)
                continue;
            holders |= bit(d);
            std::size_t i = 0;
            while (i < r.count && std::memcmp(r.candidates[i].bytes, at[d], record_size) != 0)
                ++i;
            if (i == r.count)
                r.candidates[r.count++] = {at[d], 0, 0, 0};
            r.candidates[i].dumps |= bit(d);
        }
        state = judge(r);
        count_agreement(r, holders);

        // Erased in every dump holding it, and consistent in none that holds
        // a consistent record that is not erased before it: after an erased
        // or damaged record, a block of constant bytes sums to what its
        // checksum says once in 32.
        bool erased = true;
        dump_set ones = 0, zeros = 0, consistent = 0;
        for (const candidate& c : r.view()) {
            erased = erased && damage::is_erased(damage::record_view(c.bytes, record_size));
            (c.bytes[0] == 0xFF ? ones : zeros) |= c.dumps;
            for (dump_set d = c.dumps; d != 0; d &= d - 1) {
                const std::size_t dump = first_of(d);
                if (sub16(c.stored, last_stored[dump]) == c.sum)
                    consistent |= bit(dump);
                last_stored[dump] = c.stored;
            }
        }
        erased = erased && (consistent & follows_sound) == 0;
        follows_sound = (follows_sound & ~holders) | (erased ? 0 : consistent);
        if (erased) {
            if (pending.empty()) {
                pending_first = index;
                pending_state = r.state;
            }
            if (!pending.empty() && pending.back().ones == ones && pending.back().zeros == zeros)
                ++pending.back().count;
            else
                pending.push_back({ones, zeros, 1});
            return;
        }
        settle(&arriving);
        std::swap(held, arriving);
        holding = true;
    }

    // Decides the held record and the pending erased ones: `next` follows them.
    void settle(const record_at* next)
    {
        record_at* before = holding ? &held : nullptr;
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
        for (std::size_t i = 0; i < held.count; ++i) {
            candidate& c = held.candidates[i];
            record_bytes& keep = carried[first_of(c.dumps)];
            if (c.bytes != keep.data()) {
                std::memcpy(keep.data(), c.bytes, record_size);
                c.bytes = keep.data();
            }
        }
    }

    void count_agreement(const record_at& r, dump_set holders)
    {
        if (dumps.size() < 2)
            return;
        for (dump_set a = holders; a != 0; a &= a - 1)
            for (dump_set b = a & (a - 1); b != 0; b &= b - 1)
                ++shared[first_of(a)][first_of(b)];
        for (const candidate& c : r.view())
            for (dump_set a = c.dumps; a != 0; a &= a - 1)
                for (dump_set b = a & (a - 1); b != 0; b &= b - 1)
                    ++matching[first_of(a)][first_of(b)];
    }
};

// The header most dumps hold, byte by byte (ties: the earliest dump's).
std::array<std::uint8_t, header_size> vote_header(std::span<const std::size_t> whole)
{
    std::array<std::uint8_t, header_size> voted{};
    for (std::size_t p = 0; p < header_size; ++p) {
        std::size_t best = 0;
        for (std::size_t a : whole) {
            const auto votes = static_cast<std::size_t>(
                std::count_if(whole.begin(), whole.end(), [&](std::size_t b) { return headers[b][p] == headers[a][p]; }));
            if (votes > best) {
                best = votes;
                voted[p] = headers[a][p];
            }
        }
    }
    return voted;
}

void set_seed(std::array<std::uint8_t, header_size>& header, std::uint32_t seed)
{
    for (std::size_t i = 0; i < seed_offsets.size(); ++i)
        header[seed_offsets[i]] = static_cast<std::uint8_t>(seed >> (8 * (seed_offsets.size() - 1 - i)));
}

// Records of the first batch that are consistent under `seed`, in all dumps.
std::uint64_t consistent_records(std::uint32_t seed, std::span<const std::size_t> whole_records)
{
    std::uint64_t count = 0;
    for (std::size_t d = 0; d < whole_records.size(); ++d) {
        std::uint32_t state = seed, sum = 0;
        std::uint16_t previous = 0;
        for (std::size_t k = 0; k < whole_records[d]; ++k) {
            const std::uint8_t* record = batches[d].data() + k * record_size;
            const std::uint32_t before = sum;
            decode_block(block_view(record, block_size), plain, state, sum);
            const std::uint16_t stored =
                load_checksum(std::span<const std::uint8_t, checksum_size>(record + block_size, checksum_size));
            count += sub16(stored, previous) == stored_checksum(sum - before) ? 1 : 0;
            previous = stored;
        }
    }
    return count;
}

}  // namespace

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
    repair_result result;
    result.dumps.resize(dumps.size());
    const std::size_t n = std::min(dumps.size(), max_dumps);
    for (auto& row : shared)
        row.fill(0);
    for (auto& row : matching)
        row.fill(0);

    // Headers.
    std::vector<std::size_t> whole;
    std::array<bool, max_dumps> ended{};
    for (std::size_t d = 0; d < n; ++d) {
        const cli::batch_read read = cli::read_batch(dumps[d], headers[d]);
        if (read.failed) {
            result.status = outcome::read_failed;
            result.failed_dump = d;
            result.error = read.error;
            return result;
        }
        result.dumps[d].whole_header = read.got == header_size;
        if (read.got == header_size)
            whole.push_back(d);
        else
            result.dumps[d].trailing = read.got;
        ended[d] = read.got < header_size;
    }
    if (whole.empty()) {
        result.status = outcome::no_header;
        return result;
    }

    // The first batch of each.
    std::array<std::size_t, max_dumps> got{};
    std::array<std::size_t, max_dumps> whole_records{};
    const auto read_batches = [&]() {
        for (std::size_t d = 0; d < n; ++d) {
            got[d] = 0;
            if (ended[d])
                continue;
            const cli::batch_read read = cli::read_batch(dumps[d], batches[d]);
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
        }
        for (std::size_t d = 0; d < n; ++d)
            whole_records[d] = got[d] / record_size;
        return true;
    };
    if (!read_batches())
        return result;

    // The seed: the one most records of the first batch are consistent under.
    std::vector<std::uint32_t> seeds;
    for (std::size_t d : whole) {
        const std::uint32_t s = seed_from_header(headers[d]);
        if (std::find(seeds.begin(), seeds.end(), s) == seeds.end())
            seeds.push_back(s);
    }
    result.seeds_offered = seeds.size();
    result.seed = seeds[0];
    std::uint64_t best = 0;
    if (seeds.size() > 1)
        for (std::uint32_t s : seeds) {
            const std::uint64_t c = consistent_records(s, std::span(whole_records.data(), n));
            if (c > best) {
                best = c;
                result.seed = s;
            }
        }
    std::array<std::uint8_t, header_size> header = vote_header(whole);
    set_seed(header, result.seed);
    if (!has_magic(header)) {
        if (seeds.size() == 1)
            best = consistent_records(result.seed, std::span(whole_records.data(), n));
        result.magic_restored = best > 0;
        if (result.magic_restored)
            std::copy(magic.begin(), magic.end(), header.begin());
    }
    result.magic_ok = has_magic(header);
    for (std::size_t d : whole) {
        result.dumps[d].header_agrees = headers[d] == header;
        result.dumps[d].seed_agrees = seed_from_header(headers[d]) == result.seed;
    }

    sink output{out};
    output.write(header);
    check_header_bytes(header, output.check);
    dump_set with_header = 0;
    for (std::size_t d : whole)
        with_header |= bit(d);
    decider decide{result, output, with_header};
    reader feed{dumps.first(n), decide};
    feed.state = result.seed;

    std::array<const std::uint8_t*, max_dumps> at{};
    for (std::uint64_t base = 0;; base += batch_records) {
        const std::size_t most = *std::max_element(whole_records.begin(), whole_records.begin() + static_cast<std::ptrdiff_t>(n));
        for (std::size_t k = 0; k < most; ++k) {
            for (std::size_t d = 0; d < n; ++d)
                at[d] = k < whole_records[d] ? batches[d].data() + k * record_size : nullptr;
            feed.add(base + k, std::span(at.data(), n));
        }
        if (std::all_of(ended.begin(), ended.begin() + static_cast<std::ptrdiff_t>(n), [](bool e) { return e; }))
            break;
        feed.carry();
        if (!read_batches())
            return result;
    }
    result.erased = feed.pending_count();
    feed.pending.clear();
    if (feed.holding)
        feed.settle(nullptr);
    output.flush();

    for (std::size_t a = 0; a < n && result.status == outcome::repaired; ++a)
        for (std::size_t b = a + 1; b < n; ++b)
            if (2 * matching[a][b] < shared[a][b]) {
                result.status = outcome::not_one_image;
                result.dump_a = a;
                result.dump_b = b;
                result.shared = shared[a][b];
                result.matching = matching[a][b];
                return result;
            }
    result.decoder_result = output.check.result;
    if (output.failed) {
        result.status = outcome::write_failed;
        result.error = output.error;
    } else if (result.unresolved > 0 || !result.magic_ok) {
        result.status = outcome::unrecovered;
    }
    return result;
}

decode_result check_image(std::FILE* image)
{
    std::array<std::uint8_t, header_size> header{};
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
