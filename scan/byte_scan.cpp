/*
 * Finds a four-byte pattern, checks that bytes all hold one value, and lists the offsets where two
 * buffers differ. Each public entry point picks its 32-byte AVX2 form when has_avx2, read once
 * during static initialisation, is true, and the portable form otherwise. Each AVX2 form covers
 * the bulk in wide steps and hands the short remainder to a byte- or word-at-a-time routine, so
 * both paths give the same answer. Offsets are stored as uint16_t, and the count stops at room + 1
 * once room is used up.
 */
#include "byte_scan.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ROM_SCAN_AVX2 1
#endif

namespace rom::scan {

// memchr searches only the places where a whole pattern still fits: for 10 bytes that is offsets 0
// to 6, since a match at 6 ends at 9. After a false start on the first byte, the search resumes
// one byte further on.
const std::uint8_t* find4_portable(const std::uint8_t* from, const std::uint8_t* to, const std::array<std::uint8_t, 4>& pattern)
{
    while (to - from >= static_cast<std::ptrdiff_t>(pattern.size())) {
        const auto* first = static_cast<const std::uint8_t*>(
            std::memchr(from, pattern[0], static_cast<std::size_t>(to - from) - (pattern.size() - 1)));
        if (first == nullptr)
            return nullptr;
        if (std::equal(pattern.begin(), pattern.end(), first))
            return first;
        from = first + 1;
    }
    return nullptr;
}

namespace {

// Appends to the count entries already stored in at. If a difference turns up when at is full, it
// returns room + 1 and writes nothing, so no more than room entries are ever stored.
std::size_t differing_bytewise(const std::uint8_t* a, const std::uint8_t* b, std::size_t from, std::size_t n, std::uint16_t* at,
                               std::size_t room, std::size_t count)
{
    for (std::size_t p = from; p < n; ++p)
        if (a[p] != b[p]) {
            if (count == room)
                return room + 1;
            at[count++] = static_cast<std::uint16_t>(p);
        }
    return count;
}

#ifdef ROM_SCAN_AVX2
// Asked once, before main: the processor's features are read first, as a
// constructor that may run after this one would not have yet.
bool avx2_there()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

// Set during static initialisation, so every later call to the public functions reads a value that
// is already fixed.
const bool has_avx2 = avx2_there();

__attribute__((target("avx2"))) __m256i load32(const std::uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The first and the last byte looked for together, 64 places at a time:
// both are there at one place of 65536 of random data, so the other two
// are rarely looked at. The first byte alone is in one 32 bytes in eight.
__attribute__((target("avx2"))) const std::uint8_t* find4_avx2(const std::uint8_t* from, const std::uint8_t* to,
                                                               const std::array<std::uint8_t, 4>& pattern)
{
    constexpr std::ptrdiff_t lanes = 32;
    constexpr std::ptrdiff_t last = 3;  // the last byte's place in the pattern
    const __m256i p0 = _mm256_set1_epi8(static_cast<char>(pattern[0]));
    const __m256i p3 = _mm256_set1_epi8(static_cast<char>(pattern[last]));
    // A step reads through from + 32 + 3 + 31, so it needs 67 bytes. With exactly 67 bytes one
    // step runs, and whatever is left falls through to the portable search.
    for (; to - from >= 2 * lanes + last; from += 2 * lanes) {
        const __m256i low = _mm256_and_si256(_mm256_cmpeq_epi8(load32(from), p0), _mm256_cmpeq_epi8(load32(from + last), p3));
        const __m256i high =
            _mm256_and_si256(_mm256_cmpeq_epi8(load32(from + lanes), p0), _mm256_cmpeq_epi8(load32(from + lanes + last), p3));
        const __m256i either = _mm256_or_si256(low, high);
        if (_mm256_testz_si256(either, either))
            continue;
        // Bit i means pattern[0] is at from + i and pattern[3] is at from + i + 3. The low half
        // supplies bits 0 to 31 and the high half bits 32 to 63. Taking the lowest bit first
        // returns the earliest match.
        auto places = static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(low))) |
                      static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << lanes;
        for (; places != 0; places &= places - 1) {
            const std::uint8_t* p = from + std::countr_zero(places);
            // The loop condition already keeps p + 3 inside [from, to), so only the two middle
            // bytes remain to be checked.
            if (p[1] == pattern[1] && p[2] == pattern[2])
                return p;
        }
    }
    // Earlier steps held no match, so the portable search over the remaining bytes, fewer than 67,
    // finds the earliest one.
    return find4_portable(from, to, pattern);
}

// 128 bytes a step: the first step tells most bytes that are not all one
// value, and the later ones read at the speed of the cache.
__attribute__((target("avx2"))) bool all_equal_avx2(const std::uint8_t* from, std::size_t n, std::uint8_t value)
{
    constexpr std::size_t step = 128;
    const __m256i v = _mm256_set1_epi8(static_cast<char>(value));
    std::size_t p = 0;
    // Any tail shorter than 128 bytes is passed to the portable check at the end.
    for (; p + step <= n; p += step) {
        const __m256i a = _mm256_xor_si256(load32(from + p), v);
        const __m256i b = _mm256_xor_si256(load32(from + p + 32), v);
        const __m256i c = _mm256_xor_si256(load32(from + p + 64), v);
        const __m256i d = _mm256_xor_si256(load32(from + p + 96), v);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
        if (!_mm256_testz_si256(any, any))
            return false;
    }
    return all_equal_portable(from + p, n - p, value);
}

__attribute__((target("avx2"))) std::size_t differing_avx2(const std::uint8_t* a, const std::uint8_t* b, std::size_t n,
                                                           std::uint16_t* at, std::size_t room)
{
    constexpr std::size_t lanes = 32;
    std::size_t count = 0, p = 0;
    for (; p + lanes <= n; p += lanes) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + p));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + p));
        // A bit is set for each differing byte. Taking the lowest set bit first keeps the offsets
        // in ascending order.
        for (auto differ = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, y))); differ != 0;
             differ &= differ - 1) {
            if (count == room)
                return room + 1;
            at[count++] = static_cast<std::uint16_t>(p + static_cast<std::size_t>(std::countr_zero(differ)));
        }
    }
    // Fewer than 32 bytes remain, and they are appended after the count already found.
    return differing_bytewise(a, b, p, n, at, room, count);
}
#endif

}  // namespace

const std::uint8_t* find4(const std::uint8_t* from, const std::uint8_t* to, const std::array<std::uint8_t, 4>& pattern)
{
#ifdef ROM_SCAN_AVX2
    if (has_avx2)
        return find4_avx2(from, to, pattern);
#endif
    return find4_portable(from, to, pattern);
}

bool all_equal(const std::uint8_t* from, std::size_t n, std::uint8_t value)
{
#ifdef ROM_SCAN_AVX2
    if (has_avx2)
        return all_equal_avx2(from, n, value);
#endif
    return all_equal_portable(from, n, value);
}

bool all_equal_portable(const std::uint8_t* from, std::size_t n, std::uint8_t value)
{
    return std::all_of(from, from + n, [value](std::uint8_t b) { return b == value; });
}

std::size_t differing_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, std::uint16_t* at, std::size_t room)
{
#ifdef ROM_SCAN_AVX2
    if (has_avx2)
        return differing_avx2(a, b, n, at, room);
#endif
    return differing_bytes_portable(a, b, n, at, room);
}

std::size_t differing_bytes_portable(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, std::uint16_t* at, std::size_t room)
{
    // A word at a time where they agree, as they mostly do.
    std::size_t count = 0, p = 0;
    for (; p + 8 <= n; p += 8) {
        std::uint64_t x = 0, y = 0;
        // memcpy reads the words without any alignment requirement. Only a word that differs is
        // walked byte by byte.
        std::memcpy(&x, a + p, 8);
        std::memcpy(&y, b + p, 8);
        if (x != y)
            count = differing_bytewise(a, b, p, p + 8, at, room, count);
        // A count above room means differing_bytewise hit the cap and returned room + 1, so the
        // scan stops there.
        if (count > room)
            return count;
    }
    return differing_bytewise(a, b, p, n, at, room, count);
}

}  // namespace rom::scan
