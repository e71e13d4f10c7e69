// The body of romencode, apart from its arguments and files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

#include "codec/image_codec.hpp"

namespace rom {

enum encode_result : int {
    encode_success = 0,
    encode_usage = -1,
    encode_binary_open_failed = -3,
    encode_image_open_failed = -4,
    encode_data_failed = -5,
    encode_checksum_write_failed = -6,
    encode_header_write_failed = -7,
    encode_header_source_failed = -8,
};

// Reads the header an image is to carry from the start of `source`: an image,
// or a header saved alone. False, after a one-line message on standard error,
// when `source` cannot be read, holds fewer than 256 bytes or does not start
// with the magic. Reads nothing past the header, so that a pipe keeps the
// rest for its next reader; closes nothing.
bool read_header_source(std::FILE* source, std::span<std::uint8_t, header_size> header);

// Writes `header` to `image` (the encoder's fixed header, or one read by
// read_header_source), then every 4096-byte block of `binary` scrambled from
// the header's seed and followed by its checksum, printing progress dots and
// the first fault's message on standard error. Closes neither stream. A
// binary whose length is not a whole number of blocks leaves the image of
// its whole blocks and fails.
encode_result encode_image(std::FILE* binary, std::FILE* image, header_view header);

}  // namespace rom
