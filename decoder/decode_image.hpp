// The body of romdecode, apart from its arguments and files, and the rules
// by which it judges an image, apart from any I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

namespace rom {

enum decode_result : int {
    decode_success = 0,
    decode_usage = -1,
    decode_open_failed = -2,
    decode_short_header = -3,
    decode_bad_magic = -4,
    decode_data_failed = -5,
    decode_checksum_read_failed = -6,
    decode_checksum_mismatch = -7,
};

// What the decoder makes of the bytes read for the header: short, a wrong
// magic, or decode_success.
decode_result check_header(std::span<const std::uint8_t> header);

// Where a decoding run stands between records.
struct decode_position {
    std::uint32_t state;              // the scrambler, started from the header's seed
    std::uint32_t sum = 0;            // the running sum of all plain data decoded
    std::uint32_t verified = 0;       // records decoded and verified: the next block's index
};

struct records_outcome {
    std::size_t blocks;    // blocks written to `out`: the verified ones and a failing one
    decode_result stop;    // decode_success when every record given was whole and verified
    std::uint16_t stored;  // for a mismatch, the record's stored checksum
    std::size_t partial;   // for decode_data_failed, the bytes of the block that is cut short
};

// Decodes the records at the start of `in` into consecutive blocks of `out`
// and verifies each against the running sum. Stops after the first whose
// checksum does not match (decode_checksum_mismatch; `at.sum` then includes
// it). Bytes after the last whole record end the image: fewer than a block
// give decode_data_failed; a block without both checksum bytes is decoded
// into `out` and gives decode_checksum_read_failed. `out` holds at least one
// block per whole record or block in `in`; it may start where `in` does, a
// block then taking the place of its record and the checksums before it.
records_outcome decode_records(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, decode_position& at);

// Reads the header and every record of `image`, writes the plain blocks to
// `binary` and verifies each record's checksum, printing progress dots and
// the first fault's message on standard error. Closes neither stream; a
// block is written before its checksum is judged.
decode_result decode_image(std::FILE* image, std::FILE* binary);

}  // namespace rom
