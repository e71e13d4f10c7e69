// The reader that reads batches on a thread of its own: every batch in
// order, once; the slot handed out never written while the caller has it;
// a reader that stops at a failure, and a caller that stops early.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "cli/read_ahead.hpp"

namespace {

struct batches {
    std::size_t total;
    std::vector<std::atomic<long>> slot;
    std::atomic<long> calls{0};

    batches(std::size_t slots, std::size_t n) : total(n), slot(slots) {}
    bool fill(std::size_t s)
    {
        const long k = calls++;
        slot.at(s) = k;
        return static_cast<std::size_t>(k) + 1 < total;
    }
};

TEST(ReadAhead, HandsOutEveryBatchInOrderAndNeverOneInUse)
{
    for (std::size_t slots : {1, 2, 3, 16}) {
        for (std::size_t total : {1, 2, 5, 200}) {
            SCOPED_TRACE(std::to_string(slots) + " slots, " + std::to_string(total) + " batches");
            batches b(slots, total);
            std::vector<long> seen;
            {
                rom::cli::read_ahead ahead(slots, [&](std::size_t s) { return b.fill(s); });
                while (const std::optional<std::size_t> s = ahead.next()) {
                    const long k = b.slot[*s];
                    seen.push_back(k);
                    // Give the reader time to get as far ahead as it may:
                    // the slot handed out still holds its batch.
                    const long may = static_cast<long>(std::min(total, seen.size() - 1 + slots));
                    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
                    while (b.calls < may && std::chrono::steady_clock::now() < until)
                        std::this_thread::yield();
                    if (slots > 1 && total > 1)
                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                    EXPECT_EQ(b.slot[*s], k) << "a slot in use was read into";
                    EXPECT_LE(b.calls, may) << "read further ahead than its slots";
                }
                EXPECT_FALSE(ahead.next()) << "nothing after the last batch";
            }
            std::vector<long> expected(total);
            for (std::size_t i = 0; i < total; ++i)
                expected[i] = static_cast<long>(i);
            EXPECT_EQ(seen, expected);
            EXPECT_EQ(b.calls, static_cast<long>(total));
        }
    }
}

TEST(ReadAhead, StopsAtAFailureAndWhenTheCallerStops)
{
    for (std::size_t slots : {1, 4}) {
        SCOPED_TRACE(std::to_string(slots) + " slots");
        // The fourth read fails: the reader says nothing follows it.
        batches failing(slots, 4);
        std::size_t handed = 0;
        {
            rom::cli::read_ahead ahead(slots, [&](std::size_t s) { return failing.fill(s); });
            while (ahead.next())
                ++handed;
        }
        EXPECT_EQ(handed, 4U);
        EXPECT_EQ(failing.calls, 4);

        // A caller done after two batches of many: the reader stops.
        batches many(slots, 1000000);
        {
            rom::cli::read_ahead ahead(slots, [&](std::size_t s) { return many.fill(s); });
            ASSERT_TRUE(ahead.next());
            ASSERT_TRUE(ahead.next());
        }
        EXPECT_LE(many.calls, static_cast<long>(2 + slots));
    }
}

}  // namespace
