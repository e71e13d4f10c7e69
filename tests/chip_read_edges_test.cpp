// Whole-chip reads at their edges, through rominfo and romrepair: the last
// record of an image after a page read as erased flash, a read that ends
// inside the image's last record, and --layout and --mapfile given one file
// under two names.
#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
