// Images found inside whole-chip reads: random chip contents (other
// partitions, erased flash, a "KOLV" that starts nothing) with images at
// random offsets, built with the reference and judged against where they
// were put.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "chip/image_search.hpp"
#include "dump_simulator.hpp"
#include "memory_streams.hpp"
#include "reference.hpp"
#include "rominfo/image_report.hpp"

namespace {

using rom::search::follows;
using test::bytes;

constexpr std::size_t header = test::header_bytes;
constexpr std::size_t record = test::record_bytes;

std::uint32_t seed_of(const bytes& chip, std::size_t at)
{
    return static_cast<std::uint32_t>(chip[at + 251]) << 24 | static_cast<std::uint32_t>(chip[at + 89]) << 16 |
           static_cast<std::uint32_t>(chip[at + 169]) << 8 | chip[at + 33];
}

// Whether the record at `start` of `chip`, its block descrambled from
// `state` (left after it), is consistent with the stored checksum before
// it: the reference's plain rule, one step per byte.
bool consistent(const bytes& chip, std::size_t start, std::uint32_t& state)
{
    bytes block(chip.begin() + static_cast<std::ptrdiff_t>(start),
                chip.begin() + static_cast<std::ptrdiff_t>(start + test::block_bytes));
    test::reference_scramble(block, state);
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < block.size(); i += 2)
        sum = static_cast<std::uint16_t>(sum + block[i] + 256 * block[i + 1]);
    const auto stored = [&](std::size_t s) {
        return static_cast<std::uint16_t>(chip[s + test::block_bytes] | chip[s + test::block_bytes + 1] << 8);
    };
    return static_cast<std::uint16_t>(stored(start) - stored(start - record)) == sum;
}

struct planted {
    std::size_t offset;
    std::size_t records;
    follows after;
    std::size_t after_bytes;
    std::size_t likely = 0;  // where other data follows its own records: them
};

struct chip_case {
    bytes chip;
    std::vector<planted> images;
};

// A chip of other bytes and erased flash holding 0 to 3 images at random
// offsets, some with damaged records (never one of the first three; the
// last one at times), and "KOLV"s that start nothing: one inside other
// bytes, a header before erased flash, a header with one consistent record
// before other bytes, a header whose records are shifted by a byte.
chip_case make_chip(std::uint32_t trial)
{
    std::mt19937 rng(trial);
    const auto pick = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng); };
    const std::uint8_t blank = pick(0, 3) != 0 ? 0xFF : 0x00;
    chip_case c;
    bytes& chip = c.chip;
    const auto add = [&](const bytes& b) { chip.insert(chip.end(), b.begin(), b.end()); };
    const auto other = [&](std::size_t n) {
        bytes b = test::random_bytes(n, static_cast<std::uint32_t>(rng()));
        if (n > 8 && pick(0, 1) == 0)
            std::copy_n("KOLV", 4, b.begin() + static_cast<std::ptrdiff_t>(pick(0, n - 4)));
        add(b);
    };
    const auto decoy = [&] {
        const bytes h = test::make_header(static_cast<std::uint32_t>(rng()));
        const std::size_t kind = pick(0, 2);
        if (kind == 0) {
            add(h);
            add(bytes(record + pick(0, 3 * record), blank));
        } else if (kind == 1) {
            // One consistent record, as a chance "KOLV" has one time in 2^16,
            // then other bytes.
            const bytes image = test::make_image(h, test::random_bytes(test::block_bytes, static_cast<std::uint32_t>(rng())));
            add(image);
            add(test::random_bytes(record * pick(1, 4), static_cast<std::uint32_t>(rng())));
            add(bytes(record, blank));
        } else {
            const bytes image = test::make_image(h, test::random_bytes(8 * test::block_bytes, static_cast<std::uint32_t>(rng())));
            add(test::first(image, header));
            add(bytes(1, 0x5A));
            add(bytes(image.begin() + header, image.end()));
            add(bytes(record, blank));
        }
    };

    if (pick(0, 2) != 0)
        other(pick(1, 200000));
    if (pick(0, 3) == 0)
        decoy();
    const std::size_t count = pick(0, 3);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t n = pick(1, 40);
        const auto seed = static_cast<std::uint32_t>(rng());
        const bytes h = pick(0, 1) == 0 ? test::make_header(seed) : test::random_header(seed, static_cast<std::uint32_t>(rng()));
        bytes image = test::make_image(h, test::random_bytes(n * test::block_bytes, static_cast<std::uint32_t>(rng())));
        // Now and then other data right after the image's records, whole
        // records of it, too many for a damaged end; its last record then
        // sound. (One record before other data is too few to find.)
        const std::size_t other_records = pick(0, 4) == 0 && n >= 2 ? pick(rom::search::other_data_run + 1, 30) : 0;
        if (n >= 5) {
            for (std::size_t d = pick(0, 3); d > 0; --d) {
                const std::size_t k = pick(3, other_records > 0 ? n - 2 : n - 1);
                image[header + k * record + pick(0, record - 1)] ^= static_cast<std::uint8_t>(1U << pick(0, 7));
            }
        }
        c.images.push_back({chip.size(), n + other_records, follows::nothing, 0, other_records > 0 ? n : 0});
        add(image);
        add(test::random_bytes(other_records * record, static_cast<std::uint32_t>(rng())));
        const bool last = i + 1 == count;
        // What follows: the next image directly, erased flash (then other
        // bytes, the next image or the end), or the end.
        const std::size_t choice = pick(last ? 1 : 0, 3);
        if (choice == 0 && n >= 2) {
            c.images.back().after = follows::next_image;
            continue;
        }
        if (last && choice == 3)
            continue;
        // At least two records of erased flash: after one alone, a lone
        // record is taken for the image's own.
        const std::size_t pad = 2 * record + pick(0, 20 * record);
        const std::size_t before = chip.size();
        add(bytes(pad, blank));
        c.images.back().after = follows::erased;
        if (last ? pick(0, 1) == 0 : choice == 2) {
            other(pick(1, 100000));
            if (pick(0, 3) == 0)
                decoy();
            if (last)
                c.images.back().after = follows::other;
        }
        if (last)
            c.images.back().after_bytes = chip.size() - before;
        else if (c.images.back().after == follows::erased)
            c.images.back().after_bytes = chip.size() - before;
    }
    // Bytes after the last image up to the next, as found.
    for (std::size_t i = 0; i + 1 < c.images.size(); ++i) {
        auto& p = c.images[i];
        p.after_bytes = c.images[i + 1].offset - (p.offset + header + p.records * record);
        if (p.after_bytes > 0) {
            const bool all_blank = std::all_of(chip.begin() + static_cast<std::ptrdiff_t>(c.images[i + 1].offset - p.after_bytes),
                                               chip.begin() + static_cast<std::ptrdiff_t>(c.images[i + 1].offset),
                                               [&](std::uint8_t b) { return b == blank; });
            p.after = all_blank ? follows::erased : follows::other;
        }
    }
    return c;
}

// Whether some record on an image's grid after its erased flash, before the
// next image or the end, is consistent by chance and no erased flash: the
// image would then rightly reach on to it, which these trials leave out.
bool chance_record(const chip_case& c, std::size_t i)
{
    const planted& p = c.images[i];
    const std::size_t stop = i + 1 < c.images.size() ? c.images[i + 1].offset : c.chip.size();
    std::uint32_t state = seed_of(c.chip, p.offset);
    for (std::size_t k = 0; k <= p.records; ++k)
        for (std::size_t j = 0; j < test::block_bytes; ++j)
            state = test::reference_step(state);
    for (std::size_t k = p.records + 1; p.offset + header + (k + 1) * record <= stop; ++k) {
        const std::size_t start = p.offset + header + k * record;
        const auto from = c.chip.begin() + static_cast<std::ptrdiff_t>(start);
        const bool blank = std::all_of(from, from + record, [&](std::uint8_t b) { return b == *from; }) && (*from == 0 || *from == 0xFF);
        if (consistent(c.chip, start, state) && !blank)
            return true;
    }
    return false;
}

// The images the search finds in `chip`.
std::vector<rom::search::found_image> images_in(const bytes& chip)
{
    std::FILE* f = test::reading(chip);
    std::vector<rom::search::found_image> found;
    EXPECT_TRUE(rom::search::find_images(f, found));
    std::fclose(f);
    return found;
}

// rominfo judges an image the search follows to its end on the way, going
// back where the image proves to end before erased flash. The judgement
// must be the one of the image's bytes read again, cut out of the chip.
void expect_judged_as_read_again(const bytes& chip)
{
    std::FILE* f = test::reading(chip);
    rom::info::image_report watched;
    rom::info::image_judge judge{watched};
    rom::search::image_place place;
    ASSERT_TRUE(rom::search::locate_image(f, place, {}, &judge));
    std::fclose(f);
    if (!place.watched)
        return;
    judge.finish();
    ASSERT_TRUE(place.measured);
    const bytes image(chip.begin() + static_cast<std::ptrdiff_t>(place.offset),
                      chip.begin() + static_cast<std::ptrdiff_t>(place.offset + place.image.size()));
    f = test::reading(image);
    rom::info::image_report again;
    ASSERT_TRUE(rom::info::inspect_image(f, again));
    std::fclose(f);
    EXPECT_EQ(watched.records, again.records);
    EXPECT_EQ(watched.trailing_bytes, again.trailing_bytes);
    EXPECT_EQ(watched.header_text, again.header_text);
    EXPECT_EQ(watched.seed, again.seed);
    EXPECT_EQ(watched.consistent_records, again.consistent_records);
    EXPECT_EQ(watched.sound_records, again.sound_records);
    EXPECT_EQ(watched.erased_records, again.erased_records);
    EXPECT_EQ(watched.faults, again.faults);
    EXPECT_EQ(watched.damaged, again.damaged);
    EXPECT_EQ(watched.decoder_result, again.decoder_result);
    EXPECT_EQ(watched.decoder_block, again.decoder_block);
    ASSERT_EQ(watched.changes.size(), again.changes.size());
    for (std::size_t i = 0; i < watched.changes.size(); ++i) {
        EXPECT_EQ(watched.changes[i].record, again.changes[i].record);
        EXPECT_EQ(watched.changes[i].error, again.changes[i].error);
    }
}

// romrepair reads an image found inside a chip read as the search follows
// it: the bytes it is given, in batches of any size, must be the image's
// to where the search has it end, and the image the one the search finds.
void expect_streamed_as_found(const bytes& chip, std::size_t batch)
{
    std::FILE* f = test::reading(chip);
    rom::search::image_place place;
    ASSERT_TRUE(rom::search::locate_image(f, place, {}, nullptr, false));
    if (place.how != rom::search::image_place::inside) {
        std::fclose(f);
        return;
    }
    EXPECT_FALSE(place.measured);
    rom::search::image_stream stream(f);
    bytes got;
    std::vector<std::uint8_t> into(batch);
    for (;;) {
        const rom::cli::batch_read read = stream.read(into);
        ASSERT_FALSE(read.failed);
        got.insert(got.end(), into.begin(), into.begin() + static_cast<std::ptrdiff_t>(read.got));
        if (read.got < batch)
            break;
    }
    rom::search::found_image streamed;
    ASSERT_TRUE(stream.followed(streamed));
    std::fclose(f);

    f = test::reading(chip);
    std::vector<rom::search::found_image> found;
    ASSERT_TRUE(rom::search::find_images(f, found));
    std::fclose(f);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(place.offset, found[0].offset);
    EXPECT_EQ(streamed.records, found[0].records);
    EXPECT_EQ(streamed.cut, found[0].cut);
    EXPECT_EQ(streamed.after, found[0].after);
    EXPECT_EQ(streamed.after_bytes, found[0].after_bytes);
    EXPECT_EQ(streamed.likely_records, found[0].likely_records);
    ASSERT_EQ(got.size(), found[0].size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), chip.begin() + static_cast<std::ptrdiff_t>(found[0].offset)));
}

TEST(ImageSearch, FindsEveryImageAtRandomOffsetsAndNothingElse)
{
    std::size_t trials = 0, images = 0, left_out = 0;
    for (std::uint32_t trial = 1; trials < 300; ++trial) {
        const chip_case c = make_chip(trial);
        bool chance = false;
        for (std::size_t i = 0; i < c.images.size(); ++i)
            chance = chance || chance_record(c, i);
        if (chance) {
            ++left_out;
            continue;
        }
        ++trials;
        std::FILE* f = test::reading(c.chip);
        std::vector<rom::search::found_image> found;
        ASSERT_TRUE(rom::search::find_images(f, found));
        std::fclose(f);
        ASSERT_EQ(found.size(), c.images.size()) << "trial " << trial;
        for (std::size_t i = 0; i < found.size(); ++i) {
            const planted& p = c.images[i];
            SCOPED_TRACE("trial " + std::to_string(trial) + ", image " + std::to_string(i));
            EXPECT_EQ(found[i].offset, p.offset);
            EXPECT_EQ(found[i].records, p.records);
            EXPECT_EQ(found[i].seed, seed_of(c.chip, p.offset));
            EXPECT_EQ(found[i].after, p.after);
            EXPECT_EQ(found[i].after_bytes, p.after_bytes);
            EXPECT_EQ(found[i].likely_records, p.likely);
        }
        images += found.size();
        expect_judged_as_read_again(c.chip);
        expect_streamed_as_found(c.chip, trial % 2 == 0 ? test::record_bytes * 32 : 1 + trial % 9000);

        // Where rominfo and romrepair take the image.
        f = test::reading(c.chip);
        rom::search::image_place place;
        ASSERT_TRUE(rom::search::locate_image(f, place));
        ASSERT_TRUE(rom::search::measure_start(f, place));
        std::fclose(f);
        const bool magic_first = c.chip.size() >= 4 && std::equal(c.chip.begin(), c.chip.begin() + 4, "KOLV");
        if (c.chip.empty()) {
            // Nothing to search: the null device here, an empty file elsewhere.
            EXPECT_TRUE(place.how == rom::search::image_place::not_searched || place.how == rom::search::image_place::none_found);
        } else if (c.images.empty() && !magic_first) {
            EXPECT_EQ(place.how, rom::search::image_place::none_found) << "trial " << trial;
        } else if (magic_first) {
            // A header at byte 0 is taken there, and an image there ends
            // where one found inside would: at the next image, at erased
            // flash after its last sound record, or at the end.
            EXPECT_EQ(place.how, rom::search::image_place::at_start) << "trial " << trial;
            if (!c.images.empty() && c.images[0].offset == 0) {
                EXPECT_TRUE(place.measured) << "trial " << trial;
                EXPECT_EQ(place.image.records, c.images[0].records) << "trial " << trial;
                EXPECT_EQ(place.image.after, c.images[0].after) << "trial " << trial;
                EXPECT_EQ(place.image.likely_records, c.images[0].likely) << "trial " << trial;
            }
        } else {
            EXPECT_EQ(place.how, rom::search::image_place::inside) << "trial " << trial;
            EXPECT_EQ(place.offset, c.images[0].offset);
            EXPECT_EQ(place.image.size(), header + c.images[0].records * record);
            EXPECT_EQ(place.image.likely_records, c.images[0].likely);
            EXPECT_EQ(place.images, c.images.size());
        }
    }
    EXPECT_GT(images, 300U);
    EXPECT_LT(left_out, 10U);
}

// Chips at the edges of the search and of the rule for an image's end,
// each with the one image it holds.
TEST(ImageSearch, EdgesOfTheSearchAndOfTheImagesEnd)
{
    constexpr std::size_t window = rom::search::search_chunk;  // what the search reads at once
    const bytes image = test::make_image(test::make_header(7), test::random_bytes(12 * test::block_bytes, 8));
    const auto at = [&](std::size_t k) { return header + k * record; };
    const auto before = [](std::size_t n) { return test::random_bytes(n, 99); };
    const bytes erased_page(record, 0xFF);
    // Records 0 and 1 of the image hit by one bad page of random bytes.
    bytes bad_start = image;
    const bytes page = test::random_bytes(4096, 3);
    std::copy(page.begin(), page.end(), bad_start.begin() + static_cast<std::ptrdiff_t>(at(0) + 2000));
    // Record 10 of 12 read as erased flash, the image ending the read.
    bytes erased_10 = image;
    std::fill_n(erased_10.begin() + static_cast<std::ptrdiff_t>(at(10)), record, std::uint8_t{0xFF});
    struct edge {
        const char* name;
        bytes chip;
        std::size_t offset, records, cut;
        follows after;
        std::size_t likely = 0;
    };
    std::vector<edge> edges = {
        {"an image at exactly the window's edge", test::concat({before(window), image}), window, 12, 0, follows::nothing},
        {"a \"KOLV\" across the window's edge", test::concat({before(window - 2), image}), window - 2, 12, 0, follows::nothing},
        {"an image at exactly 0x100000", test::concat({before(0x100000), image}), 0x100000, 12, 0, follows::nothing},
        {"a \"KOLV\" across 0x100000", test::concat({before(0x100000 - 2), image}), 0x100000 - 2, 12, 0, follows::nothing},
        {"records 0 and 1 damaged by one page", test::concat({before(70000), bad_start, erased_page, erased_page}), 70000, 12, 0,
         follows::erased},
        {"the second-to-last record erased, the read ending with the image", test::concat({before(5000), erased_10}), 5000, 12,
         0, follows::nothing},
        {"less than a record of erased flash, then the end", test::concat({before(5000), image, bytes(1000, 0xFF)}), 5000, 12, 0,
         follows::erased},
        {"at byte 0, then another image", test::concat({image, image}), 0, 12, 0, follows::next_image},
        {"at byte 0, then erased flash and less than a record of it", test::concat({image, bytes(3 * record + 3844, 0xFF)}), 0,
         12, 0, follows::erased},
        {"at byte 0, then 16 records of other data and erased flash",
         test::concat({image, test::random_bytes(16 * record, 5), bytes(2 * record, 0xFF)}), 0, 28, 0, follows::erased, 12},
    };
    // A read cut 1 to 4 bytes into record 12: bytes a bit off erased flash
    // are never taken for it.
    for (std::size_t n = 1; n <= 4; ++n)
        edges.push_back({"cut a few bytes into a record", test::concat({before(5000), image, bytes(n, 0x7F)}), 5000, 12, n,
                         follows::nothing});
    for (const edge& e : edges) {
        SCOPED_TRACE(e.name);
        std::FILE* f = test::reading(e.chip);
        std::vector<rom::search::found_image> found;
        ASSERT_TRUE(rom::search::find_images(f, found));
        std::fclose(f);
        ASSERT_EQ(found.size(), e.after == follows::next_image ? 2U : 1U);
        EXPECT_EQ(found[0].offset, e.offset);
        EXPECT_EQ(found[0].records, e.records);
        EXPECT_EQ(found[0].cut, e.cut);
        EXPECT_EQ(found[0].after, e.after);
        EXPECT_EQ(found[0].likely_records, e.likely);

        f = test::reading(e.chip);
        rom::search::image_place place;
        ASSERT_TRUE(rom::search::locate_image(f, place));
        ASSERT_TRUE(rom::search::measure_start(f, place));
        std::fclose(f);
        EXPECT_EQ(place.offset, e.offset);
        EXPECT_TRUE(place.measured);
        EXPECT_EQ(place.image.size(), found[0].size());
        expect_judged_as_read_again(e.chip);
        expect_streamed_as_found(e.chip, record * 32);
    }
}

// The next image's magic at the end of what would be a record of erased
// flash, or across its end: a record that reads blank holds no magic, but
// one that only looks erased may ("KOLV" is 16 bits off 0xFF).
TEST(ImageSearch, TheNextImageRightAfterErasedFlashInsideARecord)
{
    const bytes first = test::make_image(test::make_header(21), test::random_bytes(6 * test::block_bytes, 22));
    const bytes second = test::make_image(test::make_header(23), test::random_bytes(5 * test::block_bytes, 24));
    for (const std::size_t short_by : {1, 3, 4, 5, 100}) {
        SCOPED_TRACE("the magic " + std::to_string(short_by) + " bytes before a record's end");
        const std::size_t gap = 2 * record + record - short_by;
        const bytes chip = test::concat({first, bytes(gap, 0xFF), second});
        const std::vector<rom::search::found_image> found = images_in(chip);
        ASSERT_EQ(found.size(), 2U);
        EXPECT_EQ(found[0].records, 6U);
        EXPECT_EQ(found[0].after, follows::erased);
        EXPECT_EQ(found[0].after_bytes, gap);
        EXPECT_EQ(found[1].offset, first.size() + gap);
        EXPECT_EQ(found[1].records, 5U);
        expect_judged_as_read_again(chip);
    }
}

// An image whose records go on after a run of erased flash longer than
// what the search keeps while it follows them: the reader is given the
// run's bytes again, read a second time, and the judge sees every record
// of the run as it was, 0xFF, 0x00, or a mix of both and of flipped bits.
TEST(ImageSearch, AnImageGoingOnAfterALongErasedRunIsReadWhole)
{
    bytes image = test::make_image(test::make_header(11), test::random_bytes(120 * test::block_bytes, 12));
    for (const std::size_t first : {3, 40}) {
        for (const char* run : {"ones", "ones then zeros", "mixed"}) {
            bytes erased_run = image;
            for (std::size_t k = 0; k < 60; ++k) {
                const std::string kind = run;
                const std::uint8_t fill = kind == "ones" || (kind == "ones then zeros" && k < 30) || (kind == "mixed" && k % 3 != 1)
                                              ? 0xFF
                                              : 0x00;
                const auto at = static_cast<std::ptrdiff_t>(header + (first + k) * record);
                std::fill_n(erased_run.begin() + at, record, fill);
                if (kind == "mixed" && k % 7 == 3)
                    erased_run[static_cast<std::size_t>(at) + k * 13] ^= 0x10;  // erased, not blank
            }
            const bytes chip = test::concat({test::random_bytes(3000, 13), erased_run, bytes(5 * record, 0xFF)});
            SCOPED_TRACE(std::string("erased from record ") + std::to_string(first) + ", " + run);
            const std::vector<rom::search::found_image> found = images_in(chip);
            ASSERT_EQ(found.size(), 1U);
            EXPECT_EQ(found[0].records, 120U);
            expect_judged_as_read_again(chip);
            for (const std::size_t batch : {record * 32, std::size_t{256}, std::size_t{5000}}) {
                SCOPED_TRACE("read " + std::to_string(batch) + " bytes at once");
                expect_streamed_as_found(chip, batch);
            }
        }
    }
}

// The damaged ends the dump simulator makes (bad pages, reads cut short,
// erased pages appended) are never taken for other data after the image,
// at byte 0 or inside a chip read.
TEST(ImageSearch, NoDamagedEndIsOtherData)
{
    using namespace test::sim;
    std::size_t dumps = 0;
    for (const scenario& s : scenarios()) {
        if (s.kind != trouble::bad_page_one && s.kind != trouble::bad_page_every && s.kind != trouble::cut_short &&
            s.kind != trouble::erased_tails)
            continue;
        for (std::uint64_t n = 0; n < 60; ++n) {
            const trial t = simulate(s, trial_seed(s, n));
            for (const bytes& d : t.dumps) {
                for (const bytes& chip : {d, test::concat({test::random_bytes(8192, 1), d, bytes(2 * record, 0xFF)})}) {
                    std::FILE* f = test::reading(chip);
                    rom::search::image_place place;
                    ASSERT_TRUE(rom::search::locate_image(f, place));
                    ASSERT_TRUE(rom::search::measure_start(f, place));
                    std::fclose(f);
                    EXPECT_EQ(place.image.likely_records, 0U) << s.name << ", trial " << n << ": " << t.damage;
                    expect_judged_as_read_again(chip);
                    if (n % 4 == 0)
                        expect_streamed_as_found(chip, test::record_bytes * 32);
                    ++dumps;
                }
            }
        }
    }
    EXPECT_GT(dumps, 3000U);
}

}  // namespace
