// What to read again of a chip, for the tools people use beside ours: a
// flashrom layout naming the parts of an image that failed, and a GNU
// ddrescue map of the whole image, good and bad, that ddrescuelog and
// viewers of such maps read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace rom::plan {

// A part of an image on the chip: its header, or a run of records that are
// all good or all bad.
struct area {
    std::uint64_t start;  // chip offset
    std::uint64_t size;
    bool bad;
    std::string name;     // "header", "record_7", "records_7_9"
};

// The areas of the image whose header is at chip offset `offset`, header
// first, then records 0 ... records - 1 (and any bad record past them),
// each run of good or of bad records one area. `bad` is sorted.
std::vector<area> image_areas(std::uint64_t offset, std::uint64_t records, bool header_bad,
                              std::span<const std::uint64_t> bad);

// A flashrom layout: "0xSTART:0xEND NAME" for each bad area, inclusive.
std::string layout_text(std::span<const area> areas);

// What fills in flashrom's -p and -c; empty, a placeholder the user
// replaces (flashrom wants -c where a chip has several definitions).
struct flashrom_target {
    std::string programmer;  // "PROGRAMMER" where empty
    std::string chip;        // "CHIP" where empty
};

// The file to read the bad areas into: reread.bin, or where something is
// there already or it is one of `taken`, reread-2.bin, reread-3.bin and so
// on, in the current directory, where flashrom writes it.
std::string reread_file(std::span<const std::string> taken);

// The flashrom command that reads the bad areas with the layout `layout`
// into `into`, "flashrom -p PROGRAMMER -c CHIP -l LAYOUT -i NAME... -r
// reread.bin"; empty where no area is bad.
std::string flashrom_command(const std::string& layout, std::span<const area> areas, const flashrom_target& target,
                             const std::string& into);

// A GNU ddrescue map file of the areas: "+" for good, "-" for bad.
std::string map_text(std::span<const area> areas, const std::string& made_by);

// Whether `a` and `b` name one file, existing or not: the same entry
// through links, or the same path once made absolute and plain.
bool one_file(const std::string& a, const std::string& b);

// Writes `text` to `path` in place of what is there (a regular file only),
// whole or not at all. False, with `error` telling why.
bool write_file(const std::string& path, const std::string& text, std::string& error);

}  // namespace rom::plan
