// The body of romencode, apart from its arguments and files.
#pragma once

#include <cstdio>

namespace rom {

enum encode_result : int {
    encode_success = 0,
    encode_usage = -1,
    encode_binary_open_failed = -3,
    encode_image_open_failed = -4,
    encode_data_failed = -5,
    encode_checksum_write_failed = -6,
    encode_header_write_failed = -7,
};

// Writes the encoder's fixed header to `image`, then every 4096-byte block of
// `binary` scrambled and followed by its checksum, printing progress dots and
// the first fault's message on standard error. Closes neither stream. A
// binary whose length is not a whole number of blocks leaves the image of
// its whole blocks and fails.
encode_result encode_image(std::FILE* binary, std::FILE* image);

}  // namespace rom
