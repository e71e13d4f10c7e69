// Reading on a thread of its own while the caller works through what was
// read before: a file in the page cache costs a copy per byte, which one
// core does while the other judges the bytes copied before.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace rom::cli {

// Batches read ahead, each into one of the caller's `slots` slots:
// `fill(slot)` reads the next batch into that slot's buffers and says
// whether another follows (false at the end and where a read failed). It
// runs on the reading thread, alone in touching the streams it reads, while
// the caller handles the slot handed out before. With one slot, or where
// no thread can be started, each batch is read when it is asked for, on the
// caller's thread.
class read_ahead {
public:
    read_ahead(std::size_t slots, std::function<bool(std::size_t)> fill);
    ~read_ahead();
    read_ahead(const read_ahead&) = delete;
    read_ahead& operator=(const read_ahead&) = delete;

    // The slot of the next batch, once it is read; the slot handed out
    // before is the reader's again. Nothing after the last batch.
    std::optional<std::size_t> next();

private:
    void run();
    template <class Ready>
    void wait_until(Ready ready, std::atomic<bool>& asleep);
    void wake(const std::atomic<bool>& asleep);

    std::function<bool(std::size_t)> fill_;
    std::size_t slots_;
    std::atomic<std::uint64_t> filled_{0};    // batches read
    std::atomic<std::uint64_t> released_{0};  // batches whose slot is free again
    std::atomic<bool> last_{false};           // the batch read last was the last
    std::atomic<bool> stop_{false};           // the caller is done
    std::uint64_t taken_ = 0;                 // batches handed out
    // Either side sleeps, where the other takes longer than a short spin.
    std::mutex lock_;
    std::condition_variable changed_;
    std::atomic<bool> caller_asleep_{false};
    std::atomic<bool> reader_asleep_{false};
    std::thread reader_;
};

}  // namespace rom::cli
