// rominfo as a user runs it: images in, the exact report (human and JSON)
// and exit status out; and, over random damage, every damaged record found
// and romdecode's own result named.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "support.hpp"

namespace {

using test::bytes;

// A header whose text is printable throughout: seed bytes 251, 89, 169, 33
// are 'A', 'B', 'C', 'D', so the seed is 0x41424344.
bytes text_header()
{
    bytes h = test::make_header(0x41424344);
    for (std::size_t i = 4; i < test::header_bytes; ++i)
        if (h[i] == 0)
            h[i] = static_cast<std::uint8_t>('a' + i % 26);
    return h;
}
const bytes header = text_header();
const std::string header_text(header.begin() + 4, header.end());

const bytes plain = test::random_bytes(8 * test::block_bytes, 2024);
bytes image_of(std::size_t blocks) { return test::make_image(header, test::first(plain, blocks * test::block_bytes)); }

std::size_t data_at(std::size_t record, std::size_t offset = 100)
{
    return test::header_bytes + record * test::record_bytes + offset;
}
std::size_t checksum_at(std::size_t record) { return data_at(record, test::block_bytes); }

// `image` with the byte at each of `offsets` XORed with 0x01.
bytes flipped(bytes image, std::initializer_list<std::size_t> offsets)
{
    for (std::size_t at : offsets)
        image[at] ^= 0x01;
    return image;
}

std::string json_string(const std::string& s)
{
    return nlohmann::json(s).dump();
}

struct damage {
    std::size_t record;
    std::string kind;
};

struct expected_report {
    bool magic_ok = true;
    std::string magic = "KOLV";
    std::string header = header_text;
    std::string seed_hex = "0x41424344";
    std::uint32_t seed = 0x41424344;
    std::size_t records = 0;
    std::size_t trailing = 0;
    std::vector<damage> damaged{};
    int decoder_result = 0;
    std::optional<int> decoder_block{};
    std::string verdict = "intact";
};

std::string human(const std::string& file, const expected_report& e)
{
    std::string text = file + "\n";
    text += "  magic      \"" + e.magic + "\", " + (e.magic_ok ? "right" : "wrong (should be \"KOLV\")") + "\n";
    text += "  header     \"" + e.header + "\"\n";
    text += "  seed       " + e.seed_hex + "\n";
    text += "  records    " + std::to_string(e.records) +
            (e.trailing == 0 ? ", no trailing bytes" : ", then " + std::to_string(e.trailing) + " trailing bytes") +
            "\n";
    if (e.damaged.empty()) {
        text += "  damaged    none\n";
    } else {
        text += "  damaged    " + std::to_string(e.damaged.size()) + (e.damaged.size() == 1 ? " record\n" : " records\n");
        for (const auto& d : e.damaged) {
            char line[160];
            std::snprintf(line, sizeof line, "             record %-6zu %-17s image offset %-12zu firmware offset %zu\n",
                          d.record, d.kind.c_str(), 256 + 4098 * d.record, 4096 * d.record);
            text += line;
        }
    }
    text += "  romdecode  would return " + std::to_string(e.decoder_result) +
            (e.decoder_block ? " at block " + std::to_string(*e.decoder_block) : "") + "\n";
    text += "  verdict    " + e.verdict + "\n";
    return text;
}

std::string json(const std::string& file, const expected_report& e)
{
    std::string damaged;
    for (const auto& d : e.damaged) {
        damaged += damaged.empty() ? "" : ",";
        damaged += "{\"record\":" + std::to_string(d.record) + ",\"kind\":\"" + d.kind +
                   "\",\"image_offset\":" + std::to_string(256 + 4098 * d.record) +
                   ",\"firmware_offset\":" + std::to_string(4096 * d.record) + "}";
    }
    return "{\"file\":" + json_string(file) + ",\"magic_ok\":" + (e.magic_ok ? "true" : "false") +
           ",\"header_text\":" + json_string(e.header) + ",\"seed\":" + std::to_string(e.seed) +
           ",\"records\":" + std::to_string(e.records) + ",\"trailing_bytes\":" + std::to_string(e.trailing) +
           ",\"damaged\":[" + damaged + "],\"decoder_result\":" + std::to_string(e.decoder_result) +
           ",\"decoder_block\":" + (e.decoder_block ? std::to_string(*e.decoder_block) : "null") +
           ",\"intact\":" + (e.decoder_result == 0 ? "true" : "false") + "}\n";
}

struct info_case {
    const char* name;
    bytes image;
    expected_report report;
};

const std::string re_read = ": re-read those pages or fetch the image again";

std::vector<info_case> cases()
{
    bytes wrong_magic = image_of(3);
    wrong_magic[3] = 'W';
    bytes seed_byte = image_of(3);
    seed_byte[169] = 0x07;
    std::string seed_text = header_text;
    seed_text.replace(169 - 4, 1, "\\x07");
    return {
        {"intact", image_of(3), {.records = 3}},
        {"damaged data in the middle", flipped(image_of(3), {data_at(1)}),
         {.records = 3, .damaged = {{1, "data"}}, .decoder_result = -7, .decoder_block = 1,
          .verdict = "1 damaged record" + re_read}},
        {"damaged checksum bytes in the middle", flipped(image_of(3), {checksum_at(1)}),
         {.records = 3, .damaged = {{1, "checksum"}}, .decoder_result = -7, .decoder_block = 1,
          .verdict = "1 damaged record" + re_read}},
        {"the last record damaged", flipped(image_of(3), {data_at(2, 7)}),
         {.records = 3, .damaged = {{2, "data or checksum"}}, .decoder_result = -7, .decoder_block = 2,
          .verdict = "1 damaged record" + re_read}},
        {"the last record's checksum damaged", flipped(image_of(3), {checksum_at(2) + 1}),
         {.records = 3, .damaged = {{2, "data or checksum"}}, .decoder_result = -7, .decoder_block = 2,
          .verdict = "1 damaged record" + re_read}},
        {"several damaged, two of them adjacent", flipped(image_of(8), {data_at(1), data_at(4), data_at(5, 3001), checksum_at(6)}),
         {.records = 8, .damaged = {{1, "data"}, {4, "data"}, {5, "data"}, {6, "checksum"}}, .decoder_result = -7,
          .decoder_block = 1, .verdict = "4 damaged records" + re_read}},
        {"a partial block at the end", test::concat({image_of(2), bytes(100, 0x55)}),
         {.records = 2, .trailing = 100, .decoder_result = -5,
          .verdict = "truncated: 100 bytes after the last record"}},
        {"a block without its checksum", test::first(image_of(3), data_at(2, 4096)),
         {.records = 2, .trailing = 4096, .decoder_result = -6, .verdict = "truncated: the last block has no checksum"}},
        {"a wrong magic with intact records", wrong_magic,
         {.magic_ok = false, .magic = "KOLW", .records = 3, .decoder_result = -4,
          .verdict = "wrong magic, but every record is sound: restoring the magic \"KOLV\" recovers the image"}},
        {"a damaged seed byte", seed_byte,
         {.header = seed_text, .seed_hex = "0x41420744", .seed = 0x41420744, .records = 3,
          .damaged = {{0, "data"}, {1, "data"}, {2, "data or checksum"}}, .decoder_result = -7, .decoder_block = 0,
          .verdict = "every record fails: the seed bytes (header bytes 251, 89, 169, 33) or the whole image are "
                     "likely damaged"}},
        {"a header only", header, {.records = 0}},
        {"a short header", test::first(header, 100),
         {.header = header_text.substr(0, 96), .seed_hex = "0x00420044", .seed = 0x00420044, .records = 0,
          .trailing = 100, .decoder_result = -3, .verdict = "not an image: 100 bytes, shorter than the 256-byte header"}},
        {"an empty file", bytes{},
         {.magic_ok = false, .magic = "", .header = "", .seed_hex = "0x00000000", .seed = 0, .records = 0,
          .decoder_result = -3, .verdict = "not an image: 0 bytes, shorter than the 256-byte header"}},
    };
}

TEST(Rominfo, ReportsEachImageExactly)
{
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        test::temp_dir dir;
        const std::string file = dir / "image.rom";
        test::write_file(file, c.image);
        const int status = c.report.decoder_result == 0 ? 0 : 1;

        const auto plain_report = test::run(test::rominfo(), {file});
        EXPECT_EQ(plain_report.status, status);
        EXPECT_EQ(test::comparable_message(plain_report.out), human(file, c.report));
        EXPECT_EQ(plain_report.err, "");

        const auto json_report = test::run(test::rominfo(), {"--json", file});
        EXPECT_EQ(json_report.status, status);
        EXPECT_EQ(test::comparable_message(json_report.out), json(file, c.report));
        EXPECT_EQ(json_report.err, "");
    }
}

TEST(Rominfo, ReadsStandardInput)
{
    test::temp_dir dir;
    test::write_file(dir / "image.rom", flipped(image_of(3), {data_at(1)}));
    const auto r = test::run(test::rominfo(), {"--json", "-"}, dir / "image.rom");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(test::comparable_message(r.out),
              json("-", {.records = 3, .damaged = {{1, "data"}}, .decoder_result = -7, .decoder_block = 1}));
}

TEST(Rominfo, ReportsTheOthersWhenOneIsMissing)
{
    test::temp_dir dir;
    test::write_file(dir / "good.rom", image_of(2));
    const auto r = test::run(test::rominfo(), {dir / "missing.rom", dir / "good.rom"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(test::comparable_message(r.out), human(dir / "good.rom", {.records = 2}));
    EXPECT_EQ(test::comparable_message(r.err), "rominfo: " + (dir / "missing.rom") + ": No such file or directory\n");

    const auto two = test::run(test::rominfo(), {"--json", dir / "good.rom", dir / "good.rom"});
    EXPECT_EQ(two.status, 0);
    EXPECT_EQ(test::comparable_message(two.out), json(dir / "good.rom", {.records = 2}) + json(dir / "good.rom", {.records = 2}));
}

// A file name is any bytes on POSIX systems; JSON holds only UTF-8.
TEST(Rominfo, NamesThatAreNoUtf8)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows file names are UTF-16";
#else
    test::temp_dir dir;
    const std::string file = dir / "image\xFF.rom";
    test::write_file(file, image_of(1));
    const auto r = test::run(test::rominfo(), {"--json", file});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(nlohmann::json::parse(r.out)["file"], dir / "image\xEF\xBF\xBD.rom");
#endif
}

// A report that cannot be written is no success.
TEST(Rominfo, AReportThatCannotBeWrittenFails)
{
#ifdef _WIN32
    GTEST_SKIP() << "no /dev/full on Windows";
#else
    test::temp_dir dir;
    test::write_file(dir / "image.rom", image_of(1));
    const auto r = test::run_shell("\"$1\" \"$2\" > /dev/full", {test::rominfo(), dir / "image.rom"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "rominfo: standard output: No space left on device\n");
#endif
}

TEST(Rominfo, ListsTwentyDamagedRecordsThenCounts)
{
    test::temp_dir dir;
    bytes image = test::make_image(header, test::random_bytes(30 * test::block_bytes, 5));
    for (std::size_t k = 0; k < 30; ++k)
        image[data_at(k, 100 + k % 2)] ^= 0x01;  // sums off by 1 and 256 in turn: no two cancel
    test::write_file(dir / "image.rom", image);
    const auto r = test::run(test::rominfo(), {dir / "image.rom"});
    EXPECT_EQ(r.status, 1);
    const std::string out = test::comparable_message(r.out);
    EXPECT_NE(out.find("  damaged    30 records\n"), std::string::npos) << out;
    EXPECT_NE(out.find("             record 19     data "), std::string::npos) << out;
    EXPECT_EQ(out.find("             record 20 "), std::string::npos) << out;
    EXPECT_NE(out.find("             and 10 more\n"), std::string::npos) << out;
}

TEST(Rominfo, UsageErrors)
{
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--no-such-option", "x"}}) {
        const auto r = test::run(test::rominfo(), args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
    }
    const auto help = test::run(test::rominfo(), {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("rominfo [OPTIONS] imagefile..."), std::string::npos) << help.out;
    const auto version = test::run(test::rominfo(), {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("rominfo (romtools) ")) << version.out;
}

// Each record's consistency error, from the reference: its stored checksum
// less the previous one's, less its block's own 16-bit sum.
std::vector<std::uint16_t> record_errors(const bytes& image)
{
    std::uint32_t state = static_cast<std::uint32_t>(image[251] << 24 | image[89] << 16 | image[169] << 8 | image[33]);
    std::vector<std::uint16_t> errors;
    std::uint16_t previous = 0;
    for (std::size_t at = test::header_bytes; at + test::record_bytes <= image.size(); at += test::record_bytes) {
        bytes block(image.begin() + static_cast<std::ptrdiff_t>(at),
                    image.begin() + static_cast<std::ptrdiff_t>(at + test::block_bytes));
        test::reference_scramble(block, state);
        std::uint16_t sum = 0;
        for (std::size_t i = 0; i < test::block_bytes; i += 2)
            sum = static_cast<std::uint16_t>(sum + block[i] + 256 * block[i + 1]);
        const auto stored = static_cast<std::uint16_t>(image[at + test::block_bytes] | image[at + test::block_bytes + 1] << 8);
        errors.push_back(static_cast<std::uint16_t>(stored - previous - sum));
        previous = stored;
    }
    return errors;
}

struct decoder_run {
    int result;
    std::optional<int> block;
};

// What the built romdecode returns on `file`, and the block it names.
decoder_run romdecode_on(const std::string& file)
{
    const auto r = test::run(test::romdecode(), {file, test::null_device});
    decoder_run d{r.status, std::nullopt};
    if (r.status == -7) {
        const auto at = r.err.rfind(". block ");
        d.block = std::stoi(r.err.substr(at + 8));
    }
    return d;
}

// Random images with random damage: records whose change shows in the sum
// are found, no consistent record is named, and romdecode's result is named
// exactly.
TEST(Rominfo, FindsRandomDamageAndNamesTheDecodersResult)
{
    std::mt19937 gen(7);
    test::temp_dir dir;
    const std::string file = dir / "image.rom";
    for (int trial = 0; trial < 60; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const std::size_t records = 1 + gen() % 24;
        bytes image = test::make_image(test::make_header(static_cast<std::uint32_t>(gen())),
                                       test::random_bytes(records * test::block_bytes, static_cast<std::uint32_t>(gen())));
        const bytes original = image;
        // Isolated damage (records at least two apart, one place each) in
        // even trials; anything anywhere in odd ones.
        const bool isolated = trial % 2 == 0;
        std::set<std::size_t> changed;
        for (std::size_t k = gen() % 3; k < records; k += isolated ? 2 + gen() % 4 : 1 + gen() % 3) {
            // Its data or, as often, its checksum bytes.
            const std::size_t offset = gen() % 2 ? gen() % test::block_bytes : test::block_bytes + gen() % 2;
            image[data_at(k, offset)] ^= static_cast<std::uint8_t>(1 + gen() % 255);
            changed.insert(k);
        }
        if (!isolated && gen() % 4 == 0)
            image.resize(image.size() - 1 - gen() % 5000);  // and cut short
        test::write_file(file, image);

        const auto r = test::run(test::rominfo(), {"--json", file});
        const auto report = nlohmann::json::parse(r.out);
        const std::vector<std::uint16_t> errors = record_errors(image);
        ASSERT_EQ(report["records"], errors.size());

        std::vector<std::size_t> named;
        std::set<std::size_t> covered;  // failing records the report accounts for
        for (const auto& d : report["damaged"]) {
            const std::size_t k = d["record"];
            named.push_back(k);
            EXPECT_NE(errors[k], 0) << "record " << k << " is consistent but named";
            covered.insert(k);
            if (d["kind"] == "checksum") {
                ASSERT_LT(k + 1, errors.size());
                EXPECT_EQ(static_cast<std::uint16_t>(errors[k] + errors[k + 1]), 0);
                covered.insert(k + 1);
            }
        }
        EXPECT_TRUE(std::is_sorted(named.begin(), named.end()));
        for (std::size_t k = 0; k < errors.size(); ++k)
            if (errors[k] != 0) {
                EXPECT_TRUE(covered.count(k)) << "record " << k << " fails but is not accounted for";
            }
        if (isolated) {  // exactly the changed records are named, where the change shows
            for (std::size_t k : named)
                EXPECT_TRUE(changed.count(k)) << "record " << k << " was not changed but is named";
            for (std::size_t k : changed) {
                const bool in_checksum = image[checksum_at(k)] != original[checksum_at(k)] ||
                                         image[checksum_at(k) + 1] != original[checksum_at(k) + 1];
                const bool shows = in_checksum || errors[k] != 0;  // a data change may cancel in the sum
                EXPECT_EQ(std::count(named.begin(), named.end(), k), shows ? 1 : 0) << "record " << k;
            }
        }

        const decoder_run decoder = romdecode_on(file);
        EXPECT_EQ(report["decoder_result"], decoder.result);
        if (decoder.block)
            EXPECT_EQ(report["decoder_block"], *decoder.block);
        else
            EXPECT_TRUE(report["decoder_block"].is_null());
        EXPECT_EQ(report["intact"], decoder.result == 0);
        EXPECT_EQ(r.status, decoder.result == 0 ? 0 : 1);
    }
}

}  // namespace
