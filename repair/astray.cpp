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
            astray_kind kind = bytes == nullptr ? astray_kind::record_behind : classify(c.bytes, bytes, next);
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
astray_kind decider::classify(const std::uint8_t* held, const std::uint8_t* decided, const record_at* next) const
{
    for (const std::size_t from : {block_size - probe_from - probe_bytes, probe_from}) {
        const astray_kind kind = classify_at(from, held, decided, next);
        if (kind != astray_kind::other_content)
            return kind;
    }
    return astray_kind::other_content;
}

astray_kind decider::classify_at(std::size_t from, const std::uint8_t* held, const std::uint8_t* decided, const record_at* next) const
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

}  // namespace rom::repair::engine
