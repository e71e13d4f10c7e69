#include "read_ahead.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

namespace rom::cli {
namespace {

// How long a side spins before it sleeps: about what a few batches take to
// read or to judge, so that in a steady run neither needs waking by a
// system call. It spins yielding the processor: on a machine whose other
// core is busy, a spin that held it would keep the other thread from the
// work it waits for (three noisy dumps took 0.057 s so, against 0.040 s on
// one thread and 0.033 s yielding).
constexpr auto spin_time = std::chrono::microseconds(200);

}  // namespace

read_ahead::read_ahead(std::size_t slots, std::size_t parts, std::function<part_read(std::size_t, std::size_t)> fill)
    : fill_(std::move(fill)), slots_(slots), parts_(parts), next_(parts, 0), busy_(parts, false)
{
    if (slots_ < 2 || parts_ == 0)
        return;
    try {
        reader_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread: next() reads each batch itself.
    }
}

read_ahead::~read_ahead()
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
        ++changes_;
    }
    changed_.notify_all();
    if (reader_.joinable())
        reader_.join();
}

std::size_t read_ahead::claimable(std::uint64_t batch) const
{
    std::size_t found = parts_;
    for (std::size_t p = 0; p < parts_; ++p) {
        const std::uint64_t b = next_[p];
        if (busy_[p] || b == none || (batch != none && b != batch) || (found < parts_ && b >= next_[found]))
            continue;
        // Its slot is free, and no read failed before it.
        if (b - released_ < slots_ && (b < failed_ || (b == failed_ && p < failed_part_)))
            found = p;
    }
    return found;
}

bool read_ahead::exhausted() const
{
    for (std::size_t p = 0; p < parts_; ++p)
        if (next_[p] < failed_ || (next_[p] == failed_ && next_[p] != none && p < failed_part_))
            return false;
    return true;
}

bool read_ahead::complete(std::uint64_t batch) const
{
    for (std::size_t p = 0; p < parts_; ++p)
        if (next_[p] <= batch && !(batch == failed_ && p > failed_part_))
            return false;
    return true;
}

bool read_ahead::last(std::uint64_t batch) const
{
    return batch >= failed_ ||
           (batch >= last_end_ && std::all_of(next_.begin(), next_.end(), [](std::uint64_t b) { return b == none; }));
}

// Reads `part` of the batch it reads next, the lock let go meanwhile.
void read_ahead::read_part(std::unique_lock<std::mutex>& hold, std::size_t part)
{
    const std::uint64_t batch = next_[part];
    busy_[part] = true;
    hold.unlock();
    const part_read r = fill_(static_cast<std::size_t>(batch % slots_), part);
    hold.lock();
    busy_[part] = false;
    next_[part] = r == part_read::more ? batch + 1 : none;
    if (r != part_read::more)
        last_end_ = std::max(last_end_, batch);
    if (r == part_read::failed && (batch < failed_ || (batch == failed_ && part < failed_part_))) {
        failed_ = batch;
        failed_part_ = part;
    }
    ++changes_;
    if (caller_asleep_ || reader_asleep_)
        changed_.notify_all();
}

// Waits until `ready()`, the lock held to look at it: spinning a while on
// the count of changes, the lock let go, then asleep until woken.
template <class Ready>
void read_ahead::wait_until(std::unique_lock<std::mutex>& hold, Ready ready, bool& asleep)
{
    const auto until = std::chrono::steady_clock::now() + spin_time;
    while (!ready()) {
        const std::uint64_t seen = changes_;
        hold.unlock();
        bool changed = false;
        for (unsigned i = 1; !changed; ++i) {
            std::this_thread::yield();
            changed = changes_ != seen;
            if (i % 64 == 0 && std::chrono::steady_clock::now() > until)
                break;
        }
        hold.lock();
        if (!changed && !ready()) {
            asleep = true;
            changed_.wait(hold, ready);
            asleep = false;
        }
    }
}

void read_ahead::run()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wait_until(hold, [this] { return stop_ || claimable(none) < parts_ || exhausted(); }, reader_asleep_);
        if (stop_)
            return;
        const std::size_t part = claimable(none);
        if (part == parts_)
            return;  // every part has ended, or a read failed before what is left
        read_part(hold, part);
    }
}

std::optional<std::size_t> read_ahead::next()
{
    std::unique_lock<std::mutex> hold(lock_);
    const std::uint64_t batch = taken_;
    if (batch > 0 && last(batch - 1))
        return std::nullopt;
    released_ = batch;  // the batch handed out before is done with
    ++changes_;
    if (reader_asleep_)
        changed_.notify_all();
    for (;;) {
        if (complete(batch))
            break;
        const std::size_t part = claimable(batch);
        if (part < parts_) {
            read_part(hold, part);
            continue;
        }
        wait_until(hold, [&] { return complete(batch) || claimable(batch) < parts_; }, caller_asleep_);
    }
    ++taken_;
    return static_cast<std::size_t>(batch % slots_);
}

}  // namespace rom::cli
