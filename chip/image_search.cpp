#include "image_search.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "cli/input_file.hpp"
#include "cli/platform.hpp"
#include "damage/damage_model.hpp"
#include "scan/byte_scan.hpp"

namespace rom::search {
namespace {


bool is_erased(const std::uint8_t* record)
{
    return damage::is_erased(damage::record_view(record, record_size));
}

// A record consistent with the one before it and no erased flash.
bool sound(const std::uint8_t* record, std::uint16_t previous_stored, std::uint32_t& state)
{
    // One for each thread: romrepair follows the images of two chip reads at once.
    thread_local std::array<std::uint8_t, block_size> plain;
    return damage::consistency_error(damage::stored_of(record), previous_stored, damage::block_sum_of(record, state, plain)) == 0;
}

// The first "KOLV" that lies wholly in [from, to), or nullptr.
const std::uint8_t* find_magic(const std::uint8_t* from, const std::uint8_t* to)
{
    return scan::find4(from, to, magic);
}

// Bytes an image's reader takes at once (a batch of records), and a little
// over: what the search keeps for it.
constexpr std::size_t hold_bytes = cli::batch_blocks * record_size + 2 * record_size;

// The bytes of a file from some offset on, read a chunk at a time: what is
// asked for next never lies before what is kept.
struct window {
    // Each byte is kept at an address that lies as far past a multiple of
    // 64 as its offset in the file: reading into memory at another
    // distance costs the kernel's copy up to three times as long.
    static constexpr std::size_t alignment = 64;
    static constexpr std::size_t capacity = search_chunk + probe_bytes + record_size + hold_bytes;

    std::FILE* file;
    std::int64_t origin = where(file);  // where the stream stood: offset 0; -1 for a stream that cannot seek
    std::uint64_t start = 0;  // the file offset of data()[0]
    std::vector<std::uint8_t> storage = std::vector<std::uint8_t>(capacity + 2 * alignment);
    std::size_t lead = lead_for(0);  // where data() lies past the aligned start of `storage`
    std::size_t held = 0;
    bool ended = false;
    int error = 0;
    // Where a reader of an image still has bytes to take: they are kept
    // too, where they lie no more than hold_bytes before `keep`.
    std::uint64_t hold = UINT64_MAX;

    std::size_t lead_for(std::uint64_t offset) const
    {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(std::max<std::int64_t>(origin, 0)) + offset) % alignment);
    }
    std::uint8_t* aligned() { return storage.data() + (alignment - reinterpret_cast<std::uintptr_t>(storage.data()) % alignment) % alignment; }
    std::uint8_t* data() { return aligned() + lead; }

    // The bytes at [offset, offset + count), fewer where the file ends
    // first, keeping those from `keep` (at most offset) on. What was given
    // before is no longer valid.
    std::span<const std::uint8_t> at(std::uint64_t offset, std::size_t count, std::uint64_t keep)
    {
        if (offset + count > start + held && !ended) {
            const std::uint64_t from = hold < keep && keep - hold <= hold_bytes ? std::max(hold, start) : keep;
            const auto drop = static_cast<std::size_t>(std::min<std::uint64_t>(from - start, held));
            const std::uint8_t* kept = data() + drop;
            start += drop;
            held -= drop;
            lead = lead_for(start);
            std::memmove(data(), kept, held);
            const cli::batch_read read = cli::read_batch(file, std::span(data() + held, capacity - held));
            held += read.got;
            ended = read.got < capacity - (held - read.got);
            if (read.failed)
                error = read.error != 0 ? read.error : EIO;
        }
        if (offset >= start + held)
            return {};
        const auto from = static_cast<std::size_t>(offset - start);
        return {data() + from, std::min(count, held - from)};
    }
};

bool starts_image_at(window& w, std::uint64_t offset, std::uint64_t keep)
{
    return starts_image(w.at(offset, probe_bytes, keep));
}

// The records after the last one that verifies, among records first ...
// first + count - 1 of the image whose header is at `header` in `file`:
// count where none does. A record verifies where its
// stored checksum less the one before it is its block's sum, or less the
// last one that verified is the sum of the blocks since (only checksums
// damaged in between); erased flash never does. Reads them again, from
// where the search left them, and puts `file` back; false where it cannot.
bool unsound_after(std::FILE* file, std::uint64_t header, std::uint32_t seed, std::uint64_t first, std::uint64_t count,
                   std::uint64_t& after)
{
    const std::int64_t back = where(file);
    if (back < 0)
        return false;
    thread_local std::array<std::uint8_t, (other_data_run + 2) * record_size> batch;
    thread_local std::array<std::uint8_t, block_size> plain;
    std::uint32_t state = seed;
    for (std::uint64_t k = 0; k < first; ++k)
        damage::skip_block(state);
    std::uint16_t previous = 0, last_sound = 0, since = 0;
    bool chain = false;
    after = count;
    bool ok = true;
    // The record before the first, for its stored checksum.
    std::uint64_t from = first == 0 ? 0 : first - 1;
    while (ok && from < first + count) {
        ok = seek(file, header + header_size + from * record_size, SEEK_SET);
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(batch.size() / record_size, first + count - from));
        const cli::batch_read read = ok ? cli::read_batch(file, std::span(batch).first(want * record_size)) : cli::batch_read{};
        ok = ok && !read.failed && read.got == want * record_size;
        for (std::size_t i = 0; ok && i < want; ++i, ++from) {
            const std::uint8_t* record = batch.data() + i * record_size;
            const std::uint16_t stored = damage::stored_of(record);
            if (from >= first) {
                if (is_erased(record)) {
                    damage::skip_block(state);
                    chain = false;
                } else {
                    const std::uint16_t sum = damage::block_sum_of(record, state, plain);
                    since = static_cast<std::uint16_t>(since + sum);
                    if (damage::consistency_error(stored, previous, sum) == 0 ||
                        (chain && damage::consistency_error(stored, last_sound, since) == 0)) {
                        after = first + count - (from + 1);
                        last_sound = stored;
                        since = 0;
                        chain = true;
                    }
                }
            }
            previous = stored;
        }
    }
    return seek(file, static_cast<std::uint64_t>(back), SEEK_SET) && ok;
}

// Follows the records of the image whose header is at `found.offset` to
// where it ends, one record a step, so that a reader of the image can
// take its bytes while it is followed.
struct follower {
    window& w;
    found_image& found;
    record_watcher* watch;
    std::uint32_t state = 0;
    std::uint16_t previous = 0;
    std::uint64_t k = 0;             // the next record
    bool ended = false;              // the image's end is found: finish() says where
    bool seen_erased = false;        // a record of erased flash was passed
    std::uint64_t erased_run = 0;    // records of erased flash just before this one
    bool lone = false;               // a record right after one of erased flash, past the last sound one
    bool erased_after_last = false;  // a record of erased flash follows the last sound one
    std::uint64_t first_erased = 0;  // the first of them
    bool only_erased = true;         // and nothing but erased flash from it on
    std::uint64_t stop = 0;          // the next image or the end of the file
    bool another = false;            // `stop` is the next image's header
    std::span<const std::uint8_t> part;  // bytes after the last whole record, up to `stop`
    // Records of erased flash that read blank, after the last sound one,
    // not yet given to the watcher: where the image ends before them (as
    // it mostly does) it never sees them; where it goes on, it sees them
    // first, as they were, since they are all `deferred_fill`. They are
    // held only while the image may end before them: the record that
    // makes it go on is no blank one, and gives them first.
    std::uint64_t deferred = 0;
    std::uint8_t deferred_fill = 0;

    // Gives the watcher the blank records held back.
    void give_deferred()
    {
        static const std::vector<std::uint8_t> ones(record_size, 0xFF), zeros(record_size, 0x00);
        for (; deferred > 0; --deferred)
            watch->record(deferred_fill == 0xFF ? ones.data() : zeros.data());
    }

    follower(window& from, found_image& into, record_watcher* watching) : w(from), found(into), watch(watching) {}

    // Reads the header; false where a read failed.
    bool begin()
    {
        const std::span<const std::uint8_t> head = w.at(found.offset, header_size, found.offset);
        if (head.size() < header_size)
            return false;
        found.seed = seed_from_header(header_view(head.data(), header_size));
        state = found.seed;
        if (watch != nullptr)
            watch->header(head);
        return true;
    }

    // The records before k that are the image's whatever follows.
    std::uint64_t certain() const { return erased_after_last ? first_erased : k; }

    // Record k, or the image's end.
    void step()
    {
        const std::uint64_t offset = found.offset + header_size + k * record_size;
        std::span<const std::uint8_t> r = w.at(offset, record_size + magic.size() - 1, offset);
        // Another image starting inside this record ends this one; none
        // starts inside a record of erased flash that reads blank.
        const bool blank = r.size() >= record_size && damage::reads_blank(r.first(record_size));
        const std::uint8_t* next = nullptr;
        for (const std::uint8_t* from = r.data(); !blank && r.size() >= magic.size();) {
            const std::uint8_t* m = find_magic(from, r.data() + std::min(r.size(), record_size + magic.size() - 1));
            if (m == nullptr || static_cast<std::size_t>(m - r.data()) >= record_size)
                break;
            const std::uint64_t there = offset + static_cast<std::uint64_t>(m - r.data());
            if (starts_image_at(w, there, offset)) {
                stop = there;
                r = w.at(offset, static_cast<std::size_t>(there - offset), offset);
                next = r.data() + r.size();
                break;
            }
            r = w.at(offset, record_size + magic.size() - 1, offset);
            from = r.data() + (there - offset) + 1;
        }
        if (next != nullptr || r.size() < record_size) {
            another = next != nullptr;
            if (!another)
                stop = offset + r.size();
            part = r.first(std::min(r.size(), record_size));
            ended = true;
            return;
        }
        // Up to the first record of erased flash, every record is the
        // image's, sound or not: only after it do its checksums matter. A
        // record right after one of erased flash cannot be checked against
        // it: it is the image's where the next one checks against it, or
        // where it stands alone before erased flash or the end (the image's
        // last record, after a record read as erased; a longer run of
        // erased flash is taken for the end of the image).
        const std::uint8_t* record = r.data();
        const bool erased = blank || is_erased(record);
        if (erased) {
            damage::skip_block(state);
            if (lone)
                erased_after_last = false;
            lone = false;
            seen_erased = true;
            if (!erased_after_last) {
                erased_after_last = true;
                first_erased = k;
                only_erased = true;
                if (watch != nullptr)
                    watch->keep();  // the image may end before this record
            }
        } else if (!seen_erased) {
            damage::skip_block(state);
        } else if (erased_run == 1 && erased_after_last) {
            damage::skip_block(state);
            lone = true;
            only_erased = false;
        } else if (sound(record, previous, state)) {
            erased_after_last = false;
            lone = false;
        } else {
            only_erased = false;
            lone = false;
        }
        previous = damage::stored_of(record);
        erased_run = erased ? erased_run + 1 : 0;
        if (watch != nullptr) {
            if (!blank || (deferred > 0 && deferred_fill != record[0]))
                give_deferred();
            if (blank) {
                deferred_fill = record[0];
                ++deferred;
            } else {
                watch->record(record);
            }
        }
        ++k;
    }

    // Where the image ends, after the last step; returns the offset of the
    // next image, or of the end of the file.
    std::uint64_t finish()
    {
        if (lone)
            erased_after_last = false;
        const bool part_erased = damage::looks_erased(part);
        found.records = erased_after_last ? first_erased : k;
        // The end of the file inside the image's last record: it is cut short.
        if (!another && !erased_after_last && !part.empty() && !part_erased)
            found.cut = part.size();
        if (watch != nullptr) {
            if (found.records < k)
                watch->back_to_kept();
            watch->trailing(part.first(static_cast<std::size_t>(found.cut)));
        }
        found.after_bytes = stop - found.end();
        if (found.after_bytes == 0)
            found.after = another ? follows::next_image : follows::nothing;
        else
            found.after = (erased_after_last ? only_erased : true) && part_erased ? follows::erased : follows::other;
        // A run after the last record that verifies, too long for a damaged
        // end: the image probably ends before it, and other data follows. Only
        // the last records are read again to see, and all of them where none
        // of those verifies (a stream that cannot be read twice is not).
        const std::uint64_t tail = other_data_run + 1;
        std::uint64_t unsound = 0;
        if (found.records > tail && w.origin >= 0) {
            const std::uint64_t header = static_cast<std::uint64_t>(w.origin) + found.offset;
            if (unsound_after(w.file, header, found.seed, found.records - tail, tail, unsound) && unsound == tail &&
                unsound_after(w.file, header, found.seed, 0, found.records, unsound) && unsound < found.records)
                found.likely_records = found.records - unsound;
        }
        return stop;
    }
};

// Follows the image whose header is at `found.offset` to where it ends;
// returns the offset of the next image, or of the end of the file.
std::uint64_t walk(window& w, found_image& found, record_watcher* watch)
{
    follower f{w, found, watch};
    if (!f.begin())
        return found.offset;  // a read that failed
    while (!f.ended)
        f.step();
    return f.finish();
}

}  // namespace

probe_result probe(std::span<const std::uint8_t> bytes)
{
    probe_result result;
    if (bytes.size() < header_size)
        return result;
    std::uint32_t state = seed_from_header(header_view(bytes.data(), header_size));
    std::uint16_t previous = 0;
    for (std::size_t k = 0; k < probe_records; ++k) {
        const std::size_t offset = header_size + k * record_size;
        if (offset + record_size > bytes.size() || is_erased(bytes.data() + offset))
            break;
        ++result.looked_at;
        result.sound += sound(bytes.data() + offset, previous, state) ? 1 : 0;
        previous = damage::stored_of(bytes.data() + offset);
        if (result.looked_at == probe_first && result.sound == 0)
            break;  // a "KOLV" that starts nothing, mostly: no more work on it
    }
    return result;
}

bool starts_image(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < header_size || !has_magic(header_view(bytes.data(), header_size)))
        return false;
    const probe_result p = probe(bytes);
    return p.sound >= 2 || (p.looked_at == 1 && p.sound == 1);
}

const char* follows_name(follows what)
{
    switch (what) {
    case follows::nothing: return "nothing";
    case follows::next_image: return "the next image";
    case follows::erased: return "erased flash";
    case follows::other: break;
    }
    return "other bytes";
}

namespace {

// Every image in `file`, or where the first starts (`first_start`: not
// followed, its records 0).
bool search_file(std::FILE* file, std::vector<found_image>& images, record_watcher* watch, bool first_start)
{
    images.clear();
    window w{file};
    std::uint64_t from = 0;  // the first offset not yet searched
    for (;;) {
        const std::span<const std::uint8_t> s = w.at(from, search_chunk + magic.size() - 1, from);
        if (w.error != 0)
            break;
        if (s.size() < magic.size())
            break;
        const std::uint8_t* m = find_magic(s.data(), s.data() + s.size());
        if (m == nullptr) {
            from += s.size() - (magic.size() - 1);
            continue;
        }
        const std::uint64_t there = from + static_cast<std::uint64_t>(m - s.data());
        if (!starts_image_at(w, there, there)) {
            from = there + 1;
            continue;
        }
        found_image found;
        found.offset = there;
        if (first_start) {
            images.push_back(found);
            break;
        }
        from = walk(w, found, images.empty() ? watch : nullptr);
        if (w.error != 0)
            break;
        images.push_back(found);
    }
    errno = w.error;
    return w.error == 0;
}

}  // namespace

bool find_images(std::FILE* file, std::vector<found_image>& images, record_watcher* watch)
{
    return search_file(file, images, watch, false);
}

struct image_stream::state {
    window w;
    found_image found;
    follower f{w, found, nullptr};
    bool begun = false, finished = false;
    std::uint64_t given = 0;  // bytes of the image read so far

    explicit state(std::FILE* file) : w{file} {}
};

image_stream::image_stream(std::FILE* file) : s(std::make_unique<state>(file)) {}

image_stream::~image_stream() = default;

bool image_stream::followed(found_image& image)
{
    std::array<std::uint8_t, 65536> skipped;
    for (;;) {
        const cli::batch_read read = this->read(skipped);
        if (read.failed) {
            errno = read.error;
            return false;
        }
        if (read.got < skipped.size())
            break;
    }
    image = s->found;
    return true;
}

cli::batch_read image_stream::read(std::span<std::uint8_t> into)
{
    state& t = *s;
    window& w = t.w;
    if (!t.begun) {
        t.begun = true;
        if (!t.f.begin())  // the header was there when the image was found
            return {0, true, w.error != 0 ? w.error : EIO};
    }
    // Followed until the bytes asked for are the image's, or its end is known.
    const std::uint64_t want = t.given + into.size();
    while (!t.f.ended && !t.finished && w.error == 0 && header_size + t.f.certain() * record_size < want)
        t.f.step();
    if (w.error != 0)
        return {0, true, w.error};
    if (t.f.ended && !t.finished) {
        t.f.finish();
        t.finished = true;
    }
    const std::uint64_t end = t.finished ? t.found.size() : header_size + t.f.certain() * record_size;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), end - std::min(end, t.given)));
    if (t.given >= w.start && t.given + n <= w.start + w.held) {
        std::memcpy(into.data(), w.data() + (t.given - w.start), n);
    } else if (n > 0) {
        // Passed while the search followed erased flash: read again.
        const std::int64_t back = where(w.file);
        const bool moved = back >= 0 && w.origin >= 0 && seek(w.file, static_cast<std::uint64_t>(w.origin) + t.given, SEEK_SET);
        const cli::batch_read again = moved ? cli::read_batch(w.file, into.first(n)) : cli::batch_read{0, true, errno};
        if (!moved || again.failed || again.got < n || !seek(w.file, static_cast<std::uint64_t>(back), SEEK_SET))
            return {0, true, again.error != 0 ? again.error : EIO};
    }
    t.given += n;
    w.hold = t.given;
    return {n, false, 0};
}

std::int64_t where(std::FILE* file)
{
#ifdef _WIN32
    return _ftelli64(file);
#else
    return ftello(file);
#endif
}

bool seek(std::FILE* file, std::uint64_t offset, int whence)
{
#ifdef _WIN32
    return _fseeki64(file, static_cast<long long>(offset), whence) == 0;
#else
    return fseeko(file, static_cast<off_t>(offset), whence) == 0;
#endif
}

bool parse_number(const std::string& text, std::uint64_t& value)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* first = text.data() + (hex ? 2 : 0);
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
    return first != last && end == last && error == std::errc{};
}

std::string given_value(const std::string& option, const std::string& text, std::optional<std::uint64_t>& into)
{
    std::uint64_t value = 0;
    if (!parse_number(text, value))
        return option + " takes a number, in decimal or as 0x hex: '" + text + "'";
    into = value;
    return "";
}

std::string at_byte(std::uint64_t offset)
{
    char text[64];
    std::snprintf(text, sizeof text, "byte %llu (0x%08llX)", static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(offset));
    return text;
}

namespace {

// Follows the image whose header is `offset` bytes after `base` in `file`
// to where it ends, as find_images does.
bool measure(std::FILE* file, std::uint64_t base, std::uint64_t offset, found_image& found, record_watcher* watch = nullptr)
{
    if (!seek(file, base + offset, SEEK_SET))
        return false;
    window w{file};
    found = found_image{};
    walk(w, found, watch);
    found.offset = offset;
    errno = w.error;
    return w.error == 0;
}

}  // namespace

bool measure_start(std::FILE* file, image_place& place)
{
    if ((place.how != image_place::at_start && place.how != image_place::inside) || !place.proven || place.measured)
        return true;
    if (!measure(file, place.origin, place.offset, place.image))
        return false;
    place.measured = true;
    return seek(file, place.origin + place.offset, SEEK_SET);
}

bool locate_image(std::FILE* file, image_place& place, const given_extent& given, record_watcher* watch, bool follow)
{
    place = image_place{};
    // Offsets count from where the stream stands (standard input may be
    // a file read part way).
#ifdef _WIN32
    const long long base = _ftelli64(file);
#else
    const off_t base = ftello(file);
#endif
    if (cli::platform::may_wait(file) || base < 0) {
        place.how = image_place::not_searched;
        return true;
    }
    const auto start_at = static_cast<std::uint64_t>(base);
    if (!seek(file, 0, SEEK_END))
        return false;
#ifdef _WIN32
    const long long end = _ftelli64(file);
#else
    const off_t end = ftello(file);
#endif
    if (end < 0)
        return false;
    place.file_bytes = static_cast<std::uint64_t>(end) - start_at;
    const std::uint64_t first = given.at.value_or(0);
    if (!seek(file, start_at + first, SEEK_SET))
        return false;
    static std::array<std::uint8_t, probe_bytes> start;
    const cli::batch_read read = cli::read_batch(file, start);
    if (read.failed) {
        errno = read.error != 0 ? read.error : EIO;
        return false;
    }
    const std::span<const std::uint8_t> bytes(start.data(), read.got);
    const bool magic_first = read.got >= header_size && has_magic(header_view(start.data(), header_size));
    const probe_result probed = probe(bytes);
    const std::size_t sound = probed.sound;
    place.proven = starts_image(bytes) || sound >= 2;
    place.first_erased = probed.looked_at == 0 && read.got >= header_size + record_size;
    if (given.at) {
        place.offset = *given.at;
        place.how = !magic_first && sound < 2 ? image_place::no_header_at : *given.at == 0 ? image_place::at_start : image_place::inside;
    } else if (!magic_first && sound < 2) {
        if (!seek(file, start_at, SEEK_SET))
            return false;
        std::vector<found_image> images;
        if (!search_file(file, images, given.records ? nullptr : watch, !follow))
            return false;
        place.watched = watch != nullptr && !given.records && !images.empty() && follow;
        place.how = images.empty() ? image_place::none_found : image_place::inside;
        if (!images.empty()) {
            place.offset = images.front().offset;
            place.proven = true;
            place.images = follow ? images.size() : 0;
            place.image = images.front();
            place.measured = follow;
        }
    }
    place.origin = start_at;
    // An image at byte 0 is followed to its end by measure_start, where the
    // caller needs it; one at --at at once.
    if (place.how != image_place::no_header_at && !given.records && !place.measured && place.proven && given.at) {
        if (!measure(file, start_at, place.offset, place.image, watch))
            return false;
        place.measured = true;
        place.watched = watch != nullptr;
    }
    if (given.records && place.how != image_place::no_header_at) {
        place.image = found_image{.offset = place.offset, .records = *given.records, .seed = place.image.seed};
        place.measured = true;
    }
    return seek(file, start_at + place.offset, SEEK_SET);
}

}  // namespace rom::search
