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

// A stream whose bytes `take` gives once written: a temporary file, which
// the engine may go back over and cut, as it does the output file.
class writing {
public:
    writing() : f_(std::tmpfile()) {}
    bytes take()
    {
        std::fseek(f_, 0, SEEK_END);
        bytes b(static_cast<std::size_t>(std::ftell(f_)));
        std::rewind(f_);
        if (std::fread(b.data(), 1, b.size(), f_) != b.size())
            throw std::runtime_error("the output could not be read back");
        std::fclose(f_);
        return b;
    }
    std::FILE* get() { return f_; }

private:
    std::FILE* f_;
};

}  // namespace test
