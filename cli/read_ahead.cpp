#include "read_ahead.hpp"

#include <chrono>
#include <system_error>
#include <utility>

namespace rom::cli {
namespace {

// How long a side spins before it sleeps: about what a batch takes to read
// or to judge, so that in a steady run neither needs waking by a system call.
constexpr auto spin_time = std::chrono::microseconds(200);

void pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

read_ahead::read_ahead(std::size_t slots, std::function<bool(std::size_t)> fill) : fill_(std::move(fill)), slots_(slots)
{
    if (slots_ < 2)
        return;
    try {
        reader_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread: next() reads each batch itself.
    }
}

read_ahead::~read_ahead()
{
    stop_ = true;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        changed_.notify_all();
    }
    if (reader_.joinable())
        reader_.join();
}

// Waits until `ready()`: spinning a while, then asleep until woken. The
// flag says the side sleeps: it is set before `ready()` is looked at
// again, and the other side looks at it after it changed what `ready()`
// reads, so that one of the two sees the other and no wakeup is lost.
template <class Ready>
void read_ahead::wait_until(Ready ready, std::atomic<bool>& asleep)
{
    const auto until = std::chrono::steady_clock::now() + spin_time;
    for (unsigned i = 1; !ready(); ++i) {
        pause();
        if (i % 64 == 0 && std::chrono::steady_clock::now() > until) {
            std::unique_lock<std::mutex> hold(lock_);
            asleep = true;
            changed_.wait(hold, ready);
            asleep = false;
            return;
        }
    }
}

void read_ahead::wake(const std::atomic<bool>& asleep)
{
    if (!asleep)
        return;
    const std::lock_guard<std::mutex> hold(lock_);
    changed_.notify_all();
}

void read_ahead::run()
{
    for (;;) {
        // A slot is free once the batch before it in that slot was released.
        wait_until([this] { return stop_ || filled_ - released_ < slots_; }, reader_asleep_);
        if (stop_)
            return;
        const bool more = fill_(static_cast<std::size_t>(filled_ % slots_));
        ++filled_;
        last_ = !more;  // after the count: a caller that sees it sees the batch
        wake(caller_asleep_);
        if (!more)
            return;
    }
}

std::optional<std::size_t> read_ahead::next()
{
    if (!reader_.joinable()) {
        if (last_)
            return std::nullopt;
        const std::size_t slot = static_cast<std::size_t>(taken_++ % slots_);
        last_ = !fill_(slot);
        return slot;
    }
    released_ = taken_;  // the batch handed out before is done with
    wake(reader_asleep_);
    wait_until([this] { return filled_ > taken_ || last_; }, caller_asleep_);
    if (filled_ == taken_)
        return std::nullopt;
    return static_cast<std::size_t>(taken_++ % slots_);
}

}  // namespace rom::cli
