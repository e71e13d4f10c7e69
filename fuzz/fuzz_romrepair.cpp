// Any bytes as one dump, and as up to two more that differ from it in a few
// bytes and may be cut short, or be a read of one record's region only (the
// rest zero): whatever romrepair writes as verified, the decoder's rules
// accept, and when it reports the image repaired the decoder takes it whole.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codec/image_codec.hpp"
#include "decoder/decode_image.hpp"
#include "memory_streams.hpp"
#include "repair/repair_image.hpp"

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "repair: %s\n", what);
    std::abort();
}

// Per further dump: three changed bytes (offset high, offset low, XOR) and
// where it is cut short (above 200), or, from 150 to 200, that it is a read
// of the region of one record (by the first offset byte) alone.
constexpr std::size_t changes = 3;
constexpr std::size_t recipe = changes * 3 + 1;
constexpr std::size_t most_dumps = 3;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t n = 1 + data[0] % most_dumps;
    const std::size_t skip = 1 + (n - 1) * recipe;
    if (size < skip)
        return 0;
    const std::vector<std::uint8_t> first(data + skip, data + size);
    std::vector<std::vector<std::uint8_t>> dumps(n, first);
    std::vector<rom::repair::dump_input> inputs(n, rom::repair::dump_input{nullptr});
    for (std::size_t i = 1; i < n && !first.empty(); ++i) {
        const std::uint8_t* r = data + 1 + (i - 1) * recipe;
        for (std::size_t c = 0; c < changes; ++c)
            dumps[i][static_cast<std::size_t>(r[3 * c] << 8 | r[3 * c + 1]) * 7 % first.size()] ^= r[3 * c + 2];
        if (r[recipe - 1] > 200)
            dumps[i].resize(first.size() * (r[recipe - 1] - 200U) / 56U);
        if (r[recipe - 1] >= 150 && r[recipe - 1] <= 200) {
            const std::size_t start = rom::header_size + r[0] * rom::record_size;
            for (std::size_t b = 0; b < dumps[i].size(); ++b)
                if (b < start || b >= start + rom::record_size)
                    dumps[i][b] = 0;
            inputs[i].partial = true;
            if (r[2] & 1U)  // read past the image's end
                dumps[i].resize(dumps[i].size() + rom::record_size * (1 + r[2] % 3), 0x00);
        }
    }

    for (std::size_t i = 0; i < n; ++i) {
        inputs[i].stream = fuzz::read_stream(dumps[i].data(), dumps[i].size());
        if (inputs[i].stream == nullptr) {
            for (std::size_t j = 0; j < i; ++j)
                std::fclose(inputs[j].stream);
            return 0;  // an empty dump: fmemopen takes none
        }
    }
    fuzz::write_stream out;
    const rom::repair::repair_result r = rom::repair::repair_dumps(std::span<const rom::repair::dump_input>(inputs), out.get());
    for (const auto& in : inputs)
        std::fclose(in.stream);
    const std::vector<std::uint8_t> image = out.take();
    using rom::repair::outcome;
    if (r.status == outcome::no_header || r.status == outcome::not_one_image)
        return 0;
    if (r.status != outcome::repaired && r.status != outcome::unrecovered)
        fail("reading or writing memory failed");
    if (image.size() != rom::header_size + r.records * rom::record_size)
        fail("the output's size is not the records written");

    // Each record written as verified, judged alone against the checksum
    // written before it, by the decoder's rules.
    if (rom::check_header(image) != (r.magic_ok ? rom::decode_success : rom::decode_bad_magic))
        fail("the header is not what was reported");
    std::vector<bool> unresolved(r.records, false);
    for (const auto& repair : r.repairs)
        if (repair.how == rom::repair::decision::unresolved && !repair.cut_short)
            unresolved[repair.record] = true;
    rom::decode_position at{rom::seed_from_header(rom::header_view(image.data(), rom::header_size))};
    std::vector<std::uint8_t> block(rom::block_size);
    for (std::size_t k = 0; k < r.records; ++k) {
        const std::span<const std::uint8_t> record(image.data() + rom::header_size + k * rom::record_size, rom::record_size);
        const std::uint32_t state = at.state;
        const rom::records_outcome o = rom::decode_records(record, block, at);
        if (!unresolved[k] && o.stop != rom::decode_success)
            fail("a record written as verified does not verify");
        at.state = state;
        std::uint32_t ignored = 0;
        rom::decode_block(rom::block_view(record.data(), rom::block_size), std::span<std::uint8_t, rom::block_size>(block.data(), rom::block_size), at.state, ignored);
        at.sum = rom::load_checksum(record.subspan<rom::block_size, rom::checksum_size>());
    }
    // Repaired only when the decoder takes what was written; an image the
    // decoder takes may still be unrecovered (a header byte or a record
    // that the dumps leave open, dumps that end inside a record).
    if (r.status == outcome::repaired && r.decoder_result != rom::decode_success)
        fail("repaired, but not as the decoder judges it");
    if (r.status == outcome::repaired) {
        std::FILE* back = fuzz::read_stream(image.data(), image.size());
        if (back == nullptr || rom::repair::check_image(back) != rom::decode_success)
            fail("reported repaired, but the decoder does not take it whole");
        std::fclose(back);
    }
    return 0;
}
