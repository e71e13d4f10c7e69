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
    // For the record being decided: records far apart verify both, or the
    // voters' space holds more than one that verifies.
    bool contested = false, ambiguous = false;
    bool restarted = false;  // the last record did not verify: the chain goes on from a checksum a dump holds
    bool weak_seen = false;  // some record showed a weak cell

    // `next`: the record after `r`, or nullptr for the last record.
    void decide(const record_at& r, const record_at* next);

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
    astray_kind classify(const std::uint8_t* held, const std::uint8_t* decided, const record_at* next) const;
    astray_kind classify_at(std::size_t from, const std::uint8_t* held, const std::uint8_t* decided, const record_at* next) const;
};

}  // namespace rom::repair::engine
