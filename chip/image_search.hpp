// Finding an image in a whole-chip read, where a bootloader or other
// partitions come before it and erased flash or another copy after it.
//
// An image starts where the magic "KOLV" is followed by records consistent
// under the seed of the header it starts: among the first probe_records
// records (up to the first one of erased flash), at least two, or the one
// there is, consistent and no erased flash, one of them among the first
// probe_first. A "KOLV" that is no header (a
// bootloader that checks for it) is followed by bytes that pass as two
// consistent records about once in 2^32 / 500.
//
// An image ends where nothing of it can follow: at the first record of
// erased flash after its last consistent record, at the next image, or at
// the end of the file. Records after its last consistent one that are no
// erased flash stay in it, as damaged records, and so do a lone record
// right after a single record of erased flash, and the bytes of a record
// that the end of the file cuts short: a last record read wrong is not
// dropped unseen. Where too many of those after its last sound record
// verify in no way, other data follows: where the image probably ends is
// kept beside its extent, which a guess never shortens. An image at byte 0
// ends by the same rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/input_file.hpp"
#include "codec/image_codec.hpp"

namespace rom::search {

// Bytes read at once while searching (a little over), kept small enough to
// stay in the processor's cache while they are searched and judged.
inline constexpr std::size_t search_chunk = std::size_t{1} << 17;

// Records after a header looked at to decide whether it starts an image;
// where none of the first probe_first is sound, no more are.
inline constexpr std::size_t probe_records = 32;
inline constexpr std::size_t probe_first = 4;
inline constexpr std::size_t probe_bytes = header_size + probe_records * record_size;

// Records after an image's last record that verifies (in its own chain, or
// under the stored checksum of the last one that did) that verify in no
// way: more of them than this is other data after the image, not a
// damaged end. The dump simulator's damaged ends (one or two bad 4 KiB
// pages, reads cut short, erased pages) leave at most 3 such records: a
// page touches two records, two pages three, and the record after a
// damaged checksum verifies under the one before it. 8 keeps a margin; a
// partition after the image is rarely under 64 KiB (16 records).
inline constexpr std::size_t other_data_run = 8;

// The records of `bytes` (a header and what follows it, up to probe_bytes)
// that are consistent under the header's seed and no erased flash, before
// the first record of erased flash.
struct probe_result {
    std::size_t looked_at = 0;  // whole records before the first erased one
    std::size_t sound = 0;      // consistent ones among them, no erased flash
};
probe_result probe(std::span<const std::uint8_t> bytes);

// Whether `bytes` start an image: the magic, and at least two of the records
// looked at sound, or the one looked at.
bool starts_image(std::span<const std::uint8_t> bytes);

// What comes after an image in the file.
enum class follows { nothing, next_image, erased, other };

// "nothing", "the next image", "erased flash", "other bytes".
const char* follows_name(follows what);

struct found_image {
    std::uint64_t offset = 0;   // of its header in the file
    std::uint64_t records = 0;  // the records that belong to it
    std::uint32_t seed = 0;
    follows after = follows::nothing;
    std::uint64_t cut = 0;          // bytes of a last record that the end of the file cuts short
    std::uint64_t after_bytes = 0;  // from its end to the next image or the end of the file
    // Where more than other_data_run records after its last sound one
    // verify in no way: the records up to that one, where the image
    // probably ends (--records takes it); 0 otherwise. They stay in it.
    std::uint64_t likely_records = 0;

    std::uint64_t size() const { return header_size + records * record_size + cut; }
    std::uint64_t end() const { return offset + size(); }
};

// Sees the records of an image as the search follows them, so that a
// caller judges the image in the same pass: its header, each whole record
// in order, keep() before a record the image may end before, back_to_kept()
// where it does, then the bytes of a last record cut short (maybe none).
struct record_watcher {
    virtual ~record_watcher() = default;
    virtual void header(std::span<const std::uint8_t> bytes) = 0;
    virtual void record(const std::uint8_t* bytes) = 0;
    virtual void keep() = 0;
    virtual void back_to_kept() = 0;
    virtual void trailing(std::span<const std::uint8_t> bytes) = 0;
};

// Every image in `file`, read from where it stands to its end, once, in
// memory that does not grow with it (but for the list); `watch`, where
// given, sees the first one's records. False, with errno, when reading
// failed.
bool find_images(std::FILE* file, std::vector<found_image>& images, record_watcher* watch = nullptr);

// An image inside a chip read, read once: its bytes are given as the
// search follows its records, and end where it ends, so that finding its
// end costs no second pass over the file. Past a run of erased flash that
// proves part of the image after all, its bytes are read again.
class image_stream {
public:
    // `file` stands at the image's header; it must be able to seek.
    explicit image_stream(std::FILE* file);
    ~image_stream();
    image_stream(const image_stream&) = delete;
    image_stream& operator=(const image_stream&) = delete;
    // The image's next bytes, as cli::read_batch gives a file's: fewer than
    // asked for at its end.
    cli::batch_read read(std::span<std::uint8_t> into);
    // The image, as find_images has it, its offset counted from its
    // header: followed to its end first where the reader stopped before.
    // False, with errno, where reading failed.
    bool followed(found_image& image);

private:
    struct state;
    std::unique_ptr<state> s;
};

// The image's extent as the user gives it (--at, --records), where the
// search would take another.
struct given_extent {
    std::optional<std::uint64_t> at;       // its header's offset in the file
    std::optional<std::uint64_t> records;  // its records
};

// Where the image of a file is.
struct image_place {
    enum kind {
        at_start,      // byte 0 starts an image
        inside,        // found inside the file (or given there), byte 0 starting none
        none_found,    // no image anywhere: byte 0, judged as an image there
        not_searched,  // a stream that cannot be read twice (a pipe): byte 0, unread
        no_header_at,  // --at names an offset where no header is: nothing taken
    } how = at_start;
    std::uint64_t offset = 0;
    bool proven = false;       // records consistent under its seed follow the header there
    bool first_erased = false; // for `at_start`: the first record is erased flash
    std::size_t images = 0;    // for `inside`: the images found in the file
    // For `inside`, for an offset --at gives, and for `at_start` after
    // measure_start where records prove it: the image taken, to where it
    // ends (or as --records gives it).
    found_image image;
    bool measured = false;     // `image` holds it
    bool watched = false;      // the watcher saw its records, to where it ends
    std::uint64_t file_bytes = 0;  // from where the stream stood to the end of the file
    std::uint64_t origin = 0;      // where the stream stood
};

// Where the image of `file` (read from where it stands) is: byte 0 when its
// header has the magic or its first records hold two sound ones; else the
// first image found in it; else byte 0; or where `given` says. Its extent
// is followed to where it ends (image_search.hpp's rule), or taken as
// given. Leaves `file` at the image's start. A stream that cannot be
// searched (a pipe) is taken at byte 0 unread. `watch`, where given, sees
// the records of an image that is followed to its end here (`watched`).
// Without `follow`, an image found inside is not followed, nor the file
// searched past its start (`images` 0): measure_start or an image_stream
// does that. False, with errno, when reading or seeking failed.
bool locate_image(std::FILE* file, image_place& place, const given_extent& given = {}, record_watcher* watch = nullptr,
                  bool follow = true);

// Follows an image that `place` has at byte 0, proven by its records, or
// found inside and not followed, to where it ends, and puts `file` back at
// its start: a pass over the rest of the file, which an image alone in it
// does without (rominfo and romrepair ask for it where the file is more
// than the image could be). False, with errno, when reading or seeking
// failed.
bool measure_start(std::FILE* file, image_place& place);

// Where `file` stands; -1 where it cannot tell (a pipe).
std::int64_t where(std::FILE* file);

// Moves `file` to byte `offset` (SEEK_SET) or `offset` bytes on (SEEK_CUR);
// false, with errno, where it cannot.
bool seek(std::FILE* file, std::uint64_t offset, int whence);

// A number as --at and --records take it: decimal, or hex after "0x" or
// "0X"; false for anything else or one past 2^64 - 1.
bool parse_number(const std::string& text, std::uint64_t& value);

// Why `text` cannot be --at or --records (`option`), or empty; the value
// into `into`.
std::string given_value(const std::string& option, const std::string& text, std::optional<std::uint64_t>& into);

// An offset in a file as the reports show it: "byte 65536 (0x00010000)".
std::string at_byte(std::uint64_t offset);

}  // namespace rom::search
