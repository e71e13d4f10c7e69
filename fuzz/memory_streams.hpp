// In-memory standard streams for the fuzz targets: the programs' bodies run
// on them exactly as on files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace fuzz {

// A stream that reads `size` bytes at `data`.
inline std::FILE* read_stream(const std::uint8_t* data, std::size_t size)
{
    // fmemopen takes a non-const buffer but only reads it in mode "rb".
    return fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
}

// A stream whose bytes `take` returns once written.
class write_stream {
public:
    write_stream() : stream_(open_memstream(&buffer_, &size_)) {}
    ~write_stream()
    {
        if (stream_ != nullptr)
            std::fclose(stream_);
        std::free(buffer_);
    }
    write_stream(const write_stream&) = delete;
    write_stream& operator=(const write_stream&) = delete;

    std::FILE* get() { return stream_; }
    std::vector<std::uint8_t> take()
    {
        std::fclose(stream_);
        stream_ = nullptr;
        return std::vector<std::uint8_t>(buffer_, buffer_ + size_);
    }

private:
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* stream_;
};

}  // namespace fuzz
