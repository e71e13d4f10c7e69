// rominfo [--json] imagefile...
//
// Reports what each image is and whether it is sound: its header, its
// records, every damaged record with where it lies, an erased tail, and what
// romdecode would make of it. Writes nothing but the report (standard
// output) and errors (standard error). Exit status: 0 when every image is
// intact, 1 when any is damaged, cut short or no image, 2 for a usage error,
// a file that could not be read, or a report that could not be written.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "cli/input_file.hpp"
#include "cli/messages.hpp"
#include "cli/names.hpp"
#include "codec/image_codec.hpp"
#include "rominfo/image_report.hpp"

namespace {

using rom::info::image_report;

enum exit_status { all_intact = 0, not_intact = 1, trouble = 2 };

// The damaged records the human report lists; --json lists them all.
constexpr std::size_t listed_damage = 20;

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

std::string decoder_says(const image_report& r)
{
    std::string text = "would return " + std::to_string(r.decoder_result);
    if (r.decoder_block)
        text += " at block " + std::to_string(*r.decoder_block);
    return text;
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

bool print_human(const std::string& file, const image_report& r)
{
    put(shown_name(file) + "\n");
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
            put(line("             record %-6llu %-26s image offset %-12llu firmware offset %llu\n",
                     static_cast<ull>(d.record), kind.c_str(), static_cast<ull>(rom::info::image_offset(d.record)),
                     static_cast<ull>(rom::info::firmware_offset(d.record))));
        });
        if (r.damaged > listed_damage)
            put("             and " + std::to_string(r.damaged - listed_damage) + " more\n");
    }
    if (r.erased_records > 0) {
        const std::uint64_t first = r.records - r.erased_records;
        put("  erased     " + count_of(r.erased_records, "record") + " at the end, from record " +
            std::to_string(first) + " (image offset " + std::to_string(rom::info::image_offset(first)) + ")\n");
    }
    put("  romdecode  " + decoder_says(r) + "\n");
    return put("  verdict    " + verdict(r) + "\n");
}

// A JSON value as it is written; file names are UTF-8 as json_name shows them.
std::string json_value(const nlohmann::ordered_json& value)
{
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// One object per image, the damaged records written one by one.
bool print_json(const std::string& file, const image_report& r)
{
    put("{\"file\":" + json_value(rom::cli::json_name(file)) + ",\"magic_ok\":" + json_value(r.magic_ok) + ",\"header_text\":" + json_value(r.header_text) +
        ",\"encoder_header\":" + json_value(r.encoder_header) + ",\"seed\":" + json_value(r.seed) +
        ",\"records\":" + json_value(r.records) + ",\"trailing_bytes\":" + json_value(r.trailing_bytes) + ",\"damaged\":[");
    bool first = true;
    rom::info::list_damaged(r, [&](const rom::damage::listed_record& d) {
        const nlohmann::ordered_json record = {{"record", d.record},
                                               {"kind", rom::damage::part_name(d.kind)},
                                               {"certain", d.certain},
                                               {"image_offset", rom::info::image_offset(d.record)},
                                               {"firmware_offset", rom::info::firmware_offset(d.record)}};
        put((first ? "" : ",") + json_value(record));
        first = false;
    });
    return put("],\"decoder_result\":" + json_value(r.decoder_result) + ",\"decoder_block\":" +
               (r.decoder_block ? json_value(*r.decoder_block) : "null") + ",\"intact\":" + json_value(r.intact()) +
               ",\"erased_records\":" + json_value(r.erased_records) + ",\"not_an_image\":" + json_value(r.not_an_image()) +
               "}\n");
}

// Inspects one file ("-": standard input); false, with the error's text,
// when it could not be opened or read.
bool inspect(const std::string& file, image_report& report, std::string& error)
{
    std::FILE* image = stdin;
    if (file == "-") {
        if (rom::cli::standard_stream_closed(0)) {
            error = "standard input is closed";
            return false;
        }
#ifdef _WIN32
        _setmode(_fileno(stdin), _O_BINARY);
#endif
    } else {
        image = rom::cli::open_input(file.c_str());
    }
    bool ok = image != nullptr;
    if (ok) {
        std::setvbuf(image, nullptr, _IONBF, 0);  // records are read a batch at a time
        ok = rom::info::inspect_image(image, report);
    }
    const int read_error = errno;
    if (image != nullptr && image != stdin)
        std::fclose(image);
    if (!ok)
        error = std::strerror(read_error);
    return ok;
}

int cannot_write()
{
    std::fprintf(stderr, "rominfo: standard output: %s\n", std::strerror(output_error));
    return trouble;
}

// The options, or the status to exit with at once.
std::optional<int> parse(int argc, char** argv, bool& json, std::vector<std::string>& files)
{
    CLI::App app{"Reports what each ROM image is and finds every damaged record.", "rominfo"};
    app.allow_windows_style_options(false);  // on Windows too, /path is a file, not an option
    app.allow_extras();                      // to name an unknown option ourselves
    const std::string version = std::string("rominfo (romtools) ") + ROMTOOLS_VERSION;
    app.set_version_flag("--version", version);
    app.add_flag("--json", json, "one JSON object per image, one per line")->disable_flag_override();
    app.add_option("imagefile", files, "the images to inspect; - reads standard input")->required();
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
        message = std::string(e.what()).starts_with("json") ? "--json takes no value" : e.what();
    } catch (const CLI::ParseError& e) {
        message = e.what();
    }
    if (const auto option = unknown_option())
        message = "unknown option '" + *option + "'";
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

    bool json = false;
    std::vector<std::string> files;
    if (const auto status = parse(argc, argv, json, files))
        return *status;

    if (std::count(files.begin(), files.end(), "-") > 1) {
        std::fprintf(stderr, "rominfo: standard input (-) can be read only once\n");
        return trouble;
    }

    exit_status status = all_intact;
    bool first = true;
    for (const auto& file : files) {
        image_report report;
        std::string error;
        if (!inspect(file, report, error)) {
            std::fprintf(stderr, "rominfo: %s: %s\n", shown_name(file).c_str(), error.c_str());
            status = trouble;
            if (json && !put("{\"file\":" + json_value(rom::cli::json_name(file)) + ",\"error\":" + json_value(error) + "}\n"))
                break;
            continue;
        }
        if (!json && !first)
            put("\n");
        if (!(json ? print_json(file, report) : print_human(file, report)))
            break;
        first = false;
        if (!report.intact() && status == all_intact)
            status = not_intact;
    }
    if (!finish_output())
        return cannot_write();
    return status;
}
