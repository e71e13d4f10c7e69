// The end of the image: the reader holds back the last record that is no
// erased flash, and the erased records after it, until what follows shows
// whether they are the image's end (image_end.cpp).
#pragma once

#include "repair/record_decision.hpp"

namespace rom::repair::engine {

// Erased records at the end of what was read so far: the erased tail,
// unless a record that is not erased follows.
struct erased_run {
    dump_set holders;
    bool ones;  // most of them are nearer all 0xFF than all 0x00
    std::uint64_t count;
};

// Reads the dumps in step and hands each record to the decider in order,
// holding back the last record that is not erased until the next one
// shows whether it is the last, and the erased ones after it until a
// record that is not erased shows they are no tail.
struct reader {
    std::size_t dumps;
    decider& decide;
    std::uint32_t state = 0;                            // at the next record to read
    std::array<std::uint16_t, max_dumps> last_stored{}; // each dump's checksum before the next record
    std::array<record_at, 2> slots{};
    record_at* held = &slots[0];  // swapped, not copied: a record_at is some kilobytes
    record_at* arriving = &slots[1];
    record_at pending_a{}, pending_b{};
    bool holding = false;
    std::vector<erased_run> pending{};
    std::uint64_t pending_first = 0;
    std::uint32_t pending_state = 0;

    std::uint64_t pending_count() const;
    // `unsure`: the reads realigned that lost some of its bytes.
    void add(std::uint64_t index, std::span<const std::uint8_t* const> at, dump_set unsure = 0);
    void settle(const record_at* next);
    void carry();
    std::uint64_t finish();
    void count_agreement(record_at& r);  // two_images.cpp
};

}  // namespace rom::repair::engine
