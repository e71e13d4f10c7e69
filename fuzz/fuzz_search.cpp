// Any bytes as a whole-chip read: the images found must lie in order inside
// it, each starting with a header that starts an image, each ending where
// the next begins or before, with what follows it accounted for to the next
// or the end; where the image of the file is taken must agree; and the
// image judged on the way must be judged as its bytes read again.
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <vector>

#include "chip/image_search.hpp"
#include "memory_streams.hpp"
#include "rominfo/image_report.hpp"

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "search: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::FILE* f = fuzz::read_stream(data, size);
    std::vector<rom::search::found_image> images;
    if (!rom::search::find_images(f, images))
        fail("a read from memory failed");
    std::fclose(f);
    std::uint64_t from = 0;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const auto& image = images[i];
        if (image.offset < from || image.end() > size)
            fail("an image outside the file or before the last one's end");
        const std::span<const std::uint8_t> at(data + image.offset, size - image.offset);
        if (!rom::search::starts_image(at.first(std::min<std::size_t>(at.size(), rom::search::probe_bytes))))
            fail("an image found where none starts");
        const std::uint64_t next = i + 1 < images.size() ? images[i + 1].offset : size;
        if (image.end() + image.after_bytes != next)
            fail("what follows an image does not reach the next or the end");
        if ((image.after == rom::search::follows::next_image) != (image.after_bytes == 0 && i + 1 < images.size()))
            fail("the next image said to follow at once where it does not");
        if (image.likely_records != 0 && image.likely_records + rom::search::other_data_run >= image.records)
            fail("other data said to follow an image too near its end");
        from = image.end();
    }

    f = fuzz::read_stream(data, size);
    rom::search::image_place place;
    rom::info::image_report watched;
    rom::info::image_judge judge{watched};
    if (!rom::search::locate_image(f, place, {}, &judge))
        fail("locating failed on memory");
    if (place.watched) {
        judge.finish();
        std::fclose(f);
        f = fuzz::read_stream(data + place.offset, static_cast<std::size_t>(place.image.size()));
        rom::info::image_report again;
        if (!rom::info::inspect_image(f, again))
            fail("judging failed on memory");
        if (watched.records != again.records || watched.trailing_bytes != again.trailing_bytes ||
            watched.consistent_records != again.consistent_records || watched.erased_records != again.erased_records ||
            watched.faults != again.faults || watched.damaged != again.damaged ||
            watched.decoder_result != again.decoder_result || watched.decoder_block != again.decoder_block)
            fail("the image judged on the way is judged otherwise read again");
    } else if (!rom::search::measure_start(f, place)) {
        fail("locating failed on memory");
    }
    std::fclose(f);
    if (place.how == rom::search::image_place::inside &&
        (images.empty() || place.offset != images.front().offset || place.images != images.size() || place.offset == 0))
        fail("the image taken is not the first one found");
    if (place.how == rom::search::image_place::at_start && place.measured && !images.empty() && images.front().offset == 0 &&
        (place.image.records != images.front().records || place.image.after != images.front().after))
        fail("an image at byte 0 ends elsewhere than the search has it end");
    if (place.how == rom::search::image_place::none_found && !images.empty())
        fail("nothing taken where an image was found");
    return 0;
}
