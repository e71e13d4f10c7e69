// The byte scans against the plainest reference, a byte at a time: the
// pattern at every offset and near every edge of the 32- and 64-byte
// steps, one odd byte among bytes of one value, and records differing in
// a few bytes or too many to list, for the scan the processor runs and the
// portable one alike.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "scan/byte_scan.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::array<std::uint8_t, 4> pattern = {'K', 'O', 'L', 'V'};

const std::uint8_t* find_reference(const std::uint8_t* from, const std::uint8_t* to)
{
    for (const std::uint8_t* p = from; p + 4 <= to; ++p)
        if (p[0] == 'K' && p[1] == 'O' && p[2] == 'L' && p[3] == 'V')
            return p;
    return nullptr;
}

TEST(ByteScan, FindsThePatternWhereTheReferenceDoes)
{
    std::mt19937 rng(5);
    for (std::size_t size : {0, 3, 4, 5, 31, 32, 63, 64, 67, 68, 130, 300}) {
        for (std::size_t at = 0; at <= size; ++at) {
            bytes b(size);
            for (auto& x : b)  // few bytes, so that near misses ("KOL", "OLV") abound
                x = "KOLVX"[rng() % 5];
            if (at + 4 <= size)
                std::copy(pattern.begin(), pattern.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
            for (std::size_t from = 0; from <= std::min<std::size_t>(size, 5); ++from) {
                const std::uint8_t* first = b.data() + from;
                const std::uint8_t* last = b.data() + size;
                SCOPED_TRACE("size " + std::to_string(size) + ", pattern at " + std::to_string(at) + ", from " + std::to_string(from));
                EXPECT_EQ(rom::scan::find4(first, last, pattern), find_reference(first, last));
                EXPECT_EQ(rom::scan::find4_portable(first, last, pattern), find_reference(first, last));
            }
        }
    }
}

TEST(ByteScan, TellsBytesAllOfOneValueAsTheReferenceDoes)
{
    std::mt19937 rng(7);
    for (const std::uint8_t value : {std::uint8_t{0xFF}, std::uint8_t{0x00}, std::uint8_t{'K'}}) {
        for (std::size_t size : {0, 1, 31, 32, 127, 128, 129, 255, 256, 300, 4098}) {
            // The odd byte at every place near the edges of the 32- and
            // 128-byte steps, and nowhere.
            for (std::size_t at = 0; at <= size; at = at < 300 ? at + 1 : at + 97) {
                bytes b(size + 1, value);  // one byte past the end, not looked at
                b[size] = static_cast<std::uint8_t>(value ^ 1);
                if (at < size)
                    b[at] = static_cast<std::uint8_t>(value ^ (1U << (rng() % 8)));
                const bool expected = at >= size;
                SCOPED_TRACE("size " + std::to_string(size) + ", odd byte at " + std::to_string(at));
                EXPECT_EQ(rom::scan::all_equal(b.data(), size, value), expected);
                EXPECT_EQ(rom::scan::all_equal_portable(b.data(), size, value), expected);
            }
        }
    }
}

TEST(ByteScan, ListsTheBytesWhereTwoRecordsDiffer)
{
    std::mt19937 rng(6);
    for (std::size_t trial = 0; trial < 2000; ++trial) {
        const std::size_t n = trial < 100 ? trial : 4098;
        bytes a(n), b;
        for (auto& x : a)
            x = static_cast<std::uint8_t>(rng());
        b = a;
        const std::size_t changes = trial % 7 == 0 ? 600 : rng() % 12;
        for (std::size_t i = 0; i < changes && n > 0; ++i)
            b[rng() % n] ^= static_cast<std::uint8_t>(1U << (rng() % 8));
        std::vector<std::uint16_t> expected;
        for (std::size_t p = 0; p < n; ++p)
            if (a[p] != b[p])
                expected.push_back(static_cast<std::uint16_t>(p));
        for (const std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{512}}) {
            for (const bool portable : {false, true}) {
                std::vector<std::uint16_t> at(room + 1, 0xFFFF);
                const std::size_t got = portable ? rom::scan::differing_bytes_portable(a.data(), b.data(), n, at.data(), room)
                                                 : rom::scan::differing_bytes(a.data(), b.data(), n, at.data(), room);
                SCOPED_TRACE("trial " + std::to_string(trial) + ", room " + std::to_string(room) + (portable ? ", portable" : ""));
                if (expected.size() > room) {
                    EXPECT_EQ(got, room + 1);
                } else {
                    ASSERT_EQ(got, expected.size());
                }
                for (std::size_t i = 0; i < std::min(got, room); ++i)
                    EXPECT_EQ(at[i], expected[i]);
                EXPECT_EQ(at[room], 0xFFFF);  // nothing written past the room
            }
        }
    }
}

}  // namespace
