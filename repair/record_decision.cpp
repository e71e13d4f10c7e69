// The record decision: each record verified against the chain, weighed
// against its rivals, taken alone, its checksum rebuilt, or left unresolved
// with the checksum the chain goes on from.
#include "repair/record_decision.hpp"

#include <algorithm>
#include <utility>

namespace rom::repair::engine {
namespace {

// Flips by which the reads must favour a verifying record over any other
// that verifies too: two reads agreeing exactly beat a third whose two
// flips cancel (4 flips against 2).
constexpr std::size_t margin_bits = 2;

// Bits of flips one read of a record may hold: at 1e-4 about 3, and more
// than 16 about once in a million reads.
constexpr std::size_t noise_bits = 16;

// Reads in all that a record must be held by before one read alone, whose
// record verifies where the others hold other content, is believed: with
// two, either could be the one gone astray.
constexpr int lone_read_needs = 3;

}  // namespace

// `next`: the record after `r`, or nullptr for the last record.
void decider::decide(const record_at& r, const record_at* next)
{
    if (r.count < 2) {  // every read holds it alike: no read is shifted from another
        decide_record(r, next);
        return;
    }
    // Judged before the record is written: a shift may be from the last.
    const candidate* reference = unresolved_reference(r);
    std::array<astray_guess, max_dumps> guesses;  // set where `guessed` says
    const dump_set guessed = reference != nullptr ? shifted_from(r, *reference, next, guesses) : 0;
    const std::uint64_t unresolved_before = result.unresolved;
    decide_record(r, next);
    if (result.unresolved == unresolved_before || guessed == 0)
        return;
    if (!anchored || anchor_last + 1 != r.index)
        anchor_dumps = reference->dumps;
    anchored = true;
    anchor_last = r.index;
    std::memcpy(anchor_record.data(), reference->bytes, record_size);
    for (dump_set d = guessed; d != 0; d &= d - 1)
        note_shift(first_of(d), r.index, guesses[first_of(d)], guesses[first_of(d)].held, reference->bytes, anchor_dumps);
}

// Where `r` may be left unresolved between reads far apart: the record
// that tells how the others are shifted from it. The one record that
// verifies where the chain is verified up to `r`; or, just after such a
// record, the record the same reads hold that verifies in their own chain.
const candidate* decider::unresolved_reference(const record_at& r) const
{
    if (r.erased || align == nullptr)
        return nullptr;
    const candidate* one = nullptr;
    if (!restarted && !chain_ambiguous && !(r.index == 0 && seed_in_doubt)) {
        for (const candidate& c : r.view())
            if (verifies(c)) {
                if (one != nullptr)
                    return nullptr;
                one = &c;
            }
        return one != nullptr && (one->dumps & with_header) != 0 ? one : nullptr;
    }
    if (!anchored || anchor_last + 1 != r.index)
        return nullptr;
    for (const candidate& c : r.view())
        if (c.own_chain && (c.dumps & anchor_dumps) != 0 && (one == nullptr || count_of(c.dumps) > count_of(one->dumps)))
            one = &c;
    return one;
}

// The whole reads far from `reference` in `r`: how each is shifted from it.
dump_set decider::shifted_from(const record_at& r, const candidate& reference, const record_at* next,
                               std::array<astray_guess, max_dumps>& guesses) const
{
    dump_set guessed = 0;
    const bool continues = anchored && anchor_last + 1 == r.index;
    for (const candidate& c : r.view()) {
        if (c.erased || &c == &reference || near_within(r, c.bytes, reference.bytes))
            continue;
        astray_guess guess = classify(c.bytes, reference.bytes, next, continues ? anchor_record.data() : nullptr);
        guess.held = c.bytes;
        for (dump_set d = c.dumps & with_header; d != 0; d &= d - 1) {
            // Where a realigned read lost bytes, no new shift.
            guesses[first_of(d)] = align->at_shift(first_of(d), r.index) ? astray_guess{} : guess;
            guessed |= bit(first_of(d));
        }
    }
    return guessed;
}

void decider::decide_record(const record_at& r, const record_at* next)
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

// Writes `bytes` for `r`, decided `how` from `dumps`: the chain goes on
// from its checksum, and a repair is noted where not all agreed.
void decider::record(const record_at& r, decision how, dump_set dumps, const std::uint8_t* bytes, const record_at* next)
{
    last_agreed = 0;
    // Candidates differ from each other: one of them written is only its own.
    const auto own = std::find_if(r.view().begin(), r.view().end(), [&](const candidate& c) { return c.bytes == bytes; });
    if (own != r.view().end())
        last_agreed = own->dumps;
    else
        for (const candidate& c : r.view())
            if (std::memcmp(c.bytes, bytes, record_size) == 0)
                last_agreed |= c.dumps;
    if (how != decision::unresolved)  // who went astray is known only beside a record that verifies
        note_astray(r, bytes, next, (dumps & r.voters) != 0, last_agreed);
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
dump_set decider::behind() const
{
    dump_set b = 0;
    for (dump_set d = astray_now; d != 0; d &= d - 1)
        b |= astray_as[first_of(d)] == astray_kind::record_behind ? bit(first_of(d)) : 0;
    return b;
}

// Whether `r` is the last record again, held by no majority of the whole
// reads: a read that went one record behind, past where the others end.
bool decider::repeats_last(const record_at& r) const
{
    if (!has_previous || 2 * count_of((r.voters | r.far) & with_header) > count_of(with_header))
        return false;
    return std::all_of(r.view().begin(), r.view().end(),
                       [&](const candidate& c) { return c.erased || near(c.bytes, previous.data()); });
}

bool decider::verifies(const candidate& c) const { return !c.erased && sub16(c.stored, chain) == c.sum; }

// The flips the reads that vote would need to hold `z`.
std::size_t decider::cost(const record_at& r, const std::uint8_t* z) const
{
    std::size_t bits = 0;
    for (const candidate& c : r.view())
        if ((c.dumps & r.voters) != 0)
            bits += static_cast<std::size_t>(count_of(c.dumps & r.voters)) * distance(c.bytes, z);
    return bits;
}

// Whether reads `ours` outweigh reads `theirs` of other content that
// verifies as well (another version): by more reads, or two whole reads
// against re-reads only. Two reads that agree and verify are no noise;
// but reads gone astray at the last record count for nothing here (two
// reads that lost the same record verify now and then where the sum of
// the record they skipped is 0).
bool decider::outweighs(dump_set ours, dump_set theirs) const
{
    ours &= ~astray_now;
    theirs &= ~astray_now;
    return count_of(ours) > count_of(theirs) || (count_of(ours & with_header) >= 2 && (theirs & with_header) == 0);
}

// Whether `x`, which verifies, is far more likely than every other
// record a read holds that verifies too: by the flips the voters need,
// for a record near theirs; by reads, for other content.
bool decider::unrivalled(const record_at& r, const std::uint8_t* x) const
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
bool decider::verify(const record_at& r, const record_at* next)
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
bool decider::lone(const record_at& r, const record_at* next)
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

// The checksum the chain gives settled data, where the dumps hold
// different checksum bytes and the next record verifies after it.
// Only from the voters; and the next record must verify after it as
// reads hold it other than those whose checksum bytes differ here, so
// that one faulty read does not confirm itself.
bool decider::rebuild(const record_at& r, const record_at* next)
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
bool decider::confirmed_by_others(const record_at& next, std::uint16_t stored, dump_set suspect)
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
void decider::unresolved(const record_at& r, const record_at* next)
{
    std::memcpy(made.data(), r.voted_bytes(), record_size);
    const std::uint16_t go_on = next != nullptr ? restart_chain(r, *next) : r.voted_stored;
    set_stored(made.data(), go_on);
    record(r, decision::unresolved, r.voters != 0 ? r.voters : r.holders, made.data());
}

// The checksum the chain goes on from after `r`, unresolved, where `next`
// follows it; `chain_ambiguous` where the next record verifies under more
// than one the reads hold.
std::uint16_t decider::restart_chain(const record_at& r, const record_at& next)
{
    std::uint16_t go_on = r.voted_stored;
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
        return next_verifies(next, stored) ||
               std::any_of(next.view().begin(), next.view().end(), [&](const candidate& c) {
                   return (c.dumps & next.far) != 0 && !c.erased && sub16(c.stored, stored) == c.sum;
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
    else if (!r.erased && count_of(reading) == 1 && r.data_settled() && !one_bit_off && next_verifies(next, implied))
        go_on = implied;
    else if (n > 0)
        go_on = held[0].second;
    return go_on;
}

}  // namespace rom::repair::engine
