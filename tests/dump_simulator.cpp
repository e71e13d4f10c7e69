#include "dump_simulator.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <numeric>
#include <random>
#include <stdexcept>

namespace test::sim {
namespace {

using gen_t = std::mt19937_64;

constexpr std::array<std::size_t, 4> seed_offsets = {251, 89, 169, 33};  // bits 31-24, 23-16, 15-8, 7-0
constexpr std::size_t page_bytes = 4096;                               // a flash page of the dump's file

std::size_t below(gen_t& gen, std::size_t n) { return static_cast<std::size_t>(gen() % n); }
bool one_in(gen_t& gen, std::size_t n) { return gen() % n == 0; }
std::uint8_t byte_of(gen_t& gen) { return static_cast<std::uint8_t>(gen()); }
// A byte other than `b`.
std::uint8_t other_than(std::uint8_t b, gen_t& gen) { return static_cast<std::uint8_t>(b + 1 + below(gen, 255)); }

std::size_t record_start(std::size_t k) { return header_bytes + k * record_bytes; }

bytes random_bytes_of(std::size_t n, gen_t& gen)
{
    bytes b(n);
    for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t r = gen();
        for (std::size_t j = i; j < std::min(n, i + 8); ++j, r >>= 8)
            b[j] = static_cast<std::uint8_t>(r);
    }
    return b;
}

bool is_seed_offset(std::size_t p) { return std::find(seed_offsets.begin(), seed_offsets.end(), p) != seed_offsets.end(); }

std::uint32_t state_after(std::uint32_t state, std::size_t steps)
{
    for (std::size_t i = 0; i < steps; ++i)
        state = reference_step(state);
    return state;
}

std::uint16_t word_sum(const bytes& plain, std::size_t from, std::size_t to)
{
    std::uint32_t sum = 0;
    for (std::size_t i = from; i < to; i += 2)
        sum += static_cast<std::uint32_t>(plain[i] + 256 * plain[i + 1]);
    return static_cast<std::uint16_t>(sum);
}

// Flips each bit of d[from, to) with probability p; returns how many.
std::size_t flip_bits(bytes& d, std::size_t from, std::size_t to, double p, gen_t& gen)
{
    if (to <= from || p <= 0)
        return 0;
    std::geometric_distribution<std::uint64_t> gap(p);
    const std::uint64_t bits = std::uint64_t{to - from} * 8;
    std::size_t flipped = 0;
    for (std::uint64_t at = gap(gen); at < bits; at += 1 + gap(gen), ++flipped)
        d[from + static_cast<std::size_t>(at / 8)] ^= static_cast<std::uint8_t>(1U << (at % 8));
    return flipped;
}

// The original: a header of random text around the magic and the seed, and
// 1 to 70 records of random firmware, often more than a batch of 32. Now
// and then its last plain word is chosen so that an erased record (all 0xFF
// or all 0x00) read after the image verifies as the next record would.
struct original_image {
    bytes header, binary, image;
    std::size_t records = 0;
    std::uint32_t seed = 0;
    int verifying_erased_fill = -1;
};

original_image make_original(gen_t& gen)
{
    original_image o;
    switch (below(gen, 4)) {
    case 0:
    case 1: o.records = 1 + below(gen, 8); break;
    case 2: o.records = 9 + below(gen, 24); break;
    default: o.records = 33 + below(gen, 38); break;
    }
    o.seed = static_cast<std::uint32_t>(gen());
    o.header = make_header(o.seed);
    for (std::size_t p = 4; p < header_bytes; ++p)
        if (!is_seed_offset(p))
            o.header[p] = one_in(gen, 8) ? 0 : static_cast<std::uint8_t>(0x20 + below(gen, 0x5F));
    o.binary = random_bytes_of(o.records * block_bytes, gen);
    if (one_in(gen, 4)) {
        const std::uint8_t fill = one_in(gen, 2) ? 0xFF : 0x00;
        // The plain data an erased record after the image would stand for.
        std::uint32_t state = state_after(o.seed, o.records * block_bytes);
        bytes erased(block_bytes, fill);
        reference_scramble(erased, state);
        const std::uint16_t stored = fill == 0xFF ? 0xFFFF : 0x0000;
        const std::uint16_t wanted = static_cast<std::uint16_t>(stored - word_sum(erased, 0, block_bytes));
        const std::uint16_t now = word_sum(o.binary, 0, o.binary.size());
        const std::size_t last = o.binary.size() - 2;
        const std::uint16_t word = static_cast<std::uint16_t>(o.binary[last] + 256 * o.binary[last + 1] + wanted - now);
        o.binary[last] = static_cast<std::uint8_t>(word);
        o.binary[last + 1] = static_cast<std::uint8_t>(word >> 8);
        o.verifying_erased_fill = fill;
    }
    o.image = make_image(o.header, o.binary);
    if (o.verifying_erased_fill >= 0 &&
        reference_decode(concat({o.image, bytes(record_bytes, static_cast<std::uint8_t>(o.verifying_erased_fill))})).code != 0)
        throw std::logic_error("an erased record meant to verify after the image does not");
    return o;
}

// The bit of stored data byte `i` of record k, plain: a flip of the stored
// bit flips the plain one, and moves the block's sum by its weight.
bool plain_bit(const original_image& o, std::size_t k, std::size_t i, unsigned bit)
{
    return (o.binary[k * block_bytes + i] >> bit) & 1U;
}

// Offsets of the 4 KiB pages of a file of `size` bytes.
std::size_t pages_in(std::size_t size) { return (size + page_bytes - 1) / page_bytes; }

void fill_page(bytes& d, std::size_t page, const bytes& content)
{
    const std::size_t from = page * page_bytes, to = std::min(d.size(), from + page_bytes);
    std::copy(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(to - from), d.begin() + static_cast<std::ptrdiff_t>(from));
}

std::string list(const std::vector<std::size_t>& v)
{
    std::string s;
    for (std::size_t x : v) {
        if (!s.empty())
            s += ',';
        s += std::to_string(x);
    }
    return s;
}

// Damage done alike to every dump must leave something no longer an image:
// an image that still decodes whole could have been the original.
bool decodes_whole(const bytes& d) { return reference_decode(d).code == 0; }

// Stuck bits must show besides: where a record it changed is
// consistent with the record before it as damaged (bits that cancel in a
// sum, or the same bit of two checksums in a row), no reader of these dumps
// could tell it from the original. Judged with the reference, record by
// record.
bool shows_in_every_record(const bytes& original, const bytes& d, std::uint32_t seed)
{
    std::uint16_t before = 0;
    for (std::size_t at = header_bytes; at + record_bytes <= d.size(); at += record_bytes) {
        bytes block(d.begin() + static_cast<std::ptrdiff_t>(at), d.begin() + static_cast<std::ptrdiff_t>(at + block_bytes));
        reference_scramble(block, seed);
        std::uint16_t sum = 0;
        for (std::size_t i = 0; i < block_bytes; i += 2)
            sum = static_cast<std::uint16_t>(sum + block[i] + 256 * block[i + 1]);
        const auto stored = static_cast<std::uint16_t>(d[at + block_bytes] | d[at + block_bytes + 1] << 8);
        const bool changed = !std::equal(d.begin() + static_cast<std::ptrdiff_t>(at),
                                         d.begin() + static_cast<std::ptrdiff_t>(at + record_bytes),
                                         original.begin() + static_cast<std::ptrdiff_t>(at));
        if (changed && static_cast<std::uint16_t>(stored - before) == sum)
            return false;
        before = stored;
    }
    return true;
}

void flips(trial& t, double rate, gen_t& gen)
{
    std::vector<std::size_t> counts;
    for (bytes& d : t.dumps)
        counts.push_back(flip_bits(d, 0, d.size(), rate, gen));
    t.damage += "bit flips per dump: " + list(counts);
}

void stuck_alike(trial& t, gen_t& gen)
{
    // Each stuck bit reads as the opposite of the original's in every dump.
    for (;;) {
        bytes stuck = t.original;
        std::vector<std::size_t> at;
        for (std::size_t n = 1 + below(gen, 3); at.size() < n;) {
            const std::size_t k = below(gen, t.records);
            const std::size_t i = one_in(gen, 3) ? block_bytes + below(gen, 2) : below(gen, block_bytes);
            const std::size_t bit = record_start(k) * 8 + i * 8 + below(gen, 8);
            if (std::find(at.begin(), at.end(), bit) == at.end())
                at.push_back(bit);
        }
        for (std::size_t bit : at)
            stuck[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
        if (!shows_in_every_record(t.original, stuck, t.image_seed))
            continue;
        std::fill(t.dumps.begin(), t.dumps.end(), stuck);
        t.damage = "stuck bits (file offset*8+bit): " + list(at) + "; ";
        break;
    }
    flips(t, 1e-5, gen);
}

void bad_pages(trial& t, bool every, gen_t& gen)
{
    const std::size_t last_from = record_start(t.records - 1), last_to = record_start(t.records);
    for (;;) {
        const std::size_t total = pages_in(t.original.size());
        std::vector<std::size_t> pages{below(gen, total)};
        if (one_in(gen, 4)) {
            const std::size_t second = one_in(gen, 2) ? pages[0] + 1 : below(gen, total);
            if (second < total && second != pages[0])
                pages.push_back(second);
        }
        // Never the whole last record: that would be an image one record shorter.
        std::size_t covered = 0;
        for (std::size_t p : pages) {
            const std::size_t from = std::max(p * page_bytes, last_from), to = std::min((p + 1) * page_bytes, last_to);
            covered += to > from ? to - from : 0;
        }
        if (covered == last_to - last_from)
            continue;
        const std::size_t kind = below(gen, 3);
        const bytes content = kind == 0 ? random_bytes_of(page_bytes, gen) : bytes(page_bytes, kind == 1 ? 0xFF : 0x00);
        const std::size_t one = below(gen, t.dumps.size());
        for (std::size_t i = 0; i < t.dumps.size(); ++i)
            if (every || i == one)
                for (std::size_t p : pages)
                    fill_page(t.dumps[i], p, content);
        if (every && (decodes_whole(t.dumps[0]) || !shows_in_every_record(t.original, t.dumps[0], t.image_seed))) {
            std::fill(t.dumps.begin(), t.dumps.end(), t.original);
            continue;
        }
        t.damage = std::string(kind == 0 ? "garbage" : kind == 1 ? "0xFF" : "0x00") + " pages " + list(pages) +
                   (every ? " in every dump" : " in dump " + std::to_string(one));
        return;
    }
}

void erased_tails(trial& t, gen_t& gen)
{
    // Mostly the fill an erased record would verify with, when there is one.
    std::uint8_t fill = one_in(gen, 2) ? 0xFF : 0x00;
    if (t.verifying_erased_fill >= 0 && !one_in(gen, 4))
        fill = static_cast<std::uint8_t>(t.verifying_erased_fill);
    const bool mixed = one_in(gen, 4);
    std::vector<std::size_t> counts, noisy;
    std::string fills;
    for (std::size_t i = 0; i < t.dumps.size(); ++i) {
        bytes& d = t.dumps[i];
        const std::size_t n = below(gen, 6);
        const std::uint8_t f = mixed && one_in(gen, 2) ? static_cast<std::uint8_t>(~fill) : fill;
        d.insert(d.end(), n * record_bytes, f);
        counts.push_back(n);
        fills += f == 0xFF ? "F" : "0";
        if (n > 0 && one_in(gen, 4)) {
            for (std::size_t m = 1 + below(gen, 2); m > 0; --m) {
                const std::size_t at = t.original.size() + below(gen, n * record_bytes);
                d[at] ^= static_cast<std::uint8_t>(1U << below(gen, 8));
            }
            noisy.push_back(i);
        }
    }
    t.damage = "erased records per dump: " + list(counts) + " of " + fills + (noisy.empty() ? "" : "; noise in dumps " + list(noisy));
}

void cut_short(trial& t, gen_t& gen)
{
    const std::size_t full = t.original.size();
    // Inside the header now and then, on a record's edge or inside one.
    const auto length = [&] {
        if (one_in(gen, 10))
            return below(gen, header_bytes);
        const std::size_t k = below(gen, t.records);
        return one_in(gen, 3) ? record_start(k) : record_start(k) + 1 + below(gen, record_bytes - 1);
    };
    const bool every = t.dumps.size() == 1 || one_in(gen, 3);
    std::vector<std::size_t> lengths(t.dumps.size(), full);
    if (every) {
        for (auto& l : lengths)
            l = length();
        // The longest ends inside a record: dumps that all end on an edge
        // are dumps of a shorter image.
        auto longest = std::max_element(lengths.begin(), lengths.end());
        if (*longest < header_bytes)
            *longest = record_start(below(gen, t.records)) + 1 + below(gen, record_bytes - 1);
        else if ((*longest - header_bytes) % record_bytes == 0)
            *longest += 1 + below(gen, record_bytes - 1);
    } else {
        // One dump whole at least, one short at least.
        const std::size_t whole = below(gen, t.dumps.size());
        const std::size_t short_one = (whole + 1 + below(gen, t.dumps.size() - 1)) % t.dumps.size();
        for (std::size_t i = 0; i < lengths.size(); ++i)
            if (i == short_one || (i != whole && !one_in(gen, 3)))
                lengths[i] = length();
    }
    for (std::size_t i = 0; i < lengths.size(); ++i)
        t.dumps[i].resize(lengths[i]);
    t.damage = "lengths " + list(lengths) + " of " + std::to_string(full);
}

void shifted(trial& t, gen_t& gen)
{
    const std::size_t i = below(gen, t.dumps.size());
    bytes& d = t.dumps[i];
    if (one_in(gen, 2)) {
        d.insert(d.begin(), byte_of(gen));
        t.damage = "a byte inserted at the start of dump " + std::to_string(i);
    } else {
        d.erase(d.begin());
        t.damage = "the first byte of dump " + std::to_string(i) + " dropped";
    }
}

void missing_page(trial& t, gen_t& gen)
{
    const std::size_t i = below(gen, t.dumps.size());
    bytes& d = t.dumps[i];
    const std::size_t whole_pages = d.size() / page_bytes;
    if (whole_pages < 2) {
        // A single record has no middle: the dump misses the end of it.
        d.resize(d.size() - page_bytes);
        t.damage = "dump " + std::to_string(i) + " without its last 4096 bytes";
        return;
    }
    const std::size_t p = 1 + below(gen, whole_pages - 1);
    d.erase(d.begin() + static_cast<std::ptrdiff_t>(p * page_bytes), d.begin() + static_cast<std::ptrdiff_t>((p + 1) * page_bytes));
    t.damage = "dump " + std::to_string(i) + " without page " + std::to_string(p);
}

// `binary` with 1-3 of its blocks changed, a few bytes or whole: another
// version of the firmware under the same header; `blocks` says which.
bytes changed_blocks(bytes binary, std::vector<std::size_t>& blocks, gen_t& gen)
{
    const std::size_t records = binary.size() / block_bytes;
    for (std::size_t n = 1 + below(gen, 3); n > 0; --n) {
        const std::size_t b = below(gen, records);
        blocks.push_back(b);
        if (one_in(gen, 2)) {
            for (std::size_t m = 1 + below(gen, 16); m > 0; --m) {
                auto& x = binary[b * block_bytes + below(gen, block_bytes)];
                x = other_than(x, gen);
            }
        } else {
            const bytes fresh = random_bytes_of(block_bytes, gen);
            std::copy(fresh.begin(), fresh.end(), binary.begin() + static_cast<std::ptrdiff_t>(b * block_bytes));
        }
    }
    return binary;
}

void other_version(trial& t, const original_image& o, gen_t& gen)
{
    const std::size_t i = below(gen, t.dumps.size());
    if (one_in(gen, 2)) {
        std::vector<std::size_t> blocks;
        t.dumps[i] = make_image(o.header, changed_blocks(o.binary, blocks, gen));
        t.damage = "dump " + std::to_string(i) + " of firmware with blocks " + list(blocks) + " changed";
    } else {
        bytes header = o.header;
        std::uint32_t seed = o.seed;
        while (seed == o.seed)
            seed = static_cast<std::uint32_t>(gen());
        const bytes seeded = make_header(seed);
        for (std::size_t p : seed_offsets)
            header[p] = seeded[p];
        t.dumps[i] = make_image(header, o.binary);
        t.damage = "dump " + std::to_string(i) + " of the firmware under seed " + std::to_string(seed);
    }
}

// Damages bytes among `offsets` (header offsets) in one dump, or in each
// dump at offsets of its own; `per_dump` bytes at most in each.
void header_bytes_damaged(trial& t, const std::vector<std::size_t>& offsets, std::size_t per_dump, bool bit_flips, gen_t& gen)
{
    const bool each = t.dumps.size() > 1 && one_in(gen, 2);
    const std::size_t one = below(gen, t.dumps.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < t.dumps.size(); ++i) {
        if (!each && i != one)
            continue;
        std::vector<std::size_t> hit;
        for (std::size_t n = 1 + below(gen, per_dump); n > 0; --n) {
            // Offsets are dealt round, so that no offset is damaged in as
            // many as half the dumps.
            const std::size_t p = offsets[next++ % offsets.size()];
            std::uint8_t& b = t.dumps[i][p];
            b = bit_flips && one_in(gen, 2) ? static_cast<std::uint8_t>(b ^ (1U << below(gen, 8))) : other_than(b, gen);
            hit.push_back(p);
        }
        t.damage += "dump " + std::to_string(i) + " header bytes " + list(hit) + "; ";
    }
}

void header_text(trial& t, gen_t& gen)
{
    // The magic's bytes first, a third of the time.
    std::vector<std::size_t> magic{0, 1, 2, 3}, offsets;
    for (std::size_t p = 4; p < header_bytes; ++p)
        if (!is_seed_offset(p))
            offsets.push_back(p);
    std::shuffle(offsets.begin(), offsets.end(), gen);
    if (one_in(gen, 3)) {
        std::shuffle(magic.begin(), magic.end(), gen);
        offsets.insert(offsets.begin(), magic.begin(), magic.end());
    }
    header_bytes_damaged(t, offsets, 4, false, gen);
}

void seed_bytes(trial& t, gen_t& gen)
{
    // One seed byte per dump when every dump is damaged, so that no byte is
    // wrong in as many as half of them, with values of their own.
    const std::size_t per_dump = t.dumps.size() > 2 ? 1 : 2;
    std::vector<std::size_t> offsets(seed_offsets.begin(), seed_offsets.end());
    std::shuffle(offsets.begin(), offsets.end(), gen);
    header_bytes_damaged(t, offsets, per_dump, true, gen);
    // Where two dumps damaged the same byte, the second one's value is moved
    // off the first's.
    for (std::size_t p : seed_offsets)
        for (std::size_t i = 0; i < t.dumps.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                while (t.dumps[i][p] != t.original[p] && t.dumps[i][p] == t.dumps[j][p])
                    t.dumps[i][p] = other_than(t.original[p], gen);
}

// Two flips of one dump whose moves of the sums cancel: the same bit of a
// 16-bit word, one from 0 to 1 and one from 1 to 0, in records k and k2.
void cancelling(trial& t, const original_image& o, bool across, gen_t& gen)
{
    const std::size_t k = below(gen, across ? o.records - 1 : o.records), k2 = across ? k + 1 : k;
    const std::size_t parity = below(gen, 2);
    const unsigned bit = static_cast<unsigned>(below(gen, 8));
    const bool first_up = one_in(gen, 2);
    const auto pick = [&](std::size_t rec, bool up, std::size_t not_at) {
        for (;;) {
            const std::size_t i = 2 * below(gen, block_bytes / 2) + parity;
            if (i != not_at && plain_bit(o, rec, i, bit) != up)
                return i;
        }
    };
    const std::size_t i = pick(k, first_up, block_bytes), i2 = pick(k2, !first_up, k == k2 ? i : block_bytes);
    bytes& d = t.dumps[0];
    d[record_start(k) + i] ^= static_cast<std::uint8_t>(1U << bit);
    d[record_start(k2) + i2] ^= static_cast<std::uint8_t>(1U << bit);
    const std::string weight = std::to_string(1U << (bit + 8 * parity));
    t.damage = "record " + std::to_string(k) + " byte " + std::to_string(i) + (first_up ? " +" : " -") + weight + ", record " +
               std::to_string(k2) + " byte " + std::to_string(i2) + (first_up ? " -" : " +") + weight;
}

void checksum_bit(trial& t, gen_t& gen)
{
    const std::size_t k = below(gen, t.records), i = block_bytes + below(gen, 2);
    const unsigned bit = static_cast<unsigned>(below(gen, 8));
    t.dumps[0][record_start(k) + i] ^= static_cast<std::uint8_t>(1U << bit);
    t.damage = "record " + std::to_string(k) + " checksum byte " + std::to_string(i - block_bytes) + " bit " + std::to_string(bit);
}

// `faulty` of the trial's dumps, in order, chosen at random.
std::vector<std::size_t> pick_dumps(const trial& t, std::size_t faulty, gen_t& gen)
{
    std::vector<std::size_t> all(t.dumps.size());
    std::iota(all.begin(), all.end(), std::size_t{0});
    std::shuffle(all.begin(), all.end(), gen);
    all.resize(faulty);
    std::sort(all.begin(), all.end());
    return all;
}

std::string dumps_text(const std::vector<std::size_t>& dumps)
{
    return (dumps.size() == 1 ? "dump " : "dumps ") + list(dumps);
}

void weak_cells(trial& t, std::size_t cells, gen_t& gen)
{
    // Cells anywhere in the image, header included; each reads as a coin
    // falls, in every dump anew.
    std::vector<std::size_t> at;
    while (at.size() < cells) {
        const std::size_t bit = below(gen, t.original.size() * 8);
        if (std::find(at.begin(), at.end(), bit) == at.end())
            at.push_back(bit);
    }
    std::sort(at.begin(), at.end());
    std::vector<std::size_t> wrong;
    for (bytes& d : t.dumps) {
        std::size_t n = 0;
        for (std::size_t bit : at) {
            const auto mask = static_cast<std::uint8_t>(1U << (bit % 8));
            d[bit / 8] = static_cast<std::uint8_t>(one_in(gen, 2) ? d[bit / 8] | mask : d[bit / 8] & ~mask);
            n += ((d[bit / 8] ^ t.original[bit / 8]) & mask) != 0;
        }
        wrong.push_back(n);
    }
    constexpr std::size_t listed = 20;
    const std::vector<std::size_t> first(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(std::min(listed, at.size())));
    t.damage = std::to_string(cells) + " weak cells (file offset*8+bit): " + list(first) + (cells > listed ? ",..." : "") +
               "; cells read wrong per dump: " + list(wrong);
}

// `s.size` bytes at one point of the records lost, or read twice (inserted
// again right after themselves), alike in `s.faulty` dumps: a transfer
// dropped or repeated.
void lost_or_doubled(trial& t, const scenario& s, gen_t& gen)
{
    const std::size_t at = header_bytes + below(gen, t.original.size() - s.size - header_bytes + 1);
    const std::vector<std::size_t> faulty = pick_dumps(t, s.faulty, gen);
    for (std::size_t i : faulty) {
        bytes& d = t.dumps[i];
        const auto from = d.begin() + static_cast<std::ptrdiff_t>(at), to = from + static_cast<std::ptrdiff_t>(s.size);
        if (s.kind == trouble::lost)
            d.erase(from, to);
        else {
            const bytes again(from, to);
            d.insert(d.begin() + static_cast<std::ptrdiff_t>(at + s.size), again.begin(), again.end());
        }
    }
    t.damage = std::to_string(s.size) + " bytes at offset " + std::to_string(at) + (s.kind == trouble::lost ? " lost" : " read twice") +
               " in " + dumps_text(faulty);
}

void garbage_page(trial& t, const scenario& s, gen_t& gen)
{
    const std::size_t page = below(gen, pages_in(t.original.size())), i = below(gen, t.dumps.size());
    fill_page(t.dumps[i], page, random_bytes_of(page_bytes, gen));
    t.damage = "garbage page " + std::to_string(page) + " in dump " + std::to_string(i) + "; ";
    flips(t, s.rate, gen);
}

// A reader's fault in `s.faulty` dumps, after flips at `s.rate` in every
// dump where it is not 0: a data line or an address line stuck at 0 or 1,
// or a 16-bit bus that exchanges the bytes of each pair.
void reader_fault(trial& t, const scenario& s, gen_t& gen)
{
    const std::size_t size = t.original.size();
    const std::size_t line = below(gen, s.kind == trouble::data_line_stuck ? 8 : std::bit_width(size - 1));
    const bool high = one_in(gen, 2);
    const std::vector<std::size_t> faulty = pick_dumps(t, s.faulty, gen);
    const std::string stuck = std::to_string(line) + (high ? " stuck at 1" : " stuck at 0");
    t.damage = (s.kind == trouble::data_line_stuck      ? "data bit " + stuck
                : s.kind == trouble::address_line_stuck ? "address bit " + stuck
                                                        : std::string("bytes swapped in pairs")) +
               " in " + dumps_text(faulty);
    if (s.rate > 0) {
        t.damage += "; ";
        flips(t, s.rate, gen);
    }
    for (std::size_t i : faulty) {
        bytes& d = t.dumps[i];
        if (s.kind == trouble::data_line_stuck) {
            const auto mask = static_cast<std::uint8_t>(1U << line);
            for (std::uint8_t& b : d)
                b = static_cast<std::uint8_t>(high ? b | mask : b & ~mask);
        } else if (s.kind == trouble::address_line_stuck) {
            // Past the image the chip holds erased flash.
            const bytes read = d;
            const std::size_t mask = std::size_t{1} << line;
            for (std::size_t p = 0; p < size; ++p) {
                const std::size_t from = high ? p | mask : p & ~mask;
                d[p] = from < size ? read[from] : 0xFF;
            }
        } else {
            for (std::size_t p = 0; p + 1 < size; p += 2)
                std::swap(d[p], d[p + 1]);
        }
    }
}

void one_way_flips(trial& t, double rate, gen_t& gen)
{
    // Bits chosen at `rate` read as 0 where they are 1, as charge leaks.
    std::vector<std::size_t> counts;
    std::geometric_distribution<std::uint64_t> gap(rate);
    for (bytes& d : t.dumps) {
        std::size_t cleared = 0;
        for (std::uint64_t at = gap(gen); at < std::uint64_t{d.size()} * 8; at += 1 + gap(gen)) {
            std::uint8_t& b = d[static_cast<std::size_t>(at / 8)];
            const auto mask = static_cast<std::uint8_t>(1U << (at % 8));
            cleared += (b & mask) != 0;
            b = static_cast<std::uint8_t>(b & ~mask);
        }
        counts.push_back(cleared);
    }
    t.damage = "bits read as 0 instead of 1 per dump: " + list(counts);
}

std::vector<scenario> all_scenarios()
{
    std::vector<scenario> all;
    const auto add = [&](std::string_view name, trouble kind, std::initializer_list<std::size_t> dumps, double rate = 0) {
        for (std::size_t n : dumps)
            all.push_back({name, kind, n, rate});
    };
    add("flips 1e-6", trouble::flips, {1, 2, 3, 5}, 1e-6);
    add("flips 1e-5", trouble::flips, {1, 2, 3, 5}, 1e-5);
    add("flips 1e-4", trouble::flips, {1, 2, 3, 5}, 1e-4);
    add("stuck alike + flips 1e-5", trouble::stuck_alike, {2, 3, 5});
    add("bad page in one dump", trouble::bad_page_one, {2, 3, 5});
    add("bad page alike in every dump", trouble::bad_page_every, {2, 3, 5});
    add("erased tails", trouble::erased_tails, {1, 2, 3, 5});
    add("cut short", trouble::cut_short, {1, 2, 3, 5});
    add("shifted by a byte", trouble::shifted, {2, 3, 5});
    add("missing 4 KiB page", trouble::missing_page, {2, 3, 5});
    add("other version in one dump", trouble::other_version, {2, 3, 5});
    add("header text damage", trouble::header_text, {1, 2, 3, 5});
    add("seed byte damage", trouble::seed_bytes, {1, 2, 3, 5});
    add("cancelling flips in one record", trouble::cancelling_in_record, {1});
    add("cancelling flips in records k, k+1", trouble::cancelling_across, {1});
    add("flipped checksum bit", trouble::checksum_bit, {1});
    return all;
}

std::vector<scenario> all_systematic()
{
    constexpr std::size_t byte = 1;
    std::vector<scenario> all;
    const auto add = [&](std::string_view name, trouble kind, std::size_t dumps, std::size_t size, std::size_t faulty,
                         double rate = 0) { all.push_back({name, kind, dumps, rate, size, faulty}); };
    add("20 weak cells", trouble::weak_cells, 3, 20, 0);
    add("20 weak cells", trouble::weak_cells, 5, 20, 0);
    add("200 weak cells", trouble::weak_cells, 3, 200, 0);
    add("200 weak cells", trouble::weak_cells, 5, 200, 0);
    add("a byte lost in 1 of 2 dumps", trouble::lost, 2, byte, 1);
    add("a byte lost in 1 of 3 dumps", trouble::lost, 3, byte, 1);
    add("a byte lost in 2 of 3 dumps", trouble::lost, 3, byte, 2);
    add("a page lost in 1 of 2 dumps", trouble::lost, 2, page_bytes, 1);
    add("a page lost in 1 of 3 dumps", trouble::lost, 3, page_bytes, 1);
    add("a page lost in 2 of 3 dumps", trouble::lost, 3, page_bytes, 2);
    add("a record lost in 1 of 2 dumps", trouble::lost, 2, record_bytes, 1);
    add("a record lost in 1 of 3 dumps", trouble::lost, 3, record_bytes, 1);
    add("a record lost in 2 of 3 dumps", trouble::lost, 3, record_bytes, 2);
    add("a byte doubled in 1 of 2 dumps", trouble::doubled, 2, byte, 1);
    add("a byte doubled in 1 of 3 dumps", trouble::doubled, 3, byte, 1);
    add("a byte doubled in 2 of 3 dumps", trouble::doubled, 3, byte, 2);
    add("a page doubled in 1 of 2 dumps", trouble::doubled, 2, page_bytes, 1);
    add("a page doubled in 1 of 3 dumps", trouble::doubled, 3, page_bytes, 1);
    add("a page doubled in 2 of 3 dumps", trouble::doubled, 3, page_bytes, 2);
    add("a record doubled in 1 of 2 dumps", trouble::doubled, 2, record_bytes, 1);
    add("a record doubled in 1 of 3 dumps", trouble::doubled, 3, record_bytes, 1);
    add("a record doubled in 2 of 3 dumps", trouble::doubled, 3, record_bytes, 2);
    add("a record doubled in 2 of 5 dumps", trouble::doubled, 5, record_bytes, 2);
    add("garbage page in 1 of 3 dumps + flips 1e-4", trouble::garbage_page, 3, page_bytes, 1, 1e-4);
    add("data line stuck in 1 of 3 dumps", trouble::data_line_stuck, 3, 0, 1);
    add("data line stuck in 1 of 3 dumps + flips 1e-5", trouble::data_line_stuck, 3, 0, 1, 1e-5);
    add("address line stuck in 1 of 3 dumps", trouble::address_line_stuck, 3, 0, 1);
    add("address line stuck in 1 of 3 dumps + flips 1e-5", trouble::address_line_stuck, 3, 0, 1, 1e-5);
    add("address line stuck in 2 of 3 dumps", trouble::address_line_stuck, 3, 0, 2);
    add("bytes swapped in pairs in 1 of 3 dumps", trouble::swapped_bytes, 3, 0, 1);
    add("bytes swapped in pairs in 1 of 3 dumps + flips 1e-5", trouble::swapped_bytes, 3, 0, 1, 1e-5);
    add("one-way flips 1 to 0, 1e-4", trouble::one_way_flips, 3, 0, 0, 1e-4);
    return all;
}

}  // namespace

const std::vector<scenario>& scenarios()
{
    static const std::vector<scenario> all = all_scenarios();
    return all;
}

const std::vector<scenario>& systematic_scenarios()
{
    static const std::vector<scenario> all = all_systematic();
    return all;
}

const scenario* find_scenario(std::string_view name, std::size_t dumps)
{
    for (const auto* list : {&scenarios(), &systematic_scenarios()})
        for (const scenario& s : *list)
            if (s.name == name && s.dumps == dumps)
                return &s;
    return nullptr;
}

bool others_clean(const scenario& s)
{
    return s.faulty == 1 && s.rate == 0 && s.dumps >= 3;
}

std::uint64_t trial_seed(const scenario& s, std::uint64_t n)
{
    // FNV-1a of the name and dumps, then n, mixed (splitmix64).
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : s.name)
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    h = (h ^ s.dumps) * 0x100000001b3ULL;
    std::uint64_t z = h + (n + 1) * 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

trial simulate(const scenario& s, std::uint64_t seed)
{
    gen_t gen(seed);
    original_image o = make_original(gen);
    if (s.kind == trouble::cancelling_across && o.records < 2) {
        // Two records at least: the start of a longer firmware.
        o.binary.resize(block_bytes * (o.records = 2 + below(gen, 8)), 0);
        for (std::size_t i = block_bytes; i < o.binary.size(); ++i)
            o.binary[i] = byte_of(gen);
        o.verifying_erased_fill = -1;
        o.image = make_image(o.header, o.binary);
    }
    trial t;
    t.seed = seed;
    t.original = o.image;
    t.records = o.records;
    t.image_seed = o.seed;
    t.verifying_erased_fill = o.verifying_erased_fill;
    t.dumps.assign(s.dumps, o.image);
    switch (s.kind) {
    case trouble::flips: flips(t, s.rate, gen); break;
    case trouble::stuck_alike: stuck_alike(t, gen); break;
    case trouble::bad_page_one: bad_pages(t, false, gen); break;
    case trouble::bad_page_every: bad_pages(t, true, gen); break;
    case trouble::erased_tails: erased_tails(t, gen); break;
    case trouble::cut_short: cut_short(t, gen); break;
    case trouble::shifted: shifted(t, gen); break;
    case trouble::missing_page: missing_page(t, gen); break;
    case trouble::other_version: other_version(t, o, gen); break;
    case trouble::header_text: header_text(t, gen); break;
    case trouble::seed_bytes: seed_bytes(t, gen); break;
    case trouble::cancelling_in_record: cancelling(t, o, false, gen); break;
    case trouble::cancelling_across: cancelling(t, o, true, gen); break;
    case trouble::checksum_bit: checksum_bit(t, gen); break;
    case trouble::weak_cells: weak_cells(t, s.size, gen); break;
    case trouble::lost:
    case trouble::doubled: lost_or_doubled(t, s, gen); break;
    case trouble::garbage_page: garbage_page(t, s, gen); break;
    case trouble::data_line_stuck:
    case trouble::address_line_stuck:
    case trouble::swapped_bytes: reader_fault(t, s, gen); break;
    case trouble::one_way_flips: one_way_flips(t, s.rate, gen); break;
    }
    return t;
}

namespace {

// The regions' bytes of `source`, each taken from `shift` bytes further on
// (erased flash past its end), with flips, in a file as long as the
// original; every other byte 0x00.
bytes read_regions(const bytes& source, std::size_t size, const std::vector<std::uint64_t>& records, bool header, double rate,
                   std::size_t shift, gen_t& gen)
{
    bytes d(size, 0x00);
    const auto copy = [&](std::size_t from, std::size_t to) {
        to = std::min(to, size);
        for (std::size_t p = from; p < to; ++p)
            d[p] = p + shift < source.size() ? source[p + shift] : 0xFF;
        flip_bits(d, from, to, rate, gen);
    };
    if (header)
        copy(0, header_bytes);
    for (std::uint64_t k : records)
        copy(record_start(k), record_start(k) + record_bytes);
    return d;
}

}  // namespace

const std::vector<reread_kind>& reread_kinds()
{
    static const std::vector<reread_kind> all = {
        {"clean", reread_trouble::clean},
        {"flips 1e-4", reread_trouble::noisy, 1e-4},
        {"misaligned by a byte", reread_trouble::misaligned, 0, 1},
        {"misaligned by a page", reread_trouble::misaligned, 0, page_bytes},
        {"misaligned by a record", reread_trouble::misaligned, 0, record_bytes},
        {"of another version", reread_trouble::other_version},
    };
    return all;
}

bytes updated_firmware(const trial& t, std::string& changes)
{
    // A stream of its own, apart from the trial's and the re-reads'.
    constexpr std::uint64_t update_stream = 0x5570DA7E5570DA7EULL;
    gen_t gen(t.seed ^ update_stream);
    std::vector<std::size_t> blocks;
    const bytes binary = changed_blocks(reference_decode(t.original).output, blocks, gen);
    changes = "blocks " + list(blocks) + " changed";
    return make_image(first(t.original, header_bytes), binary);
}

bytes reread(const trial& t, const reread_kind& how, const std::vector<std::uint64_t>& records, bool header, std::uint64_t n)
{
    gen_t gen(t.seed * 31 + n);
    std::string changes;
    const bytes source = how.trouble == reread_trouble::other_version ? updated_firmware(t, changes) : t.original;
    return read_regions(source, t.original.size(), records, header, how.rate, how.shift, gen);
}

}  // namespace test::sim
