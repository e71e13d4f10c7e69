// Any bytes as a binary file: the encoder writes exactly the image of its
// whole blocks, fails only on a tail that is no whole block, and the decoder
// turns that image back into the whole blocks.
#include <cstdio>
#include <cstdlib>

#include "codec/image_codec.hpp"
#include "decoder/decode_image.hpp"
#include "encoder/encode_image.hpp"
#include "memory_streams.hpp"
#include "reference.hpp"

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "round trip: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::size_t whole = size - size % test::block_bytes;
    const test::bytes blocks(data, data + whole);

    std::FILE* binary = fuzz::read_stream(data, size);
    fuzz::write_stream image_out;
    if (binary == nullptr || image_out.get() == nullptr)
        std::abort();
    const int encoded = rom::encode_image(binary, image_out.get(), rom::encoder_header());
    std::fclose(binary);
    const test::bytes image = image_out.take();

    if (encoded != (whole == size ? rom::encode_success : rom::encode_data_failed))
        fail("wrong encoder result");
    const test::bytes header(rom::encoder_header().begin(), rom::encoder_header().end());
    if (image != test::make_image(header, blocks))
        fail("image differs from the reference");

    std::FILE* image_in = fuzz::read_stream(image.data(), image.size());
    fuzz::write_stream back;
    if (image_in == nullptr || back.get() == nullptr)
        std::abort();
    const int decoded = rom::decode_image(image_in, back.get());
    std::fclose(image_in);
    if (decoded != rom::decode_success || back.take() != blocks)
        fail("decoding did not give the whole blocks back");
    return 0;
}
