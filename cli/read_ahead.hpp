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
#include <vector>

namespace rom::cli {

// What reading one part of a batch gave.
enum class part_read {
    more,    // the part goes on in the next batch
    ended,   // the part ended in this batch: it has none in the next
    failed,  // reading failed: no batch follows this one
};

// Batches read ahead, each into one of the caller's `slots` slots. A batch
// has `parts` parts, each read apart from the others (a file each), in
// order from one batch to the next: `fill(slot, part)` reads that part of
// the next batch it has into `slot`. The reading thread reads ahead; the
// caller, waiting for a batch, reads the parts of it that the reading
// thread has not begun, so that the two share the reading however long
// the caller takes over each batch. With one slot, or where no thread can
// be started, the caller reads every part when it asks for the batch.
class read_ahead {
public:
    read_ahead(std::size_t slots, std::size_t parts, std::function<part_read(std::size_t, std::size_t)> fill);
    ~read_ahead();
    read_ahead(const read_ahead&) = delete;
    read_ahead& operator=(const read_ahead&) = delete;

    // The slot of the next batch, once every part of it that is wanted is
    // read: parts that ended before it are not, nor, in the batch where a
    // read failed, the parts after the one that failed. The slot handed
    // out before is the reader's again. Nothing after the last batch.
    std::optional<std::size_t> next();

private:
    static constexpr std::uint64_t none = UINT64_MAX;

    void run();
    // Under the lock: a part of batch `batch` that may be read now, or none
    // (`parts_`); where `batch` is none, one of the earliest batch that has one.
    std::size_t claimable(std::uint64_t batch) const;
    // No part is left that will ever be read.
    bool exhausted() const;
    bool complete(std::uint64_t batch) const;
    bool last(std::uint64_t batch) const;
    void read_part(std::unique_lock<std::mutex>& hold, std::size_t part);
    template <class Ready>
    void wait_until(std::unique_lock<std::mutex>& hold, Ready ready, bool& asleep);

    std::function<part_read(std::size_t, std::size_t)> fill_;
    std::size_t slots_;
    std::size_t parts_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::atomic<std::uint64_t> changes_{0};  // what the spinning side watches
    std::vector<std::uint64_t> next_;        // of each part, the batch it reads next; none once it has ended
    std::vector<bool> busy_;                 // the part is being read
    std::uint64_t failed_ = none;            // the batch where a read failed
    std::size_t failed_part_ = 0;
    std::uint64_t last_end_ = 0;             // the last batch where a part ended
    std::uint64_t taken_ = 0;                // batches handed out
    std::uint64_t released_ = 0;             // batches whose slot is free again
    bool stop_ = false;                      // the caller is done
    bool caller_asleep_ = false;
    bool reader_asleep_ = false;
    std::thread reader_;
};

}  // namespace rom::cli
