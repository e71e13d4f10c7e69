// Reads gone astray: a read whose record is far from the one decided holds
// something else there, named for the report.
#include "repair/record_decision.hpp"

namespace rom::repair::engine {
namespace {

// Bytes compared, and bits they may differ in, to tell what a read gone
// astray holds instead; and how many bytes off a shifted read may be.
constexpr std::size_t probe_from = 64, probe_bytes = 256, probe_bits = 16;
constexpr std::ptrdiff_t max_byte_shift = 3;

}  // namespace

// Where `bytes` (nullptr: nothing) was written for `r`: each dump whose
// record is far from it gone astray, and what it holds instead. The voters
// are near a record of their own space, and the dumps in `alike` hold it.
void decider::note_astray(const record_at& r, const std::uint8_t* bytes, const record_at* next, bool from_voters, dump_set alike)
{
    for (const candidate& c : r.view()) {
        if (c.erased)
            continue;
        const bool known_near = (c.dumps & alike) != 0 || (from_voters && (c.dumps & r.voters) != 0);
        const bool far = bytes == nullptr ? false : !known_near && !near(c.bytes, bytes);
        for (dump_set d = c.dumps; d != 0; d &= d - 1) {
            const std::size_t dump = first_of(d);
            if (bytes != nullptr && !far) {
                astray_now &= ~bit(dump);
                continue;
            }
            astray_guess guess;
            guess.kind = astray_kind::record_behind;
            if (bytes != nullptr)
                guess = classify(c.bytes, bytes, next);
            if (align != nullptr && align->at_shift(dump, r.index))
                guess = {astray_kind::at_shift, false, 0};
            note_shift(dump, r.index, guess, c.bytes, bytes);
            astray_kind kind = guess.kind;
            if (kind == astray_kind::other_content && c.own_chain)
                kind = astray_kind::other_version;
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
decider::astray_guess decider::classify(const std::uint8_t* held, const std::uint8_t* decided, const record_at* next,
                                        const std::uint8_t* before) const
{
    if (before == nullptr && has_previous)
        before = previous.data();
    const astray_guess at_end = classify_at(block_size - probe_from - probe_bytes, held, decided, next, before);
    if (at_end.kind != astray_kind::other_content)
        return at_end;
    astray_guess at_start = classify_at(probe_from, held, decided, next, before);
    at_start.shifted = false;  // the read went astray again after it
    return at_start;
}

decider::astray_guess decider::classify_at(std::size_t from, const std::uint8_t* held, const std::uint8_t* decided,
                                           const record_at* next, const std::uint8_t* before) const
{
    const auto alike = [&](const std::uint8_t* other, std::ptrdiff_t shift, bool swapped) {
        std::size_t bits = 0;
        for (std::size_t i = from; i < from + probe_bytes && bits <= probe_bits; ++i) {
            const std::size_t j = swapped ? i ^ 1U : static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + shift);
            bits += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(held[i] ^ other[j])));
        }
        return bits <= probe_bits;
    };
    // The shift at which `other` is alike, from the nearest; none: 4 (more than max_byte_shift).
    const auto shift_to = [&](const std::uint8_t* other, bool unshifted_too) -> std::ptrdiff_t {
        for (std::ptrdiff_t size = unshifted_too ? 0 : 1; size <= max_byte_shift; ++size)
            for (const std::ptrdiff_t shift : {size, -size})
                if (alike(other, shift, false))
                    return shift;
        return max_byte_shift + 1;
    };
    const auto rs = static_cast<std::int64_t>(record_size);
    // Held at byte i, a record's byte i + shift: the read's bytes belong
    // that much further on, plus a record for the next one, less one for
    // the last one.
    const auto found = [](astray_kind kind, std::int64_t bytes) { return astray_guess{kind, true, bytes}; };
    if (alike(decided, 0, true) && !alike(decided, 0, false))
        return {astray_kind::bytes_swapped, false, 0};
    if (!alike(decided, 0, false))
        if (const std::ptrdiff_t shift = shift_to(decided, false); shift <= max_byte_shift)
            return found(astray_kind::bytes_shifted, -shift);
    if (next != nullptr)
        for (const candidate& c : next->view())
            if (!c.erased)
                if (const std::ptrdiff_t shift = shift_to(c.bytes, true); shift <= max_byte_shift)
                    return found(astray_kind::record_ahead, -(rs + shift));
    if (before != nullptr)
        if (const std::ptrdiff_t shift = shift_to(before, true); shift <= max_byte_shift)
            return found(astray_kind::record_behind, rs - shift);
    return {};
}

namespace {

// Where `held` parts from `reference` for good: the first byte that
// differs where most of the next ones differ too (a flip differs in one
// byte, shifted bytes in nearly all); record_size where none does.
std::size_t parting(const std::uint8_t* held, const std::uint8_t* reference)
{
    constexpr std::size_t look = 32;
    for (std::size_t i = 0; i < record_size; ++i) {
        if (held[i] == reference[i])
            continue;
        const std::size_t end = std::min(record_size, i + look);
        std::size_t differ = 0;
        for (std::size_t j = i; j < end; ++j)
            differ += held[j] != reference[j] ? 1 : 0;
        if (4 * differ >= 3 * (end - i))
            return i;
    }
    return record_size;
}

}  // namespace

// Two records in a row gone astray alike at one distance: the read is
// shifted from where it parts from the record decided (or the reads'
// reference) at the first of them, and may be read again realigned from
// there. A read that parted from the record before the first, gone astray
// there otherwise, and holds some bytes twice, holds that record whole
// further on: it is realigned from that record's start.
void decider::note_shift(std::size_t dump, std::uint64_t index, const astray_guess& guess, const std::uint8_t* held,
                         const std::uint8_t* reference_bytes, dump_set reference)
{
    shift_run& run = shifts[dump];
    if (!guess.shifted) {
        run.length = 0;
        run.astray_before = index + 1;
        return;
    }
    if (run.length > 0 && run.last + 1 == index && run.at.bytes == guess.bytes && run.reference == reference) {
        ++run.length;
    } else {
        const std::uint64_t start = header_size + index * record_size;
        const std::size_t part = held != nullptr && reference_bytes != nullptr ? parting(held, reference_bytes) : 0;
        run.at = {index, start + (part < record_size ? part : 0), guess.bytes, guess.kind};
        if (guess.bytes > 0 && part == 0 && run.astray_before == index && index > 0)
            run.at = {index - 1, start - record_size, guess.bytes, guess.kind};
        run.length = 1;
        run.reference = reference;
    }
    run.last = index;
    if (run.length == 2 && align != nullptr)
        align->propose(dump, run.at);
}

}  // namespace rom::repair::engine
