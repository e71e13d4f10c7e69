// romrepair [--json] [-o OUTPUT] [--force] [--partial] [--at OFFSET] [--records N] [--layout FILE] [--mapfile FILE]
//           [--programmer PROGRAMMER] [--chip NAME] DUMP...
//
// Gets an image back from several imperfect reads of it, deciding each
// record from what the dumps hold and verifying it against the checksums.
// A dump may be a whole-chip read: the image is found in it and cut out. A
// read of some regions only (the rest erased) adds the records it holds.
// Without -o it only reports what it would do. --layout and --mapfile
// write what to read of the chip again, and the report the flashrom
// command that reads it (--programmer and --chip fill in its -p and -c).
// Exit status: 0 when every record is verified, 1 when some record could
// not be recovered, 2 for a usage error, a file that could not be read or
// written, or dumps that are not of one image.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <array>
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <poll.h>
#endif

#include "chip/image_search.hpp"
#include "cli/input_file.hpp"
#include "cli/messages.hpp"
#include "cli/names.hpp"
#include "cli/platform.hpp"
#include "cli/replace_file.hpp"
#include "chip/reread_plan.hpp"
#include "codec/image_codec.hpp"
#include "repair/repair_image.hpp"

namespace {

using rom::repair::decision;
using rom::repair::repair_result;

enum exit_status { verified = 0, not_recovered = 1, trouble = 2 };

// The repairs and unrecovered offsets the human report lists; --json lists them all.
constexpr std::size_t listed = 20;

// The JSON objects' format_version: 2 added it, the plan files and the
// re-read command (1 had none).
constexpr int json_format = 2;

struct options {
    bool json = false;
    std::string output;
    bool output_named = false;  // -o given, if with an empty name
    bool force = false;
    bool partial = false;
    std::string layout;
    std::string mapfile;
    rom::plan::flashrom_target target;  // --programmer, --chip
    std::vector<std::string> dumps;
    // For each dump named, the dump it is the same file as (numbered from
    // 1), or 0: a file named twice counts once.
    std::vector<std::size_t> same_as;
    // For each dump named, where the image is in it.
    std::vector<rom::search::image_place> places;
    std::vector<bool> in_part;      // for each dump named: a read of some regions only
    std::uint64_t chip_offset = 0;  // where the image is in the dumps that are chip reads
    rom::search::given_extent given;  // --at, --records
    // Where other data follows the image in every dump that holds it: the
    // records before it, where the image probably ends; 0 otherwise.
    std::uint64_t likely_records = 0;
};

std::uint64_t image_offset(std::uint64_t record) { return rom::header_size + rom::record_size * record; }
std::uint64_t firmware_offset(std::uint64_t record) { return rom::block_size * record; }

std::string plural(std::uint64_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "dump 2" or "dumps 1, 3", numbered from 1 as named.
std::string dump_list(rom::repair::dump_set dumps)
{
    std::string text;
    int count = 0;
    for (std::size_t d = 0; d < rom::repair::max_dumps; ++d)
        if (dumps >> d & 1U) {
            text += (count++ == 0 ? "" : ", ") + std::to_string(d + 1);
        }
    return (count == 1 ? "dump " : "dumps ") + text;
}

std::vector<std::uint64_t> unrecovered(const repair_result& r)
{
    std::vector<std::uint64_t> records;
    for (const auto& repair : r.repairs)
        if (repair.how == decision::unresolved)
            records.push_back(repair.record);
    return records;
}

using rom::search::at_byte;

// The parts of the image on the chip: with `weak`, the records unresolved
// and, where something is to be read again anyway, those combined from two
// dumps alone (--layout); else the unresolved ones (--mapfile).
std::vector<rom::plan::area> chip_areas(const options& o, const repair_result& r, bool weak)
{
    std::vector<std::uint64_t> records;
    for (const auto& repair : r.repairs)
        if (weak && r.status == rom::repair::outcome::unrecovered ? rom::repair::read_again(repair)
                                                                  : repair.how == decision::unresolved)
            records.push_back(repair.record);
    return rom::plan::image_areas(o.chip_offset, r.records, !r.magic_ok || !r.header_unverified.empty(), records);
}

// The flashrom command that reads again what --layout names, and the file
// it reads into; both empty where nothing is to be read again.
struct reread {
    std::string command;
    std::string file;
};

reread reread_of(const options& o, const repair_result& r)
{
    if (o.layout.empty())
        return {};
    const std::string taken[] = {o.output, o.mapfile};
    const std::string file = rom::plan::reread_file(taken);
    const std::string command = rom::plan::flashrom_command(o.layout, chip_areas(o, r, true), o.target, file);
    return command.empty() ? reread{} : reread{command, file};
}

std::string how_text(const options& o, const rom::repair::record_repair& repair)
{
    const std::string chip = o.chip_offset == 0 ? "" : ", chip offset " + std::to_string(o.chip_offset + image_offset(repair.record));
    if (repair.cut_short)
        return "unresolved, image offset " + std::to_string(image_offset(repair.record)) + chip +
               ": the longest dumps end inside it, in bytes that are no erased flash (" + dump_list(repair.dumps) + ")";
    // Why a record stayed unresolved, where that is more than no record verifying.
    const std::string why = repair.contested     ? ": reads far apart hold records that verify both"
                            : repair.astray_only ? ": held only by reads gone astray"
                            : repair.minority    ? ": after an unresolved record, held by no majority of the whole dumps"
                                                 : "";
    switch (repair.how) {
    case decision::agreed:
    case decision::taken:
        return "taken from " + dump_list(repair.dumps);
    case decision::rebuilt:
        return "checksum rebuilt, data of " + dump_list(repair.dumps);
    case decision::combined:
        return "combined from " + dump_list(repair.dumps);
    case decision::unresolved:
        break;
    }
    return "unresolved, image offset " + std::to_string(image_offset(repair.record)) + ", firmware offset " +
           std::to_string(firmware_offset(repair.record)) + chip + ", from " + dump_list(repair.dumps) + why;
}

// The dumps that went astray: where each held no noisy copy of the record
// decided, and what it held instead; they did not vote there.
void print_astray(const repair_result& r)
{
    for (std::size_t d = 0; d < r.dumps.size(); ++d) {
        const auto& f = r.dumps[d];
        if (f.header_far)
            std::printf("dump %zu: header far from the other dumps' headers: it did not vote\n", d + 1);
        for (const auto& a : f.realigned)
            std::printf("dump %zu: from record %llu: %s: read again %lld bytes %s, it votes there\n", d + 1,
                        static_cast<unsigned long long>(a.from), rom::repair::astray_name(a.kind),
                        static_cast<long long>(a.bytes < 0 ? -a.bytes : a.bytes), a.bytes < 0 ? "back" : "on");
        std::size_t shown = 0;
        for (const auto& a : f.astray) {
            if (shown++ == listed) {
                std::printf("dump %zu: and %zu more ranges astray\n", d + 1, f.astray.size() - listed);
                break;
            }
            if (a.first == a.last)
                std::printf("dump %zu: record %llu: %s: it did not vote there\n", d + 1, static_cast<unsigned long long>(a.first),
                            rom::repair::astray_name(a.kind));
            else
                std::printf("dump %zu: records %llu to %llu: %s: it did not vote there\n", d + 1,
                            static_cast<unsigned long long>(a.first), static_cast<unsigned long long>(a.last),
                            rom::repair::astray_name(a.kind));
        }
    }
    if (r.excess > 0)
        std::printf("left out: %s past the image's end, held only by dumps one record behind\n",
                    plural(r.excess, "record", "records").c_str());
}

std::string verdict(const options& o, const repair_result& r)
{
    if (r.status == rom::repair::outcome::repaired)
        return o.output.empty() ? "repairable: every record verified (-o OUTPUT writes the image)"
                                : "repaired: romdecode accepts " + rom::cli::shown_name(o.output);
    std::string text;
    if (!r.magic_ok)
        text = "the dumps' magic is wrong and no record is consistent under their seed";
    if (r.magic_ok && !r.header_unverified.empty()) {
        text += text.empty() ? "" : "; ";
        text += plural(r.header_unverified.size(), "header byte", "header bytes") + " not verified: read the header again";
    }
    const std::vector<std::uint64_t> lost = unrecovered(r);
    if (!lost.empty()) {
        text += text.empty() ? "" : "; ";
        text += plural(lost.size(), "record", "records") + " could not be recovered: read these pages again: firmware offset" +
                (lost.size() == 1 ? " " : "s ");
        for (std::size_t i = 0; i < lost.size() && i < listed; ++i)
            text += (i == 0 ? "" : ", ") + std::to_string(firmware_offset(lost[i]));
        if (lost.size() > listed)
            text += ", and " + std::to_string(lost.size() - listed) + " more";
    }
    return text;
}

void print_human(const options& o, const repair_result& r, bool written)
{
    for (std::size_t d = 0; d < o.dumps.size(); ++d) {
        const auto& f = r.dumps[d];
        std::printf("dump %zu: %s: ", d + 1, rom::cli::shown_name(o.dumps[d]).c_str());
        if (o.same_as[d] != 0) {
            std::printf("the same file as dump %zu, counted once\n", o.same_as[d]);
            continue;
        }
        if (!f.whole_header) {
            std::printf("shorter than the header (%s)\n", plural(f.trailing, "byte", "bytes").c_str());
            continue;
        }
        using rom::search::image_place;
        const image_place& p = o.places[d];
        if (p.how == image_place::inside)
            std::printf("image at %s, ", at_byte(p.offset).c_str());
        else if (o.in_part[d] && o.chip_offset > 0)
            std::printf("no image found: read at %s as the others, its erased regions unread, ", at_byte(p.offset).c_str());
        else if (o.in_part[d])
            std::printf("%s: read in part, its erased regions unread, ",
                        p.how == image_place::at_start ? "its first record erased" : "no image found");
        std::printf("%s", plural(f.records, "record", "records").c_str());
        if (p.how == image_place::at_start && p.measured &&
            (p.image.after == rom::search::follows::next_image || p.image.after == rom::search::follows::other))
            std::printf(", then %s", p.image.after_bytes == 0 ? "the next image"
                                                              : (std::string(rom::search::follows_name(p.image.after)) + " (" +
                                                                 plural(p.image.after_bytes, "byte", "bytes") + ")").c_str());
        if (f.trailing > 0)
            std::printf(", then %s left out", plural(f.trailing, "trailing byte", "trailing bytes").c_str());
        if (f.header_unread)
            std::printf("; header unread%s\n", f.another_image ? "; another image: its records verify but differ from most dumps', outvoted" : "");
        else
            std::printf("; header %s; seed %s%s\n", f.header_agrees ? "agrees" : "differs", f.seed_agrees ? "agrees" : "differs",
                        f.another_image ? "; another image: its records verify but differ from most dumps', outvoted" : "");
    }
    if (o.chip_offset > 0)
        std::printf("image: at %s of the chip reads, %s long, cut out\n", at_byte(o.chip_offset).c_str(),
                    plural(rom::header_size + rom::record_size * r.records, "byte", "bytes").c_str());
    if (r.seed_from_records)
        std::printf("seed: 0x%08X, the one the records verify under: the dumps' seed bytes are damaged or differ\n",
                    static_cast<unsigned>(r.seed));
    else if (r.seeds_offered > 1)
        std::printf("seed: 0x%08X, as most dumps hold it (%zu seeds in their headers)\n", static_cast<unsigned>(r.seed),
                    r.seeds_offered);
    else
        std::printf("seed: 0x%08X\n", static_cast<unsigned>(r.seed));
    // A byte no strict majority of the dumps holds, or a seed byte that the
    // records verify as well with another value.
    if (r.magic_ok && !r.header_unverified.empty()) {
        std::printf("header: %s not verified, at offset%s", plural(r.header_unverified.size(), "byte", "bytes").c_str(),
                    r.header_unverified.size() == 1 ? " " : "s ");
        for (std::size_t i = 0; i < r.header_unverified.size() && i < listed; ++i)
            std::printf("%s%zu", i == 0 ? "" : ", ", r.header_unverified[i]);
        if (r.header_unverified.size() > listed)
            std::printf(", and %zu more", r.header_unverified.size() - listed);
        std::printf("\n");
    }
    if (r.magic_restored)
        std::printf("magic: restored to \"KOLV\", the records being consistent under the seed\n");
    print_astray(r);
    std::printf("records: %llu agreed by all dumps, %llu taken from some dumps, %s rebuilt, %llu combined, "
                "%llu unresolved; %s of the tail left out\n",
                static_cast<unsigned long long>(r.agreed), static_cast<unsigned long long>(r.taken),
                plural(r.rebuilt, "checksum", "checksums").c_str(), static_cast<unsigned long long>(r.combined),
                static_cast<unsigned long long>(r.unresolved), plural(r.erased, "erased record", "erased records").c_str());
    for (std::size_t i = 0; i < r.repairs.size() && i < listed; ++i)
        std::printf("  record %llu: %s\n", static_cast<unsigned long long>(r.repairs[i].record),
                    how_text(o, r.repairs[i]).c_str());
    if (r.repairs.size() > listed)
        std::printf("  and %zu more\n", r.repairs.size() - listed);
    std::printf("%s\n", verdict(o, r).c_str());
    if (r.status != rom::repair::outcome::repaired && o.likely_records > 0 && o.likely_records < r.records)
        std::printf("%s after record %llu verify in no dump: other data, not a damaged end; the image probably ends at %s: "
                    "--records %llu takes that end\n",
                    plural(r.records - o.likely_records, "record", "records").c_str(),
                    static_cast<unsigned long long>(o.likely_records - 1),
                    at_byte(o.chip_offset + image_offset(o.likely_records)).c_str(),
                    static_cast<unsigned long long>(o.likely_records));
    if (!o.layout.empty()) {
        const reread again = reread_of(o, r);
        if (again.command.empty())
            std::printf("nothing to read again: %s is empty\n", rom::cli::shown_name(o.layout).c_str());
        else
            std::printf("read them again: %s, then add %s to the dumps\n", again.command.c_str(), again.file.c_str());
    }
    if (!o.output.empty() && r.status != rom::repair::outcome::repaired)
        std::printf(written ? "written all the same (--partial): %s\n" : "nothing written to %s (--partial writes it)\n",
                    rom::cli::shown_name(o.output).c_str());
}

// Where a dump was read again realigned, as [{"from", "offset", "bytes",
// "looks"}]: from image offset "offset" on, inside record "from", its bytes
// taken "bytes" further on (negative: back).
nlohmann::ordered_json realigned_json(const rom::repair::dump_facts& f)
{
    nlohmann::ordered_json shifts = nlohmann::ordered_json::array();
    for (const auto& a : f.realigned)
        shifts.push_back({{"from", a.from}, {"offset", a.offset}, {"bytes", a.bytes}, {"looks", rom::repair::astray_name(a.kind)}});
    return shifts;
}

// Where a dump went astray, as [{"first", "last", "looks"}].
nlohmann::ordered_json astray_json(const rom::repair::dump_facts& f)
{
    nlohmann::ordered_json ranges = nlohmann::ordered_json::array();
    for (const auto& a : f.astray)
        ranges.push_back({{"first", a.first}, {"last", a.last}, {"looks", rom::repair::astray_name(a.kind)}});
    return ranges;
}

void print_json(const options& o, const repair_result& r, bool written)
{
    using json = nlohmann::ordered_json;
    json dumps = json::array();
    for (std::size_t d = 0; d < o.dumps.size(); ++d) {
        const auto& f = r.dumps[d];
        if (o.same_as[d] != 0) {
            dumps.push_back({{"file", rom::cli::json_name(o.dumps[d])}, {"same_as", o.same_as[d]}});
            continue;
        }
        dumps.push_back({{"file", rom::cli::json_name(o.dumps[d])},
                         {"whole_header", f.whole_header},
                         {"header_agrees", f.header_agrees},
                         {"seed_agrees", f.seed_agrees},
                         {"records", f.records},
                         {"trailing_bytes", f.trailing},
                         {"another_image", f.another_image},
                         {"chip_offset", o.places[d].offset},
                         {"image_found", !o.in_part[d] && (o.places[d].how == rom::search::image_place::at_start ||
                                                           o.places[d].how == rom::search::image_place::inside)},
                         {"read_in_part", o.in_part[d]},
                         {"header_unread", f.header_unread},
                         {"header_far", f.header_far},
                         {"astray", astray_json(f)},
                         {"realigned", realigned_json(f)}});
    }
    json repairs = json::array();
    for (const auto& repair : r.repairs) {
        json numbers = json::array();
        for (std::size_t d = 0; d < rom::repair::max_dumps; ++d)
            if (repair.dumps >> d & 1U)
                numbers.push_back(d + 1);
        json entry = {{"record", repair.record}, {"how", rom::repair::decision_name(repair.how)}, {"dumps", numbers}};
        if (repair.how == decision::unresolved)
            entry["why"] = repair.cut_short     ? "cut short"
                           : repair.contested   ? "contested"
                           : repair.astray_only ? "held only by reads gone astray"
                           : repair.minority    ? "minority after unresolved"
                                                : "no single record verifies";
        repairs.push_back(std::move(entry));
    }
    json lost = json::array();
    for (std::uint64_t k : unrecovered(r))
        lost.push_back({{"record", k},
                        {"image_offset", image_offset(k)},
                        {"firmware_offset", firmware_offset(k)},
                        {"chip_offset", o.chip_offset + image_offset(k)}});
    json j;
    j["format_version"] = json_format;
    j["dumps"] = std::move(dumps);
    j["chip_offset"] = o.chip_offset;
    j["seed"] = r.seed;
    j["seeds_offered"] = r.seeds_offered;
    j["seed_from_records"] = r.seed_from_records;
    j["header_unverified"] = r.header_unverified;
    j["magic_restored"] = r.magic_restored;
    j["records"] = r.records;
    j["counts"] = {{"agreed", r.agreed}, {"taken", r.taken},         {"checksum_rebuilt", r.rebuilt},
                   {"combined", r.combined}, {"unresolved", r.unresolved}, {"erased", r.erased}};
    j["repairs"] = std::move(repairs);
    j["unresolved"] = std::move(lost);
    j["erased_records"] = r.erased;
    j["excess_records"] = r.excess;
    j["cut_short"] = r.cut_short;
    j["output"] = written ? json(rom::cli::json_name(o.output)) : json();
    j["verified"] = r.status == rom::repair::outcome::repaired;
    const auto name_or_null = [](const std::string& name) { return name.empty() ? json() : json(rom::cli::json_name(name)); };
    j["layout"] = name_or_null(o.layout);
    j["mapfile"] = name_or_null(o.mapfile);
    const reread again = reread_of(o, r);
    j["reread_command"] = again.command.empty() ? json() : json(again.command);
    j["reread_file"] = name_or_null(again.file);
    // The names are UTF-8 as json_name shows them.
    std::printf("%s\n", j.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
}

// Whether a failure is also reported on standard output, as a JSON object.
bool json_errors = false;

// Reports why the run fails: on standard error, and with --json as
// {"error": ...} on standard output.
void complain(const std::string& text)
{
    std::fprintf(stderr, "romrepair: %s\n", text.c_str());
    if (json_errors)
        std::printf("%s\n", nlohmann::ordered_json{{"format_version", json_format}, {"error", text}}.dump(-1, ' ', false,
                                                                         nlohmann::ordered_json::error_handler_t::replace)
                                .c_str());
}

// Refusals of OUTPUT, when it is looked at and again when it is committed.
void complain_exists(const options& o) { complain(rom::cli::shown_name(o.output) + " exists: --force replaces it"); }
void complain_not_regular(const options& o, const std::string& what)
{
    complain(rom::cli::shown_name(o.output) + " is " + what + ": only a regular file is replaced");
}

void fail(const std::string& what, int error)
{
    complain(rom::cli::shown_name(what) + ": " + std::strerror(error));
}

// Opens every dump ("-": standard input, once); false, after a message, when one cannot be.
bool open_dumps(const options& o, std::vector<std::FILE*>& streams)
{
    bool stdin_used = false;
    for (const auto& name : o.dumps) {
        if (name == "-") {
            if (stdin_used) {
                complain("standard input (-) can be read only once");
                return false;
            }
            stdin_used = true;
#ifdef _WIN32
            _setmode(_fileno(stdin), _O_BINARY);
#endif
            std::setvbuf(stdin, nullptr, _IONBF, 0);
            streams.push_back(stdin);
            continue;
        }
        std::FILE* f = rom::cli::open_input(name.c_str());
        if (f == nullptr) {
            fail(name, errno);
            return false;
        }
        streams.push_back(f);
    }
    return true;
}

// False, after a message, where OUTPUT may not be named or replaced.
bool output_allowed(const options& o)
{
    if (o.output.empty()) {
        complain("-o names no file");
        return false;
    }
    if (o.output == "-") {
        complain("-o -: an image written to standard output cannot be committed: name a file");
        return false;
    }
    std::string what;
    switch (rom::cli::check_target(o.output.c_str(), o.force, what)) {
    case rom::cli::target_check::allowed:
        return true;
    case rom::cli::target_check::exists:
        complain_exists(o);
        return false;
    case rom::cli::target_check::not_regular:
        complain_not_regular(o, what);
        return false;
    case rom::cli::target_check::standard_stream:
        complain(rom::cli::shown_name(o.output) + " is " + what + ": an image written there cannot be committed");
        return false;
    }
    return false;
}

// False, after a message, where OUTPUT is one of the dumps.
bool output_not_a_dump(const options& o, const std::vector<std::FILE*>& streams)
{
    for (std::size_t d = 0; d < streams.size(); ++d)
        if (rom::cli::platform::same_file(fileno(streams[d]), o.output.c_str(), false)) {
            complain(rom::cli::shown_name(o.output) + " is the dump " + rom::cli::shown_name(o.dumps[d]) +
                     ": it is never written over");
            return false;
        }
    return true;
}

// Whether standard output can still take the report, checked before the
// image is committed: false, with errno, where its reader has left.
bool report_can_go_out()
{
#ifndef _WIN32
    pollfd p{1, POLLOUT, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLNVAL)) != 0) {
        errno = (p.revents & POLLNVAL) != 0 ? EBADF : EPIPE;
        return false;
    }
#endif
    if (std::ferror(stdout)) {
        errno = EIO;
        return false;
    }
    return true;
}

// `r`, of the dumps read, told of the dumps as named: `named` gives the
// dump named for each one read.
void as_named(repair_result& r, const std::vector<std::size_t>& named, std::size_t count)
{
    const auto to_named = [&](rom::repair::dump_set read) {
        rom::repair::dump_set set = 0;
        for (std::size_t i = 0; i < named.size(); ++i)
            if (read >> i & 1U)
                set |= rom::repair::dump_set{1} << named[i];
        return set;
    };
    std::vector<rom::repair::dump_facts> facts(count);
    for (std::size_t i = 0; i < named.size() && i < r.dumps.size(); ++i)
        facts[named[i]] = r.dumps[i];
    r.dumps = std::move(facts);
    for (auto& repair : r.repairs)
        repair.dumps = to_named(repair.dumps);
    r.failed_dump = named[r.failed_dump];
    r.dump_a = named[r.dump_a];
    r.dump_b = named[r.dump_b];
}

// Moves a stream that cannot seek (a pipe) `count` bytes on; false, with
// errno, where reading failed.
bool skip_bytes(std::FILE* f, std::uint64_t count)
{
    static std::array<std::uint8_t, 65536> scratch;
    while (count > 0) {
        const rom::cli::batch_read read = rom::cli::read_batch(f, std::span(scratch).first(static_cast<std::size_t>(std::min<std::uint64_t>(count, scratch.size()))));
        if (read.failed) {
            errno = read.error != 0 ? read.error : EIO;
            return false;
        }
        if (read.got == 0)
            break;
        count -= read.got;
    }
    return true;
}

// Where other data follows the image in each dump, it probably ends at the
// last record that verifies in any of them: `likely`, one dump's, taken in.
void take_likely_end(options& o, bool first, std::uint64_t likely)
{
    o.likely_records = first ? likely : likely == 0 || o.likely_records == 0 ? 0 : std::max(o.likely_records, likely);
}

// Finds the image in each dump read, and how to read it: at one offset in
// all of them. A dump where none is found, beside others where one is, is
// a read of some regions only, taken at the same offset. False, after a
// message, where a dump could not be read or the dumps hold the image at
// different offsets.
bool place_dumps(options& o, const std::vector<std::FILE*>& distinct, const std::vector<std::size_t>& named,
                 std::vector<rom::repair::dump_input>& inputs, std::vector<std::unique_ptr<rom::search::image_stream>>& followed)
{
    using rom::search::image_place;
    o.places.assign(o.dumps.size(), {});
    o.in_part.assign(o.dumps.size(), false);
    // Where every dump holds the image inside at one offset, each is read
    // once: the image followed to its end as the engine reads it. Else each
    // is followed first, then read.
    const bool may_follow_as_read = !o.given.at && !o.given.records;
    bool follow_as_read = may_follow_as_read && !distinct.empty();
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        image_place& p = o.places[named[i]];
        if (!rom::search::locate_image(distinct[i], p, o.given, nullptr, !may_follow_as_read)) {
            fail(o.dumps[named[i]], errno);
            return false;
        }
        follow_as_read = follow_as_read && p.how == image_place::inside && p.offset == o.places[named[0]].offset;
    }
    std::optional<std::size_t> known;  // a dump whose image was found
    std::uint64_t longest = 0;
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        image_place& p = o.places[named[i]];
        // An image at byte 0 is followed to its end where the dump is more
        // than a header and whole records: another image, other data or
        // erased flash not ending on a record follows it. One inside is,
        // where it is not followed as it is read.
        const bool whole_records = p.file_bytes >= rom::header_size && (p.file_bytes - rom::header_size) % rom::record_size == 0;
        if (((p.how == image_place::at_start && !whole_records) || (p.how == image_place::inside && !follow_as_read)) &&
            !rom::search::measure_start(distinct[i], p)) {
            fail(o.dumps[named[i]], errno);
            return false;
        }
        if (p.how != image_place::at_start && p.how != image_place::inside)
            continue;
        take_likely_end(o, !known, p.measured ? p.image.likely_records : 0);
        if (known && o.places[*known].offset != p.offset) {
            complain(rom::cli::shown_name(o.dumps[*known]) + " and " + rom::cli::shown_name(o.dumps[named[i]]) +
                     " hold the image at different offsets: " + at_byte(o.places[*known].offset) + " and " +
                     at_byte(p.offset) + ": the image must be at one offset in every read");
            return false;
        }
        known = named[i];
        if (p.measured)
            longest = std::max(longest, p.image.size());
    }
    o.chip_offset = known ? o.places[*known].offset : 0;
    if (o.given.at || o.given.records) {
        std::uint64_t available = 0;  // the most any dump holds from the image's start
        for (std::size_t i = 0; i < distinct.size(); ++i) {
            const image_place& p = o.places[named[i]];
            if (p.how == image_place::not_searched)
                available = UINT64_MAX;
            else if (p.file_bytes > p.offset)
                available = std::max(available, p.file_bytes - p.offset);
        }
        if (o.given.at && !known) {
            complain("--at " + std::to_string(*o.given.at) + ": no dump holds a header there (no magic \"KOLV\", no records "
                     "consistent under a seed)");
            return false;
        }
        const std::uint64_t needed = rom::header_size + rom::record_size * o.given.records.value_or(0);
        if (o.given.records && available < needed) {
            complain("the dumps are too short for --records " + std::to_string(*o.given.records) + " at " +
                     at_byte(o.chip_offset) + ": the longest holds " + plural(available, "byte", "bytes") + " from there, " +
                     std::to_string(needed) + " needed");
            return false;
        }
        if (o.given.at)
            o.chip_offset = *o.given.at;
        longest = o.given.records ? needed : longest;
    }
    // Records prove the image in some dump: one with a header at byte 0
    // and erased flash after it (a re-read of the header and some records
    // further on) was read in part.
    const bool proven = std::any_of(named.begin(), named.end(), [&](std::size_t d) { return o.places[d].proven; });
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        image_place& p = o.places[named[i]];
        rom::repair::dump_input in{distinct[i]};
        // At byte 0, erased flash after the image and the end of the file
        // are left to the engine, which weighs the dumps' tails together.
        const bool bounded = p.how == image_place::at_start && p.measured &&
                             (o.given.records || p.image.after == rom::search::follows::next_image ||
                              p.image.after == rom::search::follows::other);
        if (p.how == image_place::inside && follow_as_read) {
            followed.push_back(std::make_unique<rom::search::image_stream>(distinct[i]));
            in.image = followed.back().get();
        } else if (p.how == image_place::inside || bounded) {
            in.length = p.image.size();
        } else if (p.how == image_place::at_start && p.first_erased && proven) {
            in.partial = true;
        } else if (p.how == image_place::no_header_at) {
            // At --at already: a read of some regions only.
            in.partial = true;
            in.length = longest;
        } else if (known && (p.how == image_place::none_found || (p.how == image_place::not_searched && o.chip_offset > 0))) {
            in.partial = true;
            p.offset = o.chip_offset;
            if (o.chip_offset > 0)
                in.length = longest;
            const bool moved = p.how == image_place::none_found ? rom::search::seek(distinct[i], o.chip_offset, SEEK_CUR)
                                                                 : skip_bytes(distinct[i], o.chip_offset);
            if (!moved) {
                fail(o.dumps[named[i]], errno);
                return false;
            }
        }
        if (o.given.records && in.length == UINT64_MAX)
            in.length = rom::header_size + rom::record_size * *o.given.records;  // --records wherever the image is
        o.in_part[named[i]] = in.partial;
        inputs.push_back(in);
    }
    return true;
}

// Writes the layout and the map; false, after a message, where one could not be.
bool write_plans(const options& o, const repair_result& r)
{
    std::string error;
    if ((!o.layout.empty() && !rom::plan::write_file(o.layout, rom::plan::layout_text(chip_areas(o, r, true)), error)) ||
        (!o.mapfile.empty() &&
         !rom::plan::write_file(o.mapfile,
                                rom::plan::map_text(chip_areas(o, r, false), std::string("romrepair (romtools) ") + ROMTOOLS_VERSION),
                                error))) {
        complain(error);
        return false;
    }
    return true;
}

// False, after a message, where --layout or --mapfile names a dump, the
// output or the same file as the other.
bool plans_allowed(const options& o, const std::vector<std::FILE*>& streams)
{
    for (const std::string* plan : {&o.layout, &o.mapfile}) {
        if (plan->empty())
            continue;
        if ((o.output_named && rom::plan::one_file(*plan, o.output)) ||
            (plan == &o.layout && !o.mapfile.empty() && rom::plan::one_file(*plan, o.mapfile))) {
            complain(rom::cli::shown_name(*plan) + " is named for two files");
            return false;
        }
        for (std::size_t d = 0; d < streams.size(); ++d)
            if (rom::cli::platform::same_file(fileno(streams[d]), plan->c_str(), false)) {
                complain(rom::cli::shown_name(*plan) + " is the dump " + rom::cli::shown_name(o.dumps[d]) +
                         ": it is never written over");
                return false;
            }
    }
    return true;
}

int run(options o)
{
    // Nothing is written where the report could not be read.
    if (rom::cli::standard_stream_closed(1)) {
        std::fprintf(stderr, "romrepair: standard output is closed: the report has nowhere to go\n");
        return trouble;
    }
    json_errors = o.json;
    if (o.dumps.size() > rom::repair::max_dumps) {
        complain("at most " + std::to_string(rom::repair::max_dumps) + " dumps");
        return trouble;
    }
    // The output looked at before any dump is opened: a FIFO named as both
    // would wait for a writer.
    if (o.output_named && !output_allowed(o))
        return trouble;
    std::vector<std::FILE*> streams;
    const bool opened = open_dumps(o, streams);
    const auto close_all = [&] {
        for (std::FILE* f : streams)
            if (f != stdin)
                std::fclose(f);
    };
    if (!opened || (o.output_named && !output_not_a_dump(o, streams)) || !plans_allowed(o, streams)) {
        close_all();
        return trouble;
    }

    rom::cli::replacement out;
    if (o.output_named && !rom::cli::begin_replacement(o.output.c_str(), o.force, out)) {
        fail(o.output + ": cannot create a file beside it", errno);
        close_all();
        return trouble;
    }
    // A file named twice is read once: its vote would count twice.
    o.same_as.assign(o.dumps.size(), 0);
    std::vector<std::FILE*> distinct;
    std::vector<std::size_t> named;
    // Standard input has no name: it is compared with the other one's, in
    // either order. A pipe is no file named.
    const auto same_dump = [&](std::size_t d, std::size_t e) {
        const std::size_t by_name = o.dumps[e] == "-" ? d : e;
        return rom::cli::platform::same_file(fileno(streams[by_name == e ? d : e]), o.dumps[by_name].c_str(), false);
    };
    for (std::size_t d = 0; d < streams.size(); ++d) {
        for (std::size_t e = 0; e < d && o.same_as[d] == 0; ++e)
            if (o.same_as[e] == 0 && same_dump(d, e))
                o.same_as[d] = e + 1;
        if (o.same_as[d] == 0) {
            distinct.push_back(streams[d]);
            named.push_back(d);
        }
    }
    std::vector<rom::repair::dump_input> inputs;
    std::vector<std::unique_ptr<rom::search::image_stream>> followed;
    if (!place_dumps(o, distinct, named, inputs, followed)) {
        if (out.stream != nullptr)
            rom::cli::abandon_replacement(out);
        close_all();
        return trouble;
    }
    repair_result r = rom::repair::repair_dumps(std::span<const rom::repair::dump_input>(inputs), out.stream);
    // Each image followed as it was read: where it ended in each dump.
    for (std::size_t i = 0, f = 0; i < inputs.size() && r.status != rom::repair::outcome::read_failed; ++i) {
        if (inputs[i].image == nullptr)
            continue;
        rom::search::image_place& p = o.places[named[i]];
        if (!followed[f++]->followed(p.image)) {
            r.status = rom::repair::outcome::read_failed;
            r.failed_dump = i;
            r.error = errno;
            break;
        }
        p.image.offset = p.offset;
        p.measured = true;
        take_likely_end(o, i == 0, p.image.likely_records);
    }
    as_named(r, named, o.dumps.size());
    close_all();

    using rom::repair::outcome;
    std::string problem;
    switch (r.status) {
    case outcome::read_failed:
        fail(o.dumps[r.failed_dump], r.error);
        break;
    case outcome::write_failed:
        fail(o.output, r.error);
        break;
    case outcome::no_header:
        complain("no dump holds a whole 256-byte header: these are no images");
        break;
    case outcome::not_one_image:
        if (r.different_seeds) {
            char seeds[64];
            std::snprintf(seeds, sizeof seeds, "0x%08X and 0x%08X", static_cast<unsigned>(r.seed_a), static_cast<unsigned>(r.seed_b));
            complain(rom::cli::shown_name(o.dumps[r.dump_a]) + " and " + rom::cli::shown_name(o.dumps[r.dump_b]) +
                     " are not dumps of one image: their records verify under different seeds, " + seeds);
        } else {
            complain(rom::cli::shown_name(o.dumps[r.dump_a]) + " and " + rom::cli::shown_name(o.dumps[r.dump_b]) +
                     " are not dumps of one image: of the " + std::to_string(r.shared) + " records that verify in both, " +
                     std::to_string(r.shared - r.matching) + " differ");
        }
        break;
    default:
        break;
    }
    if (r.status != outcome::repaired && r.status != outcome::unrecovered) {
        if (out.stream != nullptr)
            rom::cli::abandon_replacement(out);
        return trouble;
    }

    if ((!o.layout.empty() || !o.mapfile.empty()) && !write_plans(o, r)) {
        if (out.stream != nullptr)
            rom::cli::abandon_replacement(out);
        return trouble;
    }

    const bool complete = r.status == outcome::repaired;
    bool written = false;
    if (out.stream != nullptr) {
        if (complete || o.partial) {
            // Every byte handed to the unbuffered file was judged by the
            // decoder's rules as it was written.
            if (complete && r.decoder_result != rom::decode_success) {
                complain(rom::cli::shown_name(o.output) + ": what was written decodes with result " +
                         std::to_string(r.decoder_result) + ": nothing written");
                rom::cli::abandon_replacement(out);
                return trouble;
            }
            // A commit the report could not tell of is not made.
            if (!report_can_go_out()) {
                fail("standard output", errno);
                rom::cli::abandon_replacement(out);
                return trouble;
            }
            std::string what;
            switch (rom::cli::finish_replacement(out, what)) {
            case rom::cli::commit_result::committed:
                break;
            case rom::cli::commit_result::exists:
                complain_exists(o);
                return trouble;
            case rom::cli::commit_result::not_regular:
                complain_not_regular(o, what);
                return trouble;
            case rom::cli::commit_result::failed:
                fail(o.output, errno);
                return trouble;
            case rom::cli::commit_result::directory_failed:
                fail(o.output + ": written, but its directory could not be synced", errno);
                return trouble;
            }
            written = true;
        } else {
            rom::cli::abandon_replacement(out);
        }
    }

    errno = 0;
    if (o.json)
        print_json(o, r, written);
    else
        print_human(o, r, written);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int error = errno != 0 ? errno : EIO;
        json_errors = false;  // standard output fails
        fail(written ? "standard output (" + o.output + " is written)" : std::string("standard output"), error);
        return trouble;
    }
    return complete ? verified : not_recovered;
}

}  // namespace

int main(int argc, char** argv)
{
    rom::cli::start_program(argc, argv);

    CLI::App app{"Gets a ROM image back from several imperfect dumps of it, verified record by record.", "romrepair"};
    app.allow_windows_style_options(false);  // on Windows too, /path is a file, not an option
    app.set_version_flag("--version", std::string("romrepair (romtools) ") + ROMTOOLS_VERSION);
    options o;
    app.add_flag("--json", o.json, "one JSON object instead of the report");
    const auto* output = app.add_option("-o,--output", o.output, "write the repaired image to OUTPUT");
    app.add_flag("--force", o.force, "replace OUTPUT where it exists (never one of the dumps)");
    app.add_flag("--partial", o.partial, "write OUTPUT even when some record could not be recovered");
    const auto* layout = app.add_option("--layout", o.layout, "write a flashrom layout of the records to read again");
    const auto* mapfile = app.add_option("--mapfile", o.mapfile, "write a GNU ddrescue map of the image, unresolved records bad");
    app.add_option("--programmer", o.target.programmer, "flashrom's -p in the re-read command (else PROGRAMMER)");
    app.add_option("--chip", o.target.chip, "flashrom's -c in the re-read command (else CHIP)");
    std::string at, records;
    const auto* at_option = app.add_option("--at", at, "the image's header is at OFFSET of every dump (decimal or 0x hex): one copy of an A/B chip");
    const auto* records_option = app.add_option("--records", records, "the image has N records, whatever follows them");
    app.add_option("dump", o.dumps, "the dumps of one image; - reads standard input")->required();
    app.allow_extras();  // to name an unknown option ourselves
    std::string message;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)  // --help, --version
            return app.exit(e) == 0 ? verified : trouble;
        message = e.what();
    }
    for (const auto& extra : app.remaining())
        if (extra.size() > 1 && extra[0] == '-' && extra != "--") {
            message = "unknown option '" + extra + "'";
            break;
        }
    if (!message.empty()) {
        std::fprintf(stderr, "romrepair: %s (romrepair --help shows the usage)\n", message.c_str());
        return trouble;
    }
    o.output_named = output->count() > 0;
    for (const auto& [option, text, into] : {std::tuple{at_option, &at, &o.given.at}, std::tuple{records_option, &records, &o.given.records}})
        if (option->count() > 0)
            if (const std::string wrong = rom::search::given_value(option->get_name(), *text, *into); !wrong.empty()) {
                std::fprintf(stderr, "romrepair: %s\n", wrong.c_str());
                return trouble;
            }
    if ((layout->count() > 0 && o.layout.empty()) || (mapfile->count() > 0 && o.mapfile.empty())) {
        std::fprintf(stderr, "romrepair: --layout and --mapfile need a file name\n");
        return trouble;
    }
    return run(o);
}
