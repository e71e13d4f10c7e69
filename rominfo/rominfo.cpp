// rominfo [--json] [--at OFFSET] [--records N] [--layout FILE] [--mapfile FILE] [--programmer PROGRAMMER] [--chip NAME] imagefile...
// rominfo --scan [--json] file...
//
// Reports what each image is and whether it is sound: its header, its
// records, every damaged record with where it lies, an erased tail, and what
// romdecode would make of it. An image inside a whole-chip read is found and
// judged where it is; --scan lists every image a file holds. Writes nothing
// but the report (standard output), errors (standard error), and the files
// --layout and --mapfile name: what to read of the chip again. Exit status:
// 0 when every image is intact (--scan: every file holds an image), 1 when
// any is damaged, cut short or no image, 2 for a usage error, a file that
// could not be read or written, or a report that could not be written.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "cli/input_file.hpp"
#include "cli/messages.hpp"
#include "chip/image_search.hpp"
#include "cli/names.hpp"
#include "cli/platform.hpp"
#include "chip/reread_plan.hpp"
#include "codec/image_codec.hpp"
#include "decoder/decode_image.hpp"
#include "rominfo/image_report.hpp"

namespace {

using rom::info::image_report;
using rom::search::image_place;

struct options {
    bool json = false;
    bool scan = false;
    std::string layout;
    std::string mapfile;
    rom::plan::flashrom_target target;  // --programmer, --chip
    std::vector<std::string> files;
    rom::search::given_extent given;  // --at, --records
};

enum exit_status { all_intact = 0, not_intact = 1, trouble = 2 };

// The damaged records the human report lists; --json lists them all.
constexpr std::size_t listed_damage = 20;

// Every JSON object's format_version: 2 added it, an image's end and what
// follows it, and made decoder_result romdecode's on the file as given (1
// had none).
constexpr int json_format = 2;

// The first failure to write standard output, as errno; 0 while none.
int output_error = 0;

// Writes `text` to standard output unless a write failed before; false once
// one has. The report stops at the first failed write, with its error.
bool put(const std::string& text)
{
    if (output_error != 0)
        return false;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::ferror(stdout))
        output_error = errno != 0 ? errno : EIO;
    return output_error == 0;
}

bool finish_output()
{
    if (output_error == 0 && std::fflush(stdout) != 0)
        output_error = errno != 0 ? errno : EIO;
    return output_error == 0;
}

std::string count_of(std::uint64_t n, const char* thing)
{
    return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

using rom::cli::shown_name;

// What romdecode returns on the file as given. It reads from byte 0 (or
// where standard input stands), and an image is looked for inside a file
// only where byte 0 holds no magic: then a wrong magic, before any record.
struct decoder_outcome {
    int result;
    std::optional<std::uint32_t> block;
};

decoder_outcome on_the_file(const image_report& r, const image_place& place)
{
    if (place.how == image_place::inside)
        return {rom::decode_bad_magic, std::nullopt};
    return {r.decoder_result, r.decoder_block};
}

std::string decoder_says(const decoder_outcome& d)
{
    std::string text = "would return " + std::to_string(d.result);
    if (d.block)
        text += " at block " + std::to_string(*d.block);
    return text;
}

// How to get an image found inside a file out of it, which romdecode cannot
// do; empty for an image at byte 0.
std::string cut_out_text(const std::string& file, const image_report& r, const image_place& place)
{
    if (place.how != image_place::inside)
        return "";
    return std::string("; romdecode reads the file from byte 0: romrepair ") + (r.intact() ? "" : "--partial ") +
           "-o image.rom " + shown_name(file) + " cuts the image out";
}

// What the bytes after the last whole record (or the header) are.
std::string trailing_text(const image_report& r)
{
    const std::uint64_t t = r.trailing_bytes;
    std::string what = t < rom::block_size        ? count_of(t, "byte")
                       : t == rom::block_size     ? "a block without its checksum"
                                                  : "a block and 1 checksum byte";
    return what + (r.records == 0 ? " after the header" : " after the last whole record") +
           ": the image may be cut short or have bytes appended";
}

std::string verdict(const image_report& r)
{
    if (r.intact())
        return "intact";
    if (r.short_header())
        return "not an image: " + count_of(r.header_bytes, "byte") + ", shorter than the 256-byte header";
    if (r.not_an_image())
        return "not a ROM image";
    std::vector<std::string> faults;
    if (!r.magic_ok) {
        if (r.records > 0 && r.damaged == 0 && r.erased_records == 0 && r.trailing_bytes == 0)
            faults.push_back("wrong magic, but every record is sound: restoring the magic \"KOLV\" recovers the image");
        else
            faults.push_back("wrong magic");
    }
    if (r.seed_suspect())
        faults.push_back("every record fails: the seed bytes (header bytes 251, 89, 169, 33) or the whole image "
                         "are likely damaged");
    else if (r.damaged > 0)
        faults.push_back(count_of(r.damaged, "damaged record") + ": re-read those pages or fetch the image again");
    if (r.erased_records > 0) {
        const std::uint64_t end = rom::info::image_offset(r.records - r.erased_records);
        faults.push_back(count_of(r.erased_records, "erased record") + " at the end: the image probably ends at byte " +
                         std::to_string(end) + "; head -c " + std::to_string(end) + " keeps just it");
    }
    if (r.trailing_bytes > 0)
        faults.push_back(trailing_text(r));
    std::string text;
    for (const auto& f : faults)
        text += (text.empty() ? "" : "; ") + f;
    return text;
}

std::string line(const char* format, auto... values)
{
    char text[256];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

using ull = unsigned long long;

using rom::search::at_byte;

std::string after_text(const rom::search::found_image& image)
{
    if (image.after_bytes == 0)
        return image.after == rom::search::follows::next_image ? "the next image follows at once" : "the file ends with it";
    return "then " + std::string(rom::search::follows_name(image.after)) + " (" + count_of(image.after_bytes, "byte") + ")";
}

// Where other data probably follows the image, and the option that takes that end.
std::string likely_end_text(const rom::search::found_image& image)
{
    const std::uint64_t n = image.likely_records;
    return count_of(image.records - n, "record") + " after record " + std::to_string(n - 1) +
           " verify in no way: other data, not a damaged end; the image probably ends at " +
           at_byte(image.offset + rom::info::image_offset(n)) + ": --records " + std::to_string(n) + " takes that end";
}

bool print_human(const std::string& file, const image_report& r, const image_place& place)
{
    put(shown_name(file) + "\n");
    if (place.how == image_place::inside ||
        (place.how == image_place::at_start && place.measured && place.image.after != rom::search::follows::nothing))
        put("  found at   " + at_byte(place.offset) + " of the file, " + count_of(place.image.size(), "byte") + " long; " +
            after_text(place.image) +
            (place.images > 1 ? "; " + std::to_string(place.images) + " images in the file (rominfo --scan lists them)" : "") +
            "\n");
    put("  magic      \"" + r.magic_text + "\", " + (r.magic_ok ? "right" : "wrong (should be \"KOLV\")") + "\n");
    put("  header     \"" + r.header_text + "\"\n");
    put(std::string("  header by  ") + (r.encoder_header ? "romencode" : "another tool") + "\n");
    put(line("  seed       0x%08X\n", static_cast<unsigned>(r.seed)));
    put("  records    " + std::to_string(r.records) +
        (r.trailing_bytes == 0 ? ", no trailing bytes" : ", then " + count_of(r.trailing_bytes, "trailing byte")) + "\n");
    if (r.damaged == 0) {
        put("  damaged    none\n");
    } else {
        put("  damaged    " + count_of(r.damaged, "record") + "\n");
        std::size_t shown = 0;
        rom::info::list_damaged(r, [&](const rom::damage::listed_record& d) {
            if (shown++ >= listed_damage)
                return;
            const std::string kind = (d.certain ? "" : "possibly ") + std::string(rom::damage::part_name(d.kind));
            put(line("             record %-6llu %-26s image offset %-12llu firmware offset %llu",
                     static_cast<ull>(d.record), kind.c_str(), static_cast<ull>(rom::info::image_offset(d.record)),
                     static_cast<ull>(rom::info::firmware_offset(d.record))) +
                (r.chip_offset == 0 ? std::string()
                                    : line("  chip offset %llu", static_cast<ull>(r.chip_offset + rom::info::image_offset(d.record)))) +
                "\n");
        });
        if (r.damaged > listed_damage)
            put("             and " + std::to_string(r.damaged - listed_damage) + " more\n");
    }
    if (r.erased_records > 0) {
        const std::uint64_t first = r.records - r.erased_records;
        put("  erased     " + count_of(r.erased_records, "record") + " at the end, from record " +
            std::to_string(first) + " (image offset " + std::to_string(rom::info::image_offset(first)) + ")\n");
    }
    put("  romdecode  " + decoder_says(on_the_file(r, place)) + "\n");
    const bool unsearched = place.how == image_place::not_searched && r.not_an_image() && !r.short_header();
    return put("  verdict    " + verdict(r) +
               (unsearched ? " at byte 0; a stream is not searched for one inside it: name the file, or use --scan" : "") +
               (r.intact() || place.image.likely_records == 0 ? "" : "; " + likely_end_text(place.image)) +
               cut_out_text(file, r, place) + "\n");
}

// A JSON value as it is written; file names are UTF-8 as json_name shows them.
std::string json_value(const nlohmann::ordered_json& value)
{
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The object that stands for a file that could not be read.
std::string error_json(const std::string& file, const std::string& error)
{
    return "{\"format_version\":" + json_value(json_format) + ",\"file\":" + json_value(rom::cli::json_name(file)) +
           ",\"error\":" + json_value(error) + "}\n";
}

// One object per image, the damaged records written one by one.
bool print_json(const std::string& file, const image_report& r, const image_place& place)
{
    // Where the image ends, and what follows it: as the search found them in
    // a chip read; else the image is what was read of the file.
    const bool inside = place.how == image_place::inside;
    const std::uint64_t end = inside ? place.image.end()
                              : r.short_header() ? r.header_bytes
                                                 : rom::info::image_offset(r.records) + r.trailing_bytes;
    const auto after = inside ? place.image.after : rom::search::follows::nothing;
    put("{\"format_version\":" + json_value(json_format) + ",\"file\":" + json_value(rom::cli::json_name(file)) +
        ",\"chip_offset\":" + json_value(r.chip_offset) + ",\"end\":" + json_value(end) +
        ",\"follows\":" + json_value(rom::search::follows_name(after)) +
        ",\"follows_bytes\":" + json_value(inside ? place.image.after_bytes : 0) + ",\"magic_ok\":" + json_value(r.magic_ok) + ",\"header_text\":" + json_value(r.header_text) +
        ",\"encoder_header\":" + json_value(r.encoder_header) + ",\"seed\":" + json_value(r.seed) +
        ",\"records\":" + json_value(r.records) + ",\"trailing_bytes\":" + json_value(r.trailing_bytes) + ",\"damaged\":[");
    bool first = true;
    rom::info::list_damaged(r, [&](const rom::damage::listed_record& d) {
        const nlohmann::ordered_json record = {{"record", d.record},
                                               {"kind", rom::damage::part_name(d.kind)},
                                               {"certain", d.certain},
                                               {"image_offset", rom::info::image_offset(d.record)},
                                               {"firmware_offset", rom::info::firmware_offset(d.record)},
                                               {"chip_offset", r.chip_offset + rom::info::image_offset(d.record)}};
        put((first ? "" : ",") + json_value(record));
        first = false;
    });
    const decoder_outcome decoder = on_the_file(r, place);
    return put("],\"decoder_result\":" + json_value(decoder.result) + ",\"decoder_block\":" +
               (decoder.block ? json_value(*decoder.block) : "null") + ",\"intact\":" + json_value(r.intact()) +
               ",\"erased_records\":" + json_value(r.erased_records) + ",\"not_an_image\":" + json_value(r.not_an_image()) +
               "}\n");
}

// Opens one file ("-": standard input); nullptr, with the error's text,
// when it cannot be.
std::FILE* open_file(const std::string& file, std::string& error)
{
    if (file != "-") {
        std::FILE* f = rom::cli::open_input(file.c_str());
        if (f == nullptr)
            error = std::strerror(errno);
        return f;
    }
    if (rom::cli::standard_stream_closed(0)) {
        error = "standard input is closed";
        return nullptr;
    }
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    std::setvbuf(stdin, nullptr, _IONBF, 0);  // records are read a batch at a time
    return stdin;
}

void close_file(std::FILE* f)
{
    if (f != stdin)
        std::fclose(f);
}

// Why --at or --records cannot be taken for the file `place` tells of;
// empty where they can.
std::string given_refused(const image_place& place, const rom::search::given_extent& given)
{
    if (place.how == image_place::not_searched)
        return "--at and --records need a file that can be read twice, not a stream";
    if (place.how == image_place::no_header_at)
        return "--at " + std::to_string(*given.at) + ": no header there (no magic \"KOLV\", no records consistent under a seed)";
    const std::uint64_t needed = place.offset + place.image.size();
    if (given.records && place.file_bytes < needed)
        return "too short for --records " + std::to_string(*given.records) + " at " + at_byte(place.offset) + ": " +
               count_of(place.file_bytes, "byte") + ", " + std::to_string(needed) + " needed";
    return "";
}

// Inspects one file, the image where it is in it; false, with the error's
// text, when it could not be opened or read.
bool inspect(const std::string& file, const rom::search::given_extent& given, image_report& report, image_place& place,
             std::string& error)
{
    std::FILE* image = open_file(file, error);
    if (image == nullptr)
        return false;
    // An image followed to its end by the search is judged on the way.
    rom::info::image_judge judge{report};
    bool ok = rom::search::locate_image(image, place, given, &judge);
    if (ok && (given.at || given.records)) {
        if (const std::string refused = given_refused(place, given); !refused.empty()) {
            close_file(image);
            error = refused;
            return false;
        }
    }
    if (ok && place.watched)
        judge.finish();
    else
        ok = ok && rom::info::inspect_image(image, report, place.measured ? place.image.size() : UINT64_MAX);
    // An image at byte 0 that is not intact to the end of the file may end
    // before it: followed to its end, and judged again up to there.
    if (ok && !report.intact() && place.how == image_place::at_start && !place.measured && place.proven) {
        ok = rom::search::measure_start(image, place);
        if (ok && place.image.size() < place.file_bytes)
            ok = rom::info::inspect_image(image, report, place.image.size());
    }
    const int read_error = errno;
    report.chip_offset = place.offset;
    close_file(image);
    if (!ok)
        error = std::strerror(read_error);
    return ok;
}

// Lists the images in one file; false, with the error's text, when it
// could not be opened or read.
bool scan(const std::string& file, std::vector<rom::search::found_image>& images, std::string& error)
{
    std::FILE* f = open_file(file, error);
    if (f == nullptr)
        return false;
    const bool ok = rom::search::find_images(f, images);
    const int read_error = errno;
    close_file(f);
    if (!ok)
        error = std::strerror(read_error);
    return ok;
}

bool print_scan(const std::string& file, const std::vector<rom::search::found_image>& images, bool json)
{
    if (json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& image : images)
            list.push_back({{"offset", image.offset},
                            {"records", image.records},
                            {"end", image.end()},
                            {"seed", image.seed},
                            {"follows", rom::search::follows_name(image.after)},
                            {"follows_bytes", image.after_bytes}});
        return put("{\"format_version\":" + json_value(json_format) + ",\"file\":" + json_value(rom::cli::json_name(file)) +
                   ",\"images\":" + json_value(list) + "}\n");
    }
    put(shown_name(file) + ": " + (images.empty() ? "no image: no header \"KOLV\" followed by consistent records"
                                                  : count_of(images.size(), "image")) + "\n");
    for (const auto& image : images)
        put("  at " + at_byte(image.offset) + ": " + count_of(image.records, "record") +
            line(", seed 0x%08X, ends at ", static_cast<unsigned>(image.seed)) + at_byte(image.end()) + "; " +
            after_text(image) + "\n");
    return output_error == 0;
}

// Writes what to read again of the image in `file`: its listed records
// (and its header, with a wrong magic) as a flashrom layout and a GNU
// ddrescue map. False, after a message, where a file could not be written.
bool write_plans(const options& o, const std::string& file, const image_report& r)
{
    if (o.layout.empty() && o.mapfile.empty())
        return true;
    if (r.not_an_image()) {
        std::fprintf(stderr, "rominfo: %s holds no image: %s not written\n", shown_name(file).c_str(),
                     (!o.layout.empty() && !o.mapfile.empty() ? shown_name(o.layout) + " and " + shown_name(o.mapfile) + " are"
                      : shown_name(o.layout.empty() ? o.mapfile : o.layout) + " is").c_str());
        return true;
    }
    std::vector<std::uint64_t> listed;
    rom::info::list_damaged(r, [&](const rom::damage::listed_record& d) { listed.push_back(d.record); });
    // A read that ends inside a record: the rest of it is to be read.
    if (r.trailing_bytes > 0 && r.erased_records == 0)
        listed.push_back(r.records);
    const auto areas = rom::plan::image_areas(r.chip_offset, r.records - r.erased_records, !r.magic_ok, listed);
    std::string error;
    if ((!o.layout.empty() && !rom::plan::write_file(o.layout, rom::plan::layout_text(areas), error)) ||
        (!o.mapfile.empty() &&
         !rom::plan::write_file(o.mapfile, rom::plan::map_text(areas, std::string("rominfo (romtools) ") + ROMTOOLS_VERSION), error))) {
        std::fprintf(stderr, "rominfo: %s\n", error.c_str());
        return false;
    }
    if (!o.json && !o.layout.empty()) {
        const std::string taken[] = {o.mapfile};
        const std::string command = rom::plan::flashrom_command(o.layout, areas, o.target, rom::plan::reread_file(taken));
        put("  re-read    " + (command.empty() ? "nothing: " + shown_name(o.layout) + " is empty" : command) + "\n");
    }
    return true;
}

// Whether `plan` names the file `image` (through any link).
bool is_the_image(const std::string& plan, const std::string& image)
{
    if (image == "-")
        return false;
    std::FILE* f = rom::cli::open_input(image.c_str());
    if (f == nullptr)
        return false;  // the image's own error comes when it is read
    const bool same = rom::cli::platform::same_file(fileno(f), plan.c_str(), false);
    std::fclose(f);
    return same;
}

int cannot_write()
{
    std::fprintf(stderr, "rominfo: standard output: %s\n", std::strerror(output_error));
    return trouble;
}

// The options, or the status to exit with at once.
std::optional<int> parse(int argc, char** argv, options& o)
{
    CLI::App app{"Reports what each ROM image is and finds every damaged record.", "rominfo"};
    app.allow_windows_style_options(false);  // on Windows too, /path is a file, not an option
    app.allow_extras();                      // to name an unknown option ourselves
    const std::string version = std::string("rominfo (romtools) ") + ROMTOOLS_VERSION;
    app.set_version_flag("--version", version);
    app.add_flag("--json", o.json, "one JSON object per image, one per line")->disable_flag_override();
    app.add_flag("--scan", o.scan, "list every image each file holds (a whole-chip read)")->disable_flag_override();
    app.add_option("--layout", o.layout, "write a flashrom layout of the damaged records (one image)");
    app.add_option("--mapfile", o.mapfile, "write a GNU ddrescue map of the image, damaged records bad (one image)");
    app.add_option("--programmer", o.target.programmer, "flashrom's -p in the re-read command (else PROGRAMMER)");
    app.add_option("--chip", o.target.chip, "flashrom's -c in the re-read command (else CHIP)");
    std::string at, records;
    app.add_option("--at", at, "the image's header is at OFFSET of each file (decimal or 0x hex): one copy of an A/B chip");
    app.add_option("--records", records, "the image has N records, wherever what follows it");
    app.add_option("imagefile", o.files, "the images to inspect; - reads standard input")->required();
    const auto unknown_option = [&]() -> std::optional<std::string> {
        for (const auto& extra : app.remaining())
            if (extra.size() > 1 && extra[0] == '-' && extra != "--")
                return extra;
        return std::nullopt;
    };
    std::string message;
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        put(app.help());
        return finish_output() ? all_intact : cannot_write();
    } catch (const CLI::CallForVersion&) {
        put(version + "\n");
        return finish_output() ? all_intact : cannot_write();
    } catch (const CLI::ArgumentMismatch& e) {
        const std::string what = e.what();
        message = what.starts_with("json") ? "--json takes no value" : what.starts_with("scan") ? "--scan takes no value" : what;
    } catch (const CLI::ParseError& e) {
        message = e.what();
    }
    if (const auto option = unknown_option())
        message = "unknown option '" + *option + "'";
    const bool plans = app.count("--layout") + app.count("--mapfile") > 0;
    for (const auto& [name, text, into] : {std::tuple{"--at", &at, &o.given.at}, std::tuple{"--records", &records, &o.given.records}})
        if (message.empty() && app.count(name) > 0)
            message = rom::search::given_value(name, *text, *into);
    if (message.empty() && o.scan && (o.given.at || o.given.records))
        message = "--at and --records are for the image of each file, not with --scan";
    if (message.empty() && plans && (o.scan || o.files.size() != 1))
        message = o.scan ? "--layout and --mapfile are for one image, not with --scan"
                         : "--layout and --mapfile are for one image: name one file";
    if (message.empty() && plans && ((app.count("--layout") > 0 && o.layout.empty()) || (app.count("--mapfile") > 0 && o.mapfile.empty())))
        message = "--layout and --mapfile need a file name";
    if (message.empty() && !o.layout.empty() && !o.mapfile.empty() && rom::plan::one_file(o.layout, o.mapfile))
        message = "--layout and --mapfile name the same file";
    if (message.empty())
        return std::nullopt;
    std::fprintf(stderr, "rominfo: %s (rominfo --help shows the usage)\n", message.c_str());
    return trouble;
}

}  // namespace

int main(int argc, char** argv)
{
    rom::cli::start_program(argc, argv);  // SIGPIPE ignored: a reader that left is a failed write
    if (rom::cli::standard_stream_closed(1)) {
        std::fprintf(stderr, "rominfo: standard output is closed: the report has nowhere to go\n");
        return trouble;
    }

    options o;
    if (const auto status = parse(argc, argv, o))
        return *status;

    if (std::count(o.files.begin(), o.files.end(), "-") > 1) {
        std::fprintf(stderr, "rominfo: standard input (-) can be read only once\n");
        return trouble;
    }
    // The plans are never written over the image they are made of.
    for (const std::string* plan : {&o.layout, &o.mapfile})
        if (!plan->empty() && is_the_image(*plan, o.files[0])) {
            std::fprintf(stderr, "rominfo: %s is the image %s: it is never written over\n", shown_name(*plan).c_str(),
                         shown_name(o.files[0]).c_str());
            return trouble;
        }

    exit_status status = all_intact;
    bool first = true;
    for (const auto& file : o.files) {
        std::string error;
        if (o.scan) {
            std::vector<rom::search::found_image> images;
            if (!scan(file, images, error)) {
                std::fprintf(stderr, "rominfo: %s: %s\n", shown_name(file).c_str(), error.c_str());
                status = trouble;
                if (o.json && !put(error_json(file, error)))
                    break;
                continue;
            }
            if (!print_scan(file, images, o.json))
                break;
            if (images.empty() && status == all_intact)
                status = not_intact;
            continue;
        }
        image_report report;
        image_place place;
        if (!inspect(file, o.given, report, place, error)) {
            std::fprintf(stderr, "rominfo: %s: %s\n", shown_name(file).c_str(), error.c_str());
            status = trouble;
            if (o.json && !put(error_json(file, error)))
                break;
            continue;
        }
        if (!o.json && !first)
            put("\n");
        if (!(o.json ? print_json(file, report, place) : print_human(file, report, place)))
            break;
        first = false;
        if (!report.intact() && status == all_intact)
            status = not_intact;
        if (!write_plans(o, file, report)) {
            status = trouble;
            break;
        }
    }
    if (!finish_output())
        return cannot_write();
    return status;
}
