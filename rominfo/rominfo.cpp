// rominfo [--json] imagefile...
//
// Reports what each image is and whether it is sound: its header, its
// records, every damaged record with where it lies, and what romdecode would
// make of it. Writes nothing but the report (standard output) and errors
// (standard error). Exit status: 0 when every image is intact, 1 when any is
// damaged, truncated or no image, 2 for a usage error or a file that could
// not be read.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "cli/input_file.hpp"
#include "cli/messages.hpp"
#include "codec/image_codec.hpp"
#include "rominfo/image_report.hpp"

namespace {

using rom::info::image_report;

enum exit_status { all_intact = 0, not_intact = 1, trouble = 2 };

// The damaged records the human report lists; --json lists them all.
constexpr std::size_t listed_damage = 20;

std::string decoder_says(const image_report& r)
{
    std::string text = "would return " + std::to_string(r.decoder_result);
    if (r.decoder_block)
        text += " at block " + std::to_string(*r.decoder_block);
    return text;
}

std::string verdict(const image_report& r)
{
    if (r.intact())
        return "intact";
    if (r.short_header())
        return "not an image: " + std::to_string(r.header_bytes) + " bytes, shorter than the 256-byte header";
    std::vector<std::string> faults;
    if (!r.magic_ok) {
        if (r.records > 0 && r.damaged.empty() && r.trailing_bytes == 0)
            faults.push_back("wrong magic, but every record is sound: restoring the magic \"KOLV\" recovers the image");
        else
            faults.push_back("wrong magic");
    }
    if (r.every_record_fails())
        faults.push_back("every record fails: the seed bytes (header bytes 251, 89, 169, 33) or the whole image "
                         "are likely damaged");
    else if (!r.damaged.empty())
        faults.push_back(std::to_string(r.damaged.size()) + " damaged record" + (r.damaged.size() == 1 ? "" : "s") +
                         ": re-read those pages or fetch the image again");
    if (r.trailing_bytes >= rom::block_size)
        faults.push_back("truncated: the last block has no checksum");
    else if (r.trailing_bytes > 0)
        faults.push_back("truncated: " + std::to_string(r.trailing_bytes) + " bytes after the last record");
    std::string text;
    for (const auto& f : faults)
        text += (text.empty() ? "" : "; ") + f;
    return text;
}

void print_human(const std::string& file, const image_report& r)
{
    std::printf("%s\n", file.c_str());
    std::printf("  magic      \"%s\", %s\n", r.magic_text.c_str(), r.magic_ok ? "right" : "wrong (should be \"KOLV\")");
    std::printf("  header     \"%s\"\n", r.header_text.c_str());
    std::printf("  seed       0x%08X\n", static_cast<unsigned>(r.seed));
    if (r.trailing_bytes == 0)
        std::printf("  records    %llu, no trailing bytes\n", static_cast<unsigned long long>(r.records));
    else
        std::printf("  records    %llu, then %llu trailing bytes\n", static_cast<unsigned long long>(r.records),
                    static_cast<unsigned long long>(r.trailing_bytes));
    if (r.damaged.empty()) {
        std::printf("  damaged    none\n");
    } else {
        std::printf("  damaged    %zu record%s\n", r.damaged.size(), r.damaged.size() == 1 ? "" : "s");
        for (std::size_t i = 0; i < r.damaged.size() && i < listed_damage; ++i) {
            const auto& d = r.damaged[i];
            std::printf("             record %-6llu %-17s image offset %-12llu firmware offset %llu\n",
                        static_cast<unsigned long long>(d.record), rom::info::damage_name(d.kind),
                        static_cast<unsigned long long>(rom::info::image_offset(d.record)),
                        static_cast<unsigned long long>(rom::info::firmware_offset(d.record)));
        }
        if (r.damaged.size() > listed_damage)
            std::printf("             and %zu more\n", r.damaged.size() - listed_damage);
    }
    std::printf("  romdecode  %s\n", decoder_says(r).c_str());
    std::printf("  verdict    %s\n", verdict(r).c_str());
}

void print_json(const std::string& file, const image_report& r)
{
    nlohmann::ordered_json damaged = nlohmann::ordered_json::array();
    for (const auto& d : r.damaged)
        damaged.push_back({{"record", d.record},
                           {"kind", rom::info::damage_name(d.kind)},
                           {"image_offset", rom::info::image_offset(d.record)},
                           {"firmware_offset", rom::info::firmware_offset(d.record)}});
    nlohmann::ordered_json j;
    j["file"] = file;
    j["magic_ok"] = r.magic_ok;
    j["header_text"] = r.header_text;
    j["seed"] = r.seed;
    j["records"] = r.records;
    j["trailing_bytes"] = r.trailing_bytes;
    j["damaged"] = std::move(damaged);
    j["decoder_result"] = r.decoder_result;
    j["decoder_block"] = r.decoder_block ? nlohmann::ordered_json(*r.decoder_block) : nlohmann::ordered_json();
    j["intact"] = r.intact();
    // A file name need not be UTF-8: its other bytes are shown as U+FFFD.
    std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
}

// Inspects one file ("-": standard input); false, after a message, when it
// could not be opened or read.
bool inspect(const std::string& file, image_report& report)
{
    std::FILE* image = stdin;
    if (file == "-") {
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
    const int error = errno;
    if (image != nullptr && image != stdin)
        std::fclose(image);
    if (!ok)
        std::fprintf(stderr, "rominfo: %s: %s\n", file.c_str(), std::strerror(error));
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    rom::cli::start_program(argc, argv);

    CLI::App app{"Reports what each ROM image is and finds every damaged record.", "rominfo"};
    app.allow_windows_style_options(false);  // on Windows too, /path is a file, not an option
    app.set_version_flag("--version", std::string("rominfo (romtools) ") + ROMTOOLS_VERSION);
    bool json = false;
    std::vector<std::string> files;
    app.add_flag("--json", json, "one JSON object per image, one per line");
    app.add_option("imagefile", files, "the images to inspect; - reads standard input")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? all_intact : trouble;
    }

    exit_status status = all_intact;
    bool first = true;
    for (const auto& file : files) {
        image_report report;
        if (!inspect(file, report)) {
            status = trouble;
            continue;
        }
        if (json) {
            print_json(file, report);
        } else {
            if (!first)
                std::putchar('\n');
            print_human(file, report);
        }
        first = false;
        if (!report.intact() && status == all_intact)
            status = not_intact;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "rominfo: standard output: %s\n", std::strerror(errno));
        return trouble;
    }
    return status;
}
