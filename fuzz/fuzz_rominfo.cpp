// Any bytes as an image: rominfo's report must name exactly what the decoder
// returns, account for every byte, call the image intact only when the
// decoder takes it whole, and list exactly the damaged records, kinds and
// certainty that every explanation of the records' errors gives, tried one
// by one (images of up to six records).
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <vector>

#include "codec/image_codec.hpp"
#include "decoder/decode_image.hpp"
#include "explanations.hpp"
#include "memory_streams.hpp"
#include "reference.hpp"
#include "rominfo/image_report.hpp"

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "inspect: %s\n", what);
    std::abort();
}

// E(k) of each whole record, from the reference scrambler: its stored
// checksum less the 16-bit sum of the plain data so far.
std::vector<std::uint16_t> record_errors(const std::uint8_t* data, std::size_t size)
{
    std::uint32_t state = static_cast<std::uint32_t>(data[251] << 24 | data[89] << 16 | data[169] << 8 | data[33]);
    std::vector<std::uint16_t> e;
    std::uint16_t sum = 0;
    for (std::size_t at = test::header_bytes; at + test::record_bytes <= size; at += test::record_bytes) {
        test::bytes block(data + at, data + at + test::block_bytes);
        test::reference_scramble(block, state);
        for (std::size_t i = 0; i < test::block_bytes; i += 2)
            sum = static_cast<std::uint16_t>(sum + block[i] + 256 * block[i + 1]);
        e.push_back(static_cast<std::uint16_t>(data[at + test::block_bytes] + 256 * data[at + test::block_bytes + 1] - sum));
    }
    return e;
}

// Erased flash, give or take 16 bits of noise.
bool erased(const std::uint8_t* record)
{
    std::size_t ones = 0;
    for (std::size_t i = 0; i < test::record_bytes; ++i)
        for (int b = 0; b < 8; ++b)
            ones += record[i] >> b & 1U;
    return ones <= 16 || ones >= 8 * test::record_bytes - 16;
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
        if (report.records != 0 || report.trailing_bytes != size || report.damaged != 0)
            fail("a short header is counted wrong");
        return 0;
    }
    if (report.records * rom::record_size + report.trailing_bytes != size - rom::header_size ||
        report.trailing_bytes >= rom::record_size)
        fail("records and trailing bytes do not add up to the image");
    std::vector<rom::damage::listed_record> damaged;
    rom::info::list_damaged(report, [&](const rom::damage::listed_record& d) { damaged.push_back(d); });
    if (damaged.size() != report.damaged)
        fail("the damaged records are not as many as counted");
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        if (damaged[i].record >= report.records - report.erased_records ||
            (i > 0 && damaged[i].record <= damaged[i - 1].record))
            fail("damaged records out of range or order");
    }
    // The damage against every explanation of E before the erased tail; no
    // damage for what is no image.
    std::vector<std::uint16_t> e = record_errors(data, size);
    const auto fails = [&](std::size_t k) { return e[k] != (k == 0 ? 0 : e[k - 1]); };
    std::size_t consistent = 0;  // and no erased flash
    for (std::size_t k = 0; k < e.size(); ++k)
        consistent += fails(k) || erased(data + test::header_bytes + k * test::record_bytes) ? 0 : 1;
    const bool no_image = !rom::has_magic(rom::header_view(data, rom::header_size)) && consistent == 0;
    if (report.not_an_image() != no_image)
        fail("not an image, or not");
    std::size_t judged = e.size();
    while (judged > 0 && erased(data + test::header_bytes + (judged - 1) * test::record_bytes))
        --judged;
    if (report.erased_records != (no_image ? 0 : e.size() - judged))
        fail("the erased tail differs");
    if (e.size() <= 6) {
        e.resize(judged);
        const test::explained expected = no_image ? test::explained{0, {}} : test::with_one_bit_spikes(e, test::every_explanation(e));
        test::explained found{report.faults, {}};
        for (const auto& d : damaged)
            found.named.push_back({d.record, rom::damage::part_name(d.kind), d.certain});
        if (found != expected)
            fail("the damaged records differ from every explanation's");
    }
    // With the magic right, the records are sound (no damage, no erased
    // tail) exactly when the decoder reaches their end.
    if (rom::has_magic(rom::header_view(data, rom::header_size)) &&
        (report.damaged == 0 && report.erased_records == 0) != (decoded == rom::decode_success || decoded == rom::decode_data_failed ||
                                   decoded == rom::decode_checksum_read_failed))
        fail("damage and the decoder's verdict disagree");
    return 0;
}
