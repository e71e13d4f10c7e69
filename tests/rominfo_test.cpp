// rominfo as a user runs it: images in, the exact report (human and JSON)
// and exit status out; and, over random damage, every damaged record found
// and romdecode's own result named.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "codec/image_codec.hpp"
#include "explanations.hpp"
#include "support.hpp"

namespace {

using test::bytes;

// The magic takes header bytes 0 to 3, so the report's header line shows the text from byte 4 to
// the header's end. Because of that, a header byte at position p appears at index p - 4 of
// header_text, which the seed and quote cases below rely on.
const bytes header = test::text_header();
const std::string header_text(header.begin() + 4, header.end());

// All images here are cut from these same 40 random blocks (seed 2024). So image_of(3) and
// image_of(8) share their first records, and adding() can read record k's plain bytes straight
// from `plain`. More than 40 blocks cannot be asked of image_of.
const bytes plain = test::random_bytes(40 * test::block_bytes, 2024);
bytes image_of(std::size_t blocks) { return test::make_image(header, test::first(plain, blocks * test::block_bytes)); }

// Offsets are within the whole file, counting the header. With the 256-byte header and 4098-byte
// records that human() spells out, data_at(1) is 256 + 4098 + 100 = 4454.
std::size_t data_at(std::size_t record, std::size_t offset = 100)
{
    return test::header_bytes + record * test::record_bytes + offset;
}
// The 2-byte checksum follows the record's 4096-byte block, so it sits at offset block_bytes
// within the record. For example, checksum_at(1) = 256 + 4098 + 4096 = 8450.
std::size_t checksum_at(std::size_t record) { return data_at(record, test::block_bytes); }

// `image` with the byte at each of `offsets` XORed with 0x01.
bytes flipped(bytes image, std::initializer_list<std::size_t> offsets, std::uint8_t mask = 0x01)
{
    // The mask is applied at every offset, and each offset is XORed once. A repeated offset would
    // be flipped back, so the byte would end unchanged. The mask 0x05 used for the damaged
    // checksum cases flips bits 0 and 2 of one checksum byte.
    for (std::size_t at : offsets)
        image[at] ^= mask;
    return image;
}

// `image` with record `k` filled with `b`, data and checksum.
bytes filled_record(bytes image, std::size_t k, std::uint8_t b)
{
    // record_bytes covers the block and its checksum together. As a result, record k's stored
    // checksum is overwritten too, and record k + 1's check against it fails as well. This is why
    // the zeroed and 0xFF cases name record 2 as possibly damaged.
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(data_at(k, 0)), test::record_bytes, b);
    return image;
}

// `image` with records `k` and `k + 1` swapped.
bytes swapped(bytes image, std::size_t k)
{
    // The two ranges are adjacent, whole records with their checksums. Each record keeps its own
    // checksum but lands at the other's position, where the cumulative checksum no longer fits. k
    // + 1 must be a record of the image.
    std::swap_ranges(image.begin() + static_cast<std::ptrdiff_t>(data_at(k, 0)),
                     image.begin() + static_cast<std::ptrdiff_t>(data_at(k + 1, 0)),
                     image.begin() + static_cast<std::ptrdiff_t>(data_at(k + 1, 0)));
    return image;
}

// Where flipping bit 0 of a plain byte adds `delta` (+1 or -1) to record
// `k`'s 16-bit sum: the low byte of a word whose bit 0 is clear, or set.
// A scrambled byte flipped flips the same bit of the plain one.
std::size_t adding(std::size_t k, int delta, std::size_t after = 0)
{
    // Stepping by 2 from an even `after` visits only the low byte of each little-endian 16-bit
    // word, which is the word record_errors adds. Flipping bit 0 of a low byte whose bit 0 is
    // clear adds 1 to the sum, and flipping one whose bit is set subtracts 1. An odd `after` would
    // pick high bytes, which move the sum by 256.
    for (std::size_t i = after; i < test::block_bytes; i += 2)
        if ((plain[k * test::block_bytes + i] & 1) == (delta > 0 ? 0 : 1))
            return data_at(k, i);
    // This is reached only when every low byte from `after` on has the other value of bit 0. With
    // the fixed random `plain` the calls below find a byte, so the exception would end the test
    // run at cases().
    throw std::runtime_error("no such byte");
}

// nlohmann's dump() quotes and escapes the string as JSON. Expected file names and header texts
// therefore carry the same escapes as rominfo's own output.
std::string json_string(const std::string& s)
{
    return nlohmann::json(s).dump();
}

// This is one entry of the damaged list as the report prints it.
struct damage {
    std::size_t record;
    // The kind is the text as printed, such as "data", "checksum" or "data or checksum".
    std::string kind;
    // When false, the human line prefixes the kind with "possibly ", and the JSON has
    // "certain":false.
    bool certain = true;
};

// The defaults describe an intact image with the test header and its seed. Each case overrides
// only what differs, through designated initializers, which must keep this member order.
struct expected_report {
    bool magic_ok = true;
    std::string magic = "KOLV";
    std::string header = header_text;
    bool encoder_header = false;  // the header is romencode's fixed one
    // seed_hex is the text of the human line, and seed is the number in the JSON. A case that
    // changes the seed must set both, in step.
    std::string seed_hex = "0x41424344";
    std::uint32_t seed = 0x41424344;
    // This counts whole records only. A partial block at the end goes to `trailing`.
    std::size_t records = 0;
    // This holds the bytes after the last whole record, or after the header when there is none.
    // For a file shorter than the header, json() takes it as the whole file's length, so `end`
    // comes out right.
    std::size_t trailing = 0;
    std::vector<damage> damaged{};
    // erased counts the last records only. human() names the first of them as records - erased.
    std::size_t erased = 0;
    // This is romdecode's result on the file. human() and json() print it, and the tests expect
    // exit 0 only where it is 0.
    int decoder_result = 0;
    // This is printed as " at block N" only when set. The cases set it only together with -7.
    std::optional<int> decoder_block{};
    // This is the verdict line's text. It defaults to "intact", the text for an image without
    // findings.
    std::string verdict = "intact";
    bool not_an_image = false;
    std::size_t chip_offset = 0;  // where the header is in the file
    // For an image found inside a chip read: where it ends in the file and
    // what follows it; nullopt: the image is the whole file.
    std::optional<std::size_t> end{};
    // "nothing" goes with follows_bytes 0 for a whole-file image. The chip read sets "erased
    // flash" and its length.
    std::string follows = "nothing";
    std::size_t follows_bytes = 0;
    std::optional<bool> intact{};  // the image's own; nullopt: as romdecode's result on the file says
    std::string found{};          // where the image is and what follows it, where something does
};

// One thing stays singular, and any other count, 0 included, takes an "s": plural(0, "record")
// gives "0 records".
std::string plural(std::size_t n, const std::string& thing)
{
    return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

// This builds the plain report line by line in rominfo's order, so any change of wording or column
// in the tool must be made here too. The found line appears only when `found` is set. The erased
// line appears only for a non-zero count.
std::string human(const std::string& file, const expected_report& e)
{
    std::string text = file + "\n";
    if (!e.found.empty())
        text += "  found at   " + e.found + "\n";
    text += "  magic      \"" + e.magic + "\", " + (e.magic_ok ? "right" : "wrong (should be \"KOLV\")") + "\n";
    text += "  header     \"" + e.header + "\"\n";
    text += std::string("  header by  ") + (e.encoder_header ? "romencode" : "another tool") + "\n";
    text += "  seed       " + e.seed_hex + "\n";
    text += "  records    " + std::to_string(e.records) +
            (e.trailing == 0 ? ", no trailing bytes" : ", then " + plural(e.trailing, "trailing byte")) + "\n";
    if (e.damaged.empty()) {
        text += "  damaged    none\n";
    } else {
        text += "  damaged    " + plural(e.damaged.size(), "record") + "\n";
        for (const auto& d : e.damaged) {
            char line[160];
            // The fixed widths line up the columns: record in 6, kind in 26, image offset in 12.
            // The image offset is 256 + 4098 * record, and the firmware offset 4096 * record
            // counts blocks of plain data without header or checksums. For record 1 these are 4354
            // and 4096.
            std::snprintf(line, sizeof line, "             record %-6zu %-26s image offset %-12zu firmware offset %zu\n",
                          d.record, ((d.certain ? "" : "possibly ") + d.kind).c_str(), 256 + 4098 * d.record,
                          4096 * d.record);
            text += line;
        }
    }
    if (e.erased > 0)
        text += "  erased     " + plural(e.erased, "record") + " at the end, from record " +
                std::to_string(e.records - e.erased) + " (image offset " +
                std::to_string(256 + 4098 * (e.records - e.erased)) + ")\n";
    text += "  romdecode  would return " + std::to_string(e.decoder_result) +
            (e.decoder_block ? " at block " + std::to_string(*e.decoder_block) : "") + "\n";
    text += "  verdict    " + e.verdict + "\n";
    return text;
}

// The JSON is built as one exact string in rominfo's key order and spacing, ending in a newline,
// because the tests compare it as text and not as parsed values. A damaged entry's chip_offset
// adds the image's chip_offset to its image offset.
std::string json(const std::string& file, const expected_report& e)
{
    std::string damaged;
    for (const auto& d : e.damaged) {
        damaged += damaged.empty() ? "" : ",";
        damaged += "{\"record\":" + std::to_string(d.record) + ",\"kind\":\"" + d.kind +
                   "\",\"certain\":" + (d.certain ? "true" : "false") +
                   ",\"image_offset\":" + std::to_string(256 + 4098 * d.record) +
                   ",\"firmware_offset\":" + std::to_string(4096 * d.record) +
                   ",\"chip_offset\":" + std::to_string(e.chip_offset + 256 + 4098 * d.record) + "}";
    }
    // An explicit end wins. For a file shorter than the header (result -3), trailing holds the
    // file's whole length. Otherwise the end is header, records and trailing bytes: the partial
    // block case gives 256 + 2 * 4098 + 100 = 8552.
    const std::size_t end = e.end ? *e.end : e.decoder_result == -3 ? e.trailing : 256 + 4098 * e.records + e.trailing;
    // Unless a case sets `intact`, it follows decoder_result == 0. The chip reads set it
    // themselves, because there romdecode's result concerns the file and not the image found in
    // it.
    return "{\"format_version\":2,\"file\":" + json_string(file) + ",\"chip_offset\":" + std::to_string(e.chip_offset) +
           ",\"end\":" + std::to_string(end) + ",\"follows\":\"" + e.follows + "\",\"follows_bytes\":" +
           std::to_string(e.follows_bytes) + ",\"magic_ok\":" + (e.magic_ok ? "true" : "false") +
           ",\"header_text\":" + json_string(e.header) + ",\"encoder_header\":" +
           (e.encoder_header ? "true" : "false") + ",\"seed\":" + std::to_string(e.seed) +
           ",\"records\":" + std::to_string(e.records) + ",\"trailing_bytes\":" + std::to_string(e.trailing) +
           ",\"damaged\":[" + damaged + "],\"decoder_result\":" + std::to_string(e.decoder_result) +
           ",\"decoder_block\":" + (e.decoder_block ? std::to_string(*e.decoder_block) : "null") +
           ",\"intact\":" + (e.intact.value_or(e.decoder_result == 0) ? "true" : "false") + ",\"erased_records\":" +
           std::to_string(e.erased) + ",\"not_an_image\":" + (e.not_an_image ? "true" : "false") + "}\n";
}

// Each case pairs a name, used as the scoped trace, with the bytes written to the file and the
// report both output forms must match.
struct info_case {
    const char* name;
    bytes image;
    expected_report report;
};

// These are verdict endings shared by many cases. Damaged records get re_read, and odd lengths get
// cut_or_appended.
const std::string re_read = ": re-read those pages or fetch the image again";
const std::string cut_or_appended = ": the image may be cut short or have bytes appended";
const std::string seed_verdict =
    "every record fails: the seed bytes (header bytes 251, 89, 169, 33) or the whole image are likely damaged";

// erased_verdict(2, 12550) gives "2 erased records at the end: the image probably ends at byte
// 12550; head -c 12550 keeps just it".
std::string erased_verdict(std::size_t erased, std::size_t end)
{
    return plural(erased, "erased record") + " at the end: the image probably ends at byte " + std::to_string(end) +
           "; head -c " + std::to_string(end) + " keeps just it";
}

// Text that is no image: printable throughout, without backslash or quote.
bytes prose(std::size_t n)
{
    // The sentence holds no double quote or backslash, so the header line shows it unescaped and
    // the expected text can be copied from the bytes as they are.
    const std::string words = "Console programs for a device's firmware, and a manual page for each of them. ";
    bytes b;
    // The words repeat cyclically until n bytes are written, so the same n always gives the same
    // text.
    while (b.size() < n)
        b.push_back(static_cast<std::uint8_t>(words[b.size() % words.size()]));
    return b;
}

std::vector<info_case> cases()
{
    // Byte 3 is the magic's last letter, so the report shows "KOLW" and decoder result -4.
    bytes wrong_magic = image_of(3);
    wrong_magic[3] = 'W';
    bytes seed_byte = image_of(3);
    // Byte 169 is one of the four seed bytes, the one that gives bits 8 to 15 in the order
    // record_errors uses. Only the third pair of the expected seed changes, from 0x41424344 to
    // 0x41420744.
    seed_byte[169] = 0x07;
    std::string seed_text = header_text;
    // Header byte 169 is text index 165, and the non-printable 0x07 is shown as the four
    // characters \x07.
    seed_text.replace(169 - 4, 1, "\\x07");
    bytes quoted = image_of(1);
    quoted[10] = '"';
    quoted[11] = '\\';
    std::string quoted_text = header_text;
    // The quote and backslash at bytes 10 and 11, text indices 6 and 7, are shown as hex escapes.
    // This keeps the quoted header line unambiguous, and the two characters become eight.
    quoted_text.replace(6, 2, "\\x22\\x5C");
    // The length is the header plus two records plus 50 bytes, so the case expects 2 records and
    // 50 trailing bytes. It still counts as no image, because the magic is wrong and no record is
    // consistent.
    const bytes text = prose(test::header_bytes + 2 * test::record_bytes + 50);
    const std::string text_header(text.begin() + 4, text.begin() + test::header_bytes);
    // The seed is read from bytes 251, 89, 169 and 33, high byte first, the same order
    // record_errors uses. This way the expected seed of the prose follows whatever its text holds
    // at those places.
    const auto text_seed = static_cast<std::uint32_t>(text[251] << 24 | text[89] << 16 | text[169] << 8 | text[33]);
    char text_seed_hex[16];
    // %08X gives the uppercase, zero-padded form the report prints, such as 0x00420044.
    std::snprintf(text_seed_hex, sizeof text_seed_hex, "0x%08X", static_cast<unsigned>(text_seed));
    const std::string text_magic(text.begin(), text.begin() + 4);
    // A header with the wrong magic and 100 bytes that form no whole record gives 0 records and
    // 100 trailing bytes, and it is judged no image.
    bytes wrong_magic_only = test::concat({header, bytes(100, 0x55)});
    wrong_magic_only[3] = 'W';
    // The 0xFF tail is two records long, 8196 bytes. The zero tail is one record, 4098 bytes.
    // These are the lengths the found lines name.
    const bytes erased_ff(2 * test::record_bytes, 0xFF), erased_00(test::record_bytes, 0x00);
    // romencode's own header, and the same with one byte of its free text changed.
    const bytes own_header(rom::encoder_header().begin(), rom::encoder_header().end());
    const bytes own = test::make_image(own_header, test::first(plain, test::block_bytes));
    const std::string own_text(own_header.begin() + 4, own_header.end());
    bytes own_changed = own;
    // Byte 100 is not a seed byte, so the seed stays 0x68206565. Any change to the text is enough
    // for encoder_header to fall back to false, as the next case expects.
    own_changed[100] = '#';
    std::string own_changed_text = own_text;
    own_changed_text[100 - 4] = '#';
    // In these cases the decoder result goes with the verdict: -3 with files shorter than the
    // header, -4 with a wrong magic, -5 with stray bytes after the records or header, -6 with a
    // block lacking its whole checksum, and -7 with a failing record, naming its block. The short
    // header case shows how absent seed bytes count: bytes 251 and 169 lie past byte 100 and read
    // as 0, giving seed 0x00420044.
    return {
        {"intact", image_of(3), {.records = 3}},
        {"romencode's header", own,
         {.header = own_text, .encoder_header = true, .seed_hex = "0x68206565", .seed = 0x68206565, .records = 1}},
        {"romencode's header with a byte of its text changed", own_changed,
         {.header = own_changed_text, .seed_hex = "0x68206565", .seed = 0x68206565, .records = 1}},
        {"damaged data in the middle", flipped(image_of(3), {data_at(1)}),
         {.records = 3, .damaged = {{1, "data"}}, .decoder_result = -7, .decoder_block = 1,
          .verdict = "1 damaged record" + re_read}},
        // One bit off and straight back: a flipped checksum bit, or two
        // cancelling flips in the data of records 1 and 2.
        {"a checksum bit flipped in the middle", flipped(image_of(3), {checksum_at(1)}),
         {.records = 3, .damaged = {{1, "data or checksum"}, {2, "data", false}}, .decoder_result = -7, .decoder_block = 1,
          .verdict = "2 damaged records" + re_read}},
        {"damaged checksum bytes in the middle", flipped(image_of(3), {checksum_at(1)}, 0x05),
         {.records = 3, .damaged = {{1, "checksum"}}, .decoder_result = -7, .decoder_block = 1,
          .verdict = "1 damaged record" + re_read}},
        {"the last record damaged", flipped(image_of(3), {data_at(2, 7)}),
         {.records = 3, .damaged = {{2, "data or checksum"}}, .decoder_result = -7, .decoder_block = 2,
          .verdict = "1 damaged record" + re_read}},
        {"the last record's checksum damaged", flipped(image_of(3), {checksum_at(2) + 1}),
         {.records = 3, .damaged = {{2, "data or checksum"}}, .decoder_result = -7, .decoder_block = 2,
          .verdict = "1 damaged record" + re_read}},
        // Data of records 4 and 5 fits as well as record 4's data and checksum.
        {"several damaged, two of them adjacent", flipped(image_of(8), {data_at(1), data_at(4), data_at(5, 3001)}),
         {.records = 8, .damaged = {{1, "data"}, {4, "data or checksum"}, {5, "data", false}}, .decoder_result = -7,
          .decoder_block = 1, .verdict = "3 damaged records" + re_read}},
        // Off by 1 and by 256: no level fits both.
        {"two adjacent damaged checksums", flipped(image_of(4), {checksum_at(1), checksum_at(2) + 1}),
         {.records = 4, .damaged = {{1, "checksum"}, {2, "checksum"}}, .decoder_result = -7, .decoder_block = 1,
          .verdict = "2 damaged records" + re_read}},
        // The key stream repeats within a block: each block decodes as it was.
        {"two swapped records", swapped(image_of(4), 1),
         {.records = 4, .damaged = {{1, "checksum"}, {2, "checksum"}}, .decoder_result = -7, .decoder_block = 1,
          .verdict = "2 damaged records" + re_read}},
        // A step and a spike at record 1, or data of records 1 and 2.
        {"a burst over the end of a record's data into its checksum",
         flipped(image_of(4), {data_at(1, test::block_bytes - 1), checksum_at(1)}),
         {.records = 4, .damaged = {{1, "data or checksum"}, {2, "data", false}}, .decoder_result = -7,
          .decoder_block = 1, .verdict = "2 damaged records" + re_read}},
        {"a zeroed record", filled_record(image_of(4), 1, 0x00),
         {.records = 4, .damaged = {{1, "data or checksum"}, {2, "data", false}}, .decoder_result = -7,
          .decoder_block = 1, .verdict = "2 damaged records" + re_read}},
        {"a record of 0xFF bytes", filled_record(image_of(4), 1, 0xFF),
         {.records = 4, .damaged = {{1, "data or checksum"}, {2, "data", false}}, .decoder_result = -7,
          .decoder_block = 1, .verdict = "2 damaged records" + re_read}},
        // Changes that cancel in each record's own sum cannot be seen.
        {"changes that cancel in each of two records' sums",
         flipped(image_of(4), {adding(1, +1), adding(1, -1), adding(2, +1, 1000), adding(2, -1, 1000)}),
         {.records = 4}},
        // A change in record 1 undone by one in record 2 looks like record 1's checksum.
        {"data changes in two records that cancel", flipped(image_of(4), {adding(1, +1), adding(2, -1)}),
         {.records = 4, .damaged = {{1, "data or checksum"}, {2, "data", false}}, .decoder_result = -7, .decoder_block = 1,
          .verdict = "2 damaged records" + re_read}},
        {"one record, damaged", flipped(image_of(1), {data_at(0)}),
         {.records = 1, .damaged = {{0, "data or checksum"}}, .decoder_result = -7, .decoder_block = 0,
          .verdict = "1 damaged record" + re_read}},
        {"damage past the first batch of records", flipped(image_of(40), {data_at(35)}),
         {.records = 40, .damaged = {{35, "data"}}, .decoder_result = -7, .decoder_block = 35,
          .verdict = "1 damaged record" + re_read}},
        {"intact over two batches", image_of(33), {.records = 33}},
        {"a partial block at the end", test::concat({image_of(2), bytes(100, 0x55)}),
         {.records = 2, .trailing = 100, .decoder_result = -5,
          .verdict = "100 bytes after the last whole record" + cut_or_appended}},
        {"one byte at the end", test::concat({image_of(2), bytes(1, 0x55)}),
         {.records = 2, .trailing = 1, .decoder_result = -5,
          .verdict = "1 byte after the last whole record" + cut_or_appended}},
        {"a block without its checksum", test::first(image_of(3), data_at(2, 4096)),
         {.records = 2, .trailing = 4096, .decoder_result = -6,
          .verdict = "a block without its checksum after the last whole record" + cut_or_appended}},
        {"a block and one checksum byte", test::first(image_of(3), data_at(2, 4097)),
         {.records = 2, .trailing = 4097, .decoder_result = -6,
          .verdict = "a block and 1 checksum byte after the last whole record" + cut_or_appended}},
        {"bytes after a header", test::concat({header, bytes(100, 0x55)}),
         {.records = 0, .trailing = 100, .decoder_result = -5,
          .verdict = "100 bytes after the header" + cut_or_appended}},
        {"a wrong magic with intact records", wrong_magic,
         {.magic_ok = false, .magic = "KOLW", .records = 3, .decoder_result = -4,
          .verdict = "wrong magic, but every record is sound: restoring the magic \"KOLV\" recovers the image"}},
        {"a wrong magic with a damaged record", flipped(wrong_magic, {data_at(1)}),
         {.magic_ok = false, .magic = "KOLW", .records = 3, .damaged = {{1, "data"}}, .decoder_result = -4,
          .verdict = "wrong magic; 1 damaged record" + re_read}},
        {"a wrong magic with sound records and trailing bytes", test::concat({wrong_magic, bytes(100, 0x55)}),
         {.magic_ok = false, .magic = "KOLW", .records = 3, .trailing = 100, .decoder_result = -4,
          .verdict = "wrong magic; 100 bytes after the last whole record" + cut_or_appended}},
        {"text", text,
         {.magic_ok = false, .magic = text_magic, .header = text_header, .seed_hex = text_seed_hex, .seed = text_seed,
          .records = 2, .trailing = 50, .decoder_result = -4, .verdict = "not a ROM image", .not_an_image = true}},
        {"a wrong magic and no records", wrong_magic_only,
         {.magic_ok = false, .magic = "KOLW", .records = 0, .trailing = 100, .decoder_result = -4,
          .verdict = "not a ROM image", .not_an_image = true}},
        {"a damaged seed byte", seed_byte,
         {.header = seed_text, .seed_hex = "0x41420744", .seed = 0x41420744, .records = 3,
          .damaged = {{0, "data or checksum"}, {1, "data or checksum", false}, {2, "data or checksum", false}},
          .decoder_result = -7, .decoder_block = 0, .verdict = seed_verdict}},
        // Erased flash after the image is no part of it (--records takes
        // it in: ErasedRecordsTakenInAreAnErasedTail).
        {"an erased tail of 0xFF", test::concat({image_of(3), erased_ff}),
         {.records = 3, .found = test::at_byte(0) + " of the file, 12550 bytes long; then erased flash (8196 bytes)"}},
        {"an erased tail of zeros", test::concat({image_of(3), erased_00}),
         {.records = 3, .found = test::at_byte(0) + " of the file, 12550 bytes long; then erased flash (4098 bytes)"}},
        {"damage and an erased tail", test::concat({flipped(image_of(3), {data_at(1)}), erased_ff}),
         {.records = 3, .damaged = {{1, "data"}}, .decoder_result = -7, .decoder_block = 1,
          .verdict = "1 damaged record" + re_read,
          .found = test::at_byte(0) + " of the file, 12550 bytes long; then erased flash (8196 bytes)"}},
        {"a quote and a backslash in the header", quoted, {.header = quoted_text, .records = 1}},
        {"a header only", header, {.records = 0}},
        {"a short header", test::first(header, 100),
         {.header = header_text.substr(0, 96), .seed_hex = "0x00420044", .seed = 0x00420044, .records = 0,
          .trailing = 100, .decoder_result = -3, .verdict = "not an image: 100 bytes, shorter than the 256-byte header",
          .not_an_image = true}},
        {"a one-byte file", bytes(1, 'K'),
         {.magic_ok = false, .magic = "K", .header = "", .seed_hex = "0x00000000", .seed = 0, .records = 0,
          .trailing = 1, .decoder_result = -3, .verdict = "not an image: 1 byte, shorter than the 256-byte header",
          .not_an_image = true}},
        {"an empty file", bytes{},
         {.magic_ok = false, .magic = "", .header = "", .seed_hex = "0x00000000", .seed = 0, .records = 0,
          .decoder_result = -3, .verdict = "not an image: 0 bytes, shorter than the 256-byte header",
          .not_an_image = true}},
    };
}

TEST(Rominfo, ReportsEachImageExactly)
{
    // Each case runs in its own temporary directory, so no file of one case can be seen by the
    // next.
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        test::temp_dir dir;
        const std::string file = dir / "image.rom";
        test::write_file(file, c.image);
        // Exit 1 covers every non-zero decoder result here. Exit 2, for errors of use or input, is
        // tested separately.
        const int status = c.report.decoder_result == 0 ? 0 : 1;

        // The plain and the JSON report must both match and both have an empty standard error.
        // Both outputs go through test::comparable_message before the comparison.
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

// Erased records that --records takes into the image are its erased tail:
// where it probably ends is named, and the exit status is 1.
TEST(Rominfo, ErasedRecordsTakenInAreAnErasedTail)
{
    test::temp_dir dir;
    // Three sound records are followed by two of 0xFF. Without --records, the erased tail would be
    // left out of the image, as in the erased tail cases of ReportsEachImageExactly.
    test::write_file(dir / "image.rom", test::concat({image_of(3), bytes(2 * test::record_bytes, 0xFF)}));
    // --records 5 takes the erased records in. Record 3, the first erased one, is where romdecode
    // fails (-7 at block 3), and the image probably ends after record 2, at 256 + 3 * 4098 =
    // 12550.
    const auto r = test::run(test::rominfo(), {"--records", "5", dir / "image.rom"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(test::comparable_message(r.out),
              human(dir / "image.rom", {.records = 5, .erased = 2, .decoder_result = -7, .decoder_block = 3,
                                        .verdict = erased_verdict(2, 12550)}));
}

TEST(Rominfo, ReadsStandardInput)
{
    test::temp_dir dir;
    test::write_file(dir / "image.rom", flipped(image_of(3), {data_at(1)}));
    // The file is named "-". Only the JSON's file field shows which name the report was given.
    const auto r = test::run(test::rominfo(), {"--json", "-"}, dir / "image.rom");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(test::comparable_message(r.out),
              json("-", {.records = 3, .damaged = {{1, "data"}}, .decoder_result = -7, .decoder_block = 1}));
}

TEST(Rominfo, ReportsTheOthersWhenOneIsMissing)
{
    test::temp_dir dir;
    test::write_file(dir / "good.rom", image_of(2));
    test::write_file(dir / "damaged.rom", flipped(image_of(3), {data_at(1)}));
    // damaged is built once and used for both the plain and the JSON expectation below, so the two
    // stay alike.
    const expected_report damaged{.records = 3, .damaged = {{1, "data"}}, .decoder_result = -7, .decoder_block = 1,
                                  .verdict = "1 damaged record" + re_read};
    const std::string missing_message = "rominfo: " + (dir / "missing.rom") + ": No such file or directory\n";
    // The missing file comes first. Its error must not stop the report of the next file.
    const auto r = test::run(test::rominfo(), {dir / "missing.rom", dir / "good.rom"});
    // A file that cannot be read gives exit 2, even though the other image is intact.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(test::comparable_message(r.out), human(dir / "good.rom", {.records = 2}));
    EXPECT_EQ(test::comparable_message(r.err), missing_message);

    // A missing file outranks a damaged image.
    const auto then_damaged = test::run(test::rominfo(), {dir / "missing.rom", dir / "damaged.rom"});
    // A missing file and a damaged image together still give 2, not 1: the higher status is kept.
    EXPECT_EQ(then_damaged.status, 2);
    EXPECT_EQ(test::comparable_message(then_damaged.out), human(dir / "damaged.rom", damaged));
    EXPECT_EQ(test::comparable_message(then_damaged.err), missing_message);

    // With --json, the error has its line too.
    const auto in_json = test::run(test::rominfo(), {"--json", dir / "missing.rom", dir / "damaged.rom"});
    EXPECT_EQ(in_json.status, 2);
    // The error's own JSON line is the first line of output. It is compared as parsed JSON, and
    // the rest of the output as exact text.
    const auto error_line = test::comparable_message(in_json.out.substr(0, in_json.out.find('\n') + 1));
    EXPECT_EQ(nlohmann::json::parse(error_line), nlohmann::json::parse(
        "{\"format_version\":2,\"file\":" + json_string(dir / "missing.rom") + ",\"error\":\"No such file or directory\"}"));
    EXPECT_EQ(test::comparable_message(in_json.out.substr(in_json.out.find('\n') + 1)), json(dir / "damaged.rom", damaged));
    EXPECT_EQ(test::comparable_message(in_json.err), missing_message);

    // Naming one file twice gives two full reports in turn. Nothing is merged or deduplicated.
    const auto two = test::run(test::rominfo(), {"--json", dir / "good.rom", dir / "good.rom"});
    EXPECT_EQ(two.status, 0);
    EXPECT_EQ(test::comparable_message(two.out), json(dir / "good.rom", {.records = 2}) + json(dir / "good.rom", {.records = 2}));
}

// Reports follow each other with a blank line between them.
TEST(Rominfo, TwoImagesInTheHumanReport)
{
    test::temp_dir dir;
    test::write_file(dir / "good.rom", image_of(2));
    // The checksum byte XORed with 0x05 is the case of damaged checksum bytes in the middle, so it
    // is named as certain checksum damage.
    test::write_file(dir / "damaged.rom", flipped(image_of(3), {checksum_at(1)}, 0x05));
    const auto r = test::run(test::rominfo(), {dir / "good.rom", dir / "damaged.rom"});
    // One damaged image among intact ones makes the exit 1.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(test::comparable_message(r.out),
              human(dir / "good.rom", {.records = 2}) + "\n" +
                  human(dir / "damaged.rom", {.records = 3, .damaged = {{1, "checksum"}}, .decoder_result = -7,
                                              .decoder_block = 1, .verdict = "1 damaged record" + re_read}));
    EXPECT_EQ(r.err, "");
}

TEST(Rominfo, ADirectoryIsNoFile)
{
    test::temp_dir dir;
    const auto r = test::run(test::rominfo(), {dir.path().string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // Only the prefix is checked, because the reason a directory cannot be read as a file differs
    // between platforms. The newline count holds the error to one line.
    EXPECT_TRUE(r.err.starts_with("rominfo: " + dir.path().string() + ": ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// A file name is any bytes on POSIX systems; JSON holds only UTF-8: the
// other bytes are shown as \xNN, so that two names never show alike.
TEST(Rominfo, NamesThatAreNoUtf8)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows file names are UTF-16";
#else
    test::temp_dir dir;
    // 0xFF can never appear in UTF-8, so a JSON string cannot carry it as it is.
    const std::string file = dir / "image\xFF.rom";
    test::write_file(file, image_of(1));
    const auto r = test::run(test::rominfo(), {"--json", file});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The JSON holds the four characters \xFF, which nlohmann's parse gives back as a backslash
    // followed by xFF. The expected string spells the backslash as \\.
    EXPECT_EQ(nlohmann::json::parse(r.out)["file"], dir / "image\\xFF.rom");
#endif
}

// A name holding a line break cannot pass for two lines of the report.
TEST(Rominfo, ControlCharactersInNamesAreShownEscaped)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows file names hold no control characters";
#else
    test::temp_dir dir;
    // The name holds a line feed and an escape character, which could otherwise break or colour
    // the terminal output.
    test::write_file(dir / "two\nlines\x1B.rom", image_of(1));
    const auto r = test::run(test::rominfo(), {dir / "two\nlines\x1B.rom"});
    EXPECT_EQ(r.status, 0);
    // The human report shows each control character as \xNN, so the name stays on its one line.
    EXPECT_EQ(r.out, human(dir / "two\\x0Alines\\x1B.rom", {.records = 1}));
    const auto j = test::run(test::rominfo(), {"--json", dir / "two\nlines\x1B.rom"});
    // In JSON the same characters come out as JSON escapes, so the parsed field equals the raw
    // name.
    EXPECT_EQ(nlohmann::json::parse(j.out)["file"], dir / "two\nlines\x1B.rom");
#endif
}

// A report that cannot be written is no success, whatever else happened:
// the write's own error is named.
TEST(Rominfo, AReportThatCannotBeWrittenFails)
{
#ifdef _WIN32
    GTEST_SKIP() << "no /dev/full on Windows";
#else
    test::temp_dir dir;
    test::write_file(dir / "image.rom", image_of(1));
    // Normal reports, JSON, --help and --version are all held to the same rule. Even output that
    // needs no image must fail with exit 2 when the write fails.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{dir / "image.rom"}, {"--json", dir / "image.rom"}, {"--help"}, {"--version"}}) {
        // The command refers to positional parameters "$1", "$2" and so on, so the paths reach the
        // program as they are, without being quoted into the command text.
        std::string command = "\"$1\"";
        for (std::size_t i = 0; i < args.size(); ++i)
            command += " \"$" + std::to_string(i + 2) + "\"";
        std::vector<std::string> shell_args{test::rominfo()};
        shell_args.insert(shell_args.end(), args.begin(), args.end());
        // Every write to /dev/full fails with "No space left on device". The message names
        // standard output and not the file.
        const auto r = test::run_shell(command + " > /dev/full", shell_args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.err, "rominfo: standard output: No space left on device\n") << args[0];
    }
    // The missing file's error comes first. The failed write is still reported after it, and the
    // status stays 2.
    const auto after_missing =
        test::run_shell("\"$1\" \"$2\" \"$3\" > /dev/full", {test::rominfo(), dir / "missing.rom", dir / "image.rom"});
    EXPECT_EQ(after_missing.status, 2);
    EXPECT_EQ(after_missing.err, "rominfo: " + (dir / "missing.rom") +
                                     ": No such file or directory\nrominfo: standard output: No space left on device\n");
#endif
}

// A reader that leaves ends the report there: no more is read or written.
TEST(Rominfo, AReaderThatLeavesEndsTheReport)
{
#ifdef _WIN32
    GTEST_SKIP() << "no pipes from a shell on Windows";
#else
    test::temp_dir dir;
    // A wrong seed: a line of JSON for every record, far more than a pipe holds.
    bytes image = test::make_image(test::make_header(0x12345678), test::first(plain, 40 * test::block_bytes));
    // Bit 6 of seed byte 33 is flipped, so every one of the 40 records fails and the damaged list
    // of each report is long. Twenty reports of it outgrow what a pipe holds before head has quit.
    image[33] ^= 0x40;
    test::write_file(dir / "image.rom", image);
    // head reads 10 bytes and exits, so rominfo's later writes meet a closed pipe. Standard error
    // and the exit status are saved to files and printed after the pipeline, because the
    // pipeline's own status is head's.
    const auto r = test::run_shell("{ \"$1\" --json \"$2\" \"$2\" \"$2\" \"$2\" \"$2\" \"$2\" \"$2\" \"$2\" \"$2\" \"$2\" "
                                   "\"$2\" \"$2\" \"$2\" \"$2\" \"$2\" \"$2\" \"$2\" \"$2\" \"$2\" \"$2\" "
                                   "2>\"$3\"; echo $? >\"$4\"; } | head -c 10 >/dev/null; cat \"$3\" \"$4\"",
                                   {test::rominfo(), dir / "image.rom", dir / "err", dir / "status"});
    // Status 2 with one error line means rominfo ends on the failed write itself. Had a signal
    // killed it, the shell would have reported 128 plus the signal number instead.
    EXPECT_EQ(r.out, "rominfo: standard output: Broken pipe\n2\n");
#endif
}

// Started with standard output or input closed (on Windows: given no handle
// for it), there is no report to give.
TEST(Rominfo, ClosedStandardStreams)
{
    const std::string closed_output = "standard output is closed: the report has nowhere to go\n",
                      closed_input = "standard input is closed";
    test::temp_dir dir;
    test::write_file(dir / "image.rom", image_of(1));
    // This runs with file descriptor 1 closed. Only the start of standard error is checked, since
    // the rest of the message may differ.
    const auto no_output = test::run_with_closed(test::rominfo(), {dir / "image.rom"}, {1});
    EXPECT_EQ(no_output.status, 2);
    EXPECT_TRUE(test::comparable_message(no_output.err).starts_with("rominfo: " + closed_output)) << no_output.err;

    // With descriptor 0 closed, reading "-" fails: nothing is printed, and exactly one error line
    // is given.
    const auto no_input = test::run_with_closed(test::rominfo(), {"-"}, {0});
    EXPECT_EQ(no_input.status, 2);
    EXPECT_EQ(no_input.out, "");
    EXPECT_TRUE(test::comparable_message(no_input.err).starts_with("rominfo: -: " + closed_input)) << no_input.err;
    EXPECT_EQ(std::count(no_input.err.begin(), no_input.err.end(), '\n'), 1) << no_input.err;

    // A closed input fails only the "-" entry. The JSON error line for it is followed by the full
    // report of the next file.
    const auto json_input = test::run_with_closed(test::rominfo(), {"--json", "-", dir / "image.rom"}, {0});
    EXPECT_EQ(json_input.status, 2);
    const std::string out = test::comparable_message(json_input.out);
    const auto error_line = nlohmann::json::parse(out.substr(0, out.find('\n')));
    EXPECT_EQ(error_line["file"], "-");
    ASSERT_TRUE(error_line.contains("error")) << out;
    EXPECT_TRUE(std::string(error_line["error"]).starts_with(closed_input)) << out;
    EXPECT_EQ(out.substr(out.find('\n') + 1), json(dir / "image.rom", {.records = 1}));
}

TEST(Rominfo, ListsTwentyDamagedRecordsThenCounts)
{
    test::temp_dir dir;
    bytes image = test::make_image(header, test::random_bytes(30 * test::block_bytes, 5));
    // k % 2 alternates offset 100 and 101: an even offset flips a low byte and moves the sum by 1,
    // an odd one flips a high byte and moves it by 256. Neighbouring errors therefore never
    // cancel.
    for (std::size_t k = 0; k < 30; ++k)
        image[data_at(k, 100 + k % 2)] ^= 0x01;  // sums off by 1 and 256 in turn: no two cancel
    test::write_file(dir / "image.rom", image);
    const auto r = test::run(test::rominfo(), {dir / "image.rom"});
    EXPECT_EQ(r.status, 1);
    const std::string out = test::comparable_message(r.out);
    // All 30 records count in the heading. Records 0 to 19 get their own lines, and the other 10
    // are summed up in one line.
    EXPECT_NE(out.find("  damaged    30 records\n"), std::string::npos) << out;
    EXPECT_NE(out.find("             record 19 "), std::string::npos) << out;
    EXPECT_EQ(out.find("             record 20 "), std::string::npos) << out;
    EXPECT_NE(out.find("             and 10 more\n"), std::string::npos) << out;
}

// A wrong seed over many records: some 16-bit errors repeat by chance, so
// the fewest faults pass over a few records; the seed is still named.
TEST(Rominfo, AWrongSeedOverManyRecords)
{
    test::temp_dir dir;
    bytes image = test::make_image(header, test::random_bytes(3000 * test::block_bytes, 17));
    // Bit 0 of byte 251, the seed's high byte, is flipped, so the descrambling goes wrong for
    // every one of the 3000 records.
    image[251] ^= 0x01;
    test::write_file(dir / "image.rom", image);
    const auto r = test::run(test::rominfo(), {dir / "image.rom"});
    EXPECT_EQ(r.status, 1);
    const std::string out = test::comparable_message(r.out);
    // Only the verdict is checked, not the damaged list, which the comment above says the
    // fewest-faults search can leave gaps in.
    EXPECT_NE(out.find("  verdict    " + seed_verdict + "\n"), std::string::npos) << out;
}

TEST(Rominfo, UsageErrors)
{
    struct usage_case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string see = " (rominfo --help shows the usage)\n";
    // Each wrong use gives exit 2, no standard output and one error line that points to --help. An
    // option given a value it does not take counts as wrong use too.
    const std::vector<usage_case> cases = {
        {{}, "rominfo: imagefile is required" + see},
        {{"--ver", "x"}, "rominfo: unknown option '--ver'" + see},
        {{"--ver"}, "rominfo: unknown option '--ver'" + see},
        {{"x", "-j"}, "rominfo: unknown option '-j'" + see},
        {{"--json=1", "x"}, "rominfo: --json takes no value" + see},
    };
    for (const auto& c : cases) {
        const auto r = test::run(test::rominfo(), c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(test::comparable_message(r.err), c.message);
    }
    // --help and --version go to standard output with exit 0. Only the usage line and the name
    // prefix are checked, not the whole text.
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
    // The seed is taken as rominfo takes it: bytes 251, 89, 169 and 33 from high to low.
    std::uint32_t state = static_cast<std::uint32_t>(image[251] << 24 | image[89] << 16 | image[169] << 8 | image[33]);
    std::vector<std::uint16_t> errors;
    std::uint16_t previous = 0;
    // Only whole records are checked, so trailing bytes after the last whole record add no error.
    for (std::size_t at = test::header_bytes; at + test::record_bytes <= image.size(); at += test::record_bytes) {
        bytes block(image.begin() + static_cast<std::ptrdiff_t>(at),
                    image.begin() + static_cast<std::ptrdiff_t>(at + test::block_bytes));
        // The block is descrambled here before summing. With the checksum relation that follows,
        // the errors reflect the plain data.
        test::reference_scramble(block, state);
        std::uint16_t sum = 0;
        for (std::size_t i = 0; i < test::block_bytes; i += 2)
            sum = static_cast<std::uint16_t>(sum + block[i] + 256 * block[i + 1]);
        const auto stored = static_cast<std::uint16_t>(image[at + test::block_bytes] | image[at + test::block_bytes + 1] << 8);
        // Each stored checksum is cumulative, the previous one plus this block's sum. For example,
        // previous 0x1000 and sum 0x0234 need stored 0x1234, which gives error 0. A damaged stored
        // checksum gives an error in its own record and the opposite error in the next, because
        // the next record subtracts the damaged value.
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
    // romdecode's output goes to the null device. Only its exit status and error text are used.
    const auto r = test::run(test::romdecode(), {file, test::null_device});
    decoder_run d{r.status, std::nullopt};
    // For -7 the block number is read after the last ". block " in standard error. The 8 skips the
    // length of that text.
    if (r.status == -7) {
        const auto at = r.err.rfind(". block ");
        d.block = std::stoi(r.err.substr(at + 8));
    }
    return d;
}

// Erased flash, give or take 16 bits of noise.
bool erased_record(const bytes& image, std::size_t k)
{
    // Every bit of the whole record is counted, checksum included: 4098 bytes, or 32784 bits.
    std::size_t ones = 0;
    for (std::size_t i = 0; i < test::record_bytes; ++i)
        for (int b = 0; b < 8; ++b)
            ones += image[data_at(k, i)] >> b & 1U;
    // The record counts as erased with at most 16 one bits (zeros, give or take noise) or at least
    // 32768 (0xFF, give or take noise).
    return ones <= 16 || ones >= 8 * test::record_bytes - 16;
}

// Random images with random damage, up to 80 records: the damaged records,
// their kinds and certainty are exactly those of every minimal explanation
// of the errors (found by a plain search of every transition), every
// failing record is accounted for, and romdecode's result is named exactly.
TEST(Rominfo, FindsRandomDamageAndNamesTheDecodersResult)
{
    std::mt19937 gen(7);
    test::temp_dir dir;
    const std::string file = dir / "image.rom";
    // The generator is fixed with seed 7 and draws in the same order each run, so every trial is
    // the same every time. Adding or reordering a draw changes all later trials.
    const auto random = [&](std::size_t n) { return static_cast<std::size_t>(gen() % n); };
    std::size_t listed = 0, uncertain = 0, erased_tails = 0, wrong_magic = 0, not_images = 0;
    const int trials = 160;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        // The first 60 trials have 1 to 24 records, and the rest up to 80.
        const std::size_t records = 1 + random(trial < 60 ? 24 : 80);
        bytes image = test::make_image(test::make_header(static_cast<std::uint32_t>(gen())),
                                       test::random_bytes(records * test::block_bytes, static_cast<std::uint32_t>(gen())));
        const bytes original = image;
        // Isolated damage (records at least two apart, one place each) in
        // even trials; anything anywhere in odd ones.
        const bool isolated = trial % 2 == 0;
        std::set<std::size_t> changed;
        // The first changed record is 0 to 2. Isolated trials then step 2 to 5 records, so no two
        // changes touch. The others step 1 to 3, or 1 to 12 after trial 60.
        for (std::size_t k = random(3); k < records; k += isolated ? 2 + random(4) : 1 + random(trial < 60 ? 3 : 12)) {
            // Isolated trials draw only kinds 0 and 1. The other trials draw from 0 to 7, where 5
            // to 7, and kinds 2 and 4 at the last record, change nothing. `changed` is checked
            // only in isolated trials.
            const std::size_t what = isolated ? random(2) : random(8);
            if (what == 0) {  // a data byte
                // The mask 1 + random(255) lies in 1 to 255, so the byte is always changed.
                image[data_at(k, random(test::block_bytes))] ^= static_cast<std::uint8_t>(1 + random(255));
            } else if (what == 1) {  // a checksum byte
                image[checksum_at(k) + random(2)] ^= static_cast<std::uint8_t>(1 + random(255));
            } else if (what == 2 && k + 1 < records) {  // a burst over the end of a block
                // The burst starts 1 to 4000 bytes before the checksum and runs 1 to 4 bytes past
                // its first byte, so it can reach into record k + 1's block. The guard keeps it
                // inside the image. Random bytes may by chance equal the ones they replace.
                for (std::size_t at = checksum_at(k) - 1 - random(4000), end = checksum_at(k) + 1 + random(4); at < end; ++at)
                    image[at] = static_cast<std::uint8_t>(gen());
            } else if (what == 3) {  // a record erased or zeroed
                image = filled_record(image, k, random(2) ? 0xFF : 0x00);
            } else if (what == 4 && k + 1 < records) {
                image = swapped(image, k);
            }
            changed.insert(k);
        }
        if (!isolated && random(4) == 0) {  // an erased tail
            // One to three records of 0xFF or zeros are appended, so the last record of the image
            // can be followed by erased flash.
            image.resize(image.size() + test::record_bytes * (1 + random(3)), random(2) ? 0xFF : 0x00);
        }
        if (!isolated && random(6) == 0)
            image[1 + random(3)] ^= 0x20;  // a wrong magic
        if (!isolated && random(8) == 0)
            image[std::array<std::size_t, 4>{251, 89, 169, 33}[random(4)]] ^= 0x10;  // a damaged seed byte
        // Cutting 1 to 5000 bytes can leave a partial record or remove whole ones, and this is
        // done after any erased tail was added.
        if (!isolated && random(4) == 0)
            image.resize(image.size() - 1 - random(5000));  // and cut short
        test::write_file(file, image);

        const auto r = test::run(test::rominfo(), {"--json", file});
        const auto report = nlohmann::json::parse(r.out);
        // The image ends where erased flash follows its last sound record:
        // what is left out of it is erased flash alone. The rest is judged.
        const std::size_t taken = report["records"];
        // Every whole record past those the report takes in must be erased flash. Otherwise
        // rominfo left out part of the image.
        for (std::size_t k = taken; 256 + (k + 1) * test::record_bytes <= image.size(); ++k)
            EXPECT_TRUE(erased_record(image, k)) << "record " << k << " left out";
        // The file is trimmed to what rominfo judged, header plus taken records plus trailing
        // bytes, and written back. This way record_errors and romdecode see the same bytes as the
        // expectations below.
        image.resize(std::min<std::size_t>(image.size(), 256 + taken * test::record_bytes + report["trailing_bytes"].get<std::size_t>()));
        test::write_file(file, image);
        const std::vector<std::uint16_t> errors = record_errors(image);
        // After trimming, the whole records must be exactly those the report counted. If not, the
        // record-by-record checks would not line up, and the assertion ends the test.
        ASSERT_EQ(report["records"], errors.size());

        // E, the erased tail, and what every minimal explanation of E names.
        std::vector<std::uint16_t> e;
        // e holds the running sums of the errors modulo 65536. For example, errors {0, 5, 0xFFFB}
        // give e {0, 5, 0}: a single step confined to record 1, as a damaged stored checksum there
        // gives.
        for (std::uint16_t c : errors)
            e.push_back(static_cast<std::uint16_t>((e.empty() ? 0 : e.back()) + c));
        std::size_t judged = errors.size();
        // Erased records at the end are left out of e, since rominfo reports them as an erased
        // tail and not as damage.
        while (judged > 0 && erased_record(image, judged - 1))
            --judged;
        e.resize(judged);
        const bool magic_ok = std::equal(image.begin(), image.begin() + 4, "KOLV");
        bool sound = false;  // a consistent record that is no erased flash
        // A record counts as sound only when it is consistent and not erased flash. Erased records
        // are never taken as sound.
        for (std::size_t k = 0; k < errors.size(); ++k)
            sound = sound || (errors[k] == 0 && !erased_record(image, k));
        // Without the magic and without a sound record there is nothing to judge. The report must
        // then name no damage and no erased records.
        const bool no_image = !magic_ok && !sound;
        const test::explained expected =
            no_image ? test::explained{0, {}} : test::with_one_bit_spikes(e, test::every_transition(e));
        EXPECT_EQ(report["erased_records"], no_image ? 0 : errors.size() - judged);
        EXPECT_EQ(report["not_an_image"], no_image);

        std::vector<test::named_record> named;
        for (const auto& d : report["damaged"])
            named.push_back({d["record"], d["kind"], d["certain"]});
        // The named records must match the expected ones in order, kind and certainty. The errors
        // are printed when they do not.
        EXPECT_EQ(named, expected.named) << "errors " << ::testing::PrintToString(e);

        // Each failing record, or the one before it, is named.
        std::set<std::size_t> at;
        for (const auto& n : named)
            at.insert(n.record);
        // A damaged stored checksum in record k - 1 makes record k fail too, so naming the record
        // before also accounts for a failure.
        for (std::size_t k = 0; k < judged && !no_image; ++k)
            if (errors[k] != 0) {
                EXPECT_TRUE(at.count(k) || (k > 0 && at.count(k - 1))) << "record " << k << " fails but is not accounted for";
            }
        if (isolated) {  // exactly the changed records are named, where the change shows
            // In isolated trials a name that was not changed must be uncertain and follow a
            // changed record, which is the one-bit spike case.
            for (const auto& n : named)  // or it follows a one-bit spike, possibly damaged
                EXPECT_TRUE(changed.count(n.record) || (!n.certain && changed.count(n.record - 1)))
                    << "record " << n.record << " was not changed but is named";
            for (std::size_t k : changed) {
                // A changed checksum byte always shows. A data change shows only where it leaves
                // an error, since changes that add up to zero in the 16-bit sum leave none.
                const bool in_checksum = image[checksum_at(k)] != original[checksum_at(k)] ||
                                         image[checksum_at(k) + 1] != original[checksum_at(k) + 1];
                const bool shows = in_checksum || errors[k] != 0;  // a data change may cancel in the sum
                EXPECT_EQ(at.count(k), shows ? 1U : 0U) << "record " << k;
            }
        }
        // These totals are only printed and not tested, to show how often each kind of case came
        // up.
        listed += named.size();
        uncertain += static_cast<std::size_t>(std::count_if(named.begin(), named.end(), [](const auto& n) { return !n.certain; }));
        erased_tails += report["erased_records"] != 0;
        wrong_magic += !magic_ok;
        not_images += no_image;

        // The trimmed file goes to the built romdecode, and the report's result, block and intact
        // flag must match it exactly. The exit status follows from the result.
        const decoder_run decoder = romdecode_on(file);
        EXPECT_EQ(report["decoder_result"], decoder.result);
        if (decoder.block)
            EXPECT_EQ(report["decoder_block"], *decoder.block);
        else
            EXPECT_TRUE(report["decoder_block"].is_null());
        EXPECT_EQ(report["intact"], decoder.result == 0);
        EXPECT_EQ(r.status, decoder.result == 0 ? 0 : 1);
    }
    std::printf("%d images: %zu damaged records listed, %zu of them possibly; %zu erased tails, %zu wrong magics, "
                "%zu no image\n", trials, listed, uncertain, erased_tails, wrong_magic, not_images);
}

// Whole-chip reads: the image lies where it was written, after a bootloader
// and before erased flash or another copy.

using test::at_byte;
using test::hex8;

// Records 1, 4 and 5 of eight damaged (as in "several damaged, two of them
// adjacent"), the image at an odd offset after bootloader bytes, erased
// flash after it.
struct chip_read {
    // An odd offset means the image starts off any block boundary of the chip read. The bootloader
    // bytes before it come from random_bytes with seed 41.
    static constexpr std::size_t at = 12345;
    static constexpr std::size_t erased_after = 20000;
    // The damage is the same as in the case of several damaged records, two of them adjacent, so
    // the expected damaged list is that case's.
    const bytes image = flipped(image_of(8), {data_at(1), data_at(4), data_at(5, 3001)});
    const bytes chip = test::concat({test::random_bytes(at, 41), image, bytes(erased_after, 0xFF)});
    // romdecode, reading from byte 0, finds no magic there.
    const expected_report report{.records = 8, .damaged = {{1, "data"}, {4, "data or checksum"}, {5, "data", false}},
                                 .decoder_result = -4, .verdict = "3 damaged records" + re_read, .chip_offset = at,
                                 .end = at + image.size(), .follows = "erased flash", .follows_bytes = erased_after,
                                 .intact = false};

    // The report of the image at byte 0, with where it was found, where
    // each damaged record lies on the chip and how to cut the image out.
    std::string human_report(const std::string& file) const
    {
        // The human report carries the found line and the chip offsets, which this helper adds.
        // json() needs neither, so the chip read's report serves it unchanged.
        expected_report found = report;
        found.verdict += "; romdecode reads the file from byte 0: romrepair --partial -o image.rom " + file +
                         " cuts the image out";
        std::string text = human(file, found);
        // The found line goes right after the first line, the file name, as human() places it when
        // `found` is set.
        text.insert(text.find('\n') + 1, "  found at   " + at_byte(at) + " of the file, " + std::to_string(image.size()) +
                                             " bytes long; then erased flash (" + std::to_string(erased_after) +
                                             " bytes)\n");
        for (const std::size_t k : {1, 4, 5}) {
            const std::string end = "firmware offset " + std::to_string(k * test::block_bytes) + "\n";
            const auto line_end = text.find(end);
            EXPECT_NE(line_end, std::string::npos) << end;
            if (line_end != std::string::npos)
                text.insert(line_end + end.size() - 1, "  chip offset " + std::to_string(at + data_at(k, 0)));
        }
        return text;
    }
};

TEST(Rominfo, AnImageInsideAChipReadIsJudgedWhereItIs)
{
    const chip_read c;
    test::temp_dir dir;
    const std::string file = dir / "chip.bin";
    test::write_file(file, c.chip);

    const auto plain_report = test::run(test::rominfo(), {file});
    EXPECT_EQ(plain_report.status, 1);
    EXPECT_EQ(test::comparable_message(plain_report.out), c.human_report(file));
    EXPECT_EQ(plain_report.err, "");

    // chip_offset at the top and for each damaged record: where it is in the file.
    const auto json_report = test::run(test::rominfo(), {"--json", file});
    EXPECT_EQ(json_report.status, 1);
    EXPECT_EQ(test::comparable_message(json_report.out), json(file, c.report));
    const auto j = nlohmann::json::parse(json_report.out);
    EXPECT_EQ(j["chip_offset"], 12345);
    // Record 1's chip offset is the image's offset plus its image offset, 12345 + 256 + 4098.
    EXPECT_EQ(j["damaged"][0]["chip_offset"], 12345 + 256 + 4098);
    EXPECT_EQ(j["decoder_result"], romdecode_on(file).result);

    // Intact where it lies: exit 0, though romdecode fails on the file as
    // it is; the verdict says how to cut the image out.
    const bytes image = image_of(3);
    test::write_file(file, test::concat({test::random_bytes(c.at, 41), image, bytes(c.erased_after, 0xFF)}));
    const auto intact = test::run(test::rominfo(), {file});
    EXPECT_EQ(intact.status, 0);
    std::string text = human(file, {.records = 3, .decoder_result = -4,
                                    .verdict = "intact; romdecode reads the file from byte 0: romrepair -o image.rom " +
                                               file + " cuts the image out"});
    text.insert(text.find('\n') + 1, "  found at   " + at_byte(c.at) + " of the file, " + std::to_string(image.size()) +
                                         " bytes long; then erased flash (" + std::to_string(c.erased_after) + " bytes)\n");
    EXPECT_EQ(test::comparable_message(intact.out), text);
    const auto intact_json = test::run(test::rominfo(), {"--json", file});
    EXPECT_EQ(intact_json.status, 0);
    EXPECT_EQ(test::comparable_message(intact_json.out),
              json(file, {.records = 3, .decoder_result = -4, .chip_offset = c.at, .end = c.at + image.size(),
                          .follows = "erased flash", .follows_bytes = c.erased_after, .intact = true}));
    // This confirms that the case really has romdecode failing on the file while rominfo exits 0
    // for the image in it.
    EXPECT_EQ(romdecode_on(file).result, -4);
}

// The layout names the damaged records by where they lie on the chip, a
// run of adjacent ones as one region; the map covers the image's extent.
// The command reads into a file not there yet, -p and -c filled in where
// given.
TEST(Rominfo, WritesWhatToReadAgainOfTheChip)
{
    const chip_read c;
    test::temp_dir dir;
    const std::string file = dir / "chip.bin", layout = dir / "reread.layout", map = dir / "chip.map";
    test::write_file(file, c.chip);
    // --layout and --mapfile write the two plans, and the re-read line is added after the verdict.
    // The exit stays 1 for the damage.
    const auto r = test::run(test::rominfo(), {"--layout", layout, "--mapfile", map, file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(test::comparable_message(r.out),
              c.human_report(file) + "  re-read    flashrom -p PROGRAMMER -c CHIP -l " + layout +
                  " -i record_1 -i records_4_5 -r reread.bin\n");

    // With the image at 12345, record_1 is 16699, record_4 is 12345 + 256 + 4 * 4098 = 28993, and
    // record_6 is 37189.
    const std::size_t header_at = c.at, record_1 = c.at + data_at(1, 0),
                      record_4 = c.at + data_at(4, 0), record_6 = c.at + data_at(6, 0), end = c.at + c.image.size();
    const bytes written_layout = test::read_file(layout);
    // Regions use inclusive start:end ranges. Adjacent damaged records 4 and 5 form one region,
    // running up to one byte before record 6.
    EXPECT_EQ(std::string(written_layout.begin(), written_layout.end()),
              hex8(record_1) + ":" + hex8(record_1 + test::record_bytes - 1) + " record_1\n" + hex8(record_4) + ":" +
                  hex8(record_6 - 1) + " records_4_5\n");

#ifndef _WIN32
    // reread.bin already exists here, so the proposed output takes the next free name,
    // reread-2.bin. The given programmer and chip replace the PROGRAMMER and CHIP words.
    const auto named = test::run_shell("cd \"$1\" && : > reread.bin && exec \"$2\" --programmer ch341a_spi --chip W25Q64.V "
                                       "--layout \"$3\" \"$4\"", {dir.path().string(), test::rominfo(), layout, file});
    EXPECT_EQ(named.status, 1);
    EXPECT_TRUE(named.out.ends_with("  re-read    flashrom -p ch341a_spi -c W25Q64.V -l " + layout +
                                    " -i record_1 -i records_4_5 -r reread-2.bin\n")) << named.out;
#endif

    std::string version = test::run(test::rominfo(), {"--version"}).out;
    // The version line loses its line end, whether LF or CRLF, before it is put into the map's
    // first comment line.
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r'))
        version.pop_back();
    const bytes written_map = test::read_file(map);
    // The map covers only the image's extent. + marks verified runs and - the runs to read again.
    // The first run is the header with record 0, 256 + 4098 = 4354 bytes. The last, records 6 and
    // 7, is 2 * 4098 = 8196 bytes long.
    EXPECT_EQ(std::string(written_map.begin(), written_map.end()),
              "# Mapfile. Created by " + version + "\n"
              "# The image's extent on the chip: + verified, - to be read again\n"
              "# current_pos  current_status  current_pass\n" +
                  hex8(header_at) + "     +               1\n"
                  "#      pos        size  status\n" +
                  hex8(header_at) + "  " + hex8(record_1 - header_at) + "  +\n" +  // header and record 0
                  hex8(record_1) + "  " + hex8(test::record_bytes) + "  -\n" +
                  hex8(record_1 + test::record_bytes) + "  " + hex8(2 * test::record_bytes) + "  +\n" +
                  hex8(record_4) + "  " + hex8(2 * test::record_bytes) + "  -\n" +
                  hex8(record_6) + "  " + hex8(end - record_6) + "  +\n");
}

// The plans are of one image, never with --scan, and never written over
// the image they are made of, by its name or through a link.
TEST(Rominfo, RefusesPlansItCannotMake)
{
    test::temp_dir dir;
    const std::string file = dir / "chip.bin", plan = dir / "plan.txt";
    const chip_read c;
    test::write_file(file, c.chip);
    // The hard link is a second name for the chip file. The last refusal uses it to show that the
    // check compares files and not names.
    std::filesystem::create_hard_link(file, dir / "hard.bin");
    const std::string see = " (rominfo --help shows the usage)\n";
    struct refusal {
        std::vector<std::string> args;
        std::string message;
    };
    // Two files, --scan, the image's own name and a link to it are each refused with exit 2. Only
    // the usage errors point to --help.
    const std::vector<refusal> refusals = {
        {{"--layout", plan, file, file}, "rominfo: --layout and --mapfile are for one image: name one file" + see},
        {{"--mapfile", plan, file, file}, "rominfo: --layout and --mapfile are for one image: name one file" + see},
        {{"--scan", "--layout", plan, file}, "rominfo: --layout and --mapfile are for one image, not with --scan" + see},
        {{"--layout", file, file}, "rominfo: " + file + " is the image " + file + ": it is never written over\n"},
        {{"--layout", plan, "--mapfile", dir / "hard.bin", file},
         "rominfo: " + (dir / "hard.bin") + " is the image " + file + ": it is never written over\n"},
    };
    for (const auto& refused : refusals) {
        SCOPED_TRACE(refused.message);
        const auto r = test::run(test::rominfo(), refused.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(test::comparable_message(r.err), refused.message);
        // After each refusal the image must be unchanged and the plan file must not exist, so a
        // refused run writes nothing at all.
        EXPECT_EQ(test::read_file(file), c.chip);
        EXPECT_FALSE(std::filesystem::exists(plan));
    }
}

// --scan lists every image of a file: two copies (A/B slots) in one, none
// in another, though it holds the magic (a bootloader that checks for it).
TEST(Rominfo, ScanListsEveryImageOfEachFile)
{
    test::temp_dir dir;
    const std::string two = dir / "ab.bin", none = dir / "none.bin";
    const bytes a = test::make_image(test::make_header(0x1234ABCD), test::random_bytes(3 * test::block_bytes, 51));
    const bytes b = test::make_image(test::make_header(0x0BADF00D), test::random_bytes(2 * test::block_bytes, 52));
    // Image a is 256 + 3 * 4098 = 12550 bytes, so b starts at 777 + 12550 + 5000 = 18327.
    const std::size_t a_at = 777, gap = 5000, b_at = a_at + a.size() + gap;
    test::write_file(two, test::concat({test::random_bytes(a_at, 53), a, bytes(gap, 0xFF), b}));
    bytes bootloader = test::random_bytes(30000, 54);
    // This puts the magic into random bytes without consistent records behind it, so the scan must
    // not take it as an image.
    std::copy_n("KOLV", 4, bootloader.begin() + 5000);
    test::write_file(none, bootloader);

    const std::string two_listed =
        two + ": 2 images\n"
        "  at " + at_byte(a_at) + ": 3 records, seed 0x1234ABCD, ends at " + at_byte(a_at + a.size()) +
        "; then erased flash (5000 bytes)\n"
        "  at " + at_byte(b_at) + ": 2 records, seed 0x0BADF00D, ends at " + at_byte(b_at + b.size()) +
        "; the file ends with it\n";
    const auto found = test::run(test::rominfo(), {"--scan", two});
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(test::comparable_message(found.out), two_listed);
    EXPECT_EQ(found.err, "");

    // A file that holds none fails the scan, wherever it is named.
    for (const auto& order : {std::vector<std::string>{two, none}, std::vector<std::string>{none, two}}) {
        const std::string none_listed = none + ": no image: no header \"KOLV\" followed by consistent records\n";
        const auto r = test::run(test::rominfo(), {"--scan", order[0], order[1]});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(test::comparable_message(r.out), order[0] == two ? two_listed + none_listed : none_listed + two_listed);
    }

    // JSON scan output has one line per file, each parsed and compared on its own. A file without
    // an image gets an empty images array, not an error.
    const auto j = test::run(test::rominfo(), {"--scan", "--json", two, none});
    EXPECT_EQ(j.status, 1);
    const std::string out = test::comparable_message(j.out);
    const auto line_end = out.find('\n');
    ASSERT_NE(line_end, std::string::npos) << out;
    EXPECT_EQ(nlohmann::json::parse(out.substr(0, line_end)),
              nlohmann::json({{"format_version", 2},
                              {"file", two},
                              {"images", {{{"offset", a_at}, {"records", 3}, {"end", a_at + a.size()}, {"seed", 0x1234ABCD},
                                           {"follows", "erased flash"}, {"follows_bytes", gap}},
                                          {{"offset", b_at}, {"records", 2}, {"end", b_at + b.size()}, {"seed", 0x0BADF00D},
                                           {"follows", "nothing"}, {"follows_bytes", 0}}}}}));
    EXPECT_EQ(nlohmann::json::parse(out.substr(line_end + 1)), nlohmann::json({{"format_version", 2}, {"file", none}, {"images", nlohmann::json::array()}}));
}

}  // namespace
