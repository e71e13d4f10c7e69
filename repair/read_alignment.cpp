// Reads found shifted: a read that lost or read twice a byte, a page or a
// record holds from there on the others' bytes at a fixed distance. Where
// two records in a row show the same distance, the dumps are gone over
// again and that read is taken from there that far further on (or back),
// so that its records are noisy copies again and vote.
#include "repair/engine.hpp"

#include <cerrno>

#include "cli/platform.hpp"

namespace rom::repair::engine {
namespace {

// Passes over the dumps at most: each realigns one more shift of a read
// or more, so a read shifted three times is realigned whole.
constexpr int max_passes = 4;

// The distance a realigned dump's bytes lie from where they belong, at
// byte `at` of the image (the header's first byte 0): the sum of its
// realignments that begin at or before it.
std::int64_t distance_at(const std::vector<realignment>& done, std::uint64_t at, std::uint64_t& until)
{
    std::int64_t distance = 0;
    until = UINT64_MAX;
    for (const realignment& a : done) {
        if (a.offset > at) {
            until = a.offset;
            break;
        }
        distance += a.bytes;
    }
    return distance;
}

}  // namespace

void alignment::begin(std::span<const dump_input> dumps, std::FILE* out)
{
    // The output is gone over again and cut: only a file on disk can be.
    possible = out == nullptr || (fileno(out) >= 0 && (out_start = search::where(out)) >= 0);
    for (std::size_t d = 0; d < dumps.size() && d < max_dumps; ++d) {
        possible = possible && dumps[d].image == nullptr && (start[d] = search::where(dumps[d].stream)) >= 0;
        whole |= dumps[d].partial ? 0 : bit(d);
    }
}

// One more realignment of `dump` for the next pass: the first confirmed
// in this pass, past those made, and never before the image's records.
void alignment::propose(std::size_t dump, const realignment& a)
{
    if (!possible || (whole & bit(dump)) == 0 || found[dump] || static_cast<int>(done[dump].size()) + 1 >= max_passes)
        return;
    if (!done[dump].empty() && a.offset <= done[dump].back().offset)
        return;
    // The distance past every realignment made, with this one added.
    std::uint64_t until = 0;
    const std::int64_t distance = distance_at(done[dump], UINT64_MAX, until) + a.bytes;
    if (a.offset < header_size || (distance < 0 && a.offset - header_size < static_cast<std::uint64_t>(-distance)))
        return;
    found[dump] = true;
    next[dump] = a;
}

// Where a pass found reads to realign: the dumps and the output back
// where they stood, for another pass. False where none was found, the
// passes are spent, or going back failed (`error`): the pass stands.
bool alignment::another_pass(std::span<const dump_input> dumps, std::FILE* out, std::uint64_t bytes_written, int& error)
{
    static_assert(max_passes >= 2);
    std::size_t passes = 1;
    for (const auto& d : done)
        passes = std::max(passes, d.size() + 1);
    const bool any = std::any_of(found.begin(), found.end(), [](bool f) { return f; });
    if (!any || !possible || passes >= static_cast<std::size_t>(max_passes))
        return false;
    for (std::size_t d = 0; d < dumps.size() && d < max_dumps; ++d) {
        std::clearerr(dumps[d].stream);
        if (!search::seek(dumps[d].stream, static_cast<std::uint64_t>(start[d]), SEEK_SET)) {
            error = errno;
            return false;
        }
    }
    if (out != nullptr && (std::fflush(out) != 0 || !search::seek(out, static_cast<std::uint64_t>(out_start), SEEK_SET))) {
        error = errno;
        return false;
    }
    out_most = std::max(out_most, bytes_written);
    for (std::size_t d = 0; d < max_dumps; ++d) {
        if (found[d])
            done[d].push_back(next[d]);
        found[d] = false;
        handed[d] = stands[d] = 0;
    }
    return true;
}

// After the last pass: the output cut where this pass's ends, where an
// earlier one wrote more. False, with `error`, where it could not be.
bool alignment::finish(std::FILE* out, std::uint64_t bytes_written, int& error)
{
    if (out == nullptr || bytes_written >= out_most)
        return true;
    if (!cli::platform::truncate_file(out, static_cast<std::uint64_t>(out_start) + bytes_written)) {
        error = errno;
        return false;
    }
    return true;
}

// The next bytes of realigned `dump`, each taken as far on as the
// realignments in force at it say, up to the image's length in it.
cli::batch_read alignment::read(std::size_t dump, const dump_input& in, std::span<std::uint8_t> into)
{
    std::size_t got = 0;
    while (got < into.size()) {
        const std::uint64_t at = handed[dump] + got;
        std::uint64_t until = 0;
        const std::int64_t distance = distance_at(done[dump], at, until);
        const std::uint64_t from = static_cast<std::uint64_t>(static_cast<std::int64_t>(at) + distance);
        if (from >= in.length)
            break;
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>({into.size() - got, until - at, in.length - from}));
        if (from != stands[dump] && !search::seek(in.stream, static_cast<std::uint64_t>(start[dump]) + from, SEEK_SET))
            return {got, true, errno};
        const cli::batch_read read = cli::read_batch(in.stream, into.subspan(got, want));
        got += read.got;
        stands[dump] = from + read.got;
        if (read.failed)
            return {got, true, read.error};
        if (read.got < want)
            break;
    }
    handed[dump] += got;
    return {got, false, 0};
}

}  // namespace rom::repair::engine
