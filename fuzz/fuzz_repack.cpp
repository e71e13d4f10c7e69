// Repacking: decoding an image the decoder accepts and encoding its firmware
// again with the image's own header gives the image back byte for byte.
// Any bytes are tried as an image as they are; and, made into one, as a
// header (the first 256 bytes, magic set) and blocks (the whole blocks after
// it) under the reference encoder. A header is taken from any bytes exactly
// when there are 256 of them starting with the magic.
#include <algorithm>
#include <array>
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
    std::fprintf(stderr, "repack: %s\n", what);
    std::abort();
}

// The header as read from `bytes` by the encoder, or false.
bool header_of(const test::bytes& bytes, std::array<std::uint8_t, rom::header_size>& header)
{
    std::FILE* source = fuzz::read_stream(bytes.data(), bytes.size());
    if (source == nullptr)
        std::abort();
    const bool read = rom::read_header_source(source, header);
    std::fclose(source);
    return read;
}

// romdecode IMG fw.bin && romencode --header IMG fw.bin new.rom: new.rom must be IMG.
void check_repack(const test::bytes& image)
{
    std::FILE* in = fuzz::read_stream(image.data(), image.size());
    fuzz::write_stream binary_out;
    if (in == nullptr || binary_out.get() == nullptr)
        std::abort();
    const int decoded = rom::decode_image(in, binary_out.get());
    std::fclose(in);
    if (decoded != rom::decode_success)
        fail("an image the reference accepts is refused");
    const test::bytes binary = binary_out.take();

    std::array<std::uint8_t, rom::header_size> header{};
    if (!header_of(image, header))
        fail("an accepted image's header is refused");
    std::FILE* firmware = fuzz::read_stream(binary.data(), binary.size());
    fuzz::write_stream image_out;
    if (firmware == nullptr || image_out.get() == nullptr)
        std::abort();
    const int encoded = rom::encode_image(firmware, image_out.get(), header);
    std::fclose(firmware);
    if (encoded != rom::encode_success || image_out.take() != image)
        fail("repacking did not give the image back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const test::bytes input(data, data + size);
    std::array<std::uint8_t, rom::header_size> header{};
    const bool is_header = size >= test::header_bytes && data[0] == 'K' && data[1] == 'O' && data[2] == 'L' && data[3] == 'V';
    if (header_of(input, header) != is_header)
        fail("a header source judged wrong");
    if (is_header && !std::equal(header.begin(), header.end(), data))
        fail("the header read is not the source's first 256 bytes");

    if (test::reference_decode(input).code == 0)
        check_repack(input);

    test::bytes made = test::make_header(0);
    std::copy_n(data, std::min(size, test::header_bytes), made.begin());
    std::copy_n(test::make_header(0).begin(), 4, made.begin());  // the magic
    const std::size_t after = size > test::header_bytes ? size - test::header_bytes : 0;
    const test::bytes blocks(data + size - after, data + size - after % test::block_bytes);
    check_repack(test::make_image(made, blocks));
    return 0;
}
