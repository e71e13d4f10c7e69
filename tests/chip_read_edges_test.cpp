// Whole-chip reads at their edges, through rominfo and romrepair: the last
// record of an image after a page read as erased flash, a read that ends
// inside the image's last record, and --layout and --mapfile given one file
// under two names; where an image ends, and --at and --records.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support.hpp"

namespace {

using test::bytes;

constexpr std::size_t header = test::header_bytes;
constexpr std::size_t record = test::record_bytes;

bytes image_of(std::size_t records, std::uint32_t seed)
{
    return test::make_image(test::text_header(), test::random_bytes(records * test::block_bytes, seed));
}

// A bootloader of random bytes, the image, then erased flash.
bytes chip_with(const bytes& image, std::size_t erased_after)
{
    return test::concat({test::random_bytes(4096, 77), image, bytes(erased_after, 0xFF)});
}

TEST(ChipReadEdges, TheLastRecordAfterAPageReadErasedIsNeverDropped)
{
    // Record 6 of 8 read as erased flash (a page that failed), record 7 as
    // written: the image at byte 0 lists both as damaged; inside a chip read
    // the last record must not vanish into "other bytes".
    bytes image = image_of(8, 5);
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(header + 6 * record), record, std::uint8_t{0xFF});
    const test::temp_dir dir;
    test::write_file(dir / "chip.bin", chip_with(image, 16 * record));
    test::write_file(dir / "image.rom", image);

    EXPECT_EQ(test::run(test::rominfo(), {dir / "image.rom"}).status, 1);
    const test::run_result info = test::run(test::rominfo(), {"--json", dir / "chip.bin"});
    EXPECT_EQ(info.status, 1) << info.out;
    EXPECT_NE(info.out.find("\"records\":8,"), std::string::npos) << info.out;

    const test::run_result repair = test::run(test::romrepair(), {"-o", dir / "out.rom", dir / "chip.bin"});
    EXPECT_EQ(repair.status, 1) << repair.out;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.rom")) << repair.out;
}

TEST(ChipReadEdges, AReadEndingInsideTheLastRecordIsNoWholeImage)
{
    // The chip read stops one byte short of the image's third record: at
    // byte 0 the image is cut short; inside a chip read it must be too.
    const bytes image = image_of(5, 9);
    const bytes cut = test::first(image, header + 2 * record + record - 1);
    const test::temp_dir dir;
    test::write_file(dir / "cut.rom", cut);
    test::write_file(dir / "chip.bin", chip_with(cut, 0));

    EXPECT_EQ(test::run(test::rominfo(), {dir / "cut.rom"}).status, 1);
    const test::run_result info = test::run(test::rominfo(), {"--layout", dir / "info.layout", "--mapfile", dir / "info.map", dir / "chip.bin"});
    EXPECT_EQ(info.status, 1) << info.out;

    const test::run_result repair = test::run(test::romrepair(), {"--layout", dir / "repair.layout", "--mapfile", dir / "repair.map",
                                                                  "-o", dir / "out.rom", dir / "chip.bin"});
    EXPECT_EQ(repair.status, 1) << repair.out;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.rom")) << repair.out;

    // The plans of both name the record the read ends in, whole, as to be
    // read again.
    const std::size_t record_2 = 4096 + header + 2 * record;
    const auto text = [&](const std::string& name) {
        const bytes b = test::read_file(dir / name);
        return std::string(b.begin(), b.end());
    };
    for (const char* tool : {"info", "repair"}) {
        SCOPED_TRACE(tool);
        EXPECT_EQ(text(tool + std::string(".layout")), test::hex8(record_2) + ":" + test::hex8(record_2 + record - 1) + " record_2\n");
        EXPECT_TRUE(text(tool + std::string(".map")).ends_with("#      pos        size  status\n" + test::hex8(4096) + "  " +
                                                               test::hex8(record_2 - 4096) + "  +\n" + test::hex8(record_2) +
                                                               "  " + test::hex8(record) + "  -\n"))
            << text(tool + std::string(".map"));
    }
}

TEST(ChipReadEdges, OneFileNamedTwiceForThePlansIsRefused)
{
    bytes image = image_of(4, 13);
    image[header + record + 100] ^= 0x10;  // record 1 damaged: there is something to read again
    const test::temp_dir dir;
    test::write_file(dir / "chip.bin", chip_with(image, 4 * record));
    const std::string same = (dir.path() / "." / "plan").string();

    const test::run_result info = test::run(test::rominfo(), {"--layout", dir / "plan", "--mapfile", same, dir / "chip.bin"});
    EXPECT_EQ(info.status, 2) << info.out;
    const test::run_result repair = test::run(test::romrepair(), {"--layout", dir / "plan", "--mapfile", same, dir / "chip.bin"});
    EXPECT_EQ(repair.status, 2) << repair.out;

    // Nor is a plan written over OUTPUT, named otherwise.
    const std::string output = (dir.path() / "." / "out.rom").string();
    const test::run_result onto = test::run(test::romrepair(), {"-o", dir / "out.rom", "--layout", output, dir / "chip.bin"});
    EXPECT_EQ(onto.status, 2) << onto.out;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.rom"));
}

// Where an image ends in a read, with its start at byte 0 or inside: the
// next image, erased flash after its last sound record, or the end of the
// file; and --at and --records where the user knows better.
TEST(ChipReadEdges, WhereTheImageEnds)
{
    const bytes a = image_of(3, 21), b = image_of(6, 22);
    const bytes other = test::random_bytes(16 * record, 23);  // another partition: 64 KiB
    bytes first_erased = a;
    std::fill_n(first_erased.begin() + static_cast<std::ptrdiff_t>(header), record, std::uint8_t{0xFF});
    const std::string b_at = std::to_string(a.size());
    struct extent_case {
        const char* name;
        bytes read;          // the same in each dump given
        std::size_t dumps;
        std::vector<std::string> options;
        int info, repair;    // exit statuses of rominfo and romrepair -o
        std::optional<bytes> image;  // what romrepair writes
        std::string says = "";       // in rominfo's report or message
        std::string repair_says = "";  // in romrepair's
    };
    const std::vector<extent_case> cases = {
        {"A/B at byte 0", test::concat({a, b}), 2, {}, 0, 0, a, "the next image follows at once"},
        {"A/B, --at picks B", test::concat({a, b}), 2, {"--at", b_at}, 0, 0, b},
        {"A/B, --at in hex", test::concat({a, b}), 1, {"--at", "0x3106"}, 0, 0, b},
        {"an intact image, then erased flash not ending on a record", test::concat({a, bytes(3 * record + 3844, 0xFF)}), 1, {},
         0, 0, a, "then erased flash (16138 bytes)"},
        {"then 20 erased records and 2,000 other bytes", test::concat({a, bytes(20 * record, 0xFF), test::random_bytes(2000, 5)}),
         1, {}, 0, 0, a, "then other bytes"},
        {"then another partition", test::concat({a, other, bytes(4 * record, 0xFF)}), 2, {}, 1, 1, std::nullopt,
         "the image probably ends at byte 12550 (0x00003106): --records 3 takes that end"},
        {"then another partition, --records 3", test::concat({a, other, bytes(4 * record, 0xFF)}), 2, {"--records", "3"}, 0, 0, a},
        // Inside a chip read, each read is followed to the image's end as
        // romrepair reads it.
        {"inside, then another partition", test::concat({test::random_bytes(5000, 6), a, other, bytes(4 * record, 0xFF)}), 3, {},
         1, 1, std::nullopt, "the image probably ends at byte 17550 (0x0000448E): --records 3 takes that end",
         "the image probably ends at byte 17550 (0x0000448E): --records 3 takes that end"},
        {"inside, then erased flash", test::concat({test::random_bytes(5000, 6), a, bytes(40 * record, 0xFF)}), 3, {}, 0, 0, a,
         "then erased flash (163920 bytes)", "image at byte 5000 (0x00001388), 3 records;"},
        {"inside, then the next image", test::concat({test::random_bytes(5000, 6), a, b, bytes(2 * record, 0xFF)}), 2, {}, 0, 0, a,
         "the next image follows at once", "image at byte 5000 (0x00001388), 3 records;"},
        {"inside, then another partition, --at and --records",
         test::concat({test::random_bytes(5000, 6), a, other, bytes(4 * record, 0xFF)}), 2, {"--at", "5000", "--records", "3"}, 0,
         0, a},
        {"record 0 read as erased flash, one read", first_erased, 1, {}, 1, 1, std::nullopt},
        {"--at where no header is", test::concat({a, b}), 1, {"--at", "100"}, 2, 2, std::nullopt, "--at 100: no header there"},
        {"--records past the end", a, 1, {"--records", "4"}, 2, 2, std::nullopt, "too short for --records 4"},
        {"--at that is no number", a, 1, {"--at", "0x"}, 2, 2, std::nullopt, "--at takes a number"},
    };
    for (const extent_case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::temp_dir dir;
        std::vector<std::string> dumps;
        for (std::size_t d = 0; d < c.dumps; ++d) {
            dumps.push_back(dir / ("read" + std::to_string(d) + ".bin"));
            test::write_file(dumps.back(), c.read);
        }
        std::vector<std::string> args = c.options;
        args.push_back(dumps[0]);
        const test::run_result info = test::run(test::rominfo(), args);
        EXPECT_EQ(info.status, c.info) << info.out << info.err;
        EXPECT_NE((info.out + info.err).find(c.says), std::string::npos) << info.out << info.err;

        args = c.options;
        args.insert(args.end(), {"-o", dir / "out.rom"});
        args.insert(args.end(), dumps.begin(), dumps.end());
        const test::run_result repair = test::run(test::romrepair(), args);
        EXPECT_EQ(repair.status, c.repair) << repair.out << repair.err;
        EXPECT_NE((repair.out + repair.err).find(c.repair_says), std::string::npos) << repair.out << repair.err;
        if (c.image)
            EXPECT_EQ(test::read_file(dir / "out.rom"), *c.image);
        else
            EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.rom")) << repair.out;
    }
}

}  // namespace
