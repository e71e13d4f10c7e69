// Streams in memory for the tests that run the repair engine itself, where
// the system has them, and temporary files elsewhere.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "reference.hpp"

namespace test {

// A stream that reads `b`.
inline std::FILE* reading(const bytes& b)
{
#ifdef _WIN32
    std::FILE* f = std::tmpfile();
    std::fwrite(b.data(), 1, b.size(), f);
    std::rewind(f);
    return f;
#else
    if (b.empty())
        return std::fopen("/dev/null", "rb");
    return fmemopen(const_cast<std::uint8_t*>(b.data()), b.size(), "rb");
#endif
}

// A stream whose bytes `take` gives once written.
class writing {
public:
#ifdef _WIN32
    writing() : f_(std::tmpfile()) {}
    bytes take()
    {
        bytes b(static_cast<std::size_t>(std::ftell(f_)));
        std::rewind(f_);
        if (std::fread(b.data(), 1, b.size(), f_) != b.size())
            throw std::runtime_error("the output could not be read back");
        std::fclose(f_);
        return b;
    }
#else
    writing() : f_(open_memstream(&buffer_, &size_)) {}
    bytes take()
    {
        std::fclose(f_);
        bytes b(buffer_, buffer_ + size_);
        std::free(buffer_);
        return b;
    }
#endif
    std::FILE* get() { return f_; }

private:
    std::FILE* f_;
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace test
