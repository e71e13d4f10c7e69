/*
 * Builds the plan for reading a chip's damaged image again. image_areas splits the image into a
 * header area and runs of good or bad records. layout_text and flashrom_command turn the bad areas
 * into a flashrom layout and the command that reads them, where each area's name is what -i
 * selects, and map_text turns all areas into a ddrescue map. reread_file and one_file pick an
 * output name that is not in use, and write_file writes a text whole through a replacement file.
 */
#include "reread_plan.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "cli/names.hpp"
#include "cli/replace_file.hpp"
#include "codec/image_codec.hpp"

namespace rom::plan {
namespace {

// Upper-case hex after "0x", padded with zeros to `width` digits: hex(4096, 8) gives "0x00001000".
std::string hex(std::uint64_t value, int width)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%0*" PRIX64, width, value);
    return text;
}

namespace fs = std::filesystem;

// What the command holds where -p or -c is not given: the user fills it in.
constexpr const char* programmer_placeholder = "PROGRAMMER";
constexpr const char* chip_placeholder = "CHIP";

fs::path path_of(const std::string& name)
{
    // The bytes of `name` are taken as UTF-8, whatever narrow encoding the platform uses for
    // paths.
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(name.data()), name.size()));
}

// `word` as one shell word: as it is where it holds nothing the shell
// reads otherwise, else in single quotes.
std::string shell_word(const std::string& word)
{
    // Characters that common shells take literally; an empty word fails the test and comes out as
    // ''.
    constexpr std::string_view plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.,:/=+@%";
    if (!word.empty() && word.find_first_not_of(plain) == std::string::npos)
        return word;
    std::string quoted = "'";
    for (const char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

std::vector<area> image_areas(std::uint64_t offset, std::uint64_t records, bool header_bad,
                              std::span<const std::uint64_t> bad)
{
    // A bad record past the given count stretches the image to it: 10 records with bad {12} become
    // 13, and records 10 and 11 form a good area before it.
    if (!bad.empty() && bad.back() >= records)
        records = bad.back() + 1;
    std::vector<area> areas{{offset, header_size, header_bad, "header"}};
    const auto add = [&](std::uint64_t first, std::uint64_t last, bool is_bad) {
        const std::string name = first == last ? "record_" + std::to_string(first)
                                               : "records_" + std::to_string(first) + "_" + std::to_string(last);
        areas.push_back({offset + header_size + first * record_size, (last - first + 1) * record_size, is_bad, name});
    };
    std::size_t i = 0;
    // `i` is the next bad record not yet placed, and each pass adds one area and moves `k` just
    // past it, so the areas cover every record without a gap. With bad {3, 4, 7} and 9 records
    // this gives good 0-2, bad 3-4, good 5-6, bad 7, good 8.
    for (std::uint64_t k = 0; k < records;) {
        if (i < bad.size() && bad[i] == k) {
            while (i + 1 < bad.size() && bad[i + 1] == bad[i] + 1)
                ++i;
            add(k, bad[i], true);
            k = bad[i++] + 1;
        } else {
            // A good run ends just before the next bad record, or at the last record.
            const std::uint64_t last = (i < bad.size() ? bad[i] : records) - 1;
            add(k, last, false);
            k = last + 1;
        }
    }
    return areas;
}

std::string layout_text(std::span<const area> areas)
{
    std::string text;
    for (const area& a : areas)
        if (a.bad)
            text += hex(a.start, 8) + ":" + hex(a.start + a.size - 1, 8) + " " + a.name + "\n";
    return text;
}

std::string reread_file(std::span<const std::string> taken)
{
    for (int n = 1;; ++n) {
        const std::string name = n == 1 ? "reread.bin" : "reread-" + std::to_string(n) + ".bin";
        std::error_code error;
        // symlink_status counts a dangling link as present, and a name it cannot check reports a
        // type other than not_found, so only a name shown to be absent is chosen.
        const bool there = fs::symlink_status(path_of(name), error).type() != fs::file_type::not_found ||
                           std::any_of(taken.begin(), taken.end(), [&](const std::string& t) { return !t.empty() && one_file(t, name); });
        if (!there)
            return name;
    }
}

std::string flashrom_command(const std::string& layout, std::span<const area> areas, const flashrom_target& target,
                             const std::string& into)
{
    std::string includes;
    for (const area& a : areas)
        if (a.bad)
            includes += " -i " + a.name;
    if (includes.empty())
        return "";
    // A programmer or chip that is given is quoted for the shell; a placeholder goes in bare for
    // the user to replace.
    return "flashrom -p " + (target.programmer.empty() ? programmer_placeholder : shell_word(target.programmer)) + " -c " +
           (target.chip.empty() ? chip_placeholder : shell_word(target.chip)) + " -l " + cli::shown_name(layout) + includes + " -r " +
           into;
}

std::string map_text(std::span<const area> areas, const std::string& made_by)
{
    std::string text = "# Mapfile. Created by " + made_by + "\n";
    text += "# The image's extent on the chip: + verified, - to be read again\n";
    text += "# current_pos  current_status  current_pass\n";
    text += hex(areas.empty() ? 0 : areas.front().start, 8) + "     +               1\n";
    text += "#      pos        size  status\n";
    for (std::size_t i = 0; i < areas.size();) {
        std::uint64_t size = areas[i].size;
        std::size_t j = i + 1;
        // Neighbouring areas in the same state merge into one map line: a good header and good
        // records 0-2 become one "+" line with their sizes summed, which works because image_areas
        // lays its areas end to end.
        for (; j < areas.size() && areas[j].bad == areas[i].bad; ++j)
            size += areas[j].size;
        text += hex(areas[i].start, 8) + "  " + hex(size, 8) + "  " + (areas[i].bad ? "-" : "+") + "\n";
        i = j;
    }
    return text;
}

bool one_file(const std::string& a, const std::string& b)
{
    std::error_code e1, e2;
    // equivalent fails unless both paths exist, so two names are then compared once made absolute,
    // and compared as text where that fails too.
    if (fs::equivalent(path_of(a), path_of(b), e1))
        return true;
    const fs::path pa = fs::weakly_canonical(path_of(a), e1), pb = fs::weakly_canonical(path_of(b), e2);
    return e1 || e2 ? a == b : pa == pb;
}

bool write_file(const std::string& path, const std::string& text, std::string& error)
{
    const std::string shown = cli::shown_name(path);
    std::string what;
    switch (cli::check_target(path.c_str(), true, what)) {
    case cli::target_check::allowed:
    case cli::target_check::exists:
        break;
    case cli::target_check::not_regular:
        error = shown + " is " + what + ": only a regular file is replaced";
        return false;
    case cli::target_check::standard_stream:
        error = shown + " is " + what + ": name a file";
        return false;
    }
    cli::replacement r;
    if (!cli::begin_replacement(path.c_str(), true, r)) {
        error = shown + ": cannot create a file beside it: " + std::strerror(errno);
        return false;
    }
    // Cleared, so a short write that sets no errno reports EIO rather than an old error.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), r.stream) != text.size()) {
        const int e = errno != 0 ? errno : EIO;
        cli::abandon_replacement(r);
        error = shown + ": " + std::strerror(e);
        return false;
    }
    switch (cli::finish_replacement(r, what)) {
    case cli::commit_result::committed:
        return true;
    case cli::commit_result::exists:
    case cli::commit_result::not_regular:
        error = shown + " is " + what + ": only a regular file is replaced";
        return false;
    case cli::commit_result::failed:
        error = shown + ": " + std::strerror(errno);
        return false;
    case cli::commit_result::directory_failed:
        error = shown + ": written, but its directory could not be synced: " + std::strerror(errno);
        return false;
    }
    return false;
}

}  // namespace rom::plan
