// The reader that reads batches on a thread of its own: every part of every
// batch in order, once, whichever thread reads it; the slot handed out
// never read into while the caller has it; the parts that end, a read that
// fails, and a caller that stops early.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "cli/read_ahead.hpp"

namespace {

using rom::cli::part_read;

// Parts that each hold `length[p]` batches; part `fails` fails at batch
// `fails_at` (none where fails is past the parts). Each slot holds, for
// each part, the batch read into it.
struct source {
    std::vector<long> length;
    std::size_t fails = SIZE_MAX;
    long fails_at = 0;
    std::vector<std::vector<std::atomic<long>>> slot;
    std::vector<std::atomic<long>> read;  // of each part, the batches read so far
    std::atomic<long> calls{0};

    source(std::size_t slots, std::vector<long> lengths) : length(std::move(lengths)), slot(slots), read(length.size())
    {
        for (auto& s : slot)
            s = std::vector<std::atomic<long>>(length.size());
    }
    part_read fill(std::size_t s, std::size_t p)
    {
        const long k = read[p]++;
        ++calls;
        slot.at(s)[p] = k;
        if (p == fails && k == fails_at)
            return part_read::failed;
        return k + 1 < length[p] ? part_read::more : part_read::ended;
    }
};

// Whether part `p` of batch `batch` is wanted: it has that batch, and no
// read failed before it.
bool wanted(const source& src, std::size_t p, long batch)
{
    return batch < src.length[p] && (src.fails == SIZE_MAX || batch < src.fails_at || (batch == src.fails_at && p <= src.fails));
}

// Takes every batch, checking each part of it that is wanted; returns the
// batches taken.
long take_all(rom::cli::read_ahead& ahead, source& src, std::size_t slots)
{
    long batch = 0;
    while (const std::optional<std::size_t> s = ahead.next()) {
        // The reader gets as far ahead as it may: what was handed out
        // holds its batch all the while.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
        do {
            for (std::size_t p = 0; p < src.length.size(); ++p) {
                if (wanted(src, p, batch)) {
                    EXPECT_EQ(src.slot[*s][p], batch) << "part " << p << " of batch " << batch;
                }
                EXPECT_LE(src.read[p], batch + static_cast<long>(slots)) << "read further ahead than its slots";
            }
            std::this_thread::yield();
        } while (std::chrono::steady_clock::now() < until);
        ++batch;
    }
    EXPECT_FALSE(ahead.next()) << "nothing after the last batch";
    return batch;
}

TEST(ReadAhead, HandsOutEveryBatchInOrderAndNeverOneInUse)
{
    const std::vector<std::vector<long>> lengths = {{1}, {5}, {40}, {40, 40, 40}, {3, 40, 1}, {1, 1}};
    for (std::size_t slots : {1, 2, 3, 16}) {
        for (const auto& length : lengths) {
            SCOPED_TRACE(std::to_string(slots) + " slots, " + std::to_string(length.size()) + " parts, the first of " +
                         std::to_string(length[0]) + " batches");
            source src(slots, length);
            long taken = 0;
            {
                rom::cli::read_ahead ahead(slots, length.size(), [&](std::size_t s, std::size_t p) { return src.fill(s, p); });
                taken = take_all(ahead, src, slots);
            }
            long most = 0, all = 0;
            for (std::size_t p = 0; p < length.size(); ++p) {
                most = std::max(most, length[p]);
                all += length[p];
                EXPECT_EQ(src.read[p], length[p]) << "part " << p << " read once to its end";
            }
            EXPECT_EQ(taken, most);
            EXPECT_EQ(src.calls, all);
        }
    }
}

TEST(ReadAhead, StopsAfterTheBatchWhereAReadFails)
{
    for (std::size_t slots : {1, 4}) {
        SCOPED_TRACE(std::to_string(slots) + " slots");
        // Part 1 of 3 fails at batch 5 of 100: batch 5 is the last; the parts
        // before it are read in it; none is read past it.
        source src(slots, {100, 100, 100});
        src.fails = 1;
        src.fails_at = 5;
        long taken = 0;
        {
            rom::cli::read_ahead ahead(slots, 3, [&](std::size_t s, std::size_t p) { return src.fill(s, p); });
            taken = take_all(ahead, src, slots);
        }
        EXPECT_EQ(taken, 6);
        EXPECT_EQ(src.read[0], 6);
        EXPECT_EQ(src.read[1], 6);
        EXPECT_LE(src.read[2], 6);
        if (slots == 1) {
            EXPECT_EQ(src.read[2], 5) << "read on one thread: nothing after the part that failed";
        }
    }
}

TEST(ReadAhead, ACallerDoneEarlyStopsTheReader)
{
    for (std::size_t slots : {1, 4}) {
        source src(slots, {1000000, 1000000});
        {
            rom::cli::read_ahead ahead(slots, 2, [&](std::size_t s, std::size_t p) { return src.fill(s, p); });
            ASSERT_TRUE(ahead.next());
            ASSERT_TRUE(ahead.next());
        }
        EXPECT_LE(src.read[0], static_cast<long>(1 + slots));
        EXPECT_LE(src.read[1], static_cast<long>(1 + slots));
    }
}

}  // namespace
