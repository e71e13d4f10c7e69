// The output: the bytes written, a batch at a time, and what the decoder
// makes of them.
#include "repair/engine.hpp"

#include <cerrno>

namespace rom::repair::engine {

void check_header_bytes(std::span<const std::uint8_t> header, image_check& c)
{
    c.result = check_header(header);
    if (header.size() >= header_size)
        c.at.state = seed_from_header(header.first<header_size>());
}

void check_records(std::span<const std::uint8_t> records, image_check& c)
{
    for (std::size_t done = 0; c.result == decode_success && done < records.size();) {
        const std::size_t chunk = std::min(batch_bytes, records.size() - done);
        c.result = decode_records(records.subspan(done, chunk), decoded, c.at).stop;
        done += chunk;
    }
}

// Once a write fails, nothing more is written and the errno of that first failure is kept, but
// `bytes` still counts every byte handed in, written or not.
void sink::write(std::span<const std::uint8_t> data)
{
    if (out != nullptr && !failed && std::fwrite(data.data(), 1, data.size(), out) != data.size()) {
        failed = true;
        error = errno;
    }
    bytes += data.size();
}

void sink::put(const std::uint8_t* record)
{
    // Records are collected in `written` and go out a whole buffer at a time; the file is written
    // only when the buffer is full or on an explicit flush.
    if (out == nullptr)  // a report only: nothing to write or judge
        return;
    std::memcpy(written.data() + used, record, record_size);
    used += record_size;
    if (used == written.size())
        flush();
}

void sink::flush()
{
    // `used` is reset only after the same bytes are both written and decoded.
    write(std::span(written.data(), used));
    if (out != nullptr)  // what is written, judged by the decoder's own rules
        check_records(std::span(written.data(), used), check);
    used = 0;
}

}  // namespace rom::repair::engine

namespace rom::repair {

decode_result check_image(std::FILE* image)
{
    engine::header_bytes header{};
    // The header is read and judged on its own first, so it can seed the chain state that every
    // later record batch is checked against.
    const cli::batch_read head = cli::read_batch(image, header);
    if (head.failed)
        return decode_data_failed;
    engine::image_check check;
    engine::check_header_bytes(std::span(header.data(), head.got), check);
    // Stops at the first decode result that is not success, at a read error, or where nothing more
    // is read.
    while (check.result == decode_success) {
        const cli::batch_read read = cli::read_batch(image, engine::written);
        if (read.failed)
            return decode_data_failed;
        if (read.got == 0)
            break;
        engine::check_records(std::span(engine::written.data(), read.got), check);
    }
    return check.result;
}

}  // namespace rom::repair
