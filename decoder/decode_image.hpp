// The body of romdecode, apart from its arguments and files.
#pragma once

#include <cstdio>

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

// Reads the header and every record of `image`, writes the plain blocks to
// `binary` and verifies each record's checksum, printing progress dots and
// the first fault's message on standard error. Closes neither stream; a
// block is written before its checksum is read and compared.
decode_result decode_image(std::FILE* image, std::FILE* binary);

}  // namespace rom
