// Writes the fuzz targets' starting inputs, made here from the format's rules:
//   make_corpus DIR   ->  DIR/decode, DIR/roundtrip, DIR/repack, DIR/scrambler, DIR/rominfo, DIR/romrepair, DIR/search
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "reference.hpp"

namespace {

void put(const std::filesystem::path& dir, const std::string& name, const test::bytes& data)
{
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const std::filesystem::path root = argv[1];
    const test::bytes one = test::random_bytes(test::block_bytes, 1);
    const test::bytes three = test::random_bytes(3 * test::block_bytes, 2);

    const auto decode = root / "decode";
    const test::bytes header = test::make_header(0x5A3C0000);
    const test::bytes image = test::make_image(header, three);
    put(decode, "header-only", header);
    put(decode, "one-record", test::make_image(test::make_header(0x00000001), one));
    put(decode, "three-records", image);
    put(decode, "zero-seed", test::make_image(test::make_header(0), one));
    put(decode, "cut-mid-block", test::bytes(image.begin(), image.begin() + 5000));
    put(decode, "cut-before-checksum", test::bytes(image.begin(), image.begin() + 256 + 4096 + 4098));
    test::bytes bad = image;
    bad[256 + 4098 + 17] ^= 0x40;
    put(decode, "bad-second-record", bad);

    const auto rominfo = root / "rominfo";  // the decoder's inputs, and damaged checksum bytes
    std::filesystem::create_directories(rominfo);
    for (const auto& entry : std::filesystem::directory_iterator(decode))
        std::filesystem::copy_file(entry.path(), rominfo / entry.path().filename(),
                                   std::filesystem::copy_options::overwrite_existing);
    test::bytes bad_checksum = image;
    bad_checksum[256 + 4098 + 4096] ^= 0x10;
    put(rominfo, "bad-checksum-bytes", bad_checksum);
    // Six records: two checksums side by side, a zeroed record, an erased tail.
    test::bytes six = test::make_image(header, test::random_bytes(6 * test::block_bytes, 5));
    six[256 + 4096] ^= 0x01;
    six[256 + 4098 + 4097] ^= 0x01;
    std::fill_n(six.begin() + 256 + 3 * 4098, 4098, 0x00);
    std::fill_n(six.begin() + 256 + 5 * 4098, 4098, 0xFF);
    put(rominfo, "six-records", six);

    // romrepair: a count of dumps, for each further dump three changed bytes
    // (offset high, offset low, XOR) and a cut, then the first dump.
    const auto romrepair = root / "romrepair";
    const test::bytes three_dumps = {2, 0, 20, 0x01, 2, 0, 0x80, 0, 0, 0, 0,
                                     0, 200, 0x04, 1, 10, 0x10, 0, 0, 0, 0};
    put(romrepair, "three-dumps", test::concat({three_dumps, image}));
    put(romrepair, "three-dumps-damaged", test::concat({three_dumps, bad}));
    put(romrepair, "one-dump-bad-checksum", test::concat({{0}, bad_checksum}));
    put(romrepair, "two-dumps-cut", test::concat({{1, 0, 50, 0x20, 0, 0, 0, 0, 0, 0, 230}, image}));
    put(romrepair, "erased-tail", test::concat({{0}, image, test::bytes(4098, 0xFF)}));
    put(romrepair, "a-partial-read", test::concat({{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 170}, bad}));

    // search: chip reads with other bytes, images and erased flash.
    const auto search = root / "search";
    put(search, "image-inside", test::concat({test::random_bytes(301, 9), image, test::bytes(5000, 0xFF)}));
    put(search, "two-images", test::concat({image, test::bytes(4098, 0x00), image}));
    put(search, "decoy", test::concat({test::make_header(5), test::bytes(4200, 0xFF), image}));

    const auto roundtrip = root / "roundtrip";
    put(roundtrip, "empty", {});
    put(roundtrip, "one-block", one);
    put(roundtrip, "ff-blocks", test::bytes(2 * test::block_bytes, 0xFF));
    put(roundtrip, "with-tail", test::random_bytes(5000, 3));

    // Images under other tools' headers: seed bytes all zero, all ones, a
    // register settled from the start, one that shifts 31 times first.
    const auto repack = root / "repack";
    put(repack, "zero-seed", test::make_image(test::random_header(0, 6), one));
    put(repack, "ones-seed", test::make_image(test::random_header(0xFFFFFFFF, 7), three));
    put(repack, "settled-seed", test::make_image(test::random_header(0x80000001, 8), three));
    put(repack, "shifting-seed", test::make_image(test::random_header(0x80000000, 9), one));
    put(repack, "header-only", test::random_header(0x12345678, 10));
    put(repack, "damaged", bad);

    const auto scrambler = root / "scrambler";
    put(scrambler, "zero", {0, 0, 0, 0, 1, 0xAA});
    put(scrambler, "odd-top", {0x80, 0, 0, 1, 2, 1, 2, 3});
    put(scrambler, "long-shift", {0x40, 0, 0, 0, 3, 0xFF});
    put(scrambler, "random", test::random_bytes(64, 4));
    return 0;
}
