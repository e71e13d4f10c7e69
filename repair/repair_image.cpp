#include "repair_image.hpp"

#include <memory>
#include <optional>

#include "cli/platform.hpp"
#include "cli/read_ahead.hpp"
#include "repair/image_end.hpp"

namespace rom::repair {
namespace engine {

// Each dump's header and batch as read, the representative records held
// back across a batch boundary, the batch written, and blocks to decode into.
std::array<header_bytes, max_dumps> headers;
std::array<const std::uint8_t*, max_dumps> batches;
std::array<record_bytes, max_dumps> carried;
std::array<std::uint8_t, batch_bytes> written;
std::array<std::uint8_t, batch_records * block_size> decoded;
std::array<std::uint8_t, block_size> plain;
// For each two dumps: the records that verify in both against each one's
// own checksum before them, and how many of these are alike.
std::array<std::array<std::uint64_t, max_dumps>, max_dumps> shared;
std::array<std::array<std::uint64_t, max_dumps>, max_dumps> matching;

namespace {

// The dumps as read so far, each up to its length, a batch at a time.
struct dump_streams {
    std::span<const dump_input> dumps;
    std::size_t n = 0;                                   // dumps read: max_dumps at the most
    alignment& align;                                    // the dumps read realigned
    std::array<std::uint64_t, max_dumps> left{};         // bytes of each still to read
    std::array<bool, max_dumps> ended{};                 // nothing more to read of it
    std::array<std::size_t, max_dumps> whole_records{};  // in its batch
    std::array<bool, max_dumps> trailing_erased{};       // where it has ended: the bytes after its last whole record are erased flash

    // The batches after the headers, read ahead: each slot holds a batch of
    // every dump and what each read gave. Each dump is read in order, on
    // whichever thread takes its next batch first; the deciding thread
    // reads what it waits for, so that both copy whichever takes longer.
    std::unique_ptr<std::uint8_t[]> ring{};
    std::array<std::array<cli::batch_read, max_dumps>, max_read_slots> reads{};
    std::array<bool, max_dumps> ended_before{};  // with its header
    std::optional<cli::read_ahead> ahead{};

    cli::batch_read read_into(std::size_t d, std::span<std::uint8_t> into)
    {
        if (align.realigned(d))
            return align.read(d, dumps[d], into);
        const std::span<std::uint8_t> asked = into.first(static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left[d])));
        const cli::batch_read read = dumps[d].image != nullptr ? dumps[d].image->read(asked) : cli::read_batch(dumps[d].stream, asked);
        left[d] -= read.got;
        return read;
    }
    std::uint8_t* slot_batch(std::size_t slot, std::size_t d) { return ring.get() + (slot * n + d) * batch_bytes; }

    // The next batch of dump `d` into `slot`.
    cli::part_read fill(std::size_t slot, std::size_t d)
    {
        if (ended_before[d])
            return cli::part_read::ended;
        const cli::batch_read read = reads[slot][d] = read_into(d, std::span(slot_batch(slot, d), batch_bytes));
        return read.failed ? cli::part_read::failed : read.got < batch_bytes ? cli::part_read::ended : cli::part_read::more;
    }

    // Reading the batches begins, after the headers: of two dumps or more,
    // on a thread of its own too, unless a dump may wait (a pipe or a
    // terminal): then each is read when its bytes are wanted, as the user
    // gives them.
    void start()
    {
        const bool wait = std::any_of(dumps.begin(), dumps.begin() + static_cast<std::ptrdiff_t>(n),
                                      [](const dump_input& d) { return cli::platform::may_wait(d.stream); });
        const std::size_t slots =
            n > 1 && !wait ? std::clamp<std::size_t>(read_ahead_bytes / (n * batch_bytes), 2, max_read_slots) : 1;
        ring = std::make_unique_for_overwrite<std::uint8_t[]>(slots * n * batch_bytes);
        ended_before = ended;
        ahead.emplace(slots, n, [this](std::size_t slot, std::size_t d) { return fill(slot, d); });
    }
    std::span<const std::size_t> counts() const { return {whole_records.data(), n}; }
};

void read_failed(std::size_t d, int error, repair_result& result)
{
    result.status = outcome::read_failed;
    result.failed_dump = d;
    result.error = error;
}

// Each dump's header: `whole`, the dumps that hold a whole one; `voting`,
// those whose header votes: those of erased flash in reads of some regions
// only were not read, and do not vote, unless no other does. False where a
// read failed.
bool read_headers(dump_streams& s, std::vector<std::size_t>& whole, std::vector<std::size_t>& voting, repair_result& result)
{
    for (std::size_t d = 0; d < s.n; ++d)
        s.left[d] = s.dumps[d].length;
    for (std::size_t d = 0; d < s.n; ++d) {
        const cli::batch_read read = s.read_into(d, headers[d]);
        if (read.failed) {
            read_failed(d, read.error, result);
            return false;
        }
        result.dumps[d].whole_header = read.got == header_size;
        if (read.got == header_size)
            whole.push_back(d);
        if (read.got == header_size && !(s.dumps[d].partial && damage::looks_erased(headers[d]))) {
            voting.push_back(d);
        } else if (read.got == header_size) {
            result.dumps[d].header_unread = true;
        }
        else
            result.dumps[d].trailing = read.got;
        s.ended[d] = read.got < header_size;
    }
    if (voting.empty()) {
        voting = whole;
        for (std::size_t d : whole)
            result.dumps[d].header_unread = false;
    }
    return true;
}

// The next batch of each dump; bytes after the last whole record of a dump
// that has ended: whether they are erased flash. False where a read failed.
bool read_batches(dump_streams& s, repair_result& result)
{
    const std::optional<std::size_t> slot = s.ahead->next();
    for (std::size_t d = 0; d < s.n; ++d) {
        s.whole_records[d] = 0;
        s.ended[d] = s.ended[d] || !slot;  // nothing is read after the last batch
        if (s.ended[d])
            continue;
        batches[d] = s.slot_batch(*slot, d);
        const cli::batch_read read = s.reads[*slot][d];
        if (read.failed) {
            read_failed(d, read.error, result);
            return false;
        }
        s.whole_records[d] = read.got / record_size;
        s.ended[d] = read.got < batch_bytes;
        result.dumps[d].records += read.got / record_size;
        result.dumps[d].trailing = read.got % record_size;
        s.trailing_erased[d] = damage::looks_erased(
            std::span(batches[d] + read.got / record_size * record_size, read.got % record_size));
    }
    return true;
}

// The records of every batch, each as every dump holds it, handed to
// `feed` in order; `records_read`: how many. False where a read failed.
bool feed_records(dump_streams& s, reader& feed, std::uint64_t& records_read, repair_result& result)
{
    std::array<const std::uint8_t*, max_dumps> at{};
    const std::size_t n = s.n;
    const std::span<const dump_input> dumps = s.dumps;
    for (std::uint64_t base = 0;; base += batch_records) {
        // Records past every dump read whole are no part of the image: a
        // partial read longer than they are holds nothing there.
        std::size_t most = 0, most_partial = 0;
        for (std::size_t d = 0; d < n; ++d)
            (dumps[d].partial ? most_partial : most) = std::max(dumps[d].partial ? most_partial : most, s.whole_records[d]);
        if (std::all_of(dumps.begin(), dumps.begin() + static_cast<std::ptrdiff_t>(n), [](const dump_input& d) { return d.partial; }))
            most = most_partial;
        for (std::size_t k = 0; k < most; ++k) {
            for (std::size_t d = 0; d < n; ++d) {
                at[d] = k < s.whole_records[d] ? batches[d] + k * record_size : nullptr;
                // A region a partial read left out holds nothing.
                if (at[d] != nullptr && dumps[d].partial && damage::is_erased(damage::record_view(at[d], record_size)))
                    at[d] = nullptr;
            }
            if (std::all_of(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(n), [](const std::uint8_t* a) { return a == nullptr; }))
                break;  // only partial reads go on, with nothing read: the end
            dump_set unsure = 0;
            for (std::size_t d = 0; d < n; ++d)
                unsure |= at[d] != nullptr && s.align.at_shift(d, base + k) ? bit(d) : 0;
            feed.add(base + k, std::span(at.data(), n), unsure);
            records_read = base + k + 1;
        }
        if (std::all_of(s.ended.begin(), s.ended.begin() + static_cast<std::ptrdiff_t>(n), [](bool e) { return e; }))
            return true;
        feed.carry();
        if (!read_batches(s, result))
            return false;
    }
}

}  // namespace
}  // namespace engine

bool read_again(const record_repair& repair)
{
    return repair.how == decision::unresolved || (repair.how == decision::combined && engine::count_of(repair.dumps) == 2);
}

const char* astray_name(astray_kind kind)
{
    switch (kind) {
    case astray_kind::record_ahead: return "shifted by one record (a record lost before)";
    case astray_kind::record_behind: return "shifted by one record (a record read twice before)";
    case astray_kind::bytes_swapped: return "bytes swapped in pairs";
    case astray_kind::bytes_shifted: return "shifted by a few bytes";
    case astray_kind::other_version: return "another version (its records verify in a chain of their own)";
    case astray_kind::at_shift: return "where it was realigned (bytes lost there)";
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

namespace engine {
namespace {

// One pass over the dumps, each read realigned as `align` says; what it
// writes, `written` bytes of it, starts where `out` stands.
repair_result one_pass(std::span<const dump_input> dumps, std::FILE* out, alignment& align, std::uint64_t& bytes_written)
{
    bytes_written = 0;
    repair_result result;
    result.dumps.resize(dumps.size());
    for (std::size_t d = 0; d < result.dumps.size() && d < max_dumps; ++d)
        result.dumps[d].realigned = align.done[d];
    dump_streams streams{dumps, std::min(dumps.size(), max_dumps), align};
    clear_agreement();

    // The headers, and the first batch of each dump.
    std::vector<std::size_t> whole, voting;
    if (!read_headers(streams, whole, voting, result))
        return result;
    if (whole.empty()) {
        result.status = outcome::no_header;
        return result;
    }
    streams.start();
    if (!read_batches(streams, result))
        return result;

    // The header: each byte as a strict majority holds it. The seed: the
    // voted one, unless the records are consistent under another that the
    // dumps' seed bytes offer (with one dump, one seed byte changed).
    drop_far_headers(voting, dumps, result);
    header_bytes header = vote_header(voting, result.header_unverified);
    const seed_choice seed = choose_seed(header, voting, whole, streams.counts(), result);
    if (!seeds_of_one_image(voting, streams.counts(), result))
        return result;
    settle_header(header, seed, voting, result);

    // The records, each decided in turn, written after the header.
    sink output{out};
    output.write(header);
    check_header_bytes(header, output.check);
    dump_set with_header = 0;
    for (std::size_t d : whole)
        with_header |= dumps[d].partial ? 0 : bit(d);
    decider decide{result, output, with_header, &align};
    decide.seed_in_doubt = seed_in_doubt(seed, result.seed);
    reader feed{streams.n, decide};
    feed.state = result.seed;
    std::uint64_t records_read = 0;
    if (!feed_records(streams, feed, records_read, result))
        return result;
    result.erased = feed.finish();
    output.flush();
    bytes_written = output.bytes;  // whatever follows: another pass may write less

    // The image's end, dumps of two images, and the header again in the
    // light of the records.
    note_cut_short(std::span(streams.trailing_erased.data(), streams.n), records_read, decide.last_agreed, result.erased > 0, result);
    if (!records_of_one_image(streams.n, result))
        return result;
    recheck_header(header, voting, result);
    if (decide.weak_seen)
        unverify_weak_header(header, voting, result);
    result.decoder_result = output.check.result;
    if (output.failed) {
        result.status = outcome::write_failed;
        result.error = output.error;
    } else if (result.unresolved > 0 || !result.magic_ok || !result.header_unverified.empty()) {
        result.status = outcome::unrecovered;
    }
    return result;
}

}  // namespace
}  // namespace engine

repair_result repair_dumps(std::span<const dump_input> dumps, std::FILE* out)
{
    using namespace engine;
    alignment align;
    align.begin(dumps, out);
    std::uint64_t written = 0;
    repair_result result = one_pass(dumps, out, align, written);
    // Reads found shifted: the dumps gone over again with them realigned,
    // unless something failed that no realignment mends.
    int error = 0;
    while (result.status != outcome::read_failed && result.status != outcome::write_failed &&
           result.status != outcome::no_header && align.another_pass(dumps, out, written, error))
        result = one_pass(dumps, out, align, written);
    if (error == 0 && result.status != outcome::write_failed && !align.finish(out, written, error)) {
        result.status = outcome::write_failed;
        result.error = error;
    }
    return result;
}

}  // namespace rom::repair
