// romrepair as a user runs it: dumps in, the exact report (human and JSON),
// the exit status and the repaired image out; and its refusals.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

using test::bytes;

// Images of three records of random firmware under a printable header.
const bytes header = test::text_header();
const bytes image = test::make_image(header, test::random_bytes(3 * test::block_bytes, 1717));

std::size_t at(std::size_t record, std::size_t offset) { return test::header_bytes + record * test::record_bytes + offset; }
constexpr std::size_t checksum = test::block_bytes;

// `from` with the byte at each offset XORed with `mask`.
bytes changed(bytes from, std::initializer_list<std::size_t> offsets, std::uint8_t mask = 0x01)
{
    for (std::size_t o : offsets)
        from[o] ^= mask;
    return from;
}

// An even offset in block 1 whose plain byte's low bit differs from that of
// the plain byte at offset 100.
const bytes plain = test::random_bytes(3 * test::block_bytes, 1717);
const std::size_t opposite_bit_at = [] {
    std::size_t p = 3000;
    while ((plain[test::block_bytes + p] & 1) == (plain[test::block_bytes + 100] & 1))
        p += 2;
    return p;
}();

const std::string seed_line = "seed: 0x41424344\n";

std::string dump_line(int n, const std::string& records = "3 records; header agrees; seed agrees")
{
    return "dump " + std::to_string(n) + ": $" + std::to_string(n) + ": " + records + "\n";
}

std::string totals(int agreed, int taken, int rebuilt, int combined, int unresolved, int erased = 0)
{
    return "records: " + std::to_string(agreed) + " agreed by all dumps, " + std::to_string(taken) + " taken from some dumps, " +
           std::to_string(rebuilt) + (rebuilt == 1 ? " checksum" : " checksums") + " rebuilt, " + std::to_string(combined) +
           " combined, " + std::to_string(unresolved) + " unresolved; " + std::to_string(erased) +
           (erased == 1 ? " erased record" : " erased records") + " of the tail left out\n";
}

const std::string repaired = "repaired: romdecode accepts $out\n";

struct repair_case {
    const char* name;
    std::vector<bytes> dumps;
    int status;
    std::string report;         // with -o $out; $1, $2 ... name the dumps
    std::optional<bytes> output;  // what $out holds afterwards; nullopt: nothing
};

std::vector<repair_case> cases()
{
    bytes wrong_magic = image;
    wrong_magic[3] = 'W';
    bytes other_seed = image;
    other_seed[89] ^= 0x40;
    const bytes erased_tail = test::concat({image, bytes(2 * test::record_bytes, 0xFF)});
    const bytes zeroed_tail = test::concat({image, bytes(test::record_bytes, 0x00)});
    const bytes other_image = test::make_image(header, test::random_bytes(3 * test::block_bytes, 99));
    return {
        {"every dump alike", {image, image, image}, 0,
         dump_line(1) + dump_line(2) + dump_line(3) + seed_line + totals(3, 0, 0, 0, 0) + repaired, image},
        {"a record taken from the one dump that verifies", {changed(image, {at(1, 100)}), image}, 0,
         dump_line(1) + dump_line(2) + seed_line + totals(2, 1, 0, 0, 0) + "  record 1: taken from dump 2\n" + repaired,
         image},
        {"most dumps win among verified records", {image, changed(image, {at(2, 5)}), image}, 0,
         dump_line(1) + dump_line(2) + dump_line(3) + seed_line + totals(2, 1, 0, 0, 0) +
             "  record 2: taken from dumps 1, 3\n" + repaired,
         image},
        // Bit 0 set at one even offset and cleared at another: the record
        // still verifies, and the one more dumps hold is taken.
        {"of two records that verify, the one most dumps hold",
         {changed(image, {at(1, 100), at(1, opposite_bit_at)}), image, image}, 0,
         dump_line(1) + dump_line(2) + dump_line(3) + seed_line + totals(2, 1, 0, 0, 0) +
             "  record 1: taken from dumps 2, 3\n" + repaired,
         image},
        // One bit off and back: a flipped checksum bit, or cancelling flips
        // in the data of records 1 and 2. One dump cannot tell which.
        {"a flipped checksum bit in one dump leaves two records unresolved", {changed(image, {at(1, checksum)})}, 1,
         dump_line(1) + seed_line + totals(1, 0, 0, 0, 2) +
             "  record 1: unresolved, image offset 4354, firmware offset 4096, from dump 1\n"
             "  record 2: unresolved, image offset 8452, firmware offset 8192, from dump 1\n"
             "2 records could not be recovered: read these pages again: firmware offsets 4096, 8192\n"
             "nothing written to $out (--partial writes it)\n",
         std::nullopt},
        // Two dumps hold the same flipped checksum bit, the third the right
        // one: the bits most hold do not verify, the dumps differ there, and
        // the next record confirms the checksum the chain gives.
        {"a checksum most dumps read wrong rebuilt from the next record",
         {changed(image, {at(1, checksum)}), changed(image, {at(1, checksum)}), image}, 0,
         dump_line(1) + dump_line(2) + dump_line(3) + seed_line + totals(2, 0, 1, 0, 0) +
             "  record 1: checksum rebuilt, data of dumps 1, 2, 3\n" + repaired,
         image},
        {"the last record's checksum bytes each read wrong in one dump",
         {changed(image, {at(2, checksum)}), changed(image, {at(2, checksum + 1)})}, 0,
         dump_line(1) + dump_line(2) + seed_line + totals(2, 0, 0, 1, 0) + "  record 2: combined from dumps 1, 2\n" + repaired,
         image},
        // Nothing after it confirms a checksum the chain would give it.
        {"the last record's checksum most dumps read wrong is not rebuilt",
         {changed(image, {at(2, checksum)}), changed(image, {at(2, checksum)}), image}, 1,
         dump_line(1) + dump_line(2) + dump_line(3) + seed_line + totals(2, 0, 0, 0, 1) +
             "  record 2: unresolved, image offset 8452, firmware offset 8192, from dumps 1, 2, 3\n"
             "1 record could not be recovered: read these pages again: firmware offset 8192\n"
             "nothing written to $out (--partial writes it)\n",
         std::nullopt},
        // Each bit either dump holds: the value neither holds is offered too.
        {"a checksum byte read wrong in two bits, one in each dump",
         {changed(image, {at(1, checksum)}, 0x01), changed(image, {at(1, checksum)}, 0x02)}, 0,
         dump_line(1) + dump_line(2) + seed_line + totals(2, 0, 0, 1, 0) + "  record 1: combined from dumps 1, 2\n" + repaired,
         image},
        {"two dumps damaged in different bytes combined", {changed(image, {at(1, 100)}), changed(image, {at(1, 3001)}, 0x10)}, 0,
         dump_line(1) + dump_line(2) + seed_line + totals(2, 0, 0, 1, 0) + "  record 1: combined from dumps 1, 2\n" +
             repaired,
         image},
        // A bit set in one byte and the same bit cleared in another of the
        // same parity: swapping both changes the sum by +1 - 1, so two
        // combinations verify and neither is taken.
        {"two combinations that verify", {changed(image, {at(1, 100)}), changed(image, {at(1, opposite_bit_at)})}, 1,
         dump_line(1) + dump_line(2) + seed_line + totals(2, 0, 0, 0, 1) +
             "  record 1: unresolved, image offset 4354, firmware offset 4096, from dumps 1, 2\n"
             "1 record could not be recovered: read these pages again: firmware offset 4096\n"
             "nothing written to $out (--partial writes it)\n",
         std::nullopt},
        {"the last record damaged alike is unresolved", {changed(image, {at(2, 7)})}, 1,
         dump_line(1) + seed_line + totals(2, 0, 0, 0, 1) +
             "  record 2: unresolved, image offset 8452, firmware offset 8192, from dump 1\n"
             "1 record could not be recovered: read these pages again: firmware offset 8192\n"
             "nothing written to $out (--partial writes it)\n",
         std::nullopt},
        {"an unresolved record goes on with the checksum most dumps hold",
         {changed(image, {at(0, 9)}), changed(image, {at(0, 9)}, 0x03), changed(image, {at(0, 9)}, 0x07)}, 1,
         dump_line(1) + dump_line(2) + dump_line(3) + seed_line + totals(2, 0, 0, 0, 1) +
             "  record 0: unresolved, image offset 256, firmware offset 0, from dumps 1, 2, 3\n"
             "1 record could not be recovered: read these pages again: firmware offset 0\n"
             "nothing written to $out (--partial writes it)\n",
         std::nullopt},
        {"an erased tail and trailing bytes left out", {erased_tail, test::concat({image, bytes(100, 0x55)}), zeroed_tail}, 0,
         dump_line(1, "5 records; header agrees; seed agrees") +
             dump_line(2, "3 records, then 100 trailing bytes left out; header agrees; seed agrees") +
             dump_line(3, "4 records; header agrees; seed agrees") + seed_line + totals(3, 0, 0, 0, 0, 2) + repaired,
         image},
        {"a dump cut short", {test::first(image, at(1, 50)), image}, 0,
         dump_line(1, "1 record, then 50 trailing bytes left out; header agrees; seed agrees") + dump_line(2) + seed_line +
             totals(1, 2, 0, 0, 0) + "  record 1: taken from dump 2\n  record 2: taken from dump 2\n" + repaired,
         image},
        // The damage that hit the magic may have hit the rest of the header.
        {"a wrong magic restored, the rest of the header not verified", {wrong_magic}, 1,
         dump_line(1, "3 records; header differs; seed agrees") + seed_line +
             "header: 252 bytes not verified, at offsets 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, "
             "and 232 more\n"
             "magic: restored to \"KOLV\", the records being consistent under the seed\n" + totals(3, 0, 0, 0, 0) +
             "252 header bytes not verified: read the header again\nnothing written to $out (--partial writes it)\n",
         std::nullopt},
        {"a wrong magic kept where no record is consistent",
         {changed(changed(changed(wrong_magic, {at(0, 1)}, 0x01), {at(1, 1)}, 0x02), {at(2, 1)}, 0x04)}, 1,
         dump_line(1) + seed_line + totals(0, 0, 0, 0, 3) +
             "  record 0: unresolved, image offset 256, firmware offset 0, from dump 1\n"
             "  record 1: unresolved, image offset 4354, firmware offset 4096, from dump 1\n"
             "  record 2: unresolved, image offset 8452, firmware offset 8192, from dump 1\n"
             "the dumps' magic is wrong and no record is consistent under their seed; 3 records could not be "
             "recovered: read these pages again: firmware offsets 0, 4096, 8192\n"
             "nothing written to $out (--partial writes it)\n",
         std::nullopt},
        {"the seed most records are consistent under", {other_seed, image}, 0,
         dump_line(1, "3 records; header differs; seed differs") + dump_line(2) +
             "seed: 0x41424344, the one the records verify under: the dumps' seed bytes are damaged or differ\n" +
             totals(3, 0, 0, 0, 0) + repaired,
         image},
        {"dumps of two images", {image, other_image}, 2, "", std::nullopt},
        // Nothing tells which of the two is right.
        {"a header byte read differently in two dumps", {changed(image, {40}), image}, 1,
         dump_line(1) + dump_line(2, "3 records; header differs; seed agrees") + seed_line +
             "header: 1 byte not verified, at offset 40\n" + totals(3, 0, 0, 0, 0) +
             "1 header byte not verified: read the header again\nnothing written to $out (--partial writes it)\n",
         std::nullopt},
        {"every dump cut short inside a record", {test::first(image, at(2, 100)), test::first(image, at(2, 100))}, 1,
         dump_line(1, "2 records, then 100 trailing bytes left out; header agrees; seed agrees") +
             dump_line(2, "2 records, then 100 trailing bytes left out; header agrees; seed agrees") + seed_line +
             totals(2, 0, 0, 0, 1) +
             "  record 2: unresolved, image offset 8452: the longest dumps end inside it, in bytes that are no erased flash (dumps 1, 2)\n"
             "1 record could not be recovered: read these pages again: firmware offset 8192\n"
             "nothing written to $out (--partial writes it)\n",
         std::nullopt},
        {"a dump of another image outvoted", {image, other_image, image}, 0,
         dump_line(1) + dump_line(2, "3 records; header agrees; seed agrees; another image: its records verify but differ from most dumps', outvoted") +
             dump_line(3) + seed_line + "dump 2: records 0 to 2: another version (its records verify in a chain of their own): it did not vote there\n" + totals(0, 3, 0, 0, 0) +
             "  record 0: taken from dumps 1, 3\n  record 1: taken from dumps 1, 3\n"
             "  record 2: taken from dumps 1, 3\n" + repaired,
         image},
        // The register soon settles, so the records verify under several
        // seeds one byte away: they cannot tell which the header held.
        {"a damaged seed byte in one dump", {other_seed}, 1,
         dump_line(1, "3 records; header differs; seed differs") +
             "seed: 0x01024344, the one the records verify under: the dumps' seed bytes are damaged or differ\n"
             "header: 4 bytes not verified, at offsets 33, 89, 169, 251\n" +
             totals(3, 0, 0, 0, 0) + "4 header bytes not verified: read the header again\n"
             "nothing written to $out (--partial writes it)\n",
         std::nullopt},
    };
}

std::string filled(std::string text, const std::vector<std::string>& names, const std::string& out)
{
    for (std::size_t i = names.size(); i-- > 0;) {
        const std::string key = "$" + std::to_string(i + 1);
        for (std::size_t p; (p = text.find(key)) != std::string::npos;)
            text.replace(p, key.size(), names[i]);
    }
    for (std::size_t p; (p = text.find("$out")) != std::string::npos;)
        text.replace(p, 4, out);
    return text;
}

// Nothing but the dumps and what was asked for is left in the directory.
std::vector<std::string> names_in(const test::temp_dir& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Romrepair, DecidesEachWayWithTheExactReport)
{
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        test::temp_dir dir;
        std::vector<std::string> names, args{"-o", dir / "out.rom"};
        for (std::size_t i = 0; i < c.dumps.size(); ++i) {
            names.push_back(dir / ("d" + std::to_string(i + 1) + ".rom"));
            test::write_file(names.back(), c.dumps[i]);
            args.push_back(names.back());
        }
        const auto r = test::run(test::romrepair(), args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(test::comparable_message(r.out), filled(c.report, names, dir / "out.rom"));
        if (c.output) {
            EXPECT_EQ(test::read_file(dir / "out.rom"), *c.output);
            EXPECT_EQ(test::run(test::romdecode(), {dir / "out.rom", test::null_device}).status, 0);
        } else {
            EXPECT_FALSE(std::filesystem::exists(dir / "out.rom"));
        }
        // Nothing left behind but the dumps and the output.
        EXPECT_EQ(names_in(dir).size(), c.dumps.size() + (c.output ? 1 : 0));
        if (c.status == 2) {
            EXPECT_EQ(test::comparable_message(r.err), "romrepair: " + names[0] + " and " + names[1] +
                                 " are not dumps of one image: of the 3 records that verify in both, 3 differ\n");
        } else {
            EXPECT_EQ(test::comparable_message(r.err), "");
            // Without -o: the same report, but for what is written.
            const auto dry = test::run(test::romrepair(), std::vector<std::string>(args.begin() + 2, args.end()));
            EXPECT_EQ(dry.status, c.status);
            std::string report = filled(c.report, names, "");
            const auto cut = report.find(c.status == 0 ? "repaired: " : "nothing written");
            report = report.substr(0, cut) +
                     (c.status == 0 ? "repairable: every record verified (-o OUTPUT writes the image)\n" : "");
            EXPECT_EQ(test::comparable_message(dry.out), report);
        }
    }
}

TEST(Romrepair, ReportsInJson)
{
    test::temp_dir dir;
    test::write_file(dir / "a.rom", changed(image, {at(1, 100)}));
    test::write_file(dir / "b.rom", changed(image, {at(1, 3000)}));
    test::write_file(dir / "c.rom", test::concat({changed(image, {at(1, checksum)}), bytes(test::record_bytes, 0xFF)}));
    const auto r = test::run(test::romrepair(), {"--json", "-o", dir / "out.rom", dir / "a.rom", dir / "b.rom", dir / "c.rom"});
    EXPECT_EQ(r.status, 0);
    const auto j = nlohmann::json::parse(r.out);
    const auto dump = [&](const std::string& name, int records) {
        return nlohmann::json{{"file", dir / name}, {"whole_header", true}, {"header_agrees", true},
                              {"seed_agrees", true}, {"records", records}, {"trailing_bytes", 0},
                              {"another_image", false}, {"chip_offset", 0}, {"image_found", true},
                              {"read_in_part", false}, {"header_unread", false}, {"header_far", false},
                              {"astray", nlohmann::json::array()},
                              {"realigned", nlohmann::json::array()}};
    };
    EXPECT_EQ(j["dumps"], nlohmann::json::array({dump("a.rom", 3), dump("b.rom", 3), dump("c.rom", 4)}));
    EXPECT_EQ(j["chip_offset"], 0);
    EXPECT_EQ(j["seed"], 0x41424344);
    EXPECT_EQ(j["seeds_offered"], 1);
    EXPECT_EQ(j["magic_restored"], false);
    EXPECT_EQ(j["records"], 3);
    EXPECT_EQ(j["seed_from_records"], false);
    EXPECT_EQ(j["header_unverified"], nlohmann::json::array());
    EXPECT_EQ(j["counts"], nlohmann::json({{"agreed", 2}, {"taken", 0}, {"checksum_rebuilt", 0}, {"combined", 1},
                                           {"unresolved", 0}, {"erased", 1}}));
    // Record 1: each dump damaged in another place; every byte as two of
    // the three hold it.
    EXPECT_EQ(j["repairs"], nlohmann::json::array({{{"record", 1}, {"how", "combined"}, {"dumps", {1, 2, 3}}}}));
    EXPECT_EQ(j["cut_short"], false);
    EXPECT_EQ(j["unresolved"], nlohmann::json::array());
    EXPECT_EQ(j["erased_records"], 1);
    EXPECT_EQ(j["output"], dir / "out.rom");
    EXPECT_EQ(j["verified"], true);
    EXPECT_EQ(test::read_file(dir / "out.rom"), image);

    test::write_file(dir / "d.rom", changed(image, {at(2, 7)}));
    const auto lost = test::run(test::romrepair(), {"--json", dir / "d.rom"});
    EXPECT_EQ(lost.status, 1);
    const auto l = nlohmann::json::parse(lost.out);
    EXPECT_EQ(l["unresolved"],
              nlohmann::json::array({{{"record", 2}, {"image_offset", 8452}, {"firmware_offset", 8192}, {"chip_offset", 8452}}}));
    EXPECT_EQ(l["repairs"], nlohmann::json::array(
                                {{{"record", 2}, {"how", "unresolved"}, {"dumps", {1}}, {"why", "no single record verifies"}}}));
    EXPECT_TRUE(l["output"].is_null());
    EXPECT_EQ(l["verified"], false);
}

// A read that took one record twice goes one record behind from there: it
// never votes against the others, it is named with what it held, and its
// last record, past the image's end, is left out. With two such reads of
// three, the one read that continues the chain of verified records is
// taken alone.
TEST(Romrepair, NamesAReadGoneAstrayAndLeavesOutItsRecordTooMany)
{
    test::temp_dir dir;
    const bytes doubled = test::concat({test::first(image, at(2, 0)), bytes(image.begin() + static_cast<std::ptrdiff_t>(at(1, 0)),
                                                                            image.begin() + static_cast<std::ptrdiff_t>(at(2, 0))),
                                        bytes(image.begin() + static_cast<std::ptrdiff_t>(at(2, 0)), image.end())});
    test::write_file(dir / "a.rom", image);
    test::write_file(dir / "b.rom", doubled);
    test::write_file(dir / "c.rom", doubled);
    test::write_file(dir / "a2.rom", image);
    for (const bool two : {false, true}) {
        const std::vector<std::string> dumps = {dir / "a.rom", dir / "b.rom", two ? dir / "c.rom" : dir / "a2.rom"};
        const auto r = test::run(test::romrepair(), {"-o", dir / "out.rom", "--force", dumps[0], dumps[1], dumps[2]});
        SCOPED_TRACE(two ? "two reads behind" : "one read behind");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(test::read_file(dir / "out.rom"), image);
        const std::string out = test::comparable_message(r.out);  // Windows writes CRLF
        EXPECT_NE(out.find("dump 2: records 2 to 3: shifted by one record (a record read twice before): it did not vote there\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("left out: 1 record past the image's end, held only by dumps one record behind\n"), std::string::npos)
            << out;
        const auto j = nlohmann::json::parse(test::run(test::romrepair(), {"--json", dumps[0], dumps[1], dumps[2]}).out);
        EXPECT_EQ(j["dumps"][1]["astray"],
                  nlohmann::json::array({{{"first", 2}, {"last", 3}, {"looks", "shifted by one record (a record read twice before)"}}}));
        EXPECT_EQ(j["excess_records"], 1);
        EXPECT_EQ(j["records"], 3);
        EXPECT_EQ(j["verified"], true);
    }
}

// A read that took some bytes of record 1 twice holds from there on the
// others' records one record late: it is read again realigned from record
// 1, said so, and agrees with the others everywhere after it.
TEST(Romrepair, ReadsAgainRealignedAReadThatTookBytesTwice)
{
    test::temp_dir dir;
    const bytes doubled = test::concat({test::first(image, at(1, 100)),
                                        bytes(image.begin() + static_cast<std::ptrdiff_t>(at(0, 100)), image.end())});
    test::write_file(dir / "a.rom", image);
    test::write_file(dir / "b.rom", doubled);
    test::write_file(dir / "c.rom", image);
    const auto r = test::run(test::romrepair(), {"-o", dir / "out.rom", dir / "a.rom", dir / "b.rom", dir / "c.rom"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file(dir / "out.rom"), image);
    const std::string out = test::comparable_message(r.out);
    EXPECT_NE(out.find("dump 2: from record 1: shifted by one record (a record read twice before): read again 4098 bytes on, "
                       "it votes there\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("did not vote"), std::string::npos) << out;
    const auto j = nlohmann::json::parse(test::run(test::romrepair(), {"--json", dir / "a.rom", dir / "b.rom", dir / "c.rom"}).out);
    EXPECT_EQ(j["dumps"][1]["realigned"],
              nlohmann::json::array({{{"from", 1},
                                               {"offset", at(1, 100)},
                                               {"bytes", 4098},
                                               {"looks", "shifted by one record (a record read twice before)"}}}));
    EXPECT_EQ(j["dumps"][0]["realigned"], nlohmann::json::array());
    EXPECT_EQ(j["verified"], true);
}

TEST(Romrepair, PartialWritesWhatItHasAndStillFails)
{
    test::temp_dir dir;
    const bytes damaged = changed(image, {at(2, 7)});
    test::write_file(dir / "d.rom", damaged);
    const auto r = test::run(test::romrepair(), {"--partial", "-o", dir / "out.rom", dir / "d.rom"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(test::comparable_message(r.out).find("written all the same (--partial): " + dir / "out.rom" + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(test::read_file(dir / "out.rom"), damaged);
}

// A file named twice, by name or through a link, would vote twice: here
// its damaged record would outvote the intact one.
TEST(Romrepair, AFileNamedTwiceCountsOnce)
{
    test::temp_dir dir;
    test::write_file(dir / "a.rom", changed(image, {at(1, 100)}));
    test::write_file(dir / "b.rom", image);
    std::filesystem::create_hard_link(dir / "a.rom", dir / "hard.rom");
    std::vector<std::string> names{"a.rom", "hard.rom"};
    std::error_code no_links;  // where the system makes none (Wine)
    std::filesystem::create_symlink(dir / "a.rom", dir / "soft.rom", no_links);
    if (!no_links)
        names.push_back("soft.rom");
    for (const std::string& again : names) {
        SCOPED_TRACE(again);
        const auto r = test::run(test::romrepair(), {dir / "a.rom", dir / again, dir / "b.rom"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(test::comparable_message(r.out),
                  "dump 1: " + (dir / "a.rom") + ": 3 records; header agrees; seed agrees\n"
                  "dump 2: " + (dir / again) + ": the same file as dump 1, counted once\n"
                  "dump 3: " + (dir / "b.rom") + ": 3 records; header agrees; seed agrees\n" + seed_line + totals(2, 1, 0, 0, 0) +
                  "  record 1: taken from dump 3\nrepairable: every record verified (-o OUTPUT writes the image)\n");
        const auto j = nlohmann::json::parse(test::run(test::romrepair(), {"--json", dir / "a.rom", dir / again, dir / "b.rom"}).out);
        EXPECT_EQ(j["dumps"][1], nlohmann::json({{"file", dir / again}, {"same_as", 1}}));
        EXPECT_EQ(j["repairs"], nlohmann::json::array({{{"record", 1}, {"how", "taken"}, {"dumps", {3}}}}));
    }
}

TEST(Romrepair, ReadsStandardInputOnce)
{
    test::temp_dir dir;
    test::write_file(dir / "a.rom", changed(image, {at(1, 100)}));
    test::write_file(dir / "b.rom", changed(image, {at(1, 3001)}, 0x10));
    const auto r = test::run(test::romrepair(), {"-o", dir / "out.rom", "-", dir / "b.rom"}, dir / "a.rom");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(test::comparable_message(r.out).find("dump 1: -: 3 records"), std::string::npos) << r.out;
    EXPECT_EQ(test::read_file(dir / "out.rom"), image);

    // Standard input that is a dump named too counts once, in either order:
    // a.rom twice would outvote b.rom's record 1.
    test::write_file(dir / "c.rom", image);
    for (const auto& order : {std::vector<std::string>{"-", dir / "c.rom", dir / "a.rom"},
                              std::vector<std::string>{dir / "a.rom", dir / "c.rom", "-"}}) {
        SCOPED_TRACE(order[0]);
        const auto again = test::run(test::romrepair(), order, dir / "a.rom");
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(test::comparable_message(again.out),
                  "dump 1: " + order[0] + ": 3 records; header agrees; seed agrees\n"
                  "dump 2: " + (dir / "c.rom") + ": 3 records; header agrees; seed agrees\n"
                  "dump 3: " + order[2] + ": the same file as dump 1, counted once\n" + seed_line + totals(2, 1, 0, 0, 0) +
                  "  record 1: taken from dump 2\nrepairable: every record verified (-o OUTPUT writes the image)\n");
    }

    const auto twice = test::run(test::romrepair(), {"-", "-"}, dir / "a.rom");
    EXPECT_EQ(twice.status, 2);
    EXPECT_EQ(test::comparable_message(twice.err), "romrepair: standard input (-) can be read only once\n");
}

TEST(Romrepair, RefusesToWriteOverWhatItMayNot)
{
    test::temp_dir dir;
    const std::string dump = dir / "d.rom", out = dir / "out.rom";
    test::write_file(dump, image);
    const bytes existing = {1, 2, 3};
    test::write_file(out, existing);

    const auto kept = test::run(test::romrepair(), {"-o", out, dump});
    EXPECT_EQ(kept.status, 2);
    EXPECT_EQ(test::comparable_message(kept.err), "romrepair: " + out + " exists: --force replaces it\n");
    EXPECT_EQ(kept.out, "");
    EXPECT_EQ(test::read_file(out), existing);

    const auto forced = test::run(test::romrepair(), {"--force", "-o", out, dump});
    EXPECT_EQ(forced.status, 0);
    EXPECT_EQ(test::read_file(out), image);

    std::vector<std::string> as_input{dump};
    std::error_code no_links;
    std::filesystem::create_symlink(dump, dir / "link.rom", no_links);
    if (!no_links)
        as_input.push_back(dir / "link.rom");
    std::filesystem::create_hard_link(dump, dir / "hard.rom");
    as_input.push_back(dir / "hard.rom");
    for (const auto& target : as_input) {
        SCOPED_TRACE(target);
        const auto r = test::run(test::romrepair(), {"--force", "-o", target, dump});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(test::comparable_message(r.err), "romrepair: " + target + " is the dump " + dump + ": it is never written over\n");
        EXPECT_EQ(test::read_file(dump), image);
    }
}

TEST(Romrepair, UsageAndUnreadableDumps)
{
    test::temp_dir dir;
    const auto missing = test::run(test::romrepair(), {dir / "missing.rom"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(test::comparable_message(missing.err), "romrepair: " + dir / "missing.rom" + ": No such file or directory\n");
    test::write_file(dir / "short.rom", bytes(100, 0x4B));
    const auto no_header = test::run(test::romrepair(), {dir / "short.rom"});
    EXPECT_EQ(no_header.status, 2);
    EXPECT_EQ(test::comparable_message(no_header.err), "romrepair: no dump holds a whole 256-byte header: these are no images\n");
    // Usage errors carry the program's name, as every other message does.
    const std::string see = " (romrepair --help shows the usage)\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> usage = {
        {{}, "romrepair: dump is required" + see},
        {{"--json"}, "romrepair: dump is required" + see},
        {{"--no-such-option", "x"}, "romrepair: unknown option '--no-such-option'" + see},
        {{"x", "-q"}, "romrepair: unknown option '-q'" + see},
    };
    for (const auto& [args, message] : usage) {
        SCOPED_TRACE(message);
        const auto r = test::run(test::romrepair(), args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(test::comparable_message(r.err), message);
    }
    const auto version = test::run(test::romrepair(), {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("romrepair (romtools) ")) << version.out;
}

// Whole-chip reads: the image after a bootloader, erased flash after it.

using test::at_byte;
using test::hex8;

// A 128 KiB chip holding `of` at byte `offset`, bootloader bytes before it
// and erased flash after it.
bytes chip_with(const bytes& of, std::size_t offset)
{
    bytes chip = test::concat({test::random_bytes(offset, 61), of});
    chip.resize(128 * 1024, 0xFF);
    return chip;
}

std::string text_of(const std::string& file)
{
    const bytes b = test::read_file(file);
    return std::string(b.begin(), b.end());
}

// Two reads of one chip, record 1 wrong in two whole bytes in each, other
// bytes in each: too far apart to combine. The layout names its place on
// the chip; a re-read of that region alone, the rest of the chip left
// zeros, gives the record back.
// Three chip reads of a long image, each damaged in other records: the
// reads are followed to their ends on two threads at once, where each
// image's end is judged. The image comes back whole (the thread checker's
// build fails this where the two share anything unguarded).
TEST(Romrepair, ChipReadsFollowedOnTwoThreadsGiveTheImage)
{
    const bytes long_image = test::make_image(header, test::random_bytes(400 * test::block_bytes, 4242));
    const std::size_t chip_at = 8192;
    const bytes erased(2048 * test::record_bytes, 0xFF);
    test::temp_dir dir;
    std::vector<std::string> args = {"-o", dir / "out.rom"};
    for (std::size_t n = 0; n < 3; ++n) {
        bytes read = test::concat({test::random_bytes(chip_at, 7), long_image, erased});
        for (std::size_t record : {10 + n, 150 + n, 390 + n})
            read[chip_at + test::header_bytes + record * test::record_bytes + 77] ^= 0x10;
        args.push_back(dir / ("read" + std::to_string(n + 1) + ".bin"));
        test::write_file(args.back(), read);
    }
    const auto r = test::run(test::romrepair(), args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(test::read_file(dir / "out.rom"), long_image);
}

TEST(Romrepair, ChipReadsAndAReReadOfWhatFailed)
{
    const std::size_t chip_at = 40001;
    const bytes chip = chip_with(image, chip_at);
    const std::size_t record_1 = chip_at + at(1, 0), record_2 = chip_at + at(2, 0);
    test::temp_dir dir;
    const std::string d1 = dir / "read1.bin", d2 = dir / "read2.bin", layout = dir / "reread.layout",
                      map = dir / "chip.map", reread = dir / "reread.bin", out = dir / "out.rom";
    test::write_file(d1, changed(chip, {chip_at + at(1, 100), chip_at + at(1, 200)}, 0xFF));
    test::write_file(d2, changed(chip, {chip_at + at(1, 300), chip_at + at(1, 400)}, 0xFF));

    const std::string found = "image at " + at_byte(chip_at) + ", 3 records; header agrees; seed agrees";
    const std::string image_line = "image: at " + at_byte(chip_at) + " of the chip reads, " +
                                   std::to_string(image.size()) + " bytes long, cut out\n";
    const auto lost = test::run(test::romrepair(), {"--layout", layout, "--mapfile", map, "-o", out, d1, d2});
    EXPECT_EQ(lost.status, 1);
    EXPECT_EQ(lost.err, "");
    EXPECT_EQ(test::comparable_message(lost.out),
              filled(dump_line(1, found) + dump_line(2, found) + image_line + seed_line + totals(2, 0, 0, 0, 1) +
                         "  record 1: unresolved, image offset 4354, firmware offset 4096, chip offset " +
                         std::to_string(record_1) + ", from dumps 1, 2\n"
                         "1 record could not be recovered: read these pages again: firmware offset 4096\n"
                         "read them again: flashrom -p PROGRAMMER -c CHIP -l $out -i record_1 -r reread.bin, then add reread.bin "
                         "to the dumps\n"
                         "nothing written to " + out + " (--partial writes it)\n",
                     {d1, d2}, layout));
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(text_of(layout), hex8(record_1) + ":" + hex8(record_2 - 1) + " record_1\n");
    std::string version = test::run(test::romrepair(), {"--version"}).out;
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r'))
        version.pop_back();
    EXPECT_EQ(text_of(map), "# Mapfile. Created by " + version + "\n"
                            "# The image's extent on the chip: + verified, - to be read again\n"
                            "# current_pos  current_status  current_pass\n" +
                                hex8(chip_at) + "     +               1\n"
                                "#      pos        size  status\n" +
                                hex8(chip_at) + "  " + hex8(record_1 - chip_at) + "  +\n" +
                                hex8(record_1) + "  " + hex8(test::record_bytes) + "  -\n" +
                                hex8(record_2) + "  " + hex8(test::record_bytes) + "  +\n");

    const auto lost_json = test::run(test::romrepair(), {"--json", d1, d2});
    EXPECT_EQ(lost_json.status, 1);
    const auto l = nlohmann::json::parse(lost_json.out);
    EXPECT_EQ(l["chip_offset"], chip_at);
    for (const auto& dump : l["dumps"]) {
        EXPECT_EQ(dump["chip_offset"], chip_at);
        EXPECT_EQ(dump["image_found"], true);
        EXPECT_EQ(dump["read_in_part"], false);
        EXPECT_EQ(dump["header_unread"], false);
    }
    EXPECT_EQ(l["unresolved"], nlohmann::json::array({{{"record", 1}, {"image_offset", 4354}, {"firmware_offset", 4096},
                                                       {"chip_offset", record_1}}}));

    // The programmer reads the layout's region alone and leaves the rest zeros.
    bytes region(chip.size(), 0x00);
    std::copy(chip.begin() + static_cast<std::ptrdiff_t>(record_1), chip.begin() + static_cast<std::ptrdiff_t>(record_2),
              region.begin() + static_cast<std::ptrdiff_t>(record_1));
    test::write_file(reread, region);
    const auto r = test::run(test::romrepair(), {"-o", out, d1, d2, reread});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(test::comparable_message(r.out),
              filled(dump_line(1, found) + dump_line(2, found) +
                         dump_line(3, "no image found: read at " + at_byte(chip_at) +
                                          " as the others, its erased regions unread, 3 records; header unread") +
                         image_line + seed_line + totals(2, 1, 0, 0, 0) + "  record 1: taken from dump 3\n" + repaired,
                     {d1, d2, reread}, out));
    EXPECT_EQ(test::read_file(out), image);

    const auto j = nlohmann::json::parse(test::run(test::romrepair(), {"--json", d1, d2, reread}).out);
    EXPECT_EQ(j["chip_offset"], chip_at);
    EXPECT_EQ(j["dumps"][2]["chip_offset"], chip_at);
    EXPECT_EQ(j["dumps"][2]["image_found"], false);
    EXPECT_EQ(j["dumps"][2]["read_in_part"], true);
    EXPECT_EQ(j["dumps"][2]["header_unread"], true);
    EXPECT_EQ(j["verified"], true);

    // Beside one chip read, the re-read's zeros are no second vote: the
    // header is the chip read's alone, verified, and so are records 0 and 2.
    const std::string one_bit = dir / "one_bit.bin", out2 = dir / "out2.rom";
    test::write_file(one_bit, changed(chip, {chip_at + at(1, 100)}, 0x10));
    const auto with_one = test::run(test::romrepair(), {"-o", out2, one_bit, reread});
    ASSERT_EQ(with_one.status, 0) << with_one.out;
    EXPECT_EQ(test::read_file(out2), image);
}

#ifndef _WIN32
// Each round of re-reading reads into a file of its own: the command names
// one that is not there yet, nor the output; -p and -c are filled in where
// given (placeholders else), a name the shell would split quoted. The JSON
// names the plan files and the command.
TEST(Romrepair, TheReReadCommandKeepsItsOwnBooks)
{
    const std::size_t chip_at = 40001;
    const bytes chip = chip_with(image, chip_at);
    test::temp_dir dir;
    test::write_file(dir / "read1.bin", changed(chip, {chip_at + at(1, 100), chip_at + at(1, 200)}, 0xFF));
    test::write_file(dir / "read2.bin", changed(chip, {chip_at + at(1, 300), chip_at + at(1, 400)}, 0xFF));
    const auto in_dir = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {dir.path().string(), test::romrepair()});
        return test::run_shell("cd \"$1\" && shift && exec \"$@\"", args);
    };
    const std::vector<std::string> reads{"read1.bin", "read2.bin"};
    const auto with_reads = [&](std::vector<std::string> args, const std::vector<std::string>& more = {}) {
        args.insert(args.end(), reads.begin(), reads.end());
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const std::string command = "flashrom -p PROGRAMMER -c CHIP -l L -i record_1 -r ";
    struct round {
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<round> rounds = {
        {with_reads({"--layout", "L"}), command + "reread.bin, then add reread.bin to the dumps"},
        // A re-read that read nothing: the record is still to be read.
        {with_reads({"--layout", "L", "--programmer", "ch341a_spi", "--chip", "MX25L6436E/MX25L6445E"}, {"reread.bin"}),
         "flashrom -p ch341a_spi -c MX25L6436E/MX25L6445E -l L -i record_1 -r reread-2.bin, then add reread-2.bin to the dumps"},
        {with_reads({"--layout", "L", "-o", "reread-2.bin", "--programmer", "linux_spi:dev=/dev/spidev0.0", "--chip",
                     "Opaque flash chip"}, {"reread.bin"}),
         "flashrom -p linux_spi:dev=/dev/spidev0.0 -c 'Opaque flash chip' -l L -i record_1 -r reread-3.bin, then add "
         "reread-3.bin to the dumps"},
    };
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.line);
        const auto run = in_dir(r.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.out.find("\nread them again: " + r.line + "\n"), std::string::npos) << run.out;
        if (r.line.find("-r reread.bin") != std::string::npos)
            test::write_file(dir / "reread.bin", bytes(chip.size(), 0x00));
    }

    const auto j = nlohmann::json::parse(in_dir(with_reads({"--json", "--layout", "L", "--mapfile", "M"}, {"reread.bin"})).out);
    EXPECT_EQ(j["format_version"], 2);
    EXPECT_EQ(j["layout"], "L");
    EXPECT_EQ(j["mapfile"], "M");
    EXPECT_EQ(j["reread_command"], command + "reread-2.bin");
    EXPECT_EQ(j["reread_file"], "reread-2.bin");
    // Nothing to read again, or no layout: no command.
    test::write_file(dir / "good.bin", chip);
    const auto fine = nlohmann::json::parse(in_dir({"--json", "--layout", "L", "--mapfile", "M", "good.bin"}).out);
    EXPECT_EQ(fine["layout"], "L");
    EXPECT_TRUE(fine["reread_command"].is_null());
    EXPECT_TRUE(fine["reread_file"].is_null());
    const auto none = nlohmann::json::parse(in_dir({"--json", "read1.bin"}).out);
    for (const char* key : {"layout", "mapfile", "reread_command", "reread_file"})
        EXPECT_TRUE(none[key].is_null()) << key;
    EXPECT_EQ(nlohmann::json::parse(in_dir({"--json", "missing.bin"}).out),
              nlohmann::json({{"format_version", 2}, {"error", "missing.bin: No such file or directory"}}));
}
#endif

// Reads that hold the image at different offsets are of no one chip: they
// are refused, and neither the output nor a plan is written. Nor is a plan
// written over a dump.
TEST(Romrepair, RefusesReadsOfNoOneChipAndPlansOverADump)
{
    const std::size_t p = 40001, q = 65536;
    test::temp_dir dir;
    const std::string at_p = dir / "at_p.bin", at_q = dir / "at_q.bin", at_0 = dir / "image.rom", out = dir / "out.rom",
                      plan = dir / "plan.txt";
    const std::vector<std::pair<std::string, bytes>> files = {
        {at_p, chip_with(image, p)}, {at_q, chip_with(image, q)}, {at_0, image}};
    for (const auto& [name, b] : files)
        test::write_file(name, b);
    std::filesystem::create_hard_link(at_p, dir / "hard.bin");
    struct refusal {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<refusal> refusals = {
        {{"--layout", plan, "-o", out, at_p, at_q},
         at_p + " and " + at_q + " hold the image at different offsets: " + at_byte(p) + " and " + at_byte(q) +
             ": the image must be at one offset in every read"},
        {{"--mapfile", plan, "-o", out, at_0, at_p},
         at_0 + " and " + at_p + " hold the image at different offsets: " + at_byte(0) + " and " + at_byte(p) +
             ": the image must be at one offset in every read"},
        {{"--layout", at_p, at_p}, at_p + " is the dump " + at_p + ": it is never written over"},
        {{"--mapfile", dir / "hard.bin", "-o", out, at_0, at_p},
         (dir / "hard.bin") + " is the dump " + at_p + ": it is never written over"},
    };
    for (const auto& refused : refusals) {
        SCOPED_TRACE(refused.message);
        const auto r = test::run(test::romrepair(), refused.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(test::comparable_message(r.err), "romrepair: " + refused.message + "\n");
        for (const auto& [name, b] : files)
            EXPECT_EQ(test::read_file(name), b) << name;
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_FALSE(std::filesystem::exists(plan));
    }
}

// A header byte the chip reads disagree on: the header is to be read again.
// A re-read of the header alone holds it, no erased flash: it votes.
TEST(Romrepair, AHeaderNotVerifiedInChipReadsIsReadAgain)
{
    const std::size_t chip_at = 40001;
    const bytes chip = chip_with(image, chip_at);
    test::temp_dir dir;
    const std::string d1 = dir / "read1.bin", d2 = dir / "read2.bin", layout = dir / "reread.layout",
                      reread = dir / "reread.bin", out = dir / "out.rom";
    test::write_file(d1, changed(chip, {chip_at + 40}));
    test::write_file(d2, chip);
    const auto r = test::run(test::romrepair(), {"--layout", layout, d1, d2});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(test::comparable_message(r.out).find("header: 1 byte not verified, at offset 40\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("read them again: flashrom -p PROGRAMMER -c CHIP -l " + layout + " -i header -r reread.bin"),
              std::string::npos) << r.out;
    EXPECT_EQ(text_of(layout), hex8(chip_at) + ":" + hex8(chip_at + test::header_bytes - 1) + " header\n");

    bytes region(chip.size(), 0x00);
    std::copy_n(chip.begin() + static_cast<std::ptrdiff_t>(chip_at), test::header_bytes,
                region.begin() + static_cast<std::ptrdiff_t>(chip_at));
    test::write_file(reread, region);
    const auto again = test::run(test::romrepair(), {"-o", out, d1, d2, reread});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(test::read_file(out), image);
}

}  // namespace

// What a layout names beside the unresolved records, once something is to
// be read again: a record combined from two dumps alone, where a bit both
// read wrong alike could have let a wrong combination verify. The map marks
// only the unresolved record bad; with every record verified, nothing is
// named.
TEST(Romrepair, ALayoutNamesRecordsCombinedFromTwoDumps)
{
    test::temp_dir dir;
    // Record 1: one bit wrong in each dump, other bits: combined from both.
    // Record 2: two whole bytes wrong in each, other bytes: unresolved.
    bytes a = changed(changed(image, {at(1, 10)}), {at(2, 100), at(2, 200)}, 0xFF);
    bytes b = changed(changed(image, {at(1, 3000)}, 0x10), {at(2, 2000), at(2, 3000)}, 0xFF);
    test::write_file(dir / "a.rom", a);
    test::write_file(dir / "b.rom", b);
    const auto r = test::run(test::romrepair(), {"--layout", dir / "L", "--mapfile", dir / "M", dir / "a.rom", dir / "b.rom"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(test::comparable_message(r.out).find("  record 1: combined from dumps 1, 2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  record 2: unresolved, "), std::string::npos) << r.out;
    const auto text = [&](const char* name) {
        const bytes content = test::read_file(dir / name);
        return std::string(content.begin(), content.end());
    };
    EXPECT_EQ(text("L"), "0x00001102:0x00003105 records_1_2\n");
    const std::string map = text("M");
    EXPECT_TRUE(map.ends_with("\n0x00000000  0x00002104  +\n0x00002104  0x00001002  -\n")) << map;

    // Every record verified: nothing to read again.
    test::write_file(dir / "c.rom", changed(image, {at(1, 10)}));
    test::write_file(dir / "d.rom", changed(image, {at(1, 3000)}, 0x10));
    const auto fine = test::run(test::romrepair(), {"--layout", dir / "L", dir / "c.rom", dir / "d.rom"});
    EXPECT_EQ(fine.status, 0) << fine.out << fine.err;
    EXPECT_EQ(text("L"), "");
}

// Reads of the header alone, the rest left zero, of an image at byte 0:
// beside dumps whose records prove the image, their zeros hold nothing,
// however many of them there are (three of five would else call every
// record erased flash and give the header alone as "repaired"); nor do
// the zeros of a re-read past the end of the dumps.
TEST(Romrepair, ReReadsOfTheHeaderAloneHoldNoRecords)
{
    test::temp_dir dir;
    bytes header_alone(image.size(), 0x00);
    std::copy_n(image.begin(), test::header_bytes, header_alone.begin());
    std::vector<std::string> args = {"-o", dir / "out.rom", dir / "a.rom", dir / "b.rom"};
    test::write_file(dir / "a.rom", image);
    test::write_file(dir / "b.rom", image);
    for (const char* name : {"h1.rom", "h2.rom", "h3.rom"}) {
        test::write_file(dir / name, header_alone);
        args.push_back(dir / name);
    }
    const auto r = test::run(test::romrepair(), args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(test::read_file(dir / "out.rom"), image);

    // A re-read of record 1 alone, longer than the dumps: what it holds past
    // them, unread, is no record (it once took the engine to a record that
    // no dump held).
    bytes record_1(image.size() + 2 * test::record_bytes, 0x00);
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(at(1, 0)), test::record_bytes,
                record_1.begin() + static_cast<std::ptrdiff_t>(at(1, 0)));
    test::write_file(dir / "r1.rom", record_1);
    const auto longer = test::run(test::romrepair(), {"--force", "-o", dir / "out.rom", dir / "a.rom", dir / "b.rom", dir / "r1.rom"});
    EXPECT_EQ(longer.status, 0) << longer.out << longer.err;
    EXPECT_EQ(test::read_file(dir / "out.rom"), image);

    // Each is said to be read in part.
    const auto j = nlohmann::json::parse(test::run(test::romrepair(), {"--json", dir / "a.rom", dir / "h1.rom", dir / "r1.rom"}).out);
    EXPECT_EQ(j["dumps"][0]["read_in_part"], false);
    EXPECT_EQ(j["dumps"][1]["read_in_part"], true);
    EXPECT_EQ(j["dumps"][2]["read_in_part"], true);
    EXPECT_EQ(j["dumps"][2]["image_found"], false);
    const auto human = test::comparable_message(test::run(test::romrepair(), {dir / "a.rom", dir / "h1.rom"}).out);
    EXPECT_NE(human.find(": its first record erased: read in part, its erased regions unread, 3 records;"), std::string::npos) << human;
}
