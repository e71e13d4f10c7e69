// The header and the seed: the header voted bit by bit among the dumps
// whose headers are near each other, the seed the records verify under,
// and the bytes that stay unverified.
#include "repair/engine.hpp"

namespace rom::repair::engine {
namespace {

// The records of each dump at the start whose consistency judges a seed.
// A seed not voted needs two of them, so that one verified by chance among
// the thousand seeds tried is not taken.
constexpr std::size_t seed_trial_records = 8;

// Combinations of the dumps' seed bytes tried at the most.
constexpr std::size_t max_seed_combinations = 256;

// Whether `dump` went astray at large: over more records than a bad page
// covers or over half its records, or shifted (realigned or not) or
// swapped. Its header is no evidence either.
bool astray_at_large(const dump_facts& dump)
{
    if (!dump.realigned.empty())
        return true;
    constexpr std::uint64_t page_records = 2;  // a 4 KiB page touches two records at most
    std::uint64_t records = 0;
    for (const astray_range& a : dump.astray) {
        records += a.last - a.first + 1;
        if (a.kind != astray_kind::other_content && a.kind != astray_kind::other_version)
            return true;
    }
    return records > page_records || (records > 0 && 2 * records >= dump.records);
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

void set_seed(header_bytes& header, std::uint32_t seed)
{
    for (std::size_t i = 0; i < seed_offsets.size(); ++i)
        header[seed_offsets[i]] = static_cast<std::uint8_t>(seed >> (8 * (seed_offsets.size() - 1 - i)));
}

bool unverified(const repair_result& result, std::size_t p)
{
    return std::find(result.header_unverified.begin(), result.header_unverified.end(), p) != result.header_unverified.end();
}

}  // namespace

// The records at the start of `dump`'s first batch that are consistent
// under `seed` and no erased flash.
std::uint64_t sound_records(std::uint32_t seed, std::size_t dump, std::size_t whole_records)
{
    std::uint64_t count = 0;
    std::uint32_t state = seed;
    std::uint16_t previous = 0;
    for (std::size_t k = 0; k < whole_records && k < seed_trial_records; ++k) {
        const std::uint8_t* record = batches[dump] + k * record_size;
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

// The header bytes a vote without the dumps gone astray at large does not
// give as written, and those where a header kept out of the vote as far
// differs while its dump holds records that never went astray: unverified,
// since the vote then stood between two contents.
void recheck_header(const header_bytes& written_header, std::span<const std::size_t> voting, repair_result& result)
{
    for (std::size_t d = 0; d < result.dumps.size(); ++d)
        if (result.dumps[d].header_far && result.dumps[d].astray.empty() && result.dumps[d].realigned.empty() &&
            result.dumps[d].records > 0)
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

// The seed: the voted one, unless the records are consistent under another
// that the dumps' seed bytes offer (with one dump, one seed byte changed).
seed_choice choose_seed(const header_bytes& header, std::span<const std::size_t> voting, std::span<const std::size_t> whole,
                        std::span<const std::size_t> counts, repair_result& result)
{
    seed_choice choice;
    std::vector<std::uint32_t> own_seeds;
    for (std::size_t d : voting) {
        const std::uint32_t s = seed_from_header(headers[d]);
        if (std::find(own_seeds.begin(), own_seeds.end(), s) == own_seeds.end())
            own_seeds.push_back(s);
    }
    result.seeds_offered = own_seeds.size();
    const std::uint32_t voted_seed = seed_from_header(header);
    const bool seed_voted = std::none_of(seed_offsets.begin(), seed_offsets.end(), [&](std::size_t p) { return unverified(result, p); });
    result.seed = voted_seed;
    std::uint64_t& best = choice.best;
    best = sound_records(voted_seed, whole, counts);
    if (!seed_voted && best < 2)
        best = 0;  // a seed no majority holds needs two records, as any other tried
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
                choice.tied.clear();
            } else if (c == best && s != result.seed) {
                choice.tied.push_back(s);
            }
        }
    }
    result.seed_from_records = best > 0 && (result.seed != voted_seed || !seed_voted);
    return choice;
}

// The header written: the seed chosen set in it; where the records prove
// an image, its magic and the seed bytes they verify under taken as
// verified, and a magic most dumps read wrong restored; for each dump
// that voted, whether it holds that header and seed.
void settle_header(header_bytes& header, const seed_choice& seed, std::span<const std::size_t> voting, repair_result& result)
{
    set_seed(header, result.seed);
    if (seed.best > 0) {
        // The records prove an image, whose magic is known, and the seed
        // they verify under.
        const auto seed_byte = [](std::size_t p) {
            return std::find(seed_offsets.begin(), seed_offsets.end(), p) != seed_offsets.end();
        };
        std::erase_if(result.header_unverified,
                      [&](std::size_t p) { return p < magic.size() || (result.seed_from_records && seed_byte(p)); });
        for (std::uint32_t other : seed.tied)
            for (std::size_t i = 0; i < seed_offsets.size(); ++i) {
                const unsigned shift = 8 * static_cast<unsigned>(seed_offsets.size() - 1 - i);
                if ((other >> shift & 0xFFU) != (result.seed >> shift & 0xFFU) && !unverified(result, seed_offsets[i]))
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
}

// Whether record 0 decodes otherwise under another seed the records verify
// under as well: the key of its block differs.
bool seed_in_doubt(const seed_choice& seed, std::uint32_t chosen)
{
    return std::any_of(seed.tied.begin(), seed.tied.end(), [&](std::uint32_t other) {
        std::uint32_t a = chosen, b = other;
        for (std::size_t i = 0; i < block_size; ++i, a = step(a), b = step(b))
            if (key_byte(a) != key_byte(b))
                return true;
        return false;
    });
}

// Weak cells read any way: a header bit the dumps differ on may be one.
void unverify_weak_header(const header_bytes& header, std::span<const std::size_t> voting, repair_result& result)
{
    for (std::size_t p = 0; p < header_size; ++p)
        if (std::any_of(voting.begin(), voting.end(), [&](std::size_t d) { return headers[d][p] != header[p]; }) &&
            std::find(result.header_unverified.begin(), result.header_unverified.end(), p) == result.header_unverified.end())
            result.header_unverified.insert(std::upper_bound(result.header_unverified.begin(), result.header_unverified.end(), p), p);
}

}  // namespace rom::repair::engine
