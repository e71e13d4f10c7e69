// Any bytes as an image: rominfo's report must name exactly what the decoder
// returns, account for every byte, and call the image intact only when the
// decoder takes it whole.
#include <cstdio>
#include <cstdlib>

#include "codec/image_codec.hpp"
#include "decoder/decode_image.hpp"
#include "memory_streams.hpp"
#include "rominfo/image_report.hpp"

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "inspect: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::FILE* image = fuzz::read_stream(data, size);
    fuzz::write_stream binary;
    if (image == nullptr || binary.get() == nullptr)
        std::abort();
    const int decoded = rom::decode_image(image, binary.get());
    std::fclose(image);
    const std::size_t written = binary.take().size();

    image = fuzz::read_stream(data, size);
    if (image == nullptr)
        std::abort();
    rom::info::image_report report;
    if (!rom::info::inspect_image(image, report))
        fail("reading from memory failed");
    std::fclose(image);

    if (report.decoder_result != decoded)
        fail("the decoder's result differs");
    if (decoded == rom::decode_checksum_mismatch) {
        // The decoder writes the failing block, then stops.
        if (!report.decoder_block || (*report.decoder_block + 1ULL) * rom::block_size != written)
            fail("the decoder's block differs");
    } else if (report.decoder_block) {
        fail("a block is named without a mismatch");
    }
    if (report.intact() != (decoded == rom::decode_success))
        fail("intact does not follow the decoder");
    if (size < rom::header_size) {
        if (report.records != 0 || report.trailing_bytes != size || !report.damaged.empty())
            fail("a short header is counted wrong");
        return 0;
    }
    if (report.records * rom::record_size + report.trailing_bytes != size - rom::header_size ||
        report.trailing_bytes >= rom::record_size)
        fail("records and trailing bytes do not add up to the image");
    for (std::size_t i = 0; i < report.damaged.size(); ++i) {
        if (report.damaged[i].record >= report.records ||
            (i > 0 && report.damaged[i].record <= report.damaged[i - 1].record))
            fail("damaged records out of range or order");
    }
    // With the magic right, the records are sound exactly when the decoder
    // reaches their end.
    if (rom::has_magic(rom::header_view(data, rom::header_size)) &&
        report.damaged.empty() != (decoded == rom::decode_success || decoded == rom::decode_data_failed ||
                                   decoded == rom::decode_checksum_read_failed))
        fail("damage and the decoder's verdict disagree");
    return 0;
}
