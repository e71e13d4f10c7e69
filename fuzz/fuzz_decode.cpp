// Any bytes as an image: the decoder's result and output must be exactly
// what the format's rules give, for every input.
#include <cstdio>
#include <cstdlib>

#include "decoder/decode_image.hpp"
#include "memory_streams.hpp"
#include "reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::FILE* image = fuzz::read_stream(data, size);
    fuzz::write_stream binary;
    if (image == nullptr || binary.get() == nullptr)
        std::abort();

    const int code = rom::decode_image(image, binary.get());
    std::fclose(image);
    const test::bytes output = binary.take();

    const test::decode_outcome expected = test::reference_decode({data, size});
    if (code != expected.code || output != expected.output) {
        std::fprintf(stderr, "decode gave %d and %zu bytes; expected %d and %zu bytes\n", code, output.size(),
                     expected.code, expected.output.size());
        std::abort();
    }
    return 0;
}
