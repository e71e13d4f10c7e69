// The decider: each record in turn against the chain of true checksums
// (record_decision.cpp), and the reads gone astray beside it (astray.cpp).
#pragma once

#include "repair/engine.hpp"

namespace rom::repair::engine {

// Decides one record after another against the chain of true checksums.
struct decider {
    repair_result& result;
    sink& output;
    dump_set with_header;  // the dumps that hold a whole header and are read whole
    alignment* align = nullptr;  // told of reads found shifted
    std::uint16_t chain = 0;
    bool chain_ambiguous = false;  // the next record verifies under more than one checksum the dumps hold
    bool seed_in_doubt = false;    // record 0 decodes otherwise under another seed the records verify under
    record_bytes made{};

    dump_set last_agreed = 0;  // the dumps that hold the last record as it was written
    record_bytes previous{};   // the last record written
    bool has_previous = false;
    // The dumps whose last record held was far from the one written, and
    // what each held instead.
    dump_set astray_now = 0;
    std::array<astray_kind, max_dumps> astray_as{};
    // Each dump's last records gone astray at one distance from the record
    // decided, in a row: two confirm a shift.
    struct shift_run {
        realignment at;
        std::uint64_t last = 0;
        int length = 0;
        dump_set reference = 0;  // where unresolved: the reads it is shifted from
        std::uint64_t astray_before = 0;  // 1 + the last record it went astray at unshifted
    };
    std::array<shift_run, max_dumps> shifts{};
    // The reads whose records verify where others, far from them, hold
    // records left unresolved: in the chain verified so far at the first,
    // in their own after it, up to record `anchor_last`.
    bool anchored = false;
    dump_set anchor_dumps = 0;
    std::uint64_t anchor_last = 0;
    record_bytes anchor_record{};  // as they hold record `anchor_last`
    // For the record being decided: records far apart verify both, or the
    // voters' space holds more than one that verifies.
    bool contested = false, ambiguous = false;
    bool restarted = false;  // the last record did not verify: the chain goes on from a checksum a dump holds
    bool weak_seen = false;  // some record showed a weak cell

    // `next`: the record after `r`, or nullptr for the last record.
    void decide(const record_at& r, const record_at* next);
    void decide_record(const record_at& r, const record_at* next);
    const candidate* unresolved_reference(const record_at& r) const;

    // The rules, in the order they are tried (record_decision.cpp).
    void record(const record_at& r, decision how, dump_set dumps, const std::uint8_t* bytes, const record_at* next = nullptr);
    dump_set behind() const;
    bool repeats_last(const record_at& r) const;
    bool verifies(const candidate& c) const;
    std::size_t cost(const record_at& r, const std::uint8_t* z) const;
    bool outweighs(dump_set ours, dump_set theirs) const;
    bool unrivalled(const record_at& r, const std::uint8_t* x) const;
    bool verify(const record_at& r, const record_at* next);
    bool lone(const record_at& r, const record_at* next);
    bool rebuild(const record_at& r, const record_at* next);
    static bool confirmed_by_others(const record_at& next, std::uint16_t stored, dump_set suspect);
    void unresolved(const record_at& r, const record_at* next);
    std::uint16_t restart_chain(const record_at& r, const record_at& next);

    // The reads gone astray (astray.cpp).
    void note_astray(const record_at& r, const std::uint8_t* bytes, const record_at* next, bool from_voters = false,
                     dump_set alike = 0);
    // What a read gone astray holds, and where the read goes on from the
    // record's end at a fixed distance from the record decided, that distance.
    struct astray_guess {
        astray_kind kind = astray_kind::other_content;
        bool shifted = false;
        std::int64_t bytes = 0;  // how much further on its bytes belong
        const std::uint8_t* held = nullptr;  // the record it was judged on
    };
    // `before`: the record before as the reads decided or referred to hold
    // it (nullptr: the last written).
    astray_guess classify(const std::uint8_t* held, const std::uint8_t* decided, const record_at* next,
                          const std::uint8_t* before = nullptr) const;
    astray_guess classify_at(std::size_t from, const std::uint8_t* held, const std::uint8_t* decided, const record_at* next,
                             const std::uint8_t* before) const;
    dump_set shifted_from(const record_at& r, const candidate& reference, const record_at* next,
                          std::array<astray_guess, max_dumps>& guesses) const;
    void note_shift(std::size_t dump, std::uint64_t index, const astray_guess& guess, const std::uint8_t* held,
                    const std::uint8_t* reference_bytes, dump_set reference = 0);
};

}  // namespace rom::repair::engine
